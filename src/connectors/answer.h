// Reading the members of a tracker's JSON answer the way a typed decoder
// does: a missing member or JSON null gives the zero value, a member of the
// wrong JSON type (a string where a number belongs, a malformed time) spoils
// the whole answer. Providers read every member through one Answer and fail
// with "the answer is not the JSON expected" when !ok().
//
// Keys match exactly, else without regard to case.
//
// Thread-safety: an Answer is used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "json/value.h"

namespace keplo::connectors {

class Answer {
 public:
  // The member's value, or null when missing (o that is not an object is a
  // failure unless it is null).
  const json::Value* Member(const json::Value& o, std::string_view key);

  std::string Str(const json::Value& o, std::string_view key);
  int64_t Int(const json::Value& o, std::string_view key);
  bool Bool(const json::Value& o, std::string_view key);
  // An RFC 3339 time; null gives the zero time.
  Time TimeAt(const json::Value& o, std::string_view key);
  // An object member, or null when missing or JSON null.
  const json::Value* Object(const json::Value& o, std::string_view key);
  // An array member, or null when missing or JSON null.
  const json::Value* Array(const json::Value& o, std::string_view key);
  // An array of strings.
  std::vector<std::string> Strings(const json::Value& o, std::string_view key);

  // The same readings of a value itself.
  std::string AsStr(const json::Value& v);
  int64_t AsInt(const json::Value& v);

  // Whether v is an object (null counts as an empty one); else a failure.
  bool IsObject(const json::Value& v);
  // Whether v is an array; else a failure (null is an empty array: false
  // without failure).
  bool IsArray(const json::Value& v);

  bool ok() const { return ok_; }
  void Spoil() { ok_ = false; }

 private:
  bool ok_ = true;
};

}  // namespace keplo::connectors
