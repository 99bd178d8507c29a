#include "lsp/schemas.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "lsp/helpers.h"

namespace keplo::lsp {

namespace {

using schemaJson = nlohmann::json;

std::mutex& schemasMu() {
  static std::mutex mu;
  return mu;
}

Result<std::vector<SchemaEntry>> schemaIndex(const SchemaFiles& files) {
  Result<std::string> text = files.ReadFile("index.json");
  if (!text) return Fail(Errorf("schemas: index: %w", text.error()));
  schemaJson doc = schemaJson::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Errorf("schemas: index: not a JSON object"));
  std::vector<SchemaEntry> out;
  const auto it = doc.find("schemas");
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(Errorf("schemas: index: schemas is not a list"));
  for (const schemaJson& e : *it) {
    if (!e.is_object()) return Fail(Errorf("schemas: index: an entry is not an object"));
    SchemaEntry s;
    s.file = e.value("file", "");
    s.url = e.value("url", "");
    s.licence = e.value("licence", "");
    s.source = e.value("source", "");
    s.dependency = e.value("dependency", false);
    out.push_back(std::move(s));
  }
  return out;
}

// url -> the catalog's patterns for it, in catalog order.
Result<std::map<std::string, std::vector<std::string>>> schemaCatalog(const SchemaFiles& files) {
  Result<std::string> text = files.ReadFile("catalog.json");
  if (!text) return Fail(Errorf("schemas: catalog: %w", text.error()));
  schemaJson doc = schemaJson::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Errorf("schemas: catalog: not a JSON object"));
  std::map<std::string, std::vector<std::string>> out;
  const auto it = doc.find("schemas");
  if (it == doc.end() || !it->is_array()) return out;
  for (const schemaJson& e : *it) {
    if (!e.is_object() || !e.contains("url") || !e["url"].is_string()) continue;
    std::vector<std::string>& pats = out[e["url"].get<std::string>()];
    if (const auto m = e.find("fileMatch"); m != e.end() && m->is_array()) {
      for (const schemaJson& p : *m) {
        if (p.is_string()) pats.push_back(p.get<std::string>());
      }
    }
  }
  return out;
}

Error schemaWrite(const SchemaFiles& files, const std::vector<SchemaEntry>& index, const std::string& dir,
                  const std::string& target, const std::function<std::string(std::string_view)>& toURI) {
  if (Result<std::vector<std::string>> made = MkdirAll(dir, 0700); !made) return made.error();
  const std::string staging = path::Join(dir, ".staging-" + randHex());
  if (::mkdir(staging.c_str(), 0700) != 0) return PathError("mkdir", staging, errno);
  Error err = [&]() -> Error {
    std::map<std::string, std::string> urls;
    for (const SchemaEntry& e : index) {
      for (const std::string& form : schemaURLForms(e)) urls[form] = toURI(path::Join(target, e.file));
    }
    for (const SchemaEntry& e : index) {
      if (e.file.empty() || e.file.find('/') != std::string::npos || e.file.find('\\') != std::string::npos ||
          e.file.starts_with(".")) {
        return Errorf("schemas: bad file name %q", e.file);
      }
      Result<std::string> text = files.ReadFile("json/" + e.file);
      if (!text) return Errorf("schemas: %w", text.error());
      if (Error w = WriteFileAtomic(path::Join(staging, e.file), replaceURLs(*text, urls), 0600)) return w;
    }
    if (Error w = WriteFileAtomic(path::Join(staging, ".complete"), "", 0600)) return w;
    (void)RemoveAll(target);
    if (::rename(staging.c_str(), target.c_str()) != 0) return LinkError("rename", staging, target, errno);
    return {};
  }();
  if (err) {
    (void)RemoveAll(staging);
    return err;
  }
  // Only the current version stays; writes under way elsewhere are left alone.
  if (Result<std::vector<DirEntry>> entries = ReadDir(dir)) {
    for (const DirEntry& d : *entries) {
      const std::string p = path::Join(dir, d.name);
      if (p == target || d.name.starts_with(".staging-")) continue;
      if (Result<FileInfo> info = Lstat(p); info && info->IsDir()) (void)RemoveAll(p);
    }
  }
  return {};
}

}  // namespace

std::string SchemaVersion(const SchemaFiles& files) {
  std::vector<std::string> paths = files.Paths();
  std::sort(paths.begin(), paths.end());
  Sha256Hasher h;
  for (const std::string& p : paths) {
    h.Update(p);
    if (Result<std::string> text = files.ReadFile(p)) h.Update(*text);
  }
  return HexEncode(h.Final()).substr(0, 12);
}

std::vector<std::string> schemaURLForms(const SchemaEntry& e) {
  std::vector<std::string> out = {e.url};
  if (e.url.find(std::string(kSchemaStoreDomain) + "/") != std::string::npos || e.source == "SchemaStore") {
    for (std::string_view base : kSchemaStoreBases) {
      std::string form = std::string(base) + e.file;
      if (std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
    }
  }
  return out;
}

std::string replaceURLs(std::string_view text, const std::map<std::string, std::string>& urls) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t q = text.find("\"http", pos);
    if (q == std::string_view::npos) break;
    out.append(text.substr(pos, q + 1 - pos));
    const size_t start = q + 1;
    const size_t end = text.find_first_of("\"#", start);
    if (end != std::string_view::npos) {
      if (auto it = urls.find(std::string(text.substr(start, end - start))); it != urls.end()) {
        out += it->second;
        pos = end;
        continue;
      }
    }
    pos = start;
  }
  out.append(text.substr(pos));
  return out;
}

Result<std::shared_ptr<const SchemaSet>> ExtractSchemas(const SchemaFiles& files, const std::string& dir,
                                                        const std::function<std::string(std::string_view)>& toURI) {
  Result<std::vector<SchemaEntry>> index = schemaIndex(files);
  if (!index) return Fail(index.error());
  Result<std::map<std::string, std::vector<std::string>>> catalog = schemaCatalog(files);
  if (!catalog) return Fail(catalog.error());
  // The caller (schemaSet) extracts once per folder and process, so the
  // digest over the tree is taken once.
  const std::string version = SchemaVersion(files);
  const std::string target = path::Join(dir, version);
  std::lock_guard lock(schemasMu());
  if (!Lstat(path::Join(target, ".complete"))) {
    if (Error err = schemaWrite(files, *index, dir, target, toURI)) return Fail(err);
  }
  auto set = std::make_shared<SchemaSet>();
  for (const SchemaEntry& e : *index) {
    for (const std::string& form : schemaURLForms(e)) set->Files[form] = path::Join(target, e.file);
  }
  for (const SchemaEntry& e : *index) {
    std::vector<std::string> pats;
    if (auto it = catalog->find(e.url); it != catalog->end()) {
      for (const std::string& p : it->second) {
        std::string pat = p;
        if (!pat.starts_with("**/")) pat = "**/" + (pat.starts_with("/") ? pat.substr(1) : pat);
        if (std::find(pats.begin(), pats.end(), pat) == pats.end()) pats.push_back(std::move(pat));
      }
    }
    if (pats.empty()) continue;
    std::sort(pats.begin(), pats.end());
    set->Associations.push_back({.URI = toURI(path::Join(target, e.file)), .FileMatch = std::move(pats)});
  }
  return std::shared_ptr<const SchemaSet>(std::move(set));
}

}  // namespace keplo::lsp
