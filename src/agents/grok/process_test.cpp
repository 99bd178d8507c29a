#include "agents/grok/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/grok/adapter.h"
#include "agents/grok/grok_testing.h"
#include "base/testing.h"

namespace keplo::agents::grok {
namespace {

using testing::GrokRoot;
using testing::setMTime;

constexpr char kProcID[] = "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee";
constexpr char kProcOther[] = "ffffffff-ffff-4fff-8fff-ffffffffffff";

// A process id that no longer runs.
int deadPID() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

class GrokProcess : public GrokRoot {
 protected:
  Adapter adapter() const {
    Adapter a;
    a.Root = root_;
    return a;
  }
  void list(const std::string& text) { testing::writeFile(path::Join(root_, "active_sessions.json"), text); }
};

TEST_F(GrokProcess, LivenessFromRecordedProcessOrActiveList) {
  Adapter a = adapter();
  const int me = ::getpid();
  // The recorded process decides first; the list is not read.
  list("[]");
  LivenessResult r = a.Liveness(Background(), KnownSession{.NativeID = kProcID, .AgentPID = me});
  EXPECT_EQ(r.State, "alive");
  EXPECT_EQ(r.Source, "process");

  (void)RemoveAll(path::Join(root_, "active_sessions.json"));
  r = a.Liveness(Background(), KnownSession{.NativeID = kProcID});
  EXPECT_EQ(r.State, "unknown");
  EXPECT_EQ(r.Source, "");

  const std::string id = kProcID;
  const std::string mine = std::to_string(me);
  struct Row {
    std::string name;
    std::string text;
    std::string state;
    std::string source;
    int pid;
  };
  for (const Row& row : std::vector<Row>{
           {"not mentioned", R"({"other":{"pid":1}})", "dead", "active_sessions", 0},
           {"keyed with a live pid", R"({")" + id + R"(":{"pid":)" + mine + "}}", "alive", "active_sessions", me},
           {"keyed with a dead pid", R"({")" + id + R"(":{"pid":)" + std::to_string(deadPID()) + "}}", "dead",
            "active_sessions", -1},
           {"pid 0", R"({")" + id + R"(":{"pid":0}})", "alive", "active_sessions", 0},
           {"pid -1", R"({")" + id + R"(":{"pid":-1}})", "alive", "active_sessions", 0},
           {"processId too large", R"({")" + id + R"(":{"processId":3000000000}})", "alive", "active_sessions", 0},
           {"pid text", R"({")" + id + R"(":{"pid":"12"}})", "alive", "active_sessions", 0},
           {"fraction cut, later member", R"({")" + id + R"(":{"pid":"x","process_id":)" + mine + ".7}}", "alive",
            "active_sessions", me},
           {"array of ids", R"(["a",")" + id + R"("])", "alive", "active_sessions", 0},
           {"nested record by id member", R"({"list":[{"items":[{"sessionId":")" + id + R"(","pid":)" + mine + "}]}]}",
            "alive", "active_sessions", me},
           {"not JSON", "{", "unknown", "", 0},
       }) {
    list(row.text);
    r = a.Liveness(Background(), KnownSession{.NativeID = kProcID});
    EXPECT_EQ(r.State, row.state) << row.name;
    EXPECT_EQ(r.Source, row.source) << row.name;
    if (row.pid >= 0) {
      EXPECT_EQ(r.PID, row.pid) << row.name;
    } else {
      EXPECT_GT(r.PID, 0) << row.name;
    }
  }

  // Deep nesting is searched without exhausting the stack.
  list(std::string(9000, '[') + '"' + id + '"' + std::string(9000, ']'));
  EXPECT_EQ(a.Liveness(Background(), KnownSession{.NativeID = kProcID}).State, "alive");
}

TEST_F(GrokProcess, LiveFigures) {
  Adapter a = adapter();
  put("%2Fp", kProcID, "summary.json", "{}");
  const KnownSession s{.NativeID = kProcID};
  struct Row {
    std::string text;
    bool some;
    std::optional<double> pct;
  };
  for (const Row& row : std::vector<Row>{
           {R"({"contextTokensUsed":50000,"contextWindowTokens":200000})", true, 25.0},
           {R"({"contextTokensUsed":300000,"contextWindowTokens":200000})", true, 100.0},
           {R"({"contextWindowTokens":200000})", true, std::nullopt},
           {R"({"contextTokensUsed":5})", false, std::nullopt},
           {R"({"contextWindowTokens":0})", false, std::nullopt},
           {"{", false, std::nullopt},
       }) {
    const std::string p = put("%2Fp", kProcID, "signals.json", row.text);
    setMTime(p, Time::Date(2026, 3, 1, 12));
    std::optional<LiveFigures> f = a.LiveFigures(s);
    ASSERT_EQ(f.has_value(), row.some) << row.text;
    if (!f) continue;
    EXPECT_EQ(f->ContextSize, 200000);
    EXPECT_EQ(f->ContextUsedPct, row.pct) << row.text;
    EXPECT_EQ(f->At, Time::Date(2026, 3, 1, 12));
  }
}

TEST(GrokMatcher, ArgumentsDecide) {
  Adapter a;
  EXPECT_TRUE(a.MatchName("grok"));
  EXPECT_TRUE(a.MatchName("/usr/local/bin/GROK"));
  EXPECT_FALSE(a.MatchName("grok-beta"));
  const std::string upper = "EEEEEEEE-EEEE-4EEE-8EEE-EEEEEEEEEEEE";
  struct Row {
    std::string exe;
    std::vector<std::string> args;  // after the program
    bool session;
    bool work;
    std::string id;
    std::string cwd;
  };
  for (const Row& r : std::vector<Row>{
           {"/bin/grok", {"--cwd", "/w", "-r", upper}, true, true, kProcID, "/w"},
           {"/bin/grok", {"-r", "not-a-uuid"}, true, true, "", ""},
           {"/bin/grok", {"--session-id", kProcID}, true, true, kProcID, ""},
           {"/bin/grok", {"--model", "models"}, true, true, "", ""},
           {"/bin/grok", {"fix the bug"}, true, true, "", ""},
           {"/bin/grok", {"-p", "hello"}, false, true, "", ""},
           {"/bin/grok", {"--output-format=json", "x"}, false, true, "", ""},
           {"/bin/grok", {"--", "-p"}, true, true, "", ""},
           {"/bin/grok", {"models"}, false, false, "", ""},
           {"/bin/grok", {"mcp", "list"}, false, false, "", ""},
           {"/bin/grok", {"--help"}, false, false, "", ""},
           {"/bin/grok-beta", {}, false, false, "", ""},
           {"", {"-m", "grok-4"}, true, true, "", ""},
       }) {
    procscan::ProcessInfo p{.PID = 7, .Exe = r.exe};
    p.Args.push_back(r.exe.empty() ? "grok" : r.exe);
    p.Args.insert(p.Args.end(), r.args.begin(), r.args.end());
    const std::string what = r.exe + " " + (r.args.empty() ? "" : r.args[0]);
    std::optional<procscan::MatchResult> m = a.MatchProcess(p);
    EXPECT_EQ(m.has_value(), r.session) << what;
    EXPECT_EQ(a.MatchWork(p), r.work) << what;
    if (m) {
      EXPECT_EQ(m->SessionID, r.id) << what;
      EXPECT_EQ(m->Cwd, r.cwd) << what;
    }
  }
}

TEST_F(GrokProcess, SessionForProcess) {
  Adapter a = adapter();
  const int pid = 4242;
  procscan::Query q{.Process = {.PID = pid}};
  // Without storage: the command line's id, else the active list.
  q.Match.SessionID = kProcOther;
  EXPECT_EQ(a.SessionForProcess(Background(), q), kProcOther);
  q.Match.SessionID.clear();
  EXPECT_EQ(a.SessionForProcess(Background(), q), std::nullopt);
  list(R"({")" + std::string(kProcID) + R"(":{"pid":4242},"x":{"pid":1}})");
  EXPECT_EQ(a.SessionForProcess(Background(), q), kProcID);
  list(R"([{"pid":1,"id":"a"},{"pid":4242,"session_id":")" + std::string(kProcOther) + R"("}])");
  EXPECT_EQ(a.SessionForProcess(Background(), q), kProcOther);

  // With storage: session folders of the working folder changed since the start.
  const Time start = Time::Date(2026, 3, 1, 12);
  const std::string project = "%2Fhome%2Fdev%2Fapp";
  auto session = [&](const std::string& proj, const std::string& id, Time mod) {
    const std::string p = put(proj, id, "updates.jsonl", "");
    setMTime(p, mod);
  };
  session(project, kProcID, start.Add(std::chrono::seconds(30)));
  session(project, kProcOther, start.Add(-std::chrono::seconds(10)));              // too old
  session(project, "11111111-1111-4111-8111-111111111111", start.Add(std::chrono::seconds(60)));  // a child
  put(project, "22222222-2222-4222-8222-222222222222", "subagents/11111111-1111-4111-8111-111111111111/meta.json", "{}");
  setMTime(path::Join(dir(project, "22222222-2222-4222-8222-222222222222"), "subagents/11111111-1111-4111-8111-111111111111/meta.json"),
           start.Add(-std::chrono::hours(1)));
  session(project, "bad id!", start.Add(std::chrono::seconds(90)));                 // not a session id
  session("%2Fhome%2Fdev%2Fother", "33333333-3333-4333-8333-333333333333", start.Add(std::chrono::seconds(90)));
  session("bad%zz", "44444444-4444-4444-8444-444444444444", start.Add(std::chrono::seconds(90)));

  procscan::Query sq{.Process = {.PID = pid, .CreateTime = start.UnixMilli(), .Cwd = "/home/dev/app/"},
                     .Storage = true};
  EXPECT_EQ(a.SessionForProcess(Background(), sq), kProcID);
  sq.Process.Cwd.clear();
  EXPECT_EQ(a.SessionForProcess(Background(), sq), std::nullopt);
}

}  // namespace
}  // namespace keplo::agents::grok
