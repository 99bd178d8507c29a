#include "lsp/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/paths.h"

namespace keplo::lsp {
namespace {

Server InstallerServer(std::string id, std::string source = "download") {
  Server s;
  s.ID = std::move(id);
  s.Name = s.ID;
  s.Version = "1.0.0";
  s.Source = std::move(source);
  return s;
}

struct InstallerFixture {
  ScopedTempDir tmp{"lsp-installer-"};
  std::vector<std::string> logs;
  std::shared_ptr<Registry> reg = std::make_shared<Registry>();

  std::unique_ptr<Installer> Make() {
    InstallerOptions o;
    o.Dir = tmp.Join("lsp");
    o.Registry = reg;
    o.Target = "linux_x64_gnu";
    o.Logf = [this](std::string_view line) { logs.emplace_back(line); };
    return std::make_unique<Installer>(o);
  }
  std::string Dir() const { return tmp.Join("lsp"); }
  void Write(std::string_view rel, std::string_view text) {
    std::string p = path::Join(Dir(), rel);
    ASSERT_TRUE(MkdirAll(path::Dir(p), 0700).has_value());
    ASSERT_FALSE(WriteFileAtomic(p, text, 0644));
  }
  bool Exists(std::string_view rel) const { return Lstat(path::Join(Dir(), rel)).has_value(); }
};

TEST(InstallerStateTest, LoadsLenientlyAndSavesSortedWithoutEmptyFields) {
  {
    InstallerFixture f;
    auto inst = f.Make();
    EXPECT_FALSE(inst->Record("gopls").second);
    Status st = inst->Status("gopls");
    EXPECT_FALSE(st.Installing);
    EXPECT_EQ(st.Progress.Done, 0);
    EXPECT_EQ(st.Err, "");
    EXPECT_TRUE(f.logs.empty());
  }
  {
    InstallerFixture f;
    f.Write("state.json", "[]");
    auto inst = f.Make();
    EXPECT_FALSE(inst->Record("gopls").second);
    ASSERT_EQ(f.logs.size(), 1u);
    EXPECT_TRUE(f.logs[0].starts_with("lsp: state.json unreadable, starting empty: ")) << f.logs[0];
  }
  std::map<std::string, Installed> servers;
  servers["zls"] = Installed{.Custom = "/usr/bin/zls"};
  servers["gopls"] = Installed{.Version = "0.16.0",
                               .Dir = "gopls/0.16.0",
                               .Binary = "gopls/0.16.0/gopls",
                               .Bytes = 1234,
                               .At = Time::FromUnix(1700000000, 500000000).In(3600)};
  std::string text = encodeState(servers);
  EXPECT_EQ(text, R"({
  "servers": {
    "gopls": {
      "version": "0.16.0",
      "dir": "gopls/0.16.0",
      "binary": "gopls/0.16.0/gopls",
      "bytes": 1234,
      "at": "2023-11-14T23:13:20.5+01:00"
    },
    "zls": {
      "custom": "/usr/bin/zls"
    }
  }
})");
  auto back = decodeState(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)["gopls"].At, servers["gopls"].At);
  EXPECT_EQ((*back)["gopls"].Binary, "gopls/0.16.0/gopls");
  EXPECT_EQ((*back)["zls"].Custom, "/usr/bin/zls");
  EXPECT_TRUE((*back)["zls"].At.IsZero());
  EXPECT_EQ(encodeState({}), "{\n  \"servers\": {}\n}");
  EXPECT_FALSE(decodeState(R"({"servers":{"a":{"bytes":"x"}}})").has_value());
  EXPECT_TRUE(decodeState(R"({"other":1})").value().empty());
}

TEST(InstallerStateTest, StartedRemovesTheReplacedVersionUnlessShared) {
  InstallerFixture f;
  f.reg->Servers.push_back(InstallerServer("gopls"));
  f.reg->Servers.push_back(InstallerServer("other"));
  f.Write("gopls/1/gopls", "old");
  f.Write("gopls/2/gopls", "new");
  f.Write("state.json",
          R"({"servers":{"gopls":{"version":"2","dir":"gopls/2","binary":"gopls/2/gopls","previous":"gopls/1"},)"
          R"("other":{"previous":"gopls/1"}}})");
  {
    auto inst = f.Make();
    inst->Started("gopls");
    EXPECT_TRUE(f.Exists("gopls/1"));  // another record names it
    EXPECT_EQ(inst->Record("gopls").first.Previous, "");
  }
  f.Write("state.json",
          R"({"servers":{"gopls":{"version":"2","dir":"gopls/2","binary":"gopls/2/gopls","previous":"gopls/1"}}})");
  {
    auto inst = f.Make();
    inst->Started("gopls");
    EXPECT_FALSE(f.Exists("gopls/1"));
    EXPECT_TRUE(f.Exists("gopls/2/gopls"));
    auto text = ReadFile(path::Join(f.Dir(), "state.json")).value();
    EXPECT_EQ(text.find("previous"), std::string::npos) << text;
    auto info = Stat(path::Join(f.Dir(), "state.json")).value();
    EXPECT_EQ(info.perm, 0600u);
  }
  if (::geteuid() != 0) {
    // A folder that cannot be removed keeps previous for the next start.
    f.Write("gopls/3/sub/x", "x");
    f.Write("state.json", R"({"servers":{"gopls":{"version":"2","previous":"gopls/3"}}})");
    ASSERT_EQ(::chmod(path::Join(f.Dir(), "gopls/3/sub").c_str(), 0500), 0);
    auto inst = f.Make();
    inst->Started("gopls");
    EXPECT_EQ(inst->Record("gopls").first.Previous, "gopls/3");
    ASSERT_FALSE(f.logs.empty());
    EXPECT_TRUE(f.logs.back().starts_with("lsp: remove ")) << f.logs.back();
    ::chmod(path::Join(f.Dir(), "gopls/3/sub").c_str(), 0700);
  }
}

