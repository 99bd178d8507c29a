// fake_codex: a stand-in for the OpenAI Codex CLI program `codex` in tests.
//
// Tests copy it into a temporary PATH folder as `codex` (or to
// ~/.local/bin/codex under a test HOME) and drive it with a scenario file.
// Every run appends one record to a JSON Lines call log, so tests can assert
// exact argument vectors, environments and folders.
//
// Environment:
//   FAKE_CODEX_SCENARIO   the scenario file (one JSON object); absent: defaults
//   FAKE_CODEX_LOG        the call log; each run appends
//                         {"mode","argv","env","cwd","session_id","rollout"}
//                         and one record per hook handler run
//                         {"mode":"hook","event","command","stdin","exit",...}
//   CODEX_HOME            the data root (else $HOME/.codex), as the program
//
// The command line is read as the program reads it: global options with a
// value (-c/--config, -C/--cd, -m/--model, -s/--sandbox,
// -a/--ask-for-approval, -p/--profile, -i/--image, --add-dir) and without
// one (--no-daemon, --yolo, --dangerously-bypass-approvals-and-sandbox,
// --approve-for-me, ...), then an optional sub-command: "resume" with a
// session id or "--last", or "fork" with a session id. --version prints
// "codex-cli <version>". Anything else is an interactive session: -C changes
// the working folder first.
//
// Files, as the program keeps them under its data root:
//   sessions/YYYY/MM/DD/rollout-YYYY-MM-DDThh-mm-ss-<id>.jsonl  the rollout,
//       opened by a "session_meta" line ({"timestamp","type","payload":
//       {"id","timestamp","cwd","originator","cli_version"}}); a resumed
//       session appends to its existing rollout.
//   hooks.json  read before every event: {"hooks": {"<Event>": [{"matcher",
//       "hooks": [{"type": "command", "command", "timeout", "async"}]}]}}.
//       Every "command" handler of a matching group runs through /bin/sh -c
//       with the event's JSON payload on stdin (session_id, transcript_path,
//       cwd, hook_event_name, model, permission_mode, plus the event's own
//       keys and a turn_id for turn events). A matcher that is empty or "*"
//       matches every event; another is a regular expression over tool_name
//       (tool events) or source (SessionStart). The stand-in waits for every
//       handler, async ones too, so a test sees the events in order. Whether
//       the user trusted the handlers is not modelled: they always run.
//
//   session_index.jsonl  one {"id","thread_name","updated_at"} line per
//       named session ("thread_name" below).
//
// The screen is drawn as Codex draws it: the banner, the transcript cells,
// the "›" prompt and, under it, the status row that the launch's
// tui.status_line configures ("  GPT-5.5 medium · <folder> · <thread>"),
// with "  Plan mode (shift+tab to cycle)" below it in Plan mode. Keys act as
// in Codex: Alt+. (ESC .) and Alt+, (ESC ,) step the reasoning effort
// through low, medium, high, xhigh, max; Shift+Tab (ESC [ Z) toggles Plan
// mode. Each redraws the whole frame. An "approval" step writes the tool
// call to the rollout, runs the PermissionRequest handlers and draws Codex's
// approval dialog ("Would you like to run the following command?", three
// numbered options, "Press enter to confirm or esc to cancel"); the digit
// key answers it (1 and 2 run the command, 3 or Escape declines), the
// call's output goes to the rollout and the prompt comes back. Keys read
// are logged as {"mode":"key","hex","effort","plan"} and answers as
// {"mode":"answer","call_id","key"}.
//
// Scenario members (each optional):
//   "version": text (default "0.166.0")
//   "interactive": {
//       "session_id": text (a new session's id; default a fresh UUID),
//       "model": text (default "gpt-5.5", or -m),
//       "effort": text (default "medium", or -c model_reasoning_effort=...),
//       "thread_name": text (written to session_index.jsonl at the start),
//       "steps": [ {"hook": event, "payload": {...}}   run the event's handlers
//                  {"line": JSON value}               one rollout line
//                  {"screen": text}                   bytes to the terminal
//                  {"approval": {"command", "call_id"}} the dialog above
//                  {"wait_file": path}                wait until the file exists
//                                                     (answering keys meanwhile)
//                  {"sleep_ms": n}
//                  {"exit": code} ]}
// Before the steps the SessionStart handlers run (source "startup", "resume"
// for resume, "clear" never); the screen shows the program's banner and its
// "›" prompt. After the steps the program stays until stdin ends; then, and
// on an "exit" step, the SessionEnd handlers run (reason "other").
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"

