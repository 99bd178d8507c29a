// Dotted paths into raw JSON objects ("a.b.c" = key a, then b, then c).
//
// Pure and thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace keplo::lsp {

// The raw text of the value reached by following each part of the path as a
// key through nested objects; nullopt when a part is missing or a level is
// not an object. A key given twice counts with its last value.
std::optional<std::string> lookupPath(std::string_view raw, std::string_view dotted);

// The object with the value set at the path: an object that does not decode
// counts as empty; missing levels, and levels that are not objects, become
// objects. Encoded with mustJSON.
std::string setPath(std::string_view raw, std::string_view dotted, const nlohmann::json& value);

}  // namespace keplo::lsp
