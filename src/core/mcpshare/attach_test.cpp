#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "agents/claude/adapter.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/testing.h"
#include "core/mcpshare/service.h"
#include "mcpshare/mcpshare_testing.h"

namespace keplo::core::mcpshare {
namespace {

namespace pool = keplo::mcpshare;

TEST(McpShareAttach, EligibilityTables) {
  for (auto [name, ok] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"memory", true}, {"", false}, {"keplo_db", false}, {"My-Browser", false}, {"PLAYWRIGHT", false},
           {"chrome-devtools-mcp", false}, {"codex-helper", false}, {"computer-use", false}}) {
    EXPECT_EQ(mcpShareable(name), ok) << name;
  }
  std::vector<std::string> env = {"TOKEN=old", "TOKEN=new", "EMPTY=", "PATH=/bin"};
  struct expandCase {
    std::string_view in, out;
    bool complete;
  };
  for (const expandCase& c : std::initializer_list<expandCase>{
           {"plain", "plain", true},
           {"--t=${TOKEN}", "--t=new", true},  // the last entry wins
           {"${EMPTY:-dflt}/x", "dflt/x", true},
           {"${MISSING:-}", "", true},
           {"${MISSING}", "${MISSING}", false},
           {"${CLAUDE_PROJECT_DIR}/a", "${CLAUDE_PROJECT_DIR}/a", false},
           {"${TOKEN}${TOKEN:-x}", "newnew", true},
           {"${not valid}", "${not valid}", false}}) {
    auto [out, complete] = mcpExpand(c.in, env);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(complete, c.complete) << c.in;
  }
  auto server = [](std::string cmd, std::vector<std::string> args) {
    return memory::UserMCPServer{.Name = "s", .Command = std::move(cmd), .Args = std::move(args), .Env = {}};
  };
  EXPECT_FALSE(mcpCwdBound(server("npx", {"-y", "pkg"}), env));
  EXPECT_TRUE(mcpCwdBound(server("bin/run", {}), env));
  EXPECT_FALSE(mcpCwdBound(server("/usr/bin/run", {}), env));
  EXPECT_TRUE(mcpCwdBound(server("node", {"./server.js"}), env));
  EXPECT_TRUE(mcpCwdBound(server("node", {".."}), env));
  EXPECT_TRUE(mcpCwdBound(server("tool", {"--root=${workspaceFolder}"}), env));
  EXPECT_TRUE(mcpCwdBound(server("tool", {"$PWD"}), env));

  // A bare command is looked up on the launch's PATH only.
  std::vector<std::string> asked;
  auto look = [&asked](const std::vector<std::string>& e, std::string_view name) {
    asked.push_back(std::string(name) + "@" + LookupEnv(e, "PATH").value_or(""));
    return name == "sh" ? std::string("/bin/sh") : std::string();
  };
  memory::UserMCPServer s{.Name = "s", .Command = "sh", .Args = {"-c", "${EMPTY:-x}"}, .Env = {{"K", "${TOKEN}"}}};
  std::optional<pool::ServerSpec> spec = mcpShareSpec(s, env, "/home/u", look);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->Command, "/bin/sh");
  EXPECT_EQ(spec->Args, (std::vector<std::string>{"-c", "x"}));
  EXPECT_EQ(spec->Env.at("K"), "new");
  EXPECT_EQ(spec->Cwd, "/home/u");
  EXPECT_EQ(asked, std::vector<std::string>{"sh@/bin"});
  s.Command = "missing";
  EXPECT_FALSE(mcpShareSpec(s, env, "/home/u", look));
  s.Command = "sh";
  s.Env["K"] = "${MISSING}";
  EXPECT_FALSE(mcpShareSpec(s, env, "/home/u", look));
}

struct attachRig {
  ScopedTempDir dir;
  std::string home = dir.Join("home"), data = dir.Join("data"), proj = dir.Join("proj");
  pool::testing::LogLines logs;
  agents::claude::Adapter claude;

  attachRig() {
    EXPECT_OK(MkdirAll(home, 0700));
    EXPECT_OK(MkdirAll(proj, 0700));
  }
  void servers(std::string_view json) {
    ASSERT_OK(WriteFileAtomic(path::Join(home, ".claude.json"), json, 0600));
  }
  Neighbours neighbours(bool on = true) {
    Neighbours n;
    n.log = logs.Func();
    n.baseEnv = [h = home] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + h}; };
    n.memoryEnv = [h = home] { return memory::DefaultEnv(h, [](std::string_view) { return std::string(); }); };
    n.sharedOn = [on] { return on; };
    n.dataDir = data;
    n.denied = [](std::string_view fenrow, std::string_view agent) {
      return fenrow == "f1" && agent == "claude" ? std::vector<std::string>{"denied"} : std::vector<std::string>{};
    };
    n.lookPath = [](const std::vector<std::string>&, std::string_view) { return std::string(); };
    return n;
  }
  agents::Command cmd() { return agents::Command{.Path = "/bin/claude", .Args = {"--verbose"}, .Env = {}}; }
};

std::string shareConfigArg(const agents::Command& c) {
  for (const std::string& a : c.Args) {
    if (a.starts_with("--mcp-config=")) return a.substr(13);
  }
  return {};
}

