#include "lsp/registry.h"

#include <re2/re2.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <map>
#include <set>
#include <tuple>

#include "base/paths.h"
#include "embedded/lsp_registry.h"
#include "json/codec.h"
#include "json/record_codec.h"
#include "lsp/jsonpath.h"
#include "lsp/npmfiles.h"

namespace keplo::lsp {

KEPLO_RECORD_CODEC(Asset)
KEPLO_RECORD_CODEC(NpmInstall)
KEPLO_RECORD_CODEC(SafeMode)
KEPLO_RECORD_CODEC(Requirement)
KEPLO_RECORD_CODEC(ChildDiscovery)
KEPLO_RECORD_CODEC(Alternative)
KEPLO_RECORD_CODEC(Server)
KEPLO_RECORD_CODEC(Registry)

namespace {

bool RegistryIsTarget(std::string_view name) {
  return std::find(std::begin(kTargets), std::end(kTargets), name) != std::end(kTargets);
}

bool RegistryValidJSON(const json::RawJson& v) { return !v.empty() && json::Valid(v.text()); }

// Collects the violations of one registry check, each prefixed with the entry.
class RegistryViolations {
 public:
  void Add(std::string_view id, const Error& err) {
    errs_.push_back(Errorf("lsp: registry: %s: %v", id, err));
  }
  template <class... A>
  void Addf(std::string_view id, std::string_view format, const A&... args) {
    Add(id, Errorf(format, args...));
  }
  void AddRaw(Error err) { errs_.push_back(std::move(err)); }
  Error Joined() const { return Join(errs_); }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error checkRel(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find('\\') != std::string_view::npos) {
    return Error::New("must be a relative slash path");
  }
  std::string clean = path::Clean(p);
  if (clean != p || clean == "." || clean == ".." || clean.starts_with("../")) {
    return Error::New("must be clean and stay inside");
  }
  return {};
}

Placeholders placeholders(std::string_view text) {
  static const RE2 re(R"((\$\{[^}]*\}))");
  Placeholders out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece piece;
  while (RE2::FindAndConsume(&input, re, &piece)) {
    std::string_view match(piece.data(), piece.size());
    if (match != "${root}" && match != "${safe}" && match != "${install}") {
      out.ok = false;
      break;
    }
    out.names.emplace_back(match);
  }
  return out;
}

Error Asset::validate() const {
  auto url = boost::urls::parse_uri(URL);
  if (!url || url->scheme() != "https" || url->host().empty()) return Error::New("url must be https");
  static const RE2 hex(R"([0-9a-f]{64})");
  if (!RE2::FullMatch(SHA256, hex)) return Error::New("sha256 must be 64 lowercase hex digits");
  if (Size <= 0 || Unpacked <= 0) return Error::New("size and unpacked are required");
  if (Archive != "gz" && Archive != "zip" && Archive != "none" && Archive != "tar.gz") {
    return Errorf("unknown archive %q", Archive);
  }
  if (Error err = checkRel(Binary)) return Errorf("binary: %v", err);
  return {};
}

bool SafeMode::NeedsInstall() const {
  auto names = [](std::string_view s) { return s.find("${install}") != std::string_view::npos; };
  if (names(InitializationOptions.text())) return true;
  for (const auto& [k, v] : Settings) {
    if (names(v.text())) return true;
  }
  for (const auto& [k, v] : Env) {
    if (names(v)) return true;
  }
  for (const auto& [k, v] : ConfigFiles) {
    if (names(v)) return true;
  }
  return false;
}

std::string Server::LanguageID(std::string_view language) const {
  auto it = LanguageIDs.items().find(language);
  if (it != LanguageIDs.items().end()) return it->second;
  return std::string(language);
}

uint64_t Server::MemoryLimit() const {
  return MemoryLimitMB > 0 ? static_cast<uint64_t>(MemoryLimitMB) * 1048576u : 0;
}

bool Server::NeedsNode() const { return Requires && Requires->Runtime == "node"; }
bool Server::NeedsPHP() const { return Requires && Requires->Runtime == "php"; }

bool Server::HasSafeMode(bool custom) const {
  if (!RunsProjectCode) return true;
  if (!SafeMode) return false;
  return !custom;
}

std::pair<lsp::Server, bool> Registry::Server(std::string_view id) const {
  for (const auto& s : Servers) {
    if (s.ID == id) return {s, true};
  }
  return {lsp::Server{}, false};
}

std::vector<lsp::Server> Registry::ServersFor(std::string_view language) const {
  std::vector<lsp::Server> out;
  for (const auto& s : Servers) {
    if (std::find(s.Languages.begin(), s.Languages.end(), language) != s.Languages.end()) out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const lsp::Server& a, const lsp::Server& b) { return a.Priority > b.Priority; });
  return out;
}

std::pair<lsp::Server, bool> Registry::ForLanguage(std::string_view language) const {
  auto list = ServersFor(language);
  if (list.empty()) return {lsp::Server{}, false};
  return {std::move(list.front()), true};
}

std::pair<lsp::Server, bool> Registry::Node() const { return Server("node"); }

Error Registry::validate() const {
  static const RE2 id_re(R"([a-z][a-z0-9-]{1,31})");
  static const RE2 min_re(R"([0-9]+(\.[0-9]+){0,2})");
  static const RE2 method_re(R"([A-Za-z$][A-Za-z0-9_/$.-]{0,127})");
  static const RE2 lock_re(R"([a-z][a-z0-9-]{1,63})");

  RegistryViolations v;
  std::set<std::string, std::less<>> ids;
  std::map<std::pair<std::string, int64_t>, std::string> served;  // (language, priority) -> id
  struct LockOwner {
    std::string id, version, package;
  };
  std::map<std::string, LockOwner, std::less<>> locks;
  bool has_node = false;

  for (const auto& s : Servers) {
    const std::string& id = s.ID;
    if (id == "node") has_node = true;
    // 1
    if (!RE2::FullMatch(id, id_re) || ids.contains(id)) v.Addf(id, "bad or repeated id");
    ids.insert(id);
    // 2
    if (s.Name.empty() || s.Label.empty() || s.Version.empty() || s.Licence.empty() || s.Host.empty()) {
      v.Addf(id, "name, label, version, licence and host are required");
    }
    // 3, 4
    if ((s.Source == kSourceNode) != s.Languages.empty()) {
      v.Addf(id, "every server but the Node runtime serves languages");
    }
    if ((id == "node") != (s.Source == kSourceNode)) {
      v.Addf(id, "the Node runtime is the entry %q of source %q", "node", "node");
    }
    // 5
    for (const auto& lang : s.Languages) {
      auto key = std::make_pair(lang, s.Priority);
      auto it = served.find(key);
      if (it != served.end()) {
        v.Addf(id, "language %s is served by %s already at priority %d", lang, it->second, s.Priority);
      }
      served[key] = id;
    }
    // 6
    if (s.MemoryLimitMB < 0) v.Addf(id, "memoryLimitMB must not be negative");
    // 7
    if (s.Requires) {
      if ((s.Requires->Runtime != "node" && s.Requires->Runtime != "php") ||
          !RE2::FullMatch(s.Requires->Min, min_re)) {
        v.Addf(id, "requires needs runtime node or php and a numeric min version");
      }
      if (s.Source == kSourceNode || s.Source == kSourceGo) v.Addf(id, "requires is for downloaded and npm servers");
    }
    // 8
    if (id == "npm" || id == "schemas" || id == "tmp") v.Addf(id, "the id names a directory of the installer");
    // 9
    for (const auto& m : s.NotifyAfterInit) {
      if (!RE2::FullMatch(m, method_re)) v.Addf(id, "notifyAfterInit %q is not a method name", m);
    }
    // 10
    if (!s.Schemas.empty() && s.Schemas != "json" && s.Schemas != "yaml") {
      v.Addf(id, "schemas must be %q or %q", "json", "yaml");
    }
    // 11
    if (!s.TypeAcquisition.empty()) {
      auto reached = lookupPath(s.InitializationOptions.text(), s.TypeAcquisition);
      if (!reached || *reached != "true") {
        v.Addf(id, "typeAcquisition %q must name a true boolean of initializationOptions (off by default)",
               s.TypeAcquisition);
      }
    }
    // 12
    if (s.ChildDiscovery &&
        (s.ChildDiscovery->RootManifests.empty() || s.ChildDiscovery->ChildManifest.empty() ||
         s.ChildDiscovery->Option.empty())) {
      v.Addf(id, "childDiscovery needs rootManifests, childManifest and option");
    }
    // 13
    for (const auto& [section, value] : s.Settings) {
      if (!RegistryValidJSON(value)) v.Addf(id, "settings %q must be valid JSON", section);
    }
    // 14
    if (s.SafeMode) {
      const auto& sm = *s.SafeMode;
      if (!s.RunsProjectCode) v.Addf(id, "safeMode is for a server that runs project code");
      if (!sm.InitializationOptions.IsNull() && !sm.InitializationOptions.text().starts_with('{')) {
        v.Addf(id, "safeMode.initializationOptions must be a JSON object");
      }
      for (const auto& [section, value] : sm.Settings) {
        if (!RegistryValidJSON(value)) v.Addf(id, "safeMode.settings %q must be valid JSON", section);
      }
      for (const auto& [p, content] : sm.ConfigFiles) {
        if (Error err = checkRel(p)) v.Addf(id, "safeMode config file %q: %v", p, err);
      }
      std::vector<std::string_view> texts;
      texts.push_back(sm.InitializationOptions.text());
      for (const auto& [k, val] : sm.Settings) texts.push_back(val.text());
      for (const auto& [k, val] : sm.Env) texts.push_back(val);
      for (const auto& [k, val] : sm.ConfigFiles) texts.push_back(val);
      for (std::string_view t : texts) {
        if (!placeholders(t).ok) v.Addf(id, "safeMode names a placeholder other than ${root}, ${safe} and ${install}");
      }
    }
    // 15
    if (s.RunsProjectCode && s.ProjectCode.empty()) v.Addf(id, "a server that runs project code says how (projectCode)");
    // 16, 17, 18
    if (s.ConfigFiles.empty() != s.ConfigEnv.empty()) v.Addf(id, "configFiles and configEnv go together");
    for (const auto& [p, content] : s.ConfigFiles) {
      if (Error err = checkRel(p)) v.Addf(id, "config file %q: %v", p, err);
    }
    if (!s.PHPVersionFile.empty() && !s.ConfigFiles.items().contains(s.PHPVersionFile)) {
      v.Addf(id, "phpVersionFile %q is not one of its config files", s.PHPVersionFile);
    }
    // 19
    if (s.Source == kSourceGo) {
      if (s.Module.empty() || s.Toolchain != "go" || !s.Version.starts_with('v')) {
        v.Addf(id, "go install needs module, toolchain go and a v-version");
      }
    } else if (s.Source == kSourceNpm) {
      if (!s.Npm || s.Npm->Package.empty() || !RE2::FullMatch(s.Npm->Lock, lock_re)) {
        v.Addf(id, "an npm server needs npm.package and npm.lock");
      } else if (checkRel(s.Npm->Entry) || !s.Npm->Entry.starts_with("node_modules/")) {
        v.Addf(id, "npm.entry must be a clean path under node_modules/");
      } else if (s.Npm->Size < 1 || s.Npm->Unpacked < 1) {
        v.Addf(id, "npm.size and npm.unpacked are required");
      } else if (!s.NeedsNode()) {
        v.Addf(id, "an npm server requires node");
      } else if (!s.Targets.empty()) {
        v.Addf(id, "an npm server has no targets");
      }
      if (s.Npm) {
        auto it = locks.find(s.Npm->Lock);
        if (it != locks.end() && (it->second.version != s.Version || it->second.package != s.Npm->Package)) {
          v.Addf(id, "npm lock %s is shared with %s at another package or version", s.Npm->Lock, it->second.id);
        }
        locks[s.Npm->Lock] = LockOwner{id, s.Version, s.Npm->Package};
      }
    } else if (s.Source == kSourceDownload || s.Source == kSourceNode) {
      // An entry that declares every target unsupported (each with its
      // sentence) is deliberately unavailable, not a mistake: it passes.
      bool all_unsupported = std::all_of(std::begin(kTargets), std::end(kTargets), [&](std::string_view t) {
        return s.Unsupported.items().contains(t);
      });
      if (s.Targets.empty() && !all_unsupported) v.Addf(id, "no targets");
      for (const auto& [target, asset] : s.Targets) {
        if (!RegistryIsTarget(target)) v.Addf(id, "unknown target %s", target);
        if (Error err = asset.validate()) v.Addf(id, "%s: %v", target, err);
      }
    } else {
      v.Addf(id, "unknown source %q", s.Source);
    }
    // 20
    for (const auto& [target, sentence] : s.Unsupported) {
      if (!RegistryIsTarget(target)) v.Addf(id, "unknown unsupported target %s", target);
      if (s.Targets.items().contains(target)) v.Addf(id, "target %s is both supported and unsupported", target);
    }
  }
  if (!has_node) {
    for (const auto& s : Servers) {
      if (s.NeedsNode()) v.AddRaw(Errorf("lsp: registry: %s needs Node, and the registry has no %q entry", s.ID, "node"));
    }
  }
  return v.Joined();
}

Result<Registry> Parse(std::string_view data) {
  auto reg = json::FromJson<Registry>(data);
  if (!reg) return Fail(Errorf("lsp: registry: %w", reg.error()));
  if (Error err = reg->validate()) return Fail(std::move(err));
  return std::move(*reg);
}

Result<Registry> Embedded() {
  const EmbeddedFile* doc = embedded::lsp_registry().Find("registry.json");
  if (doc == nullptr) return Fail(Error::New("lsp: registry: the registry document is not built in"));
  auto reg = Parse(doc->bytes());
  if (!reg) return reg;
  if (Error err = CheckNpmFiles(*reg, *EmbeddedNpmFiles())) return Fail(std::move(err));
  return reg;
}

}  // namespace keplo::lsp