TEST(InstallerStateTest, RemoveRefusesAndKeepsSharedNpmFolders) {
  InstallerFixture f;
  f.reg->Servers.push_back(InstallerServer("gopls"));
  for (const char* id : {"ts1", "ts2", "ts3", "ts4"}) f.reg->Servers.push_back(InstallerServer(id, "npm"));
  auto inst = f.Make();
  EXPECT_EQ(inst->Remove("nope"), ErrUnknownServer);
  EXPECT_EQ(inst->Remove("gopls"), ErrNotInstalled);
  EXPECT_EQ(inst->Remove("ts1"), ErrNotInstalled);
  inst->setInstallingForTest("gopls", [] {});
  EXPECT_EQ(inst->Remove("gopls"), ErrAlreadyInstalling);
  EXPECT_TRUE(inst->Status("gopls").Installing);
  inst->setInstallingForTest("gopls", nullptr);

  // A folder without a record (a custom choice removed by hand) is removed.
  f.Write("gopls/config/x.toml", "x");
  EXPECT_FALSE(inst->Remove("gopls"));
  EXPECT_FALSE(f.Exists("gopls"));

  f.Write("npm/ts/5/node_modules/x.js", "x");
  auto inst2 = [&] {
    f.Write("state.json",
            R"({"servers":{"ts1":{"dir":"npm/ts/5","binary":"npm/ts/5/node_modules/x.js"},)"
            R"("ts2":{"dir":"npm/ts/5"},"ts3":{"dir":"npm/ts/5"},"ts4":{"dir":"npm/ts/5"}}})");
    return f.Make();
  }();
  EXPECT_FALSE(inst2->Remove("ts1"));
  EXPECT_TRUE(f.Exists("npm/ts/5/node_modules/x.js"));
  EXPECT_FALSE(inst2->Record("ts1").second);
  EXPECT_TRUE(inst2->Record("ts2").second);
  EXPECT_FALSE(inst2->Remove("ts2"));
  EXPECT_FALSE(inst2->Remove("ts3"));
  EXPECT_FALSE(inst2->Remove("ts4"));
  EXPECT_FALSE(f.Exists("npm/ts/5"));
}

TEST(InstallerStateTest, SetCustomChecksThePathAndChangesOnlyCustom) {
  InstallerFixture f;
  f.reg->Servers.push_back(InstallerServer("gopls"));
  f.Write("state.json", R"({"servers":{"gopls":{"version":"1","dir":"gopls/1","bytes":7}}})");
  f.Write("bin/plain", "x");
  f.Write("bin/tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(path::Join(f.Dir(), "bin/plain").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(path::Join(f.Dir(), "bin/tool").c_str(), 0750), 0);
  auto inst = f.Make();
  struct Case {
    std::string path;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"bin/tool", "lsp: not an executable file: the path is not absolute"},
           {"", "lsp: not an executable file: the path is not absolute"},
           {f.Dir() + "/bin", "lsp: not an executable file: bin"},
           {f.Dir() + "/bin/missing", "lsp: not an executable file: missing"},
           {f.Dir() + "/bin/plain", "lsp: not an executable file: plain is not executable"},
       }) {
    Error err = inst->SetCustom("gopls", c.path);
    EXPECT_TRUE(Is(err, ErrNotExecutable)) << c.path;
    EXPECT_EQ(err.message(), c.text);
  }
  EXPECT_EQ(inst->SetCustom("nope", "/bin/sh"), ErrUnknownServer);
  ASSERT_FALSE(inst->SetCustom("gopls", f.Dir() + "/bin/../bin/tool"));
  Installed rec = inst->Record("gopls").first;
  EXPECT_EQ(rec.Custom, f.Dir() + "/bin/tool");
  EXPECT_EQ(rec.Version, "1");
  EXPECT_EQ(rec.Bytes, 7);
}

