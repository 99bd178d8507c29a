#include "lsp/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/paths.h"

namespace keplo::lsp {
namespace {

using namespace std::chrono_literals;

// Polls until pred holds; the bound only keeps a broken build from hanging.
template <class F>
bool ManagerEventually(F pred, Duration bound = 20s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

struct ManagerEvent {
  std::string kind;  // "message", "closed", "change"
  std::string channel;
  std::string text;
};

class ManagerHarness {
 public:
  ScopedTempDir tmp{"lsp-manager-"};
  std::shared_ptr<Registry> reg = std::make_shared<Registry>();
  std::shared_ptr<Installer> installer;
  std::shared_ptr<Manager> mgr;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};

  ~ManagerHarness() {
    if (mgr) mgr->Stop();
  }

  // A registry entry started as the fake in the given mode, installed.
  Server& AddServer(const std::string& id, const std::string& mode = "normal") {
    Server s;
    s.ID = id;
    s.Name = id;
    s.Version = "1";
    s.Source = "download";
    s.Args = json::List<std::string>{"--stdio"};
    s.Env["FAKE_LSP_MODE"] = mode;
    s.Env["FAKE_LSP_LOG"] = tmp.Join(id + ".log");
    reg->Servers.push_back(s);
    std::string bin = tmp.Join("lsp/" + id + "/1/server");
    EXPECT_TRUE(MkdirAll(path::Dir(bin), 0700).has_value());
    EXPECT_EQ(::symlink(KEPLO_FAKE_LSP, bin.c_str()), 0);
    records[id] = R"({"version":"1","dir":")" + id + R"(/1","binary":")" + id + R"(/1/server"})";
    return reg->Servers[reg->Servers.size() - 1];
  }
  void SetRecord(const std::string& id, const std::string& rec) { records[id] = rec; }

  void Start(ManagerOptions o = {}) {
    std::string text = R"({"servers":{)";
    bool first = true;
    for (const auto& [id, rec] : records) {
      text += (first ? "\"" : ",\"") + id + "\":" + rec;
      first = false;
    }
    text += "}}";
    ASSERT_FALSE(WriteFileAtomic(tmp.Join("lsp/state.json"), text, 0600));
    InstallerOptions io;
    io.Dir = tmp.Join("lsp");
    io.Registry = reg;
    installer = std::make_shared<Installer>(io);
    o.Installer = installer;
    o.Env = [this] { return env; };
    o.Logf = [this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    };
    o.OnMessage = [this](const std::string& ch, const std::string& msg) { Record({"message", ch, msg}); };
    o.OnClosed = [this](const std::string& ch, const std::string& reason) { Record({"closed", ch, reason}); };
    o.OnChange = [this](const std::string& id) { Record({"change", "", id}); };
    mgr = NewManager(std::move(o));
  }

  std::vector<ManagerEvent> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu);
    return logs;
  }
  bool HasLog(std::string_view prefix) {
    for (const auto& l : Logs()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  // The reason the channel was closed with; empty while it is open.
  std::string ClosedReason(const std::string& ch) {
    for (const auto& e : Events()) {
      if (e.kind == "closed" && e.channel == ch) return e.text;
    }
    return "";
  }
  std::string WaitClosed(const std::string& ch) {
    ManagerEventually([&] { return !ClosedReason(ch).empty(); });
    return ClosedReason(ch);
  }
  // Messages handed to a channel's editor.
  std::vector<nlohmann::json> Messages(const std::string& ch) {
    std::vector<nlohmann::json> out;
    for (const auto& e : Events()) {
      if (e.kind == "message" && e.channel == ch) out.push_back(nlohmann::json::parse(e.text));
    }
    return out;
  }
  // The JSON lines the fake server of id wrote.
  std::vector<nlohmann::json> FakeLog(const std::string& id) {
    std::vector<nlohmann::json> out;
    std::ifstream f(tmp.Join(id + ".log"));
    std::string line;
    while (std::getline(f, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  }
  // The methods the fake server of id received, in order.
  std::vector<std::string> Received(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& j : FakeLog(id)) {
      if (j.contains("got") && j["got"].is_object()) out.push_back(j["got"].value("method", "(answer)"));
    }
    return out;
  }
  int Starts(const std::string& id) {
    int n = 0;
    for (const auto& j : FakeLog(id)) n += j.contains("start");
    return n;
  }
  int PidOf(const std::string& server, const std::string& root) {
    for (const auto& r : mgr->Running()) {
      if (r.Server == server && r.Root == root) return r.PID;
    }
    return -1;
  }
  std::string Root(const std::string& name) {
    std::string p = tmp.Join("roots/" + name);
    (void)MkdirAll(p, 0700);
    return p;
  }

 private:
  void Record(ManagerEvent e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::mutex mu;
  std::vector<ManagerEvent> events;
  std::vector<std::string> logs;
  std::map<std::string, std::string> records;
};

std::string ManagerInit(int id) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "initialize"}, {"params", {{"processId", 1}}}}.dump();
}
std::string ManagerDidOpen(const std::string& uri) {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"method", "textDocument/didOpen"},
                        {"params", {{"textDocument", {{"uri", uri}, {"languageId", "go"}, {"version", 1}, {"text", ""}}}}}}
      .dump();
}
std::string ManagerDidClose(const std::string& uri) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"method", "textDocument/didClose"}, {"params", {{"textDocument", {{"uri", uri}}}}}}
      .dump();
}

