#include "connectors/answer.h"

#include <limits>

#include "base/text.h"

namespace keplo::connectors {

const json::Value* Answer::Member(const json::Value& o, std::string_view key) {
  if (o.is_null()) return nullptr;
  if (!o.is_object()) {
    ok_ = false;
    return nullptr;
  }
  auto it = o.find(key);
  if (it != o.end()) return &*it;
  for (auto m = o.begin(); m != o.end(); ++m) {
    if (EqualFold(m.key(), key)) return &*m;
  }
  return nullptr;
}

std::string Answer::AsStr(const json::Value& v) {
  if (v.is_null()) return {};
  if (!v.is_string()) {
    ok_ = false;
    return {};
  }
  return v.get<std::string>();
}

int64_t Answer::AsInt(const json::Value& v) {
  if (v.is_null()) return 0;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    return v.get<int64_t>();
  }
  ok_ = false;
  return 0;
}

std::string Answer::Str(const json::Value& o, std::string_view key) {
  const json::Value* v = Member(o, key);
  return v ? AsStr(*v) : std::string();
}

int64_t Answer::Int(const json::Value& o, std::string_view key) {
  const json::Value* v = Member(o, key);
  return v ? AsInt(*v) : 0;
}

bool Answer::Bool(const json::Value& o, std::string_view key) {
  const json::Value* v = Member(o, key);
  if (!v || v->is_null()) return false;
  if (!v->is_boolean()) {
    ok_ = false;
    return false;
  }
  return v->get<bool>();
}

Time Answer::TimeAt(const json::Value& o, std::string_view key) {
  const json::Value* v = Member(o, key);
  if (!v || v->is_null()) return Time();
  if (!v->is_string()) {
    ok_ = false;
    return Time();
  }
  Result<Time> t = ParseRFC3339(v->get<std::string>());
  if (!t) {
    ok_ = false;
    return Time();
  }
  return *t;
}

const json::Value* Answer::Object(const json::Value& o, std::string_view key) {
  const json::Value* v = Member(o, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) {
    ok_ = false;
    return nullptr;
  }
  return v;
}

const json::Value* Answer::Array(const json::Value& o, std::string_view key) {
  const json::Value* v = Member(o, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) {
    ok_ = false;
    return nullptr;
  }
  return v;
}

std::vector<std::string> Answer::Strings(const json::Value& o, std::string_view key) {
  std::vector<std::string> out;
  if (const json::Value* a = Array(o, key)) {
    for (const json::Value& v : *a) out.push_back(AsStr(v));
  }
  return out;
}

bool Answer::IsObject(const json::Value& v) {
  if (v.is_object() || v.is_null()) return true;
  ok_ = false;
  return false;
}

bool Answer::IsArray(const json::Value& v) {
  if (v.is_array()) return true;
  if (!v.is_null()) ok_ = false;
  return false;
}

}  // namespace keplo::connectors
