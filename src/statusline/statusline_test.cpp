#include "statusline/statusline.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/paths.h"
#include "base/testing.h"
#include "json/codec.h"

namespace keplo::statusline {
namespace {

const Time kNow = Time::FromUnix(1'700'000'000, 5);

// The payload of a message as JSON, for comparing whole messages.
std::string Payload(const std::optional<ipc::Message>& m) {
  if (!m) return "none";
  EXPECT_EQ(m->type, "rate_limits");
  EXPECT_EQ(m->schemaVersion, 1);
  return json::ToJson(*m->rateLimits.value);
}

std::string Windows(std::string_view members) {
  std::string in = R"({"session_id":"s-1","rate_limits":{)";
  in.append(members).append("}}");
  auto m = message(in, {}, kNow);
  if (!m) return "none";
  return json::ToJson(m->rateLimits.value->windows);
}

TEST(Message, Windows) {
  struct Case {
    std::string members, want;
  } cases[] = {
      {R"("seven_day":{"used_percentage":10},"five_hour":{"used_percentage":42.5,"resets_at":1700003600})",
       R"([{"window":"5h","usedPercent":42.5,"resetsAt":"2023-11-14T23:13:20Z"},)"
       R"({"window":"7d","usedPercent":10,"resetsAt":null}])"},
      {R"("Weekly":{"used_percentage":1},"a-b":{"used_percentage":1},"opus_x":{"used_percentage":1})",
       R"([{"window":"opus_x","usedPercent":1,"resetsAt":null}])"},
      {R"("a":{"used_percentage":1,"resets_at":"2023-11-15T01:13:20+02:00"},)"
       R"("b":{"used_percentage":1,"resets_at":1700000000000},"c":{"used_percentage":1,"resets_at":0},)"
       R"("d":{"used_percentage":1,"resets_at":-5},"e":{"used_percentage":1,"resets_at":null},)"
       R"("f":{"used_percentage":1,"resets_at":"soon"})",
       R"([{"window":"a","usedPercent":1,"resetsAt":"2023-11-14T23:13:20Z"},)"
       R"({"window":"b","usedPercent":1,"resetsAt":null},{"window":"c","usedPercent":1,"resetsAt":null},)"
       R"({"window":"d","usedPercent":1,"resetsAt":null},{"window":"e","usedPercent":1,"resetsAt":null},)"
       R"({"window":"f","usedPercent":1,"resetsAt":null}])"},
      // 1500 % drops the window; dollars over the limit drop alone.
      {R"("a":{"used_percentage":1500},"b":{"used_percentage":5,"used_usd":20000000,"limit_usd":100},)"
       R"("c":{"resets_at":1},"d":{"used_percentage":"5"})",
       R"([{"window":"b","usedPercent":5,"resetsAt":null,"limitUsd":100}])"},
      {R"("model_scoped":[{"display_name":"Opus","utilization":30},{"display_name":"opus","used_percentage":1},)"
       R"({"display_name":"Sonnet only","used_percentage":2,"utilization":99}])",
       R"([{"window":"seven_day_opus","usedPercent":30,"resetsAt":null},)"
       R"({"window":"seven_day_sonnet","usedPercent":2,"resetsAt":null}])"},
      {R"("model_scoped":{"display_name":"Opus"},"z":{"used_percentage":1})",
       R"([{"window":"z","usedPercent":1,"resetsAt":null}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(Windows(c.members), c.want) << c.members;

  // Nine acceptable windows: the first eight by name.
  std::string nine;
  for (char c = 'a'; c <= 'i'; c++) {
    if (c != 'a') nine += ",";
    nine += "\"";
    nine += c;
    nine += R"(":{"used_percentage":1})";
  }
  std::string got = Windows(nine);
  EXPECT_NE(got.find(R"("window":"h")"), std::string::npos);
  EXPECT_EQ(got.find(R"("window":"i")"), std::string::npos);
}

TEST(Message, SessionAndFigures) {
  const std::string live =
      R"("model":{"id":"claude-opus-4[1m]"},"effort":{"level":"high"},"cost":{"total_cost_usd":1.25,)"
      R"("total_api_duration_ms":1234.9},"context_window":{"used_percentage":12,"context_window_size":200000,)"
      R"("total_input_tokens":10.9,"total_output_tokens":20,"current_usage":{"input_tokens":100.7,)"
      R"("cache_creation_input_tokens":50,"cache_read_input_tokens":25}})";
  std::string in = R"({"session_id":"abc-1",)" + live + "}";
  EXPECT_EQ(Payload(message(in, {{"CLAUDE_CONFIG_DIR", "/home/u/.claude-work/"}}, kNow)),
            R"({"agent":"claude","nativeSessionId":"abc-1","account":"/home/u/.claude-work",)"
            R"("observedAt":"2023-11-14T22:13:20.000000005Z","windows":[],"model":"claude-opus-4[1m]",)"
            R"("effort":"high","session":{"costUsd":1.25,"contextUsedPct":12,"contextSize":200000,)"
            R"("inputTokens":10,"outputTokens":20,"contextTokens":175},"apiDurationMs":1234})");

  // An invalid session id: with windows the message goes without the session
  // figures; without windows there is none.
  std::string bad = R"({"session_id":"../x","rate_limits":{"five_hour":{"used_percentage":1}},)" + live + "}";
  std::string got = Payload(message(bad, {}, kNow));
  EXPECT_NE(got.find(R"("nativeSessionId":"")"), std::string::npos) << got;
  EXPECT_EQ(got.find("session\""), std::string::npos) << got;
  EXPECT_EQ(got.find("apiDurationMs"), std::string::npos) << got;
  EXPECT_EQ(Payload(message(R"({"session_id":"../x",)" + live + "}", {}, kNow)), "none");

  for (std::string_view none : {"", "[]", "not json", R"({"session_id":5})", R"({"session_id":"s","model":"x"})",
                                R"({"session_id":"s-1"})", R"({"session_id":"s-1","model":{"id":"a b"}})"}) {
    EXPECT_EQ(Payload(message(none, {}, kNow)), "none") << none;
  }
}

TEST(Message, Antigravity) {
  EXPECT_EQ(Payload(agyMessage(R"({"plan_tier":"Pro"})", kNow)),
            R"({"agent":"agy","nativeSessionId":"","account":"","observedAt":"2023-11-14T22:13:20.000000005Z",)"
            R"("windows":[],"plan":"Pro"})");
  EXPECT_EQ(Payload(agyMessage(R"({"session_id":"s-1"})", kNow)), "none");
}

// A relay run in this process with real pipes, files and /bin/sh.
class Relay : public ::testing::Test {
 protected:
  // The executable ignores SIGPIPE before any sub-command runs; a user's
  // command that exits without reading its input must not kill the test.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  struct Run {
    int code = -2;
    std::string out, err;
    std::vector<ipc::Message> sent;
  };

  // Runs the relay with words args; writer writes the input and closes it.
  Run Go(std::vector<std::string> args, std::function<void(int fd)> writer, std::vector<std::string> env = {},
         bool capture_send = true) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread w([&, wfd = fds[1]] {
      writer(wfd);
      ::close(wfd);
    });
    std::string out_path = path::Join({dir_.path(), "out"}), err_path = path::Join({dir_.path(), "err"});
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Run r;
    Options o;
    o.Now = [] { return kNow; };
    std::mutex mu;
    if (capture_send) {
      o.Send = [&](const Context&, const std::string& root, const ipc::Message& m) {
        std::lock_guard lk(mu);
        EXPECT_EQ(root, dir_.path());
        r.sent.push_back(m);
        return Error();
      };
    }
    env.push_back("KEPLO_HOME=" + dir_.path());
    env.push_back("PATH=/usr/bin:/bin");
    r.code = RunWith(args, fds[0], out, err, env, o);
    w.join();
    ::close(out);
    ::close(err);
    r.out = ReadFile(out_path).value_or("");
    r.err = ReadFile(err_path).value_or("");
    // The input's read end stays open: the relay's feeder thread may not
    // have seen its end yet, and must not read a descriptor reused meanwhile.
    return r;
  }

  static std::vector<std::string> Original(std::string_view command) {
    std::string setting = R"({"type":"command","command":)";
    setting += json::ToJson(std::string(command)) + "}";
    return {"--original", Base64Encode(setting, Base64::kRawURL)};
  }

  static std::function<void(int)> Writes(std::string data) {
    return [data](int fd) { (void)WriteAll(fd, data); };
  }

  ScopedTempDir dir_;
  const std::string status_ = R"({"session_id":"s-1","rate_limits":{"five_hour":{"used_percentage":7}}})";
};

TEST_F(Relay, ForwardsAndPrintsNothingWithoutACommand) {
  Run r = Go({"statusline", "--original", "-"}, Writes(status_));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].rateLimits.value->agent, "claude");