bool ManagerProcessGone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  auto stat = ReadFileBounded("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return true;
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

TEST(ManagerTest, QueuedMessagesArriveFirstAndInOrderThenShutdownAndExit) {
  ManagerHarness h;
  h.AddServer("fake");
  h.Start();
  std::string root = h.Root("a");
  auto opened = h.mgr->Open(root, "fake");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->RootURI, "file://" + root);
  EXPECT_TRUE(opened->ChannelID.starts_with("lsp-"));
  EXPECT_EQ(opened->ChannelID.size(), 4u + 24u);
  std::string uri = "file://" + root + "/main.go";
  ASSERT_FALSE(h.mgr->Send(opened->ChannelID, ManagerInit(7)));
  ASSERT_FALSE(h.mgr->Send(opened->ChannelID, ManagerDidOpen(uri)));
  ASSERT_TRUE(ManagerEventually([&] { return h.Messages(opened->ChannelID).size() >= 2; }));
  auto msgs = h.Messages(opened->ChannelID);
  // The answer carries the editor's own id back.
  EXPECT_EQ(msgs[0]["id"], 7);
  EXPECT_TRUE(msgs[0]["result"].contains("capabilities"));
  EXPECT_EQ(msgs[1]["method"], "textDocument/publishDiagnostics");
  EXPECT_EQ(h.Received("fake"), (std::vector<std::string>{"initialize", "textDocument/didOpen"}));
  ASSERT_TRUE(ManagerEventually([&] { return !h.mgr->Running().empty() && h.mgr->Running()[0].Ready; }));
  auto running = h.mgr->Running();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].OpenFiles, 1);
  EXPECT_GT(running[0].PID, 0);
  EXPECT_FALSE(running[0].Since.IsZero());
  auto start = h.FakeLog("fake")[0]["start"];
  EXPECT_EQ(start["cwd"], root);
  EXPECT_EQ(start["args"], nlohmann::json::array({"--stdio"}));

  // Closing from the editor's side tells the server, calls no OnClosed.
  ASSERT_FALSE(h.mgr->Close(opened->ChannelID));
  EXPECT_EQ(h.mgr->Close(opened->ChannelID), ErrNoChannel);
  EXPECT_EQ(h.mgr->Send(opened->ChannelID, ManagerInit(8)), ErrNoChannel);
  ASSERT_TRUE(ManagerEventually([&] { return h.Received("fake").size() >= 3; }));
  EXPECT_EQ(h.Received("fake")[2], "textDocument/didClose");
  EXPECT_EQ(h.ClosedReason(opened->ChannelID), "");

  h.mgr->Stop();
  EXPECT_EQ(h.Received("fake"), (std::vector<std::string>{"initialize", "textDocument/didOpen", "textDocument/didClose",
                                                          "shutdown", "exit"}));
  EXPECT_TRUE(h.HasLog("lsp: fake stopped"));
  h.mgr->Stop();  // a second Stop returns at once
  EXPECT_EQ(h.mgr->Open(root, "fake").error(), ErrBridgeClosed);
  EXPECT_EQ(h.mgr->Open(root, "fake").error().message(), "lsp: the bridge is closed");
  EXPECT_EQ(h.mgr->Open(root, "nope").error(), ErrUnknownServer);
}

