// The JSON-schema associations the JSON and YAML servers are told about: a
// SchemaSet as the schema catalog's extraction gives it, and the process-wide
// cache that extracts it once per folder (schemaSet). settingsFor builds the
// settings a server instance answers with: the registry entry's own, plus the
// schema associations for entries that ask for "json" or "yaml" schemas.
//
// Thread-safety: a SchemaSet never changes once made. schemaSet is safe from
// any thread: concurrent first callers of a folder wait for the one
// extraction and share its result; a failure stays for the process's life.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "json/record.h"

namespace keplo::lsp {

struct Server;

// One schema and the file-name patterns it serves.
struct SchemaAssociation {
  std::string URI;
  std::vector<std::string> FileMatch;
};

// One entry of the JSON server's "json.schemas" setting.
struct JSONSchema {
  json::List<std::string> fileMatch;
  std::string url;
};
KEPLO_RECORD(JSONSchema, (), (fileMatch, url));

struct SchemaSet {
  std::vector<SchemaAssociation> Associations;
  std::map<std::string, std::string> Files;  // schema URL -> local file

  // One entry per association, in order, with its patterns but those ending
  // ".yml", ".yaml" or ".toml"; associations left without one are omitted.
  std::vector<JSONSchema> JSON() const;
  // Schema URI -> its patterns that end ".yml" or ".yaml" (URIs without
  // such a pattern are left out).
  std::map<std::string, std::vector<std::string>> YAML() const;
  // The local file of a schema URI (its fragment ignored); empty when none.
  std::string File(std::string_view uri) const;
};

// Writes the built-in schema catalog into a folder and gives its set.
using SchemaExtractFunc = std::function<Result<std::shared_ptr<const SchemaSet>>(
    const std::string& dir, const std::function<std::string(std::string_view)>& path_to_uri)>;

// The stand-in while this build carries no schema catalog: always the error
// "schemas: this build carries no schema catalog".
Result<std::shared_ptr<const SchemaSet>> UnbuiltSchemaExtract(
    const std::string& dir, const std::function<std::string(std::string_view)>& path_to_uri);

// The set extracted into dir, once per process per dir (extract runs once;
// every later call, and every concurrent one, gets the same result).
Result<std::shared_ptr<const SchemaSet>> schemaSet(const std::string& dir, const SchemaExtractFunc& extract);

// The entry's settings (section -> raw JSON), with "schemas" set inside the
// "json" section (to JSON()) or the "yaml" section (to YAML()) for an entry
// whose `Schemas` says so. When the set fails: "lsp: <id>: bundled schemas:
// <error>" is logged and the entry's own settings are returned.
std::map<std::string, std::string> settingsFor(const Server& srv, const std::string& schemas_dir,
                                               const SchemaExtractFunc& extract, const LogFunc& logf);

}  // namespace keplo::lsp
