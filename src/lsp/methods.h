// JSON-RPC 2.0 messages for the language-server manager: building requests,
// notifications and error responses, and reading the document URIs out of
// message parameters and results.
//
// Every message is encoded by mustJSON with one fixed rule: texts are escaped
// as Go's encoding/json escapes them by default ("<", ">" and "&" as \u003c,
// \u003e and \u0026), object keys sorted. Raw values (json::RawJson) are
// spliced byte for byte, so a request id goes back exactly as it came.
//
// The readers never fail: malformed JSON gives an empty text, no list, or
// "not readable". All functions are stateless and thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.h"

namespace keplo::lsp {

// A request id: an integer or a text.
using MsgID = std::variant<int64_t, std::string>;

// The compact JSON text of a value.
std::string mustJSON(const nlohmann::json& value);

// A request {"jsonrpc":"2.0","id":...,"method":...,"params":...}; params is
// left out when none are given (an empty RawJson).
std::string requestMsg(const MsgID& id, std::string_view method, const json::RawJson& params = {});
std::string requestMsg(const MsgID& id, std::string_view method, const nlohmann::json& params);
// A notification: a request without an id.
std::string notificationMsg(std::string_view method, const json::RawJson& params = {});
std::string notificationMsg(std::string_view method, const nlohmann::json& params);
// An error response carrying the request's id exactly as it was received.
std::string errorMsg(const json::RawJson& id, int64_t code, std::string_view message);

// The uri of the parameters' textDocument (respectively item); empty when the
// parameters do not decode or lack it.
std::string documentURI(std::string_view params);
std::string itemURI(std::string_view params);

// The URIs of a result that is a Location, a LocationLink or a list of them;
// nullopt when it is neither (a number, a text). A JSON null gives an empty
// list; list elements without any URI are skipped.
std::optional<std::vector<std::string>> locationURIs(std::string_view result);

// The document URIs a workspace edit changes, sorted and each once; nullopt
// ("not readable") when the edit does not decode, or holds a resource
// operation (create, rename, delete) or a document change without a URI.
std::optional<std::vector<std::string>> editURIs(std::string_view edit);

}  // namespace keplo::lsp