TEST(ManagerTest, ChannelsAreReplacedAndConfigChangesReplaceInstances) {
  ManagerHarness h;
  h.AddServer("fake");
  h.Start();
  std::string root = h.Root("a");
  auto first = h.mgr->Open(root, "fake").value();
  ASSERT_TRUE(ManagerEventually([&] { return h.PidOf("fake", root) > 0; }));
  int pid = h.PidOf("fake", root);
  auto second = h.mgr->Open(root, "fake").value();
  EXPECT_NE(first.ChannelID, second.ChannelID);
  EXPECT_EQ(h.WaitClosed(first.ChannelID), "replaced");
  EXPECT_EQ(h.mgr->Send(first.ChannelID, ManagerInit(1)), ErrNoChannel);
  EXPECT_EQ(h.PidOf("fake", root), pid);  // the same process serves the new channel

  // A type-acquisition flag the server has no option for changes nothing.
  auto third = h.mgr->OpenWith(root, "fake", Config{.TypeAcquisition = true}).value();
  EXPECT_EQ(h.PidOf("fake", root), pid);
  EXPECT_EQ(h.WaitClosed(second.ChannelID), "replaced");
  // Another PHP version is another configuration: a new process.
  auto fourth = h.mgr->OpenWith(root, "fake", Config{.PHPVersion = "8.3"}).value();
  EXPECT_EQ(h.WaitClosed(third.ChannelID), "replaced");
  EXPECT_TRUE(h.HasLog("lsp: fake restarts: the project's config changed"));
  ASSERT_TRUE(ManagerEventually([&] { return h.PidOf("fake", root) > 0 && h.PidOf("fake", root) != pid; }));
  EXPECT_EQ(h.ClosedReason(fourth.ChannelID), "");
  EXPECT_EQ(h.mgr->Close("lsp-unknown"), ErrNoChannel);
}

TEST(ManagerTest, TheSeventhPairEvictsTheLeastRecentlyUsed) {
  ManagerHarness h;
  h.AddServer("fake");
  h.Start();
  std::vector<Opened> chans;
  for (int i = 0; i < 6; i++) chans.push_back(h.mgr->Open(h.Root("r" + std::to_string(i)), "fake").value());
  // Reopening a pair never evicts, and makes it the most recently used.
  auto again = h.mgr->Open(h.Root("r0"), "fake").value();
  EXPECT_EQ(h.WaitClosed(chans[0].ChannelID), "replaced");
  EXPECT_EQ(h.mgr->Running().size(), 6u);
  for (int i = 1; i < 6; i++) EXPECT_EQ(h.ClosedReason(chans[i].ChannelID), "");
  h.mgr->Open(h.Root("r6"), "fake").value();
  EXPECT_EQ(h.WaitClosed(chans[1].ChannelID), "evicted");
  EXPECT_EQ(h.mgr->Running().size(), 6u);
  EXPECT_EQ(h.ClosedReason(again.ChannelID), "");
  EXPECT_EQ(h.PidOf("fake", h.Root("r1")), -1);
}

TEST(ManagerTest, ProjectCodeNeedsTrustOrAUsableSafeMode) {
  ManagerHarness h;
  Server& plain = h.AddServer("runner");
  plain.RunsProjectCode = true;
  Server& broken = h.AddServer("brokensafe");
  broken.RunsProjectCode = true;
  broken.SafeMode = SafeMode{};
  broken.SafeMode->Env["TOOL"] = "${install}/missing-tool";
  Server& safe = h.AddServer("safe");
  safe.RunsProjectCode = true;
  safe.SafeMode = SafeMode{};
  safe.SafeMode->Env["SAFE_ROOT"] = "${root}";
  safe.SafeMode->Env["SAFE_TOOL"] = "${install}/server";
  safe.SafeMode->ConfigFiles["cfg.json"] = R"({"root":"${root}"})";
  safe.ConfigFiles["base.toml"] = "x = 1\n";
  safe.ConfigEnv = "SAFE_CONFIG";
  h.Start();
  std::string root = h.Root("untrusted");
  EXPECT_EQ(h.mgr->Open(root, "runner").error(), ErrNeedsProjectCode);
  EXPECT_EQ(h.mgr->Open(root, "runner").error().message(), "lsp: needs this project's code");
  EXPECT_TRUE(h.mgr->OpenWith(root, "runner", Config{.Trusted = true}).has_value());
  EXPECT_EQ(h.mgr->Open(root, "brokensafe").error(), ErrNeedsProjectCode);
  EXPECT_TRUE(h.HasLog("lsp: brokensafe stays off for a project that is not trusted: lsp: needs this project's code: "
                       "the safe mode's " + h.tmp.Join("lsp/brokensafe/1/missing-tool") + " is missing"));

  auto opened = h.mgr->Open(root, "safe");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_TRUE(ManagerEventually([&] { return h.Starts("safe") == 1; }));
  EXPECT_TRUE(ManagerEventually([&] { return h.HasLog("lsp: safe started (pid "); }));
  bool without = false;
  for (const auto& l : h.Logs()) without |= l.starts_with("lsp: safe started") && l.ends_with(", without the project's code)");
  EXPECT_TRUE(without);
  auto env = h.FakeLog("safe")[0]["start"]["env"];
  std::string safeDir = h.installer->SafeDir(h.reg->Server("safe").first, root);
  EXPECT_NE(std::find(env.begin(), env.end(), "SAFE_ROOT=" + root), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "SAFE_TOOL=" + h.tmp.Join("lsp/safe/1/server")), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "SAFE_CONFIG=" + h.tmp.Join("lsp/safe/config")), env.end());
  EXPECT_EQ(ReadFile(safeDir + "/cfg.json").value(), R"({"root":")" + root + R"("})");
  EXPECT_EQ(ReadFile(h.tmp.Join("lsp/safe/config/base.toml")).value(), "x = 1\n");
}