// One shareable server among servers that are skipped for each reason; the
// share file is private and goes away with the tile, whose releases run once.
TEST(McpShareAttach, SharesEligibleServersAndEndsOnce) {
  attachRig rig;
  std::string server = KEPLO_MCP_TEST_SERVER;
  rig.servers(Sprintf(R"({"mcpServers":{
      "mem":{"command":"%s"},
      "Browser":{"command":"%s"},
      "rel":{"command":"%s","args":["./x"]},
      "proj":{"command":"%s"},
      "denied":{"command":"%s"},
      "gone":{"command":"/nonexistent/server"}}})",
                      server, server, server, server, server));
  ASSERT_OK(WriteFileAtomic(path::Join(rig.proj, ".mcp.json"), R"({"mcpServers":{"proj":{"command":"x"}}})", 0600));
  Service svc(rig.neighbours());
  agents::Command out = svc.attach(rig.claude, "tile-1", rig.cmd(), rig.proj, "", "f1", {"PATH=/bin"});
  std::string file = shareConfigArg(out);
  ASSERT_FALSE(file.empty()) << rig.logs.All();
  EXPECT_EQ(path::Dir(file), path::Join(rig.data, "mcp"));
  EXPECT_TRUE(path::Base(file).ends_with(".share.json"));
  EXPECT_EQ(path::Base(file).size(), 32 + std::string(".share.json").size());
  Result<FileInfo> fi = Stat(file);
  ASSERT_OK(fi);
  EXPECT_EQ(fi->perm, 0600u);
  EXPECT_EQ(Stat(path::Join(rig.data, "mcp"))->perm, 0700u);
  Result<std::string> text = ReadFile(file);
  ASSERT_OK(text);
  EXPECT_NE(text->find(R"("mem")"), std::string::npos);
  EXPECT_NE(text->find("Bearer "), std::string::npos);
  EXPECT_EQ(text->find("Browser"), std::string::npos);
  EXPECT_EQ(rig.logs.Count("mcpshare: session=tile-1 shared=1 skipped=5 cwdBound=1"), 1) << rig.logs.All();
  EXPECT_EQ(svc.stats().Clients, 1);
  EXPECT_EQ(svc.statsText(), " mcpShared=1 mcpClients=1");

  // Launch failure and tile exit may both end the launch.
  std::thread other([&] { svc.end("tile-1"); });
  svc.end("tile-1");
  other.join();
  EXPECT_EQ(svc.stats().Clients, 0);
  EXPECT_FALSE(Stat(file));
  svc.end("unknown");
}

TEST(McpShareAttach, LeavesTheCommandAlone) {
  attachRig rig;
  rig.servers(Sprintf(R"({"mcpServers":{"mem":{"command":"%s"}}})", KEPLO_MCP_TEST_SERVER));
  {
    Service off(rig.neighbours(false));  // sharing off
    EXPECT_EQ(off.attach(rig.claude, "t", rig.cmd(), rig.proj, "", "", {}).Args, rig.cmd().Args);
  }
  {
    // Nothing shareable: no file, a log line only because something was skipped.
    attachRig none;
    none.servers(R"({"mcpServers":{"playwright":{"command":"/bin/true"}}})");
    Service svc(none.neighbours());
    EXPECT_EQ(svc.attach(none.claude, "t", none.cmd(), none.proj, "", "", {}).Args, none.cmd().Args);
    EXPECT_EQ(none.logs.Count("shared=0 skipped=1 cwdBound=0"), 1);
    EXPECT_FALSE(Stat(path::Join(none.data, "mcp")));
  }
  {
    // After the hub's stop nothing is shared.
    Service svc(rig.neighbours());
    svc.closeAll();
    EXPECT_EQ(svc.attach(rig.claude, "t", rig.cmd(), rig.proj, "", "", {}).Args, rig.cmd().Args);
  }
  {
    // An account folder has its own user file.
    ScopedTempDir account;
    ASSERT_OK(account.error());
    ASSERT_OK(WriteFileAtomic(account.Join(".claude.json"), R"({"mcpServers":{}})", 0600));
    Service svc(rig.neighbours());
    EXPECT_EQ(svc.attach(rig.claude, "t", rig.cmd(), rig.proj, account.path(), "", {}).Args, rig.cmd().Args);
    EXPECT_EQ(svc.stats().Servers, 0);
  }
}

// A server slower than the launch's wait is left out, and released and
// stopped once it answers.
TEST(McpShareAttach, SlowServerIsReleasedWhenItAnswers) {
  attachRig rig;
  std::string slow = rig.dir.Join("slow.sh");
  ASSERT_OK(WriteFileAtomic(slow, Sprintf("#!/bin/sh\nsleep 1\nexec %s\n", KEPLO_MCP_TEST_SERVER), 0700));
  rig.servers(Sprintf(R"({"mcpServers":{"slow":{"command":"%s"}}})", slow));
  Neighbours n = rig.neighbours();
  n.wait = std::chrono::milliseconds(100);
  Service svc(n);
  agents::Command out = svc.attach(rig.claude, "t", rig.cmd(), rig.proj, "", "", {});
  EXPECT_EQ(out.Args, rig.cmd().Args);
  EXPECT_EQ(rig.logs.Count("shared=0 skipped=1 cwdBound=0"), 1) << rig.logs.All();
  EXPECT_TRUE(rig.logs.Wait("its launch did not wait for it")) << rig.logs.All();
  EXPECT_EQ(svc.stats().Clients, 0);
}

}  // namespace
}  // namespace keplo::core::mcpshare
