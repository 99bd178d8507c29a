#include "lsp/npmfiles.h"

#include "base/files.h"
#include "embedded/lsp_registry.h"
#include "json/codec.h"
#include "json/record_codec.h"
#include "lsp/registry.h"

namespace keplo::lsp {

// Decoded shapes; named namespaces, since record descriptions need external linkage.
namespace npm_records {

struct NpmPackageJSON {
  json::Map<std::string, std::string> dependencies;
};
KEPLO_RECORD(NpmPackageJSON, (), (dependencies));
struct NpmLockEntry {
  std::string version;
  std::string resolved;
  std::string integrity;
  bool link = false;
};
KEPLO_RECORD(NpmLockEntry, (), (version, resolved, integrity, link));
struct NpmLockJSON {
  int64_t lockfileVersion = 0;
  json::Map<std::string, NpmLockEntry> packages;
};
KEPLO_RECORD(NpmLockJSON, (), (lockfileVersion, packages));

KEPLO_RECORD_CODEC(NpmPackageJSON)
KEPLO_RECORD_CODEC(NpmLockEntry)
KEPLO_RECORD_CODEC(NpmLockJSON)

}  // namespace npm_records
using namespace npm_records;

namespace {

constexpr std::string_view kNpmRegistryURL = "https://registry.npmjs.org/";
constexpr std::string_view kNpmRegistryHost = "registry.npmjs.org";
constexpr size_t kNpmFileMax = 64 << 20;

class EmbeddedNpmTree final : public NpmFiles {
 public:
  Result<std::string> ReadFile(std::string_view name) const override {
    std::string full = "npm/";
    full.append(name);
    const EmbeddedFile* f = embedded::lsp_registry().Find(full);
    if (f == nullptr) return Fail(Errorf("open %s: file does not exist", name));
    return std::string(f->bytes());
  }
};

class DirNpmTree final : public NpmFiles {
 public:
  explicit DirNpmTree(std::string dir) : dir_(std::move(dir)) {}
  Result<std::string> ReadFile(std::string_view name) const override {
    return ReadFileBounded(dir_ + "/" + std::string(name), kNpmFileMax);
  }

 private:
  std::string dir_;
};


}  // namespace

std::shared_ptr<const NpmFiles> EmbeddedNpmFiles() {
  static const auto tree = std::make_shared<const EmbeddedNpmTree>();
  return tree;
}

std::shared_ptr<const NpmFiles> DirNpmFiles(std::string dir) {
  return std::make_shared<const DirNpmTree>(std::move(dir));
}

Error CheckNpmFiles(const Registry& registry, const NpmFiles& files) {
  std::vector<Error> errs;
  for (const auto& s : registry.Servers) {
    if (s.Source != kSourceNpm || !s.Npm) continue;
    const std::string& lock = s.Npm->Lock;
    const std::string& pkg = s.Npm->Package;
    auto fail = [&](const Error& err) { errs.push_back(Errorf("lsp: npm lock %s (%s): %v", lock, s.ID, err)); };

    auto pj_text = files.ReadFile(lock + "/package.json");
    Result<NpmPackageJSON> pj = pj_text ? json::FromJson<NpmPackageJSON>(*pj_text) : Fail(pj_text.error());
    if (!pj) {
      fail(Error::New("no readable package.json"));
      continue;
    }
    auto dep = pj->dependencies.items().find(pkg);
    if (dep == pj->dependencies.items().end() || dep->second != s.Version) {
      fail(Errorf("package.json does not depend on exactly %s@%s", pkg, s.Version));
    }

    auto lock_text = files.ReadFile(lock + "/package-lock.json");
    Result<NpmLockJSON> lf = lock_text ? json::FromJson<NpmLockJSON>(*lock_text) : Fail(lock_text.error());
    if (!lf) {
      fail(Error::New("no readable package-lock.json"));
      continue;
    }
    if (lf->lockfileVersion != 3) fail(Errorf("lockfileVersion %d, want 3", lf->lockfileVersion));
    std::string pinned;
    if (auto it = lf->packages.items().find("node_modules/" + pkg); it != lf->packages.items().end()) {
      pinned = it->second.version;
    }
    if (pinned != s.Version) fail(Errorf("the lockfile pins %s %q, the registry says %s", pkg, pinned, s.Version));
    for (const auto& [key, entry] : lf->packages) {
      if (key.empty()) continue;
      if (entry.link || !entry.resolved.starts_with(kNpmRegistryURL) || !entry.integrity.starts_with("sha512-")) {
        fail(Errorf("%s is not a package of %s with a sha512 integrity", key, kNpmRegistryHost));
      }
    }
  }
  return Join(errs);
}

}  // namespace keplo::lsp