TEST(ManagerTest, EnvironmentArgumentsAndStartFailures) {
  ManagerHarness h;
  Server& srv = h.AddServer("fake");
  srv.Env["path"] = "/opt/tools/bin:/usr/bin";
  srv.ClientProcessIDFlag = "--clientProcessId";
  Server& other = h.AddServer("otherargs");
  other.ClientProcessIDFlag = "--clientProcessId";
  // The user's own gopls takes no arguments, unlike the registry's.
  std::string gopls = h.tmp.Join("bin/gopls");
  ASSERT_TRUE(MkdirAll(path::Dir(gopls), 0700).has_value());
  ASSERT_EQ(::symlink(KEPLO_FAKE_LSP, gopls.c_str()), 0);
  h.SetRecord("otherargs", R"({"custom":")" + gopls + R"("})");
  h.AddServer("missing");
  h.SetRecord("missing", R"({"custom":"/nonexistent/language-server"})");
  h.env = {"PATH=/usr/bin:/bin", "GITHUB_TOKEN=t", "db_password=p", "MY_AUTH=a", "X_PWD=x", "SSH_AUTH_SOCK=/s",
           "PWD=/w", "HOME=/h"};
  ManagerOptions o;
  o.PID = 4242;
  h.Start(o);
  std::string root = h.Root("a");
  h.mgr->Open(root, "fake").value();
  h.mgr->Open(root, "otherargs").value();
  ASSERT_TRUE(ManagerEventually([&] { return h.Starts("fake") == 1 && h.Starts("otherargs") == 1; }));
  auto start = h.FakeLog("fake")[0]["start"];
  EXPECT_EQ(start["args"], nlohmann::json::array({"--stdio", "--clientProcessId=4242"}));
  std::vector<std::string> env = start["env"];
  for (const char* gone : {"GITHUB_TOKEN=t", "db_password=p", "MY_AUTH=a", "X_PWD=x", "PATH=/usr/bin:/bin"}) {
    EXPECT_EQ(std::find(env.begin(), env.end(), gone), env.end()) << gone;
  }
  for (const char* kept : {"SSH_AUTH_SOCK=/s", "PWD=/w", "path=/opt/tools/bin:/usr/bin"}) {
    EXPECT_NE(std::find(env.begin(), env.end(), kept), env.end()) << kept;
  }
  EXPECT_EQ(h.FakeLog("otherargs")[0]["start"]["args"], nlohmann::json::array());

  // A program that is not there closes the channel as failed; the next open
  // tries again at once.
  auto missing = h.mgr->Open(root, "missing").value();
  EXPECT_EQ(h.WaitClosed(missing.ChannelID), "failed");
  EXPECT_EQ(h.mgr->Health("missing").LastErr, "Could not start: no such file or directory");
  EXPECT_EQ(h.mgr->Health("missing").Halted, "");
  EXPECT_TRUE(h.HasLog("lsp: missing did not start: "));
  auto retry = h.mgr->Open(root, "missing");
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(h.WaitClosed(retry->ChannelID), "failed");
}

TEST(ManagerTest, CrashesBackOffThenHaltUntilRestart) {
  ManagerHarness h;
  h.AddServer("crasher", "crash");
  std::mutex bmu;
  std::vector<int> backoffs;
  ManagerOptions o;
  o.Backoff = [&](int n) {
    std::lock_guard lock(bmu);
    backoffs.push_back(n);
    return Duration(std::chrono::milliseconds(20 * n));
  };
  h.Start(o);
  std::string root = h.Root("a");
  for (int i = 0; i < 3; i++) {
    auto ch = h.mgr->Open(root, "crasher");
    ASSERT_TRUE(ch.has_value()) << i << ": " << ch.error().message();
    EXPECT_EQ(h.WaitClosed(ch->ChannelID), "crashed");
    ASSERT_TRUE(ManagerEventually([&] { return h.mgr->Running().empty(); }));
  }
  {
    std::lock_guard lock(bmu);
    EXPECT_EQ(backoffs, (std::vector<int>{1, 2}));
  }
  EXPECT_EQ(h.mgr->Health("crasher").Halted, "crashed");
  EXPECT_EQ(h.mgr->Health("crasher").LastErr, "Exited with code 3.");
  EXPECT_TRUE(h.HasLog("lsp: crasher exited with code 3 after "));
  EXPECT_TRUE(h.HasLog("lsp: crasher crashed 3 times in 5m0s; stopped until restarted"));
  auto halted = h.mgr->Open(root, "crasher");
  ASSERT_FALSE(halted.has_value());
  EXPECT_TRUE(Is(halted.error(), ErrHalted));
  EXPECT_EQ(halted.error().message(), "lsp: stopped until restarted: crashed");
  h.mgr->RestartRoot(root, "crasher");
  EXPECT_TRUE(Is(h.mgr->Open(root, "crasher").error(), ErrHalted));
  h.mgr->Restart("crasher");
  EXPECT_EQ(h.mgr->Health("crasher").Halted, "");
  EXPECT_TRUE(h.mgr->Open(root, "crasher").has_value());
}