  // Arguments the relay does not accept: a Claude relay without a command.
  r = Go({"--original", "-", "--agent", "agy"}, Writes(status_));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.sent.size(), 1u);
  // Another agent's id: nothing is sent.
  r = Go({"--agent", "codex", "--original", "-"}, Writes(status_));
  EXPECT_EQ(r.sent.size(), 0u);
}

TEST_F(Relay, RunsTheUsersCommandWithTheWholeInput) {
  Run r = Go(Original("cat; echo; echo oops >&2; exit 3"), Writes(status_));
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, status_ + "\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(r.sent.size(), 1u);

  // A setting whose type is not "command" runs nothing.
  std::string other = Base64Encode(R"({"type":"static","command":"echo hi"})", Base64::kRawURL);
  r = Go({"--original", other}, Writes(status_));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");

  // Killed by a signal: -1 (the process reports 255).
  r = Go(Original("kill -9 $$"), Writes(status_));
  EXPECT_EQ(r.code, -1);
}

TEST_F(Relay, InputOverOneMiBGoesToTheCommandInOrder) {
  std::string big;
  for (int i = 0; big.size() < kMaxInput + kMaxInput / 2; i++) big += std::to_string(i) + "\n";
  Run r = Go(Original("wc -c; sha256sum | cut -c1-64"), Writes(big));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, std::to_string(big.size()) + "\n" + Sha256Hex("") + "\n")
      << "wc reads everything, so sha256sum sees the end";
  r = Go(Original("sha256sum | cut -c1-64"), Writes(big));
  EXPECT_EQ(r.out, Sha256Hex(big) + "\n");
  EXPECT_EQ(r.sent.size(), 0u) << "the first MiB alone is no JSON";
}

// Input that comes only after the user's command started (so after the
// relay stopped waiting for it) is not forwarded, and the command still
// gets all of it.
TEST_F(Relay, LateInputIsNotForwardedButReachesTheCommand) {
  std::string mark = path::Join({dir_.path(), "started"});
  Run r = Go(Original("touch '" + mark + "'; cat"), [&](int fd) {
    while (!Stat(mark)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    (void)WriteAll(fd, status_);
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, status_);
  EXPECT_EQ(r.sent.size(), 0u);
}

// Without a running application the output and exit code are the same.
TEST_F(Relay, NoApplication) {
  Run r = Go(Original("cat >/dev/null; echo line; exit 4"), Writes(status_), {}, /*capture_send=*/false);
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "line\n");
  EXPECT_EQ(r.err, "");
}

TEST(EnvMap, LastWinsAndTextsWithoutEqualsAreSkipped) {
  agents::EnvMap m = envMap({"A=1", "B", "A=2=3", "C="});
  EXPECT_EQ(m, (agents::EnvMap{{"A", "2=3"}, {"C", ""}}));
}

}  // namespace
}  // namespace keplo::statusline