extern char** environ;

namespace {

using nlohmann::json;

json g_codexScenario = json::object();

std::string codexEnv(const char* k, const std::string& def = "") {
  const char* v = std::getenv(k);
  return v != nullptr ? v : def;
}

void codexWrite(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void codexLog(const json& record) {
  const std::string path = codexEnv("FAKE_CODEX_LOG");
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  codexWrite(fd, record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
  ::close(fd);
}

std::string codexRoot() {
  if (std::string home = codexEnv("CODEX_HOME"); !home.empty()) return home;
  return codexEnv("HOME") + "/.codex";
}

// The command line as the program parses it.
struct CodexArgs {
  std::vector<std::string> argv;
  std::string sub;        // "", "resume" or "fork"
  std::string target;     // the session id after resume or fork
  bool last = false;      // resume --last
  bool version = false;
  std::string cd, model;
  std::vector<std::string> configs;  // the -c overrides in order
  std::vector<std::string> prompt;   // positional words after the sub-command
};

CodexArgs parseCodexArgs(int argc, char** argv) {
  static const std::vector<std::string> kWithValue = {"-c", "--config", "-C", "--cd", "-m", "--model",
                                                      "-s", "--sandbox", "-a", "--ask-for-approval", "-p",
                                                      "--profile", "-i", "--image", "--add-dir"};
  CodexArgs a;
  a.argv.assign(argv, argv + argc);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--version" || arg == "-V") {
      a.version = true;
    } else if (arg == "--last") {
      a.last = true;
    } else if (std::find(kWithValue.begin(), kWithValue.end(), arg) != kWithValue.end()) {
      const std::string value = i + 1 < argc ? argv[++i] : "";
      if (arg == "-C" || arg == "--cd") a.cd = value;
      if (arg == "-m" || arg == "--model") a.model = value;
      if (arg == "-c" || arg == "--config") a.configs.push_back(value);
    } else if (arg.starts_with("-")) {
      // A flag without a value.
    } else if (a.sub.empty() && a.prompt.empty() && (arg == "resume" || arg == "fork")) {
      a.sub = arg;
    } else if (!a.sub.empty() && a.target.empty() && !a.last && a.prompt.empty()) {
      a.target = arg;
    } else {
      a.prompt.push_back(arg);
    }
  }
  return a;
}

std::string newUUID() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd() ^
                      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const uint64_t ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const uint64_t r1 = gen(), r2 = gen();
  char buf[128];
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-7%03llx-%04llx-%012llx", static_cast<unsigned long long>((ms >> 16) & 0xffffffffULL),
                static_cast<unsigned long long>(ms & 0xffff), static_cast<unsigned long long>(r1 & 0xfff),
                static_cast<unsigned long long>(0x8000 | ((r1 >> 12) & 0x3fff)),
                static_cast<unsigned long long>(r2 & 0xffffffffffffULL));
  return buf;
}

std::string utcStamp(const char* format) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

struct CodexSession {
  std::string id;
  std::string cwd;
  std::string rollout;
  std::string model;
  std::string effort = "medium";
  std::string thread;
  std::string version;
  bool plan = false;
  int turn = 0;
  std::vector<std::string> cells;  // transcript cells, one row each
};

// The existing rollout of a session id, or "".
std::string findRollout(const std::string& id) {
  std::error_code ec;
  const std::string sessions = codexRoot() + "/sessions";
  for (auto it = std::filesystem::recursive_directory_iterator(sessions, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("rollout-") && name.ends_with("-" + id + ".jsonl")) return it->path().string();
  }
  return "";
}

void appendRollout(const CodexSession& s, const json& line) {
  std::ofstream out(s.rollout, std::ios::app);
  out << line.dump() << "\n";
}