TEST(ManagerTest, CrashesFurtherApartThanTheWindowNeverHalt) {
  ManagerHarness h;
  h.AddServer("crasher", "crash");
  ManagerOptions o;
  o.CrashWindow = 1ns;
  o.Backoff = [](int) { return Duration(1ms); };
  h.Start(o);
  std::string root = h.Root("a");
  for (int i = 0; i < 4; i++) {
    auto ch = h.mgr->Open(root, "crasher");
    ASSERT_TRUE(ch.has_value()) << i << ": " << ch.error().message();
    EXPECT_EQ(h.WaitClosed(ch->ChannelID), "crashed");
    ASSERT_TRUE(ManagerEventually([&] { return h.mgr->Running().empty(); }));
  }
  EXPECT_EQ(h.mgr->Health("crasher").Halted, "");
}

TEST(ManagerTest, ShutdownOfServersThatNeverInitializedOrIgnoreEverything) {
  ManagerHarness h;
  h.AddServer("fake");
  h.AddServer("stubborn", "stubborn");
  ManagerOptions o;
  o.StopWait = 200ms;
  h.Start(o);
  std::string root = h.Root("a");
  h.mgr->Open(root, "fake").value();
  auto stub = h.mgr->Open(root, "stubborn").value();
  ASSERT_FALSE(h.mgr->Send(stub.ChannelID, ManagerInit(1)));
  int child = 0;
  ASSERT_TRUE(ManagerEventually([&] {
    for (const auto& j : h.FakeLog("stubborn")) {
      if (j.contains("child")) child = j["child"];
    }
    return child > 0 && h.Received("stubborn").size() == 1 && h.Starts("fake") == 1;
  }));
  int fakePid = h.PidOf("fake", root);
  int stubPid = h.PidOf("stubborn", root);
  h.mgr->Stop();
  // The uninitialized fake got neither shutdown nor exit: its input closed.
  EXPECT_TRUE(h.Received("fake").empty());
  EXPECT_TRUE(ManagerEventually([&] { return ManagerProcessGone(fakePid); }));
  // The stubborn one and the child it forked were killed as a group.
  EXPECT_TRUE(ManagerEventually([&] { return ManagerProcessGone(stubPid) && ManagerProcessGone(child); }));
  EXPECT_EQ(h.Received("stubborn"), (std::vector<std::string>{"initialize"}));
}

TEST(ManagerTest, AFullStartQueueRetiresTheServerInsteadOfDroppingMessages) {
  ManagerHarness h;
  h.AddServer("crasher", "crash");
  ManagerOptions o;
  o.Backoff = [](int) { return Duration(1h); };
  h.Start(o);
  std::string root = h.Root("a");
  auto first = h.mgr->Open(root, "crasher").value();
  EXPECT_EQ(h.WaitClosed(first.ChannelID), "crashed");
  // The next start waits an hour: everything sent now is queued.
  auto ch = h.mgr->Open(root, "crasher").value();
  std::string note = nlohmann::json{{"jsonrpc", "2.0"}, {"method", "$/note"}}.dump();
  for (size_t i = 0; i < kMaxQueue; i++) ASSERT_FALSE(h.mgr->Send(ch.ChannelID, note));
  EXPECT_EQ(h.ClosedReason(ch.ChannelID), "");
  ASSERT_FALSE(h.mgr->Send(ch.ChannelID, note));
  EXPECT_EQ(h.ClosedReason(ch.ChannelID), "failed");
  EXPECT_EQ(h.mgr->Send(ch.ChannelID, note), ErrNoChannel);
  EXPECT_TRUE(h.mgr->Running().empty());
}

TEST(ManagerTest, UnreadableOutputRetiresTheServer) {
  ManagerHarness h;
  h.AddServer("garbage", "garbage");
  h.Start();
  auto ch = h.mgr->Open(h.Root("a"), "garbage").value();
  EXPECT_EQ(h.WaitClosed(ch.ChannelID), "failed");
  EXPECT_TRUE(h.HasLog("lsp: garbage: read: lsp: bad message framing: no Content-Length"));
  EXPECT_EQ(h.mgr->Health("garbage").Halted, "");
}

