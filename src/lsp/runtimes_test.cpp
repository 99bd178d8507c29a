#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "base/paths.h"
#include "lsp/installer.h"

namespace keplo::lsp {
namespace {

// PATH lookup over an environment list, as the hub's lookPath does it.
std::string RuntimesLookPath(const std::vector<std::string>& env, std::string_view name) {
  std::string p = LookupEnv(env, "PATH").value_or("");
  size_t from = 0;
  while (from <= p.size()) {
    size_t colon = p.find(':', from);
    std::string dir = p.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    if (!dir.empty()) {
      std::string cand = path::Join(dir, name);
      if (auto info = Stat(cand); info && info->IsRegular() && (info->perm & 0111)) return cand;
    }
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return "";
}

struct RuntimesFixture {
  ScopedTempDir tmp{"lsp-runtimes-"};
  std::shared_ptr<Registry> reg = std::make_shared<Registry>();
  std::vector<std::string> env;

  RuntimesFixture() {
    env = {"PATH=" + tmp.Join("bin"), "HOME=" + tmp.Join("home")};
    Server node;
    node.ID = "node";
    node.Name = "Node.js";
    node.Source = "node";
    reg->Servers.push_back(node);
  }
  std::unique_ptr<Installer> Make() {
    InstallerOptions o;
    o.Dir = tmp.Join("lsp");
    o.Registry = reg;
    o.Env = [this] { return env; };
    o.LookPath = RuntimesLookPath;
    return std::make_unique<Installer>(o);
  }
  void Write(std::string_view rel, std::string_view text, mode_t mode = 0644) {
    std::string p = tmp.Join(std::string(rel));
    ASSERT_TRUE(MkdirAll(path::Dir(p), 0700).has_value());
    ASSERT_FALSE(WriteFileAtomic(p, text, mode));
  }
  // A program on the PATH that prints `out` (the php probe gets the same).
  void Program(std::string_view name, std::string_view out) {
    Write("bin/" + std::string(name), "#!/bin/sh\nprintf '%s\\n' '" + std::string(out) + "'\n", 0755);
  }
};

Server RuntimesServer(std::string id, std::string runtime = "", std::string min = "") {
  Server s;
  s.ID = id;
  s.Name = "Server " + id;
  s.Version = "1";
  s.Source = runtime == "node" ? "npm" : "download";
  s.Args = json::List<std::string>{"--stdio"};
  if (!runtime.empty()) s.Requires = Requirement{runtime, min};
  return s;
}

TEST(RuntimesTest, ResolveCommands) {
  RuntimesFixture f;
  f.reg->Servers.push_back(RuntimesServer("gopls"));
  f.reg->Servers.push_back(RuntimesServer("pyrefly"));
  f.reg->Servers.push_back(RuntimesServer("mine"));
  f.reg->Servers.push_back(RuntimesServer("dl"));
  f.reg->Servers.push_back(RuntimesServer("gone"));
  f.reg->Servers.push_back(RuntimesServer("tsls", "node", "22.13.0"));
  f.reg->Servers.push_back(RuntimesServer("phpls", "php", "8.2"));
  f.Write("lsp/dl/2/bin/dl", "x", 0755);
  f.Write("lsp/npm/ts/1/main.js", "x");
  f.Write("lsp/phpls/1/main.php", "x");
  f.Write("lsp/state.json", R"({"servers":{
    "gopls":{"custom":"/usr/local/bin/gopls","version":"9"},
    "pyrefly":{"custom":"/opt/x/Pyrefly.EXE"},
    "mine":{"custom":"/opt/x/my-server"},
    "dl":{"version":"2","dir":"dl/2","binary":"dl/2/bin/dl"},
    "gone":{"version":"1","dir":"gone/1","binary":"gone/1/gone"},
    "tsls":{"version":"1","dir":"npm/ts/1","binary":"npm/ts/1/main.js"},
    "phpls":{"version":"1","dir":"phpls/1","binary":"phpls/1/main.php"}}})");
  auto inst = f.Make();
  std::string lsp = f.tmp.Join("lsp");

  Command c = inst->Resolve("gopls").value();
  EXPECT_EQ(c.Path, "/usr/local/bin/gopls");
  EXPECT_TRUE(c.Args.empty());
  EXPECT_TRUE(c.Custom);
  EXPECT_EQ(c.Version, "");
  EXPECT_EQ(c.Dir, "");
  EXPECT_EQ(inst->Resolve("pyrefly").value().Args, std::vector<std::string>{"lsp"});
  EXPECT_EQ(inst->Resolve("mine").value().Args, std::vector<std::string>{"--stdio"});
  c = inst->Resolve("dl").value();
  EXPECT_EQ(c.Path, lsp + "/dl/2/bin/dl");
  EXPECT_EQ(c.Args, std::vector<std::string>{"--stdio"});
  EXPECT_EQ(c.Dir, lsp + "/dl/2");
  EXPECT_EQ(c.Version, "2");
  EXPECT_FALSE(c.Custom);
  EXPECT_EQ(inst->Resolve("gone").error(), ErrNotInstalled);
  EXPECT_EQ(inst->Resolve("nope").error(), ErrUnknownServer);
  EXPECT_EQ(inst->Resolve("node").error(), ErrNotInstalled);

