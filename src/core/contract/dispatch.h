// The call table: the page's methods by name, each with its arity, its
// owner, whether its calls of one page must stay in arrival order, and the
// function that decodes the JSON parameter list, calls the method on an Api
// and writes its result as JSON (null for a method without a value).
//
// Both roads use it: the window shell's bridge and the development server's
// JSON-RPC. A call that cannot start (an unknown name, a wrong number of
// arguments, an argument that does not decode) fails with a CallRefused
// payload before any method runs; a method's own error is passed through
// the caller's error mapping (the hub's mapErr) and returned as it is.
//
// Thread-safety: the table is constant; Call may run on any thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/contract/api.h"

namespace keplo::contract {

// Why a call could not start. An argument that does not decode is refused
// with the reader's error as the refusal's one cause.
struct CallRefused {
  enum Kind { kUnknownMethod, kInvalidParams } kind;
  int position = 0;  // the argument (from 1) that did not decode; 0 when none
};

struct Method {
  std::string_view name;
  std::string_view owner;
  int arity = 0;
  // Calls of one page with the same SerialKey run one after another in
  // arrival order (WriteTerminal, ResizeTerminal: one terminal's keystrokes
  // and sizes must not overtake each other); other calls run side by side.
  bool serial = false;
  // The parameter names, comma-separated, as the page sees them.
  std::string_view params;
  Result<std::string> (*invoke)(Api& api, std::string_view params_json);
};

// Every method, sorted by name (byte order).
std::span<const Method> Methods();
// The method of that name, or null.
const Method* FindMethod(std::string_view name);

// The order key of a serial call: its first argument (the terminal's id)
// when that is a JSON string, else empty (one shared lane).
std::string SerialKey(std::string_view params_json);

using ErrorMap = std::function<Error(const Error&)>;

// Calls a method by name with its positional parameters as one JSON array
// (empty text or null: no parameters). The result is the method's value as
// JSON ("null" without one). Errors: "unknown method %q" and "%s takes %d
// argument(s), got %d" and "%s argument %d: %v" (CallRefused), or the
// method's error passed through map (when given).
Result<std::string> Call(Api& api, std::string_view method, std::string_view params_json, const ErrorMap& map = {});

}  // namespace keplo::contract