// Memory measured by the test: pid -> bytes.
struct ManagerMemory {
  std::mutex mu;
  std::map<int, uint64_t> bytes;
  std::function<Result<uint64_t>(int)> Fn() {
    return [this](int pid) -> Result<uint64_t> {
      std::lock_guard lock(mu);
      auto it = bytes.find(pid);
      if (it == bytes.end()) return Fail(Error::New("unknown"));
      return it->second;
    };
  }
  void Set(int pid, uint64_t b) {
    std::lock_guard lock(mu);
    bytes[pid] = b;
  }
};

constexpr uint64_t kManagerGiB = 1ULL << 30;

TEST(ManagerLimitsTest, PerServerLimitHaltsWithMemory) {
  ManagerHarness h;
  h.AddServer("small");
  h.AddServer("big").MemoryLimitMB = 4096;
  ManagerMemory mem;
  ManagerOptions o;
  o.RSS = mem.Fn();
  o.MemoryEvery = 10ms;
  o.TotalMemoryLimit = 100 * kManagerGiB;
  h.Start(o);
  std::string root = h.Root("a");
  auto small = h.mgr->Open(root, "small").value();
  auto big = h.mgr->Open(root, "big").value();
  ASSERT_TRUE(ManagerEventually([&] { return h.PidOf("small", root) > 0 && h.PidOf("big", root) > 0; }));
  mem.Set(h.PidOf("big", root), 3 * kManagerGiB);
  mem.Set(h.PidOf("small", root), 3 * kManagerGiB);
  EXPECT_EQ(h.WaitClosed(small.ChannelID), "memory");
  EXPECT_TRUE(h.HasLog("lsp: small uses 3072 MiB, above 2048 MiB; stopped"));
  EXPECT_EQ(h.mgr->Health("small").Halted, "memory");
  EXPECT_TRUE(Is(h.mgr->Open(root, "small").error(), ErrHalted));
  ASSERT_TRUE(ManagerEventually([&] {
    for (const auto& r : h.mgr->Running()) {
      if (r.Server == "big" && r.RSS == 3 * kManagerGiB) return true;
    }
    return false;
  }));
  EXPECT_EQ(h.ClosedReason(big.ChannelID), "");
  EXPECT_EQ(h.mgr->MemoryLimit(h.reg->Server("big").first), 4096ULL << 20);
  h.mgr->Restart("small");
  EXPECT_TRUE(h.mgr->Open(root, "small").has_value());
}

