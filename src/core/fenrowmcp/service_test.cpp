#include "core/fenrowmcp/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "agents/claude/adapter.h"
#include "base/format.h"
#include "core/contract/errors.h"

namespace keplo::core::fenrowmcp {
namespace {

TEST(FenrowMCP, CleanedDenyList) {
  EXPECT_EQ(withoutOwnMCP({"  a", "a", "", "keplo_db", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(withoutOwnMCP({" ", "keplo_db"}).empty());
}

// The fenrow's denials go into Claude Code's inline settings and are kept
// for the tile until it ends; an empty list records nothing.
TEST(FenrowMCP, DenialsAtLaunch) {
  std::vector<std::string> lines;
  Neighbours n;
  n.log = [&lines](std::string_view l) { lines.emplace_back(l); };
  n.denied = [](std::string_view fenrow, std::string_view agent) {
    return fenrow == "f1" && agent == "claude" ? std::vector<std::string>{"github", "notes"}
                                               : std::vector<std::string>{};
  };
  Service svc(n);
  agents::claude::Adapter claude;
  agents::Command cmd{.Path = "/bin/claude", .Args = {"--verbose"}, .Env = {}};

  agents::Command out = svc.deny(claude, "t1", cmd, "f1", {});
  std::string settings;
  for (size_t i = 0; i + 1 < out.Args.size(); i++) {
    if (out.Args[i] == "--settings") settings = out.Args[i + 1];
  }
  EXPECT_NE(settings.find(R"("deniedMcpServers")"), std::string::npos) << settings;
  EXPECT_NE(settings.find(R"({"serverName":"github"})"), std::string::npos) << settings;
  EXPECT_EQ(svc.launchedWith("t1"), (std::vector<std::string>{"github", "notes"}));
  EXPECT_EQ(lines, std::vector<std::string>{"mcp: fenrow=f1 denied=2"});

  EXPECT_EQ(svc.deny(claude, "t2", cmd, "f2", {}).Args, cmd.Args);  // nothing denied
  EXPECT_FALSE(svc.launchedWith("t2"));
  svc.forgetTile("t1");
  EXPECT_FALSE(svc.launchedWith("t1"));
  svc.forgetTile("t1");
}

// A fenrow's world as the service sees it: stored sessions, their live
// tiles and statuses, the servers of each folder, and a sleep and wake that
// record what they were asked.
class FenrowMCPSet : public testing::Test {
 protected:
  void SetUp() override {
    n_.log = [this](std::string_view l) { lines_.emplace_back(l); };
    n_.denied = [this](std::string_view fenrow, std::string_view agent) {
      return agent == "claude" && stored_.contains(std::string(fenrow)) ? stored_[std::string(fenrow)]
                                                                        : std::vector<std::string>{};
    };
    n_.fenrowExists = [](std::string_view f) -> Error {
      if (f == "f1" || f == "f2") return {};
      return contract::Coded(contract::code::kNotFound, "no such fenrow");
    };
    n_.storeDenied = [this](std::string_view f, std::string_view, const std::vector<std::string>& names) -> Error {
      stored_[std::string(f)] = names;
      return {};
    };
    n_.members = [this](std::string_view f) { return members_[std::string(f)]; };
    n_.session = [this](std::string_view id) -> std::optional<store::Session> {
      auto it = sessions_.find(std::string(id));
      if (it == sessions_.end()) return std::nullopt;
      return it->second;
    };
    n_.projectPath = [](std::string_view p) -> std::optional<std::string> { return "/work/" + std::string(p); };
    n_.memoryEnv = [] { return memory::Env{}; };
    n_.servers = [](std::string_view folder, const memory::Env&) {
      std::vector<memory::MCPServerRef> out{{.Name = "github", .Scope = "user"}, {.Name = "keplo_db", .Scope = "user"}};
      if (folder == "/work/p1") out.push_back({.Name = "browser", .Scope = "project"});
      return out;
    };
    n_.liveTile = [](const store::Session& s) -> std::optional<std::string> {
      if (s.TileID.empty()) return std::nullopt;
      return s.TileID;
    };
    n_.tileAlive = [this](std::string_view) { return alive_-- > 0; };
    n_.view = [this](std::string_view id) -> Result<contract::SessionView> {
      contract::SessionView v;
      v.id = std::string(id);
      v.status = status_[v.id];
      return v;
    };
    n_.sleepVerdict = [this](std::string_view, const contract::SessionView& v) { return refuse_[v.id]; };
    n_.sleepNow = [this](std::string_view id) -> Result<std::string> {
      slept_.emplace_back(id);
      return std::string();
    };
    n_.wake = [this](std::string_view id) -> Error {
      woken_.emplace_back(id);
      return wakeErr_;
    };
    n_.pause = [this](Duration d) {
      paused_ += d;
      return true;
    };
    n_.goBG = [this](std::string_view, std::function<void()> fn) { bg_.push_back(std::move(fn)); };
  }
  // A Claude Code session of fenrow f in project p1, live in tile "t-<id>"
  // unless live is false.
  void Add(const std::string& id, const std::string& f, const std::string& status, bool live = true,
           const std::string& agent = "claude") {
    store::Session s;
    s.ID = id;
    s.Agent = agent;
    s.ProjectID = "p1";
    s.FenrowID = f;
    if (live) s.TileID = "t-" + id;
    sessions_[id] = s;
    members_[f].push_back(id);
    status_[id] = status;
  }
  void RunBackground() {
    auto jobs = std::move(bg_);
    bg_.clear();
    for (auto& j : jobs) j();
  }
  static contract::SessionView View(const std::string& id, const std::string& status) {
    contract::SessionView v;
    v.id = id;
    v.status = status;
    return v;
  }

  Neighbours n_;
  std::vector<std::string> lines_;
  std::map<std::string, std::vector<std::string>> stored_, members_;
  std::map<std::string, store::Session> sessions_;
  std::map<std::string, std::string> status_, refuse_;
  std::vector<std::string> slept_, woken_;
  std::vector<std::function<void()>> bg_;
  Error wakeErr_;
  int alive_ = 0;
  Duration paused_{};
};

std::vector<std::string> L(const json::List<std::string>& l) { return {l.begin(), l.end()}; }

TEST_F(FenrowMCPSet, PlacesEachLiveSession) {
  Add("claude:idle", "f1", "complete");
  Add("claude:asks", "f1", "pending");
  Add("claude:busy", "f1", "working");
  Add("claude:awake", "f1", "complete");
  refuse_["claude:awake"] = "keep-awake";
  Add("claude:ended", "f1", "complete", /*live=*/false);
  Add("claude:other", "f2", "complete");  // another fenrow
  Service svc(n_);
  agents::claude::Adapter claude;
  // Launched with exactly the new list: left alone.
  stored_["f1"] = {"github"};
  Add("claude:current", "f1", "complete");
  svc.deny(claude, "t-claude:current", {.Path = "/bin/claude"}, "f1", {});

  alive_ = 3;  // the slept tile's process takes three checks to end
  Result<contract::FenrowMCPApply> out = svc.set("f1", "claude", {" github", "keplo_db", "github", ""});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(stored_["f1"], std::vector<std::string>{"github"});
  EXPECT_EQ(L(out->restarted), std::vector<std::string>{"claude:idle"});
  EXPECT_EQ(L(out->afterTurn), std::vector<std::string>{"claude:busy"});
  EXPECT_EQ(L(out->needsRestart), (std::vector<std::string>{"claude:asks", "claude:awake"}));
  EXPECT_EQ(slept_, std::vector<std::string>{"claude:idle"});
  EXPECT_EQ(woken_, std::vector<std::string>{"claude:idle"});
  EXPECT_EQ(paused_, std::chrono::milliseconds(60));
  EXPECT_TRUE(svc.waitsForTurn("claude:busy"));
  EXPECT_EQ(lines_.back(), "mcp: fenrow=f1 set denied=1 restarted=1 afterTurn=1 needsRestart=2");

  // The turn ends: restarted in the background when the list still differs.
  svc.observe(View("claude:busy", "working"));
  EXPECT_TRUE(bg_.empty());
  svc.observe(View("claude:busy", "complete"));
  EXPECT_FALSE(svc.waitsForTurn("claude:busy"));
  status_["claude:busy"] = "complete";
  RunBackground();
  EXPECT_EQ(woken_, (std::vector<std::string>{"claude:idle", "claude:busy"}));
}

TEST_F(FenrowMCPSet, AfterTurnCases) {
  Add("claude:a", "f1", "working");
  Service svc(n_);
  ASSERT_TRUE(svc.set("f1", "claude", {"github"}));
  ASSERT_TRUE(svc.waitsForTurn("claude:a"));

  // Pending again by the time the task runs: only the log line, mark gone.
  svc.observe(View("claude:a", "complete"));
  status_["claude:a"] = "pending";
  RunBackground();
  EXPECT_TRUE(woken_.empty());
  EXPECT_FALSE(svc.waitsForTurn("claude:a"));
  EXPECT_EQ(lines_.back(),
            "mcp: session claude:a not restarted after its turn: it waits or holds work; the set applies after a "
            "restart");

  // The list went back to the launch list meanwhile: no restart.
  status_["claude:a"] = "working";
  ASSERT_TRUE(svc.set("f1", "claude", {"github"}));
  stored_["f1"] = {};
  svc.observe(View("claude:a", "complete"));
  status_["claude:a"] = "complete";
  RunBackground();
  EXPECT_TRUE(slept_.empty());

  // A closed session is forgotten.
  stored_["f1"] = {};
  status_["claude:a"] = "working";
  ASSERT_TRUE(svc.set("f1", "claude", {"x"}));
  svc.observe(View("claude:a", "closed"));
  EXPECT_FALSE(svc.waitsForTurn("claude:a"));
  EXPECT_TRUE(bg_.empty());
}

TEST_F(FenrowMCPSet, FailedSleepOrWake) {
  Add("claude:a", "f1", "complete");
  n_.sleepNow = [](std::string_view) -> Result<std::string> { return std::string("child-process"); };
  {
    Service svc(n_);
    Result<contract::FenrowMCPApply> out = svc.set("f1", "claude", {"github"});
    ASSERT_TRUE(out);
    EXPECT_EQ(L(out->needsRestart), std::vector<std::string>{"claude:a"});
    EXPECT_EQ(lines_[0], "mcp: session claude:a not restarted: child-process");
  }
  lines_.clear();
  SetUp();
  wakeErr_ = contract::Coded(contract::code::kConflict, "session is not asleep");
  alive_ = 1000;  // the process never ends: the wait gives up after 10 s
  Service svc(n_);
  Result<contract::FenrowMCPApply> out = svc.set("f1", "claude", {"github"});
  ASSERT_TRUE(out);
  EXPECT_EQ(L(out->needsRestart), std::vector<std::string>{"claude:a"});
  EXPECT_EQ(paused_, std::chrono::seconds(10));
  EXPECT_EQ(lines_[0], "mcp: session claude:a asleep, wake failed: conflict");
}

TEST_F(FenrowMCPSet, Refusals) {
  Service svc(n_);
  Result<contract::FenrowMCPApply> codex = svc.set("f1", "codex", {"x"});
  ASSERT_FALSE(codex);
  EXPECT_EQ(codex.error().message(),
            "invalid_argument: MCP servers can be turned off for claude only: Only for Claude Code for now.");
  EXPECT_EQ(contract::CodeOf(svc.set("nope", "claude", {}).error()), "not_found");
  EXPECT_EQ(contract::CodeOf(svc.get("nope").error()), "not_found");
  EXPECT_TRUE(stored_.empty());
}

TEST_F(FenrowMCPSet, ServersOfAFenrow) {
  Service svc(n_);
  // No member sessions: the servers of the empty folder.
  Result<contract::FenrowMCP> empty = svc.get("f1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->supported);
  ASSERT_EQ(empty->servers.size(), 1u);
  EXPECT_EQ(empty->servers[0].name, "github");

  Add("claude:a", "f1", "complete");
  Add("claude:b", "f1", "complete");
  stored_["f1"] = {"browser", "gone"};
  agents::claude::Adapter claude;
  svc.deny(claude, "t-claude:a", {.Path = "/bin/claude"}, "f1", {});  // a runs without browser and gone
  Result<contract::FenrowMCP> got = svc.get("f1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->agent, "claude");
  std::vector<std::string> rows;
  for (const auto& r : got->servers) {
    rows.push_back(Sprintf("%s/%s/%v/%d", r.name, r.scope, r.denied, r.running));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"browser/project/true/1", "github/user/false/2", "gone//true/0"}));

  // A fenrow of Codex sessions only.
  Add("codex:c", "f2", "complete", true, "codex");
  Result<contract::FenrowMCP> codex = svc.get("f2");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->agent, "codex");
  EXPECT_FALSE(codex->supported);
  EXPECT_EQ(codex->note, "Only for Claude Code for now.");
  EXPECT_TRUE(codex->servers.empty());
}

}  // namespace
}  // namespace keplo::core::fenrowmcp
