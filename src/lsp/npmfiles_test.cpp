#include "lsp/npmfiles.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "embedded/lsp_registry.h"
#include "lsp/registry.h"

namespace keplo::lsp {
namespace {

// A copy of the embedded lock folders on disk, for mutating.
class NpmFilesCopy {
 public:
  NpmFilesCopy() {
    for (const auto& f : embedded::lsp_registry()) {
      if (!f.name().starts_with("npm/")) continue;
      std::string name(f.name().substr(4));
      std::string path = dir_.Join(name);
      EXPECT_OK(MkdirAll(path::Dir(path), 0700));
      EXPECT_OK(WriteFileAtomic(path, f.bytes(), 0600));
    }
  }
  std::string Path(std::string_view name) const { return dir_.Join(name); }
  void Edit(std::string_view name, const std::function<void(nlohmann::json&)>& change) {
    auto text = ReadFile(Path(name));
    ASSERT_OK(text);
    auto doc = nlohmann::json::parse(*text);
    change(doc);
    ASSERT_OK(WriteFileAtomic(Path(name), doc.dump(1), 0600));
  }
  Error Check() const {
    auto reg = Embedded();
    if (!reg) return reg.error();
    return CheckNpmFiles(*reg, *DirNpmFiles(dir_.path()));
  }

 private:
  ScopedTempDir dir_;
};

TEST(NpmFilesTest, EmbeddedLocksPinTheRegistryVersions) {
  auto reg = Embedded();
  ASSERT_OK(reg);
  EXPECT_OK(CheckNpmFiles(*reg, *EmbeddedNpmFiles()));
  NpmFilesCopy copy;
  EXPECT_OK(copy.Check());

  // The shape the installer relies on: the lock's own package at the pinned
  // version, and the TypeScript the safe mode of tsserver uses.
  auto lock = EmbeddedNpmFiles()->ReadFile("typescript-language-server/package-lock.json");
  ASSERT_OK(lock);
  auto doc = nlohmann::json::parse(*lock);
  EXPECT_EQ(doc["lockfileVersion"], 3);
  EXPECT_EQ(doc["packages"]["node_modules/typescript"]["version"], "6.0.3");
  EXPECT_FALSE(EmbeddedNpmFiles()->ReadFile("nothing/package.json"));
}

TEST(NpmFilesTest, MutatedLocksAreRefused) {
  const std::string not_package = " is not a package of registry.npmjs.org with a sha512 integrity";
  struct Case {
    std::string name;
    std::string file;
    std::function<void(nlohmann::json&)> change;
    std::string want;
  };
  std::vector<Case> cases = {
      {"changed pin", "basedpyright/package-lock.json",
       [](nlohmann::json& d) { d["packages"]["node_modules/basedpyright"]["version"] = "1.40.0"; },
       "lsp: npm lock basedpyright (basedpyright): the lockfile pins basedpyright \"1.40.0\", the registry says "
       "1.40.1"},
      {"missing pin", "basedpyright/package-lock.json",
       [](nlohmann::json& d) { d["packages"].erase("node_modules/basedpyright"); },
       "lsp: npm lock basedpyright (basedpyright): the lockfile pins basedpyright \"\", the registry says 1.40.1"},
      {"link", "basedpyright/package-lock.json",
       [](nlohmann::json& d) { d["packages"]["node_modules/fsevents"]["link"] = true; },
       "lsp: npm lock basedpyright (basedpyright): node_modules/fsevents" + not_package},
      {"foreign resolved", "basedpyright/package-lock.json",
       [](nlohmann::json& d) {
         d["packages"]["node_modules/fsevents"]["resolved"] = "https://registry.example.com/fsevents.tgz";
       },
       "lsp: npm lock basedpyright (basedpyright): node_modules/fsevents" + not_package},
      {"sha1 integrity", "basedpyright/package-lock.json",
       [](nlohmann::json& d) { d["packages"]["node_modules/basedpyright"]["integrity"] = "sha1-abc"; },
       "lsp: npm lock basedpyright (basedpyright): node_modules/basedpyright" + not_package},
      {"lockfile version", "basedpyright/package-lock.json", [](nlohmann::json& d) { d["lockfileVersion"] = 2; },
       "lsp: npm lock basedpyright (basedpyright): lockfileVersion 2, want 3"},
      {"undecodable lock", "basedpyright/package-lock.json", [](nlohmann::json& d) { d["packages"] = 5; },
       "lsp: npm lock basedpyright (basedpyright): no readable package-lock.json"},
      {"dependency range", "basedpyright/package.json",
       [](nlohmann::json& d) { d["dependencies"]["basedpyright"] = "^1.40.1"; },
       "lsp: npm lock basedpyright (basedpyright): package.json does not depend on exactly basedpyright@1.40.1"},
      {"undecodable package.json skips the lockfile", "basedpyright/package.json",
       [](nlohmann::json& d) { d["dependencies"] = nlohmann::json::array(); },
       "lsp: npm lock basedpyright (basedpyright): no readable package.json"},
      {"a shared lock is checked for each of its servers", "vscode-langservers-extracted/package-lock.json",
       [](nlohmann::json& d) { d["packages"]["node_modules/vscode-langservers-extracted"]["version"] = "4.9.0"; },
       "lsp: npm lock vscode-langservers-extracted (vscode-json): the lockfile pins vscode-langservers-extracted "
       "\"4.9.0\", the registry says 4.10.0\n"
       "lsp: npm lock vscode-langservers-extracted (vscode-css): the lockfile pins vscode-langservers-extracted "
       "\"4.9.0\", the registry says 4.10.0\n"
       "lsp: npm lock vscode-langservers-extracted (vscode-html): the lockfile pins vscode-langservers-extracted "
       "\"4.9.0\", the registry says 4.10.0\n"
       "lsp: npm lock vscode-langservers-extracted (eslint): the lockfile pins vscode-langservers-extracted "
       "\"4.9.0\", the registry says 4.10.0"},
  };
  for (const auto& c : cases) {
    NpmFilesCopy copy;
    copy.Edit(c.file, c.change);
    EXPECT_EQ(copy.Check().message(), c.want) << c.name;
  }
}

TEST(NpmFilesTest, UnreadableFiles) {
  NpmFilesCopy copy;
  // No package.json: the lockfile is not looked at, however broken.
  ASSERT_EQ(::unlink(copy.Path("bash-language-server/package.json").c_str()), 0);
  ASSERT_OK(WriteFileAtomic(copy.Path("bash-language-server/package-lock.json"), "{", 0600));
  ASSERT_EQ(::unlink(copy.Path("dockerfile-language-server-nodejs/package-lock.json").c_str()), 0);
  EXPECT_EQ(copy.Check().message(),
            "lsp: npm lock bash-language-server (bash): no readable package.json\n"
            "lsp: npm lock dockerfile-language-server-nodejs (dockerfile): no readable package-lock.json");
}

}  // namespace
}  // namespace keplo::lsp