TEST(ManagerLimitsTest, TotalLimitEvictsTheLeastRecentlyUsedWithoutDocuments) {
  ManagerHarness h;
  h.AddServer("fake");
  ManagerMemory mem;
  ManagerOptions o;
  o.RSS = mem.Fn();
  o.MemoryEvery = 10ms;
  h.Start(o);
  auto a = h.mgr->Open(h.Root("a"), "fake").value();
  auto b = h.mgr->Open(h.Root("b"), "fake").value();
  auto c = h.mgr->Open(h.Root("c"), "fake").value();
  ASSERT_FALSE(h.mgr->Send(a.ChannelID, ManagerDidOpen("file://" + h.Root("a") + "/x.go")));
  // c is the most recently used; a has a document open; b is the one to go.
  ASSERT_FALSE(h.mgr->Send(c.ChannelID, nlohmann::json{{"jsonrpc", "2.0"}, {"method", "$/note"}}.dump()));
  ASSERT_TRUE(ManagerEventually([&] {
    return h.PidOf("fake", h.Root("a")) > 0 && h.PidOf("fake", h.Root("b")) > 0 && h.PidOf("fake", h.Root("c")) > 0;
  }));
  for (const char* r : {"a", "b", "c"}) mem.Set(h.PidOf("fake", h.Root(r)), kManagerGiB * 12 / 10);
  EXPECT_EQ(h.WaitClosed(b.ChannelID), "evicted");
  EXPECT_TRUE(h.HasLog("lsp: fake stops: the servers use 3686 MiB together, above 3072 MiB"));
  EXPECT_EQ(h.ClosedReason(a.ChannelID), "");
  EXPECT_EQ(h.ClosedReason(c.ChannelID), "");
  EXPECT_EQ(h.mgr->Health("fake").Halted, "");

  // One server alone above the total but under its own limit stays.
  ManagerHarness h2;
  h2.AddServer("fake");
  ManagerMemory mem2;
  ManagerOptions o2;
  o2.RSS = mem2.Fn();
  o2.MemoryEvery = 10ms;
  o2.TotalMemoryLimit = kManagerGiB;
  h2.Start(o2);
  auto only = h2.mgr->Open(h2.Root("a"), "fake").value();
  ASSERT_TRUE(ManagerEventually([&] { return h2.PidOf("fake", h2.Root("a")) > 0; }));
  mem2.Set(h2.PidOf("fake", h2.Root("a")), kManagerGiB * 3 / 2);
  ASSERT_TRUE(ManagerEventually([&] { return !h2.mgr->Running().empty() && h2.mgr->Running()[0].RSS > 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h2.ClosedReason(only.ChannelID), "");
}

TEST(ManagerLimitsTest, IdleStopsReleaseIdleRunningAndHealth) {
  ManagerHarness h;
  h.AddServer("clangd");
  h.AddServer("gopls");
  ManagerOptions o;
  o.IdleTimeout = 1500ms;
  h.Start(o);
  auto g1 = h.mgr->Open(h.Root("b"), "gopls").value();
  auto g0 = h.mgr->Open(h.Root("a"), "gopls").value();
  auto c0 = h.mgr->Open(h.Root("z"), "clangd").value();
  auto r = h.mgr->Running();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].Server, "clangd");
  EXPECT_EQ(r[1].Root, h.Root("a"));
  EXPECT_EQ(r[2].Root, h.Root("b"));
  EXPECT_EQ(h.mgr->Health("gopls").Halted, "");
  EXPECT_EQ(h.mgr->Health("gopls").LastErr, "");

  std::string uri = "file://" + h.Root("a") + "/m.go";
  ASSERT_FALSE(h.mgr->Send(g0.ChannelID, ManagerDidOpen(uri)));
  EXPECT_EQ(h.mgr->ReleaseIdle(), 2);
  EXPECT_EQ(h.WaitClosed(g1.ChannelID), "idle");
  EXPECT_EQ(h.WaitClosed(c0.ChannelID), "idle");
  EXPECT_EQ(h.ClosedReason(g0.ChannelID), "");
  EXPECT_TRUE(h.HasLog("lsp: gopls stops: no open file under memory pressure"));

  // Closing and reopening a document in time keeps the server; the last
  // close stops it after the idle time.
  ASSERT_TRUE(ManagerEventually([&] { return h.PidOf("gopls", h.Root("a")) > 0; }));
  ASSERT_FALSE(h.mgr->Send(g0.ChannelID, ManagerDidClose(uri)));
  ASSERT_FALSE(h.mgr->Send(g0.ChannelID, ManagerDidOpen(uri)));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(h.ClosedReason(g0.ChannelID), "");
  ASSERT_FALSE(h.mgr->Send(g0.ChannelID, ManagerDidClose(uri)));
  EXPECT_EQ(h.WaitClosed(g0.ChannelID), "idle");
  EXPECT_TRUE(h.HasLog("lsp: gopls stops: idle"));
}

