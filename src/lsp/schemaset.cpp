#include "lsp/schemaset.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "json/record_codec.h"
#include "lsp/jsonpath.h"
#include "lsp/registry.h"
#include "lsp/uri.h"

namespace keplo::lsp {

KEPLO_RECORD_CODEC(JSONSchema)

namespace {

bool schemaEnds(std::string_view p, std::initializer_list<std::string_view> exts) {
  for (auto e : exts) {
    if (p.ends_with(e)) return true;
  }
  return false;
}

struct SchemaCacheEntry {
  std::once_flag once;
  std::shared_ptr<const SchemaSet> set;
  Error err;
};

}  // namespace

std::string SchemaSet::File(std::string_view uri) const {
  const std::string key(uri.substr(0, uri.find('#')));
  auto it = Files.find(key);
  return it == Files.end() ? std::string() : it->second;
}

std::vector<JSONSchema> SchemaSet::JSON() const {
  std::vector<JSONSchema> out;
  for (const auto& a : Associations) {
    JSONSchema s{.fileMatch = json::List<std::string>::Empty(), .url = a.URI};
    for (const auto& m : a.FileMatch) {
      if (!schemaEnds(m, {".yml", ".yaml", ".toml"})) s.fileMatch.push_back(m);
    }
    if (!s.fileMatch.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::map<std::string, std::vector<std::string>> SchemaSet::YAML() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& a : Associations) {
    for (const auto& m : a.FileMatch) {
      if (schemaEnds(m, {".yml", ".yaml"})) out[a.URI].push_back(m);
    }
  }
  return out;
}

Result<std::shared_ptr<const SchemaSet>> UnbuiltSchemaExtract(const std::string&,
                                                              const std::function<std::string(std::string_view)>&) {
  return Fail(Errorf("schemas: this build carries no schema catalog"));
}

Result<std::shared_ptr<const SchemaSet>> schemaSet(const std::string& dir, const SchemaExtractFunc& extract) {
  static std::mutex mu;
  static auto* cache = new std::map<std::string, std::shared_ptr<SchemaCacheEntry>>();  // lives with the process
  std::shared_ptr<SchemaCacheEntry> e;
  {
    std::lock_guard lock(mu);
    auto& slot = (*cache)[dir];
    if (!slot) slot = std::make_shared<SchemaCacheEntry>();
    e = slot;
  }
  std::call_once(e->once, [&] {
    auto r = extract ? extract(dir, [](std::string_view p) { return PathToURI(p); })
                     : UnbuiltSchemaExtract(dir, {});
    if (r) e->set = *r;
    else e->err = r.error();
    if (!e->set && !e->err) e->err = Errorf("schemas: no schema set");
  });
  if (e->err) return Fail(e->err);
  return e->set;
}

std::map<std::string, std::string> settingsFor(const Server& srv, const std::string& schemas_dir,
                                               const SchemaExtractFunc& extract, const LogFunc& logf) {
  std::map<std::string, std::string> out;
  for (const auto& [name, raw] : srv.Settings) out[name] = raw.text();
  if (srv.Schemas.empty()) return out;
  auto set = schemaSet(schemas_dir, extract);
  if (!set) {
    Logf(logf, "lsp: %s: bundled schemas: %v", srv.ID, set.error());
    return out;
  }
  if (srv.Schemas == "json") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& s : (*set)->JSON()) list.push_back({{"fileMatch", s.fileMatch.items()}, {"url", s.url}});
    out["json"] = setPath(out["json"], "schemas", list);
  } else if (srv.Schemas == "yaml") {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [uri, pats] : (*set)->YAML()) obj[uri] = pats;
    out["yaml"] = setPath(out["yaml"], "schemas", obj);
  }
  return out;
}

}  // namespace keplo::lsp
