// The JSON-schema catalog: a read-only tree (index.json, catalog.json and the
// schema files under json/) written once per catalog version into a folder,
// every reference between carried schemas turned into the local file's URI,
// and the file-name associations the JSON and YAML servers are told.
//
// Thread-safety: ExtractSchemas takes one process-wide lock around the
// check of ".complete", the write and the building of the set.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lsp/schemaset.h"

namespace keplo::lsp {

// A read-only tree of files named by slash paths.
class SchemaFiles {
 public:
  virtual ~SchemaFiles() = default;
  // Every regular file's path, in any order.
  virtual std::vector<std::string> Paths() const = 0;
  virtual Result<std::string> ReadFile(std::string_view path) const = 0;
};

// One carried schema of index.json.
struct SchemaEntry {
  std::string file;
  std::string url;
  std::string licence;
  std::string source;
  bool dependency = false;
};

// The public catalog's domain and its three base addresses.
inline constexpr std::string_view kSchemaStoreDomain = "schemastore.org";
inline constexpr std::string_view kSchemaStoreBases[] = {
    "https://www.schemastore.org/", "https://json.schemastore.org/", "http://json.schemastore.org/"};

// The first 12 hex digits of SHA-256 over every file's path then bytes, in
// lexical path order.
std::string SchemaVersion(const SchemaFiles& files);
// The addresses by which schemas may refer to the entry.
std::vector<std::string> schemaURLForms(const SchemaEntry& e);
// The text with every quoted address that is a key of the map (up to a
// closing quote or "#") replaced by its value.
std::string replaceURLs(std::string_view text, const std::map<std::string, std::string>& urls);

// Writes the tree's schemas into dir/<version> (once) and gives the set.
Result<std::shared_ptr<const SchemaSet>> ExtractSchemas(const SchemaFiles& files, const std::string& dir,
                                                        const std::function<std::string(std::string_view)>& toURI);

}  // namespace keplo::lsp