TEST(ManagerTest, SafeModeOfAPyreflyShapedServerAndTheTypeScriptCheck) {
  ManagerHarness h;
  Server& py = h.AddServer("pyrefly");
  py.RunsProjectCode = true;
  py.InitializationOptions = json::RawJson::Make(R"({"a":{"x":1,"y":2},"keep":3})").value();
  py.SafeMode = SafeMode{};
  py.SafeMode->InitializationOptions =
      json::RawJson::Make(R"({"pyrefly":{"configPath":"${safe}/pyrefly.toml"},"a":{"safe":true}})").value();
  py.SafeMode->ConfigFiles["pyrefly.toml"] = "skip-interpreter-query = true\nsearch-path = [\"${root}\"]\n";
  py.SafeMode->Env["SAFE_ROOT"] = "${root}";
  Server& ts = h.AddServer("tsls");
  ts.RunsProjectCode = true;
  ts.SafeMode = SafeMode{};
  ts.SafeMode->InitializationOptions =
      json::RawJson::Make(R"({"tsserver":{"path":"${install}/node_modules/typescript/lib/tsserver.js"}})").value();
  h.Start();
  std::string quoted = h.Root("q\"uote");
  std::string plainRoot = h.Root("plain");
  std::string trustedRoot = h.Root("trusted");
  const Server& entry = h.reg->Server("pyrefly").first;
  std::string safeDir = h.installer->SafeDir(entry, quoted);
  EXPECT_EQ(safeDir, h.installer->SafeDir(entry, quoted));
  EXPECT_NE(safeDir, h.installer->SafeDir(entry, plainRoot));

  // The safe options replace the entry's top-level keys whole.
  SafeVars vars = {{"${root}", quoted}, {"${safe}", safeDir}, {"${install}", ""}};
  EXPECT_EQ(nlohmann::json::parse(safeInitOptions(entry.InitializationOptions.text(), entry.SafeMode, vars)),
            nlohmann::json::parse(R"({"a":{"safe":true},"keep":3,"pyrefly":{"configPath":")" + safeDir +
                                  R"(/pyrefly.toml"}})"));

  auto opened = h.mgr->Open(quoted, "pyrefly");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_FALSE(h.mgr->Send(opened->ChannelID, ManagerInit(1)));
  ASSERT_TRUE(ManagerEventually([&] { return h.Starts("pyrefly") == 1; }));
  // The root's quote is escaped in the file, raw in the environment.
  EXPECT_EQ(ReadFile(safeDir + "/pyrefly.toml").value(),
            "skip-interpreter-query = true\nsearch-path = [\"" + h.tmp.Join("roots/q\\\"uote") + "\"]\n");
  auto env = h.FakeLog("pyrefly")[0]["start"]["env"];
  EXPECT_NE(std::find(env.begin(), env.end(), "SAFE_ROOT=" + quoted), env.end());

  // A trusted project gets none of it.
  auto trusted = h.mgr->OpenWith(trustedRoot, "pyrefly", Config{.Trusted = true});
  ASSERT_TRUE(trusted.has_value());
  ASSERT_FALSE(h.mgr->Send(trusted->ChannelID, ManagerInit(1)));
  ASSERT_TRUE(ManagerEventually([&] { return h.Starts("pyrefly") == 2; }));
  std::vector<nlohmann::json> starts;
  for (const auto& j : h.FakeLog("pyrefly")) {
    if (j.contains("start")) starts.push_back(j["start"]);
  }
  ASSERT_EQ(starts.size(), 2u);
  for (const auto& e : starts[1]["env"]) EXPECT_FALSE(e.get<std::string>().starts_with("SAFE_ROOT=")) << e;

  // The TypeScript of the installation is missing: refused untrusted, the
  // log names the path; trusted it starts.
  std::string tsserver = h.tmp.Join("lsp/tsls/1/node_modules/typescript/lib/tsserver.js");
  EXPECT_EQ(h.mgr->Open(plainRoot, "tsls").error().message(), "lsp: needs this project's code");
  EXPECT_TRUE(h.HasLog("lsp: tsls stays off for a project that is not trusted: lsp: needs this project's code: "
                       "the safe mode's " + tsserver + " is missing"));
  EXPECT_TRUE(h.mgr->OpenWith(plainRoot, "tsls", Config{.Trusted = true}).has_value());
  ASSERT_TRUE(MkdirAll(path::Dir(tsserver), 0700).has_value());
  ASSERT_FALSE(WriteFileAtomic(tsserver, "", 0600));
  EXPECT_TRUE(h.mgr->Open(h.Root("other"), "tsls").has_value());
}

TEST(ManagerTest, SafeModeHelpers) {
  SafeMode safe;
  safe.Settings["python"] = json::RawJson::Make(R"({"root":"${root}"})").value();
  safe.InitializationOptions = json::RawJson::Make(R"({"a":"${safe}","list":["${install}/bin"]})").value();
  SafeVars vars = {{"${root}", R"(/p/"q")"}, {"${safe}", "/s"}, {"${install}", ""}};
  Error err = checkSafeInstall(safe, vars);
  EXPECT_EQ(err.message(), "lsp: needs this project's code: the safe mode needs the server's install directory");
  vars["${install}"] = "rel";
  EXPECT_EQ(checkSafeInstall(safe, vars).message(),
            "lsp: needs this project's code: the safe mode's rel/bin is not an absolute path");
  vars["${install}"] = "/";
  EXPECT_FALSE(checkSafeInstall(safe, vars));
  EXPECT_FALSE(checkSafeInstall(std::nullopt, vars));
  auto s = safeSettings({{"python", "{}"}, {"go", "1"}}, safe, vars);
  EXPECT_EQ(s["python"], R"({"root":"/p/\"q\""})");
  EXPECT_EQ(s["go"], "1");
  EXPECT_EQ(safeInitOptions(R"({"a":1,"b":2})", safe, vars), R"({"a":"/s","b":2,"list":["//bin"]})");
  EXPECT_EQ(safeInitOptions("{}", std::nullopt, vars), "{}");
  for (std::string_view n : {"GITHUB_TOKEN", "db_password", "MY_AUTH", "X_PWD", "aws_secret_access_key", "NPM_APIKEY"}) {
    EXPECT_TRUE(secretEnvName(n)) << n;
  }
  for (std::string_view n : {"SSH_AUTH_SOCK", "PWD", "PATH", "HOME", "AUTHOR"}) EXPECT_FALSE(secretEnvName(n)) << n;
  EXPECT_EQ(defaultBackoff(1), 1s);
  EXPECT_EQ(defaultBackoff(2), 2s);
  EXPECT_EQ(defaultBackoff(6), 32s);
  EXPECT_EQ(defaultBackoff(40), 32s);
}

}  // namespace
}  // namespace keplo::lsp