bool codexMatches(const std::string& matcher, const std::string& subject) {
  if (matcher.empty() || matcher == "*") return true;
  try {
    return std::regex_search(subject, std::regex(matcher));
  } catch (const std::regex_error&) {
    return false;
  }
}

void runCodexHooks(const std::string& event, const json& extra, CodexSession& s) {
  std::ifstream in(codexRoot() + "/hooks.json");
  json file = in ? json::parse(in, nullptr, false) : json::object();
  if (!file.is_object() || !file.contains("hooks") || !file["hooks"].is_object()) return;
  const json groups = file["hooks"].value(event, json::array());
  if (!groups.is_array()) return;
  json payload{{"session_id", s.id},          {"transcript_path", s.rollout}, {"cwd", s.cwd},
               {"hook_event_name", event},    {"model", s.model},             {"permission_mode", "default"}};
  static const std::vector<std::string> kTurnEvents = {"UserPromptSubmit", "PreToolUse", "PermissionRequest",
                                                       "PostToolUse", "Stop"};
  if (event == "UserPromptSubmit") ++s.turn;
  if (std::find(kTurnEvents.begin(), kTurnEvents.end(), event) != kTurnEvents.end()) {
    payload["turn_id"] = std::to_string(s.turn);
  }
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) payload[it.key()] = it.value();
  }
  const std::string subject = event == "SessionStart" ? payload.value("source", "") : payload.value("tool_name", "");
  const std::string body = payload.dump();
  for (const json& g : groups) {
    if (!g.is_object() || !g.contains("hooks") || !g["hooks"].is_array()) continue;
    if (!codexMatches(g.value("matcher", ""), subject)) continue;
    for (const json& h : g["hooks"]) {
      if (!h.is_object() || h.value("type", "") != "command" || !h.contains("command")) continue;
      const std::string command = h["command"].get<std::string>();
      keplo::Command cmd;
      cmd.stdin_data = body;
      cmd.timeout = std::chrono::seconds(h.value("timeout", 600));
      keplo::Result<keplo::RunResult> r = keplo::RunShell(keplo::Background(), command, cmd);
      json rec{{"mode", "hook"}, {"event", event}, {"command", command}, {"stdin", body}};
      if (r) {
        rec["exit"] = r->exited ? r->exit_code : -1;
        rec["stdout"] = r->stdout_data;
        rec["stderr"] = r->stderr_data;
      } else {
        rec["error"] = r.error().message();
      }
      codexLog(rec);
    }
  }
}

// The model as Codex's status line names it ("gpt-5.5" shows as "GPT-5.5").
std::string modelLabel(const std::string& model) {
  if (model.rfind("gpt", 0) == 0) return "GPT" + model.substr(3);
  return model;
}

std::string nowStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, ms);
  return out;
}

// Draws the whole frame: banner, cells, then either the dialog rows or the
// prompt with the status row under it.
void drawFrame(const CodexSession& s, const std::vector<std::string>& dialog = {}) {
  std::string out = "\x1b[2J\x1b[H>_ OpenAI Codex (v" + s.version + ")\r\n\r\nmodel: " + s.model +
                    "\r\ndirectory: " + s.cwd + "\r\n\r\n";
  for (const std::string& c : s.cells) out += c + "\r\n";
  out += "\r\n";
  if (!dialog.empty()) {
    for (size_t i = 0; i < dialog.size(); ++i) out += dialog[i] + (i + 1 < dialog.size() ? "\r\n" : "");
  } else {
    out += "\u203a \r\n\r\n  " + modelLabel(s.model) + " " + s.effort + " \u00b7 " + s.cwd +
           (s.thread.empty() ? "" : " \u00b7 " + s.thread);
    if (s.plan) out += "\r\n  Plan mode (shift+tab to cycle)";
  }
  codexWrite(1, out);
}

