// The development server's JSON-RPC 2.0 messages: reading a request frame,
// running a call through the page's call table, and the texts of replies and
// event notifications.
//
// A request is {"jsonrpc", "id", "method": "Core.<Name>", "params": [...]}
// (keys read as the payload rules read them); a reply carries the id's JSON
// text unchanged and either "result" (null for a method without a value) or
// "error" {code, message}. A request without an id gets no reply. Events go
// out as {"jsonrpc":"2.0","method":"event","params":{"name","data"}}.
//
// Pure functions; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/contract/dispatch.h"
#include "core/contract/event.h"

namespace keplo::devserver {

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kMethodError = -32000;

// Runs a page method by its name (without "Core.") with its positional
// parameters as one JSON array: the result's JSON, or the method's error,
// or a refusal carrying contract::CallRefused (Core::Call).
using Caller = std::function<Result<std::string>(std::string_view name, std::string_view params_json)>;

// A request that names a method and has the right number of parameters.
struct Call {
  std::string id;      // the id's JSON text; empty: no reply wanted
  std::string method;  // as sent, "Core." included
  const contract::Method* m = nullptr;
  std::string params;  // the parameters as one JSON array
};

// What a frame asks for: a call to run, or (when it cannot run) the reply to
// send at once, or nothing (a refused request without an id).
struct Frame {
  std::optional<Call> call;
  std::string reply;   // empty: none
  std::string method;  // the method text as sent (empty for an unreadable frame)
};

// Reads one frame. An unreadable frame is answered with id null and
// kParseError; a JSON value that is not an object (null, a list, ...) with
// id null and kInvalidRequest "invalid request: not an object"; a method without "Core." or unknown with kMethodNotFound
// "method not found: <method>"; a wrong count with kInvalidParams "want %d
// params, got %d".
Frame ReadFrame(std::string_view frame);

// Runs a call and returns its reply (empty without an id): the result, or
// kInvalidParams "param %d: %v" (position from 0) for a parameter that does
// not decode, or kMethodError with the method's error text.
std::string RunCall(const Call& call, const Caller& caller);

// The reply texts.
std::string ResultReply(std::string_view id, std::string_view result_json);
std::string ErrorReply(std::string_view id, int code, std::string_view message);
// The notification of one event (or of "events:batch").
std::string Notification(std::string_view name, const contract::Payload& data);

}  // namespace keplo::devserver