TEST(InstallerStateTest, SizeCountsRegularFilesOnly) {
  InstallerFixture f;
  f.reg->Servers.push_back(InstallerServer("gopls"));
  f.reg->Servers.push_back(InstallerServer("ts", "npm"));
  f.Write("gopls/1/gopls", std::string(100, 'x'));
  f.Write("gopls/1/sub/more", std::string(20, 'x'));
  f.Write("big", std::string(100000, 'x'));
  ASSERT_EQ(::symlink(path::Join(f.Dir(), "big").c_str(), path::Join(f.Dir(), "gopls/1/link").c_str()), 0);
  f.Write("npm/ts/5/a.js", std::string(33, 'x'));
  f.Write("state.json", R"({"servers":{"ts":{"dir":"npm/ts/5"}}})");
  auto inst = f.Make();
  EXPECT_EQ(inst->Size("gopls"), 120);
  EXPECT_EQ(inst->Size("ts"), 33);
  EXPECT_EQ(inst->Size("missing"), 0);
}

TEST(InstallerStateTest, UnsupportedTargets) {
  InstallerFixture f;
  auto inst = f.Make();
  Server dl = InstallerServer("x");
  dl.Unsupported["linux_x64_gnu"] = "Use your own binary.";
  EXPECT_EQ(inst->Unsupported(dl), "Use your own binary.");
  Server none = InstallerServer("y");
  EXPECT_EQ(inst->Unsupported(none), "There is no build for this operating system and processor.");
  none.Targets["linux_x64_gnu"] = Asset{};
  EXPECT_EQ(inst->Unsupported(none), "");
  EXPECT_EQ(inst->Unsupported(InstallerServer("z", "npm")), "");
  EXPECT_EQ(inst->Unsupported(InstallerServer("z", "go")), "");
}

TEST(InstallerFoldersTest, ConfigDirSafeDirAndSafeFiles) {
  InstallerFixture f;
  auto inst = f.Make();
  Server srv = InstallerServer("phpsrv");
  srv.ConfigFiles["a/tool.toml"] = "x = 1\n\n";
  srv.ConfigFiles["b.txt"] = "keep";
  srv.PHPVersionFile = "a/tool.toml";
  EXPECT_EQ(inst->ConfigDir(InstallerServer("bare"), "8.3").value(), "");

  std::string dir = inst->ConfigDir(srv, "8.3").value();
  EXPECT_EQ(dir, path::Join(f.Dir(), "phpsrv/config-php-8.3"));
  EXPECT_EQ(ReadFile(dir + "/a/tool.toml").value(), "x = 1\n[php]\nversion = \"8.3\"\n");
  EXPECT_EQ(ReadFile(dir + "/b.txt").value(), "keep");
  EXPECT_EQ(Stat(dir + "/b.txt").value().perm, 0600u);
  for (std::string v : {"8.3.1", ""}) {
    std::string plain = inst->ConfigDir(srv, v).value();
    EXPECT_EQ(plain, path::Join(f.Dir(), "phpsrv/config")) << v;
    EXPECT_EQ(ReadFile(plain + "/a/tool.toml").value(), "x = 1\n\n");
  }
  Server nophp = srv;
  nophp.PHPVersionFile.clear();
  EXPECT_EQ(inst->ConfigDir(nophp, "8.3").value(), path::Join(f.Dir(), "phpsrv/config"));

  std::string a1 = inst->SafeDir(srv, "/p/a");
  EXPECT_EQ(a1, inst->SafeDir(srv, "/p/a"));
  EXPECT_NE(a1, inst->SafeDir(srv, "/p/b"));
  EXPECT_EQ(path::Dir(a1), path::Join(f.Dir(), "phpsrv/safe"));
  EXPECT_EQ(path::Base(a1).size(), 16u);
  EXPECT_FALSE(Lstat(a1).has_value());

  srv.SafeMode = SafeMode{};
  srv.SafeMode->ConfigFiles["cfg.json"] = R"({"root":"${root}","safe":"${safe}"})";
  std::map<std::string, std::string> vars = {{"${root}", R"(/p/we"ird\dir)"}, {"${safe}", a1}};
  ASSERT_FALSE(inst->WriteSafeFiles(srv, a1, vars));
  EXPECT_EQ(ReadFile(a1 + "/cfg.json").value(), R"({"root":"/p/we\"ird\\dir","safe":")" + a1 + R"("})");
  EXPECT_EQ(expandRaw("${root}/x", vars), R"(/p/we"ird\dir/x)");
  EXPECT_FALSE(inst->WriteSafeFiles(InstallerServer("nosafe"), a1, vars));
}

}  // namespace
}  // namespace keplo::lsp