// Reads one key: a byte, or an escape sequence (ESC with the bytes that
// follow it at once). Empty at the end of input.
std::string readKey() {
  static std::string pending;
  auto fill = [](int timeout_ms) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[256];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    return true;
  };
  while (pending.empty()) {
    if (!fill(-1)) return "";
  }
  size_t len = 1;
  if (pending[0] == '\x1b') {
    if (pending.size() == 1) fill(50);
    if (pending.size() >= 3 && pending[1] == '[') {
      len = 3;
    } else if (pending.size() >= 2) {
      len = 2;
    }
  }
  std::string key = pending.substr(0, len);
  pending.erase(0, len);
  return key;
}

std::string hexOf(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

const std::vector<std::string>& codexEfforts() {
  static const std::vector<std::string> v = {"low", "medium", "high", "xhigh", "max"};
  return v;
}

// Applies a key at the prompt; false when the input ended.
bool promptKey(CodexSession& s, const std::string& key) {
  const auto& efforts = codexEfforts();
  auto it = std::find(efforts.begin(), efforts.end(), s.effort);
  if (key == "\x1b." && it != efforts.end() && it + 1 != efforts.end()) s.effort = *(it + 1);
  if (key == "\x1b," && it != efforts.end() && it != efforts.begin()) s.effort = *(it - 1);
  if (key == "\x1b[Z") s.plan = !s.plan;
  codexLog({{"mode", "key"}, {"hex", hexOf(key)}, {"effort", s.effort}, {"plan", s.plan}});
  drawFrame(s);
  return true;
}

void approval(CodexSession& s, const json& spec) {
  const std::string command = spec.value("command", "make test");
  const std::string call = spec.value("call_id", "call_1");
  appendRollout(s, {{"timestamp", nowStamp()}, {"type", "event_msg"}, {"payload", {{"type", "task_started"}}}});
  appendRollout(s, {{"timestamp", nowStamp()},
                    {"type", "response_item"},
                    {"payload",
                     {{"type", "function_call"},
                      {"name", "exec_command"},
                      {"arguments", json{{"cmd", command}}.dump()},
                      {"call_id", call}}}});
  runCodexHooks("PermissionRequest", json{{"tool_name", "Bash"}, {"tool_input", {{"command", command}}}}, s);
  s.cells.push_back("\u2022 Running " + command);
  drawFrame(s, {"  Would you like to run the following command?", "", "  $ " + command, "",
                "\u203a 1. Yes, proceed (y)", "  2. Yes, and don't ask again for this command (a)",
                "  3. No, and tell Codex what to do differently (esc)", "",
                "  Press enter to confirm or esc to cancel"});
  std::string key;
  while (true) {
    key = readKey();
    if (key.empty() || key == "1" || key == "2" || key == "3" || key == "\x1b") break;
    codexLog({{"mode", "key"}, {"hex", hexOf(key)}, {"dialog", true}});
  }
  codexLog({{"mode", "answer"}, {"call_id", call}, {"key", key}});
  const bool run = key == "1" || key == "2";
  appendRollout(s, {{"timestamp", nowStamp()},
                    {"type", "response_item"},
                    {"payload",
                     {{"type", "function_call_output"},
                      {"call_id", call},
                      {"output", run ? "Process exited with code 0" : "rejected by user"}}}});
  s.cells.back() = run ? "\u2022 Ran " + command : "\u2022 Declined " + command;
  drawFrame(s);
}

[[noreturn]] void endSession(CodexSession& s, int code) {
  runCodexHooks("SessionEnd", json{{"reason", "other"}}, s);
  std::exit(code);
}

[[noreturn]] void interactive(const CodexArgs& a) {
  const json spec = g_codexScenario.value("interactive", json::object());
  // Keys arrive one by one, unechoed, as the program's full-screen
  // interface reads them.
  if (::isatty(0) != 0) {
    termios t{};
    if (::tcgetattr(0, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(0, TCSANOW, &t);
    }
  }
  if (!a.cd.empty() && ::chdir(a.cd.c_str()) != 0) {
    std::fprintf(stderr, "Error: could not change to %s\n", a.cd.c_str());
    std::exit(1);
  }
  CodexSession s;
  char cwd[4096];
  s.cwd = ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
  s.model = !a.model.empty() ? a.model : spec.value("model", "gpt-5.5");
  s.effort = spec.value("effort", "medium");
  for (const std::string& c : a.configs) {
    static const std::string kEffort = "model_reasoning_effort=";
    if (c.rfind(kEffort, 0) != 0) continue;
    std::string v = c.substr(kEffort.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    s.effort = v;
  }
  s.thread = spec.value("thread_name", "");
  s.version = g_codexScenario.value("version", "0.166.0");
  const bool resumed = a.sub == "resume" && !a.last && !a.target.empty();
  s.id = resumed ? a.target : spec.value("session_id", newUUID());
  if (resumed) s.rollout = findRollout(s.id);
  if (s.rollout.empty()) {
    const std::string folder = codexRoot() + "/sessions/" + utcStamp("%Y/%m/%d");
    std::filesystem::create_directories(folder);
    s.rollout = folder + "/rollout-" + utcStamp("%Y-%m-%dT%H-%M-%S") + "-" + s.id + ".jsonl";
    const std::string now = utcStamp("%Y-%m-%dT%H:%M:%S.000Z");
    appendRollout(s, {{"timestamp", now},
                      {"type", "session_meta"},
                      {"payload",
                       {{"id", s.id},
                        {"timestamp", now},
                        {"cwd", s.cwd},
                        {"originator", "codex_cli_rs"},
                        {"cli_version", g_codexScenario.value("version", "0.166.0")}}}});
    appendRollout(s, {{"timestamp", now},
                      {"type", "turn_context"},
                      {"payload",
                       {{"cwd", s.cwd},
                        {"model", s.model},
                        {"effort", s.effort},
                        {"approval_policy", "on-request"},
                        {"sandbox_policy", {{"type", "read-only"}}}}}});
    if (!s.thread.empty()) {
      std::ofstream index(codexRoot() + "/session_index.jsonl", std::ios::app);
      index << json{{"id", s.id}, {"thread_name", s.thread}, {"updated_at", now}}.dump() << "\n";
    }
  }
  json env = json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  codexLog({{"mode", "interactive"},
            {"argv", a.argv},
            {"env", env},
            {"cwd", s.cwd},
            {"session_id", s.id},
            {"rollout", s.rollout}});
  drawFrame(s);
  runCodexHooks("SessionStart", json{{"source", a.sub == "resume" ? "resume" : "startup"}}, s);
  for (const json& step : spec.value("steps", json::array())) {
    if (step.contains("hook")) {
      runCodexHooks(step["hook"].get<std::string>(), step.value("payload", json::object()), s);
    } else if (step.contains("line")) {
      appendRollout(s, step["line"]);
    } else if (step.contains("approval")) {
      approval(s, step["approval"]);
    } else if (step.contains("screen")) {
      codexWrite(1, step["screen"].get<std::string>());
    } else if (step.contains("wait_file")) {
      const std::string path = step["wait_file"].get<std::string>();
      // Keys keep working at the prompt meanwhile.
      bool input = true;
      while (::access(path.c_str(), F_OK) != 0) {
        pollfd p{0, POLLIN, 0};
        if (!input || ::poll(&p, 1, 10) <= 0) {
          if (!input) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        const std::string key = readKey();
        if (key.empty()) {
          input = false;
          continue;
        }
        promptKey(s, key);
      }
    } else if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    } else if (step.contains("exit")) {
      endSession(s, step["exit"].get<int>());
    }
  }
  // Stay, with the arguments visible to process scans, answering keys until
  // stdin ends.
  while (true) {
    const std::string key = readKey();
    if (key.empty()) break;
    promptKey(s, key);
  }
  endSession(s, 0);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (const std::string path = codexEnv("FAKE_CODEX_SCENARIO"); !path.empty()) {
    std::ifstream in(path);
    json s = json::parse(in, nullptr, false);
    if (s.is_object()) g_codexScenario = std::move(s);
  }
  CodexArgs a = parseCodexArgs(argc, argv);
  if (a.version) {
    codexLog({{"mode", "version"}, {"argv", a.argv}});
    codexWrite(1, "codex-cli " + g_codexScenario.value("version", "0.166.0") + "\n");
    return 0;
  }
  interactive(a);
}