  // No Node.js at all, then a PATH one too old for the server.
  EXPECT_EQ(inst->Resolve("tsls").error(), ErrNeedsNode);
  f.Program("node", "v22.1.0");
  ASSERT_TRUE(inst->UseNodeFromPath(Background(), "").has_value());
  Error err = inst->Resolve("tsls").error();
  EXPECT_TRUE(Is(err, ErrNeedsNode));
  EXPECT_EQ(err.message(), "lsp: needs Node.js: Server tsls needs Node.js 22.13.0 or later, the PATH one is 22.1.0");
  f.Program("node", "v24.0.0");
  auto fresh = f.Make();
  ASSERT_TRUE(fresh->UseNodeFromPath(Background(), "22.13.0").has_value());
  c = fresh->Resolve("tsls").value();
  EXPECT_EQ(c.Path, f.tmp.Join("bin/node"));
  EXPECT_EQ(c.Args, (std::vector<std::string>{lsp + "/npm/ts/1/main.js", "--stdio"}));

  err = fresh->Resolve("phpls").error();
  EXPECT_TRUE(Is(err, ErrMissingProgram));
  EXPECT_EQ(err.message(), "lsp: a required program is missing: Needs PHP 8.2 or later; there is no php on the PATH.");
  f.Program("php", "8.3.4");
  c = fresh->Resolve("phpls").value();
  EXPECT_EQ(c.Path, f.tmp.Join("bin/php"));
  EXPECT_EQ(c.Args, (std::vector<std::string>{lsp + "/phpls/1/main.php", "--stdio"}));
}

TEST(RuntimesTest, NodeFromThePath) {
  RuntimesFixture f;
  auto inst = f.Make();
  EXPECT_TRUE(Is(inst->UseNodeFromPath(Background(), "").error(), ErrMissingProgram));
  struct Case {
    std::string out, min, err;
  };
  std::string node = f.tmp.Join("bin/node");
  for (const Case& c : std::vector<Case>{
           {"v18.19.0", "", "lsp: a required program is missing: Node.js 18.19.0 on the PATH is older than 20"},
           {"v22.1.0", "22.13.0", "lsp: a required program is missing: Node.js 22.1.0 on the PATH is older than 22.13.0"},
           {"v22.1.0.5", "", "lsp: " + node + " answered \"v22.1.0.5\", not a Node.js version"},
           {"Welcome to v22", "", "lsp: " + node + " answered \"Welcome to v22\", not a Node.js version"},
       }) {
    f.Program("node", c.out);
    auto got = inst->UseNodeFromPath(Background(), c.min);
    ASSERT_FALSE(got.has_value()) << c.out;
    EXPECT_EQ(got.error().message(), c.err);
    EXPECT_FALSE(inst->Record("node").second) << "nothing is recorded after " << c.out;
  }
  f.Write("bin/node", "#!/bin/sh\nexit 3\n", 0755);
  EXPECT_TRUE(inst->UseNodeFromPath(Background(), "").error().message().starts_with("lsp: " + node + " --version: "));

  // A managed Node.js and a chosen PATH one: the PATH one wins while it exists.
  f.Write("lsp/node/24/bin/node", "x", 0755);
  f.Write("lsp/state.json", R"({"servers":{"node":{"version":"24.1.0","dir":"node/24","binary":"node/24/bin/node"}}})");
  auto both = f.Make();
  f.Program("node", "22");
  NodeRuntime rt = both->UseNodeFromPath(Background(), "").value();
  EXPECT_EQ(rt.Path, node);
  EXPECT_EQ(rt.Version, "22");
  NodeRuntime got = both->Node();
  EXPECT_EQ(got.Path, node);
  EXPECT_FALSE(got.Managed);
  ASSERT_EQ(::unlink(node.c_str()), 0);
  got = both->Node();
  EXPECT_EQ(got.Path, f.tmp.Join("lsp/node/24/bin/node"));
  EXPECT_EQ(got.Version, "24.1.0");
  EXPECT_TRUE(got.Managed);

  Server need = RuntimesServer("x", "node", "99");
  EXPECT_TRUE(both->NodeFits({"/n", "", true}, need));
  EXPECT_FALSE(both->NodeFits({"/n", "", false}, need));
  EXPECT_FALSE(both->NodeFits({"/n", "22.0.0", true}, need));
  EXPECT_TRUE(both->NodeFits({"/n", "", false}, RuntimesServer("y")));

  EXPECT_EQ(ParseNodeVersion("22\n").major, 22);
  EXPECT_EQ(ParseNodeVersion(" v22.1.0 ").version, "22.1.0");
  EXPECT_FALSE(ParseNodeVersion("v22.1.0.5").ok);
  EXPECT_FALSE(ParseNodeVersion("v99999999999999999999").ok);
}

TEST(RuntimesTest, PHPProbeIsCachedPerFileState) {
  RuntimesFixture f;
  int probes = 0;
  InstallerOptions o;
  o.Dir = f.tmp.Join("lsp");
  o.Registry = f.reg;
  o.Env = [&] { return f.env; };
  o.LookPath = RuntimesLookPath;
  o.PHPVersion = [&](const Context& ctx, const std::string& p) {
    probes++;
    return runPHPVersion(ctx, p);
  };
  Installer inst(o);
  EXPECT_EQ(inst.PHP(Background()).Path, "");

  Server srv = RuntimesServer("p", "php", "8.2");
  f.Program("php", "PHP Warning: something");
  PHPRuntime rt = inst.PHP(Background());
  EXPECT_EQ(rt.Err, "php answered \"PHP Warning: something\"");
  EXPECT_FALSE(rt.Fits(srv));
  EXPECT_EQ(rt.Reason(srv), "Needs PHP 8.2 or later; php on the PATH did not say its version.");
  inst.PHP(Background());
  EXPECT_EQ(probes, 1);

  f.Program("php", "8.1.27");  // another size: probed again
  rt = inst.PHP(Background());
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(rt.Version, "8.1.27");
  EXPECT_FALSE(rt.Fits(srv));
  EXPECT_EQ(rt.Reason(srv), "Needs PHP 8.2 or later; the PATH has PHP 8.1.27.");
  EXPECT_TRUE(rt.Fits(RuntimesServer("q")));
  EXPECT_TRUE((PHPRuntime{"/php", "8.2.0", ""}.Fits(srv)));
}

TEST(RuntimesTest, LookupsAndNpmFolders) {
  RuntimesFixture f;
  std::string home = f.tmp.Join("home");
  f.Write("home/.npmrc", "color=false\n prefix = ~/.npm-packages \n");
  for (const char* v : {"v18.19.0", "v20.11.1", "v9.0.0"}) {
    ASSERT_TRUE(MkdirAll(home + "/.nvm/versions/node/" + v + "/bin", 0700).has_value());
  }
  std::vector<std::string> dirs = npmBinDirs({"NPM_CONFIG_PREFIX=/opt/npm", "HOME=" + home});
  std::vector<std::string> want = {"/opt/npm/bin",
                                   home + "/.npm-packages/bin",
                                   home + "/.npm-global/bin",
                                   home + "/.volta/bin",
                                   home + "/Library/pnpm",
                                   home + "/.local/share/pnpm",
                                   home + "/.bun/bin",
                                   home + "/.local/bin",
                                   home + "/.nvm/versions/node/v9.0.0/bin",
                                   home + "/.nvm/versions/node/v20.11.1/bin",
                                   home + "/.nvm/versions/node/v18.19.0/bin"};
  EXPECT_EQ(dirs, want);
  EXPECT_EQ(npmBinDirs({"NPM_CONFIG_PREFIX=", "HOME="}), std::vector<std::string>{});

  Server srv = RuntimesServer("x");
  srv.Toolchain = "go";
  srv.Alternative = lsp::Alternative{.Name = "alt", .Binary = "alt-ls"};
  auto inst = f.Make();
  EXPECT_EQ(inst->Toolchain(srv), "");
  EXPECT_EQ(inst->FindAlternative(srv), "");
  f.Write("home/.npm-packages/bin/alt-ls", "#!/bin/sh\n", 0755);
  EXPECT_EQ(inst->FindAlternative(srv), home + "/.npm-packages/bin/alt-ls");
  f.Program("alt-ls", "x");
  f.Program("go", "x");
  EXPECT_EQ(inst->FindAlternative(srv), f.tmp.Join("bin/alt-ls"));
  EXPECT_EQ(inst->Toolchain(srv), f.tmp.Join("bin/go"));
  InstallerOptions bare;
  bare.Dir = f.tmp.Join("lsp");
  Installer none(bare);
  EXPECT_EQ(none.Toolchain(srv), "");
  EXPECT_EQ(none.FindNode(), "");

  EXPECT_TRUE(versionAtLeast("8.2", "8.2.0"));
  EXPECT_TRUE(versionAtLeast("10", "9.9.9"));
  EXPECT_FALSE(versionAtLeast("8.1.27", "8.2"));
  EXPECT_FALSE(versionAtLeast("x", "1"));
}

}  // namespace
}  // namespace keplo::lsp
