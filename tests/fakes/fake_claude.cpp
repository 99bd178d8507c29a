// fake_claude: a stand-in for the Claude Code program `claude` in tests.
//
// Tests copy it into a temporary PATH folder as `claude` (or under the other
// names and places the program is installed at) and drive it with a scenario
// file. Every run appends one record to a JSON Lines call log, so tests can
// assert exact argument vectors, environments, folders and standard input.
//
// Environment:
//   FAKE_CLAUDE_SCENARIO   the scenario file (one JSON object); absent: defaults
//   FAKE_CLAUDE_LOG        the call log; each run appends
//                          {"mode","argv","env","environ","winsize","cwd","stdin"}
//                          (environ: the raw entries in order; winsize:
//                          [columns, rows] when stdin is a terminal) and, for hooks
//                          and status lines, one record per command run
//                          (handlers with "args" run in exec form, without a
//                          shell, as the program runs them)
//   CLAUDE_CONFIG_DIR      the data root (else $HOME/.claude), as the program
//
// Modes, picked from the arguments as the program reads them:
//   --version | -v                    prints "version" (default "2.1.326 (Claude Code)")
//   -p ... --input-format stream-json  the control exchange: reads the
//                                     "initialize" control request on stdin,
//                                     checks it and answers (scenario "stream")
//   -p /usage ...                      a local command's JSON answer ("usage")
//   -p ... (any other print run)       canned results ("print"; by default one JSON
//                                     result object, or "ok" alone with
//                                     --output-format text)
//   anything else                      interactive ("interactive")
//
// Scenario members (each optional):
//   "version": text
//   "stream": {"responses": [lines printed after the request: a text as it
//                           stands, another JSON value compact with its keys
//                           sorted; {{request_id}} is replaced by the id],
//              "check": bool (default true: a request that is not an
//                     initialize control request exits 3 with a message),
//              "garbage": text printed first, "stderr": text, "exit": code,
//              "hang": bool (never answer), "die": bool (answer, then be
//              killed by SIGKILL)}
//   "usage", "print": {"stdout": text, or "lines": [JSON values or texts],
//                      "stderr": text, "exit": code, "hang": bool (before
//                      printing), "linger": bool (after printing, never exit)}
//                      "waitFor": a file the answer waits for before printing
//   "interactive": {
//       "session_id": text (default: --session-id or --resume, else a fixed id),
//       "session_record": bool (default true: writes sessions/<pid>.json),
//       "pace_ms": pause between writes (default 0),
//       "step_mode": bool: before every write read one byte from stdin, and
//                    after it print "ok <n>\n" to stdout (tests pace the run
//                    without timing),
//       "steps": [ {"line": JSON value or text}          one transcript line ("stamp": true
//                                                        adds timestamp, sessionId and cwd)
//                  {"split": JSON value or text, "at": n} the line in two writes
//                  {"bytes": text}                       raw transcript bytes
//                  {"screen": text}                      bytes to the terminal
//                  {"await": text}                       read stdin until seen
//                  {"wait_file": path}                   wait until the file exists
//                                                        ("{session_id}" in it: the session's id)
//                  {"hook": event, "payload": {...}}     run settings.json hooks
//                  {"statusline": {...}}                 run the status line, print its output
//                  {"sleep_ms": n}
//                  {"box": {...}}                        the prompt box (below)
//                  {"dialog": {...}}                     a permission dialog (below)
//                  {"exit": code} ],
//       "exit": code: exit after the steps instead of waiting for stdin's end}
//
// The prompt box step draws Claude Code's framed input box ("❯" between two
// rules) and edits it from the terminal in raw mode until stdin ends:
// printable bytes are typed, a bracketed paste (ESC[200~ ... ESC[201~) is
// inserted whole (shown as "[Pasted text #n +k lines]" when it holds line
// feeds), DEL erases, Enter submits unless it is to be ignored: the box
// empties, the UserPromptSubmit hooks run with the prompt, and the
// submitted text is logged. Members: "ignore_enters": n (the first n Enters
// do nothing), "exit_after": n (exit 0 after n submits), "redraw_file": path
// (after a submit's UserPromptSubmit hooks the box keeps showing the
// submitted text until the file exists, as a slow redraw), "turns": [[steps],
// ...] (the turn after a submit: after the n-th submit and its
// UserPromptSubmit hooks, the n-th list runs with the steps above, e.g. the
// transcript lines, the tool's hooks and the Stop hook; the box is drawn
// again when the turn ends; submits beyond the list run no turn), "interruptible":
// true (while a turn waits for a "wait_file", a lone Esc from the terminal
// interrupts it as the program does: the transcript gets the user line
// "[Request interrupted by user]", no Stop hook runs, the rest of the turn is
// dropped and the submitted prompt comes back into the box). Two lone Escs in
// a row clear the box. Every read of the terminal is appended to
// FAKE_CLAUDE_INPUT as {"ms": steady milliseconds, "hex": bytes} and every
// submit as {"ms", "submit": text}, an interrupt as {"ms", "interrupt": true}.
//
// The dialog step draws Claude Code's permission dialog for a tool call and
// answers it from the terminal in raw mode, as the program does:
//
//    Bash command
//
//      <command>
//      <description>
//
//   Do you want to proceed?
//   ❯ 1. Yes
//     2. Yes, and don't ask again for <first word> commands in
//        <cwd>
//     3. No, and tell Claude what to do differently (esc)
//
//   Esc to cancel · Tab to amend · ctrl+e to explain
//
// Up and down arrows (ESC[A, ESC[B) move the "❯" cursor; Enter picks the
// option under it, a digit 1-3 picks that option at once, a lone Esc picks 3.
// Tab on option 1 or 3 opens its amend input: the option's row then reads
// "Yes, and <text>" (or "No, and <text>"), the hint loses "Tab to amend",
// typed bytes and bracketed pastes go into the text, Enter picks the option
// with the text as feedback, Esc leaves the input. Members: "tool" (the title,
// default "Bash command"), "command" (default "npm test"), "description"
// (default "Run the tests"), "deny": [steps] run instead of the remaining
// steps when the answer refuses (3 or Esc; without it the refusal stops the
// steps). Options 1 and 2 allow: the remaining steps run (a PostToolUse hook,
// a transcript line ...). Every read is logged to FAKE_CLAUDE_INPUT as
// {"ms", "hex"}, the answer as {"ms", "dialog": option, "feedback": text} and
// to FAKE_CLAUDE_LOG as {"mode": "dialog", "choice": option, "feedback"}. The
// screen is cleared when the dialog closes. A scenario may put the step after
// anything that returns (a hook, a line, the end of another dialog); the box
// step never returns, so a dialog after a submit belongs to the submit's turn
// (the box's "turns"), where a refusal's "deny" steps replace the rest of
// that turn.
//
// The transcript goes to <root>/projects/<cwd with every byte but ASCII
// letters and digits as "-">/<session id>.jsonl.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"

extern char** environ;

namespace {

using nlohmann::json;

std::vector<std::string> g_args;
json g_scenario = json::object();

std::string getenvOr(const char* k, const std::string& def = "") {
  const char* v = std::getenv(k);
  return v != nullptr ? v : def;
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void appendLog(json record) {
  const std::string path = getenvOr("FAKE_CLAUDE_LOG");
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  writeAll(fd, record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
  ::close(fd);
}

void logRun(const std::string& mode, const std::string& stdin_data) {
  json env = json::object();
  json environ_list = json::array();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    environ_list.push_back(kv);
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  char cwd[4096];
  json rec;
  rec["mode"] = mode;
  rec["argv"] = g_args;
  rec["env"] = env;
  rec["environ"] = environ_list;
  struct winsize ws {};
  if (::ioctl(0, TIOCGWINSZ, &ws) == 0) rec["winsize"] = json::array({ws.ws_col, ws.ws_row});
  rec["cwd"] = ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
  rec["stdin"] = stdin_data;
  appendLog(std::move(rec));
}

bool hasArg(std::string_view a) {
  for (size_t i = 1; i < g_args.size(); ++i) {
    if (g_args[i] == "--") return false;
    if (g_args[i] == a) return true;
  }
  return false;
}

std::string flagValue(std::string_view flag) {
  for (size_t i = 1; i < g_args.size(); ++i) {
    const std::string& a = g_args[i];
    if (a == flag && i + 1 < g_args.size()) return g_args[i + 1];
    if (a.size() > flag.size() && a.starts_with(flag) && a[flag.size()] == '=') return a.substr(flag.size() + 1);
  }
  return {};
}

std::string dataRoot() {
  std::string root = getenvOr("CLAUDE_CONFIG_DIR");
  if (!root.empty()) return root;
  return getenvOr("HOME") + "/.claude";
}

std::string projectFolder(const std::string& cwd) {
  std::string s = cwd;
  for (char& c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) c = '-';
  }
  return s;
}

void mkdirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
}

std::string asText(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Prints a canned answer and exits (print-style modes).
[[noreturn]] void cannedAnswer(const json& spec, const std::string& default_stdout) {
  if (spec.value("hang", false)) {
    while (true) ::pause();
  }
  // Holds the answer until the file exists (tests pace overlapping runs).
  if (const std::string gate = spec.value("waitFor", ""); !gate.empty()) {
    while (::access(gate.c_str(), F_OK) != 0) ::usleep(5000);
  }
  std::string out = default_stdout;
  if (spec.contains("stdout")) out = spec["stdout"].get<std::string>();
  if (spec.contains("lines")) {
    out.clear();
    for (const json& l : spec["lines"]) out += asText(l) + "\n";
  }
  writeAll(1, out);
  if (spec.contains("stderr")) writeAll(2, spec["stderr"].get<std::string>());
  if (spec.value("linger", false)) {
    while (true) ::pause();
  }
  std::exit(spec.value("exit", 0));
}

[[noreturn]] void streamMode() {
  const json spec = g_scenario.value("stream", json::object());
  if (spec.contains("garbage")) writeAll(1, spec["garbage"].get<std::string>());
  if (spec.contains("stderr")) writeAll(2, spec["stderr"].get<std::string>());
  std::string line;
  std::getline(std::cin, line);
  logRun("stream", line);
  if (spec.contains("exit")) std::exit(spec["exit"].get<int>());
  if (spec.value("hang", false)) {
    while (true) ::pause();
  }
  json req = json::parse(line, nullptr, false);
  const bool ok = req.is_object() && req.value("type", "") == "control_request" && req.contains("request") &&
                  req["request"].is_object() && req["request"].value("subtype", "") == "initialize";
  if (spec.value("check", true) && !ok) {
    writeAll(2, "fake_claude: expected an initialize control request\n");
    std::exit(3);
  }
  const std::string id = req.is_object() ? req.value("request_id", "") : "";
  json responses = spec.value("responses", json::array());
  if (responses.empty()) {
    responses.push_back(json{{"type", "control_response"},
                             {"response",
                              {{"subtype", "success"},
                               {"request_id", "{{request_id}}"},
                               {"response",
                                {{"commands", json::array({{{"name", "compact"}, {"description", "Compact"}}})},
                                 {"models", json::array({{{"value", "default"}, {"displayName", "Default"}}})}}}}}});
  }
  for (const json& r : responses) {
    std::string text = asText(r);
    for (size_t p; (p = text.find("{{request_id}}")) != std::string::npos;) text.replace(p, 14, id);
    writeAll(1, text + "\n");
  }
  if (spec.value("die", false)) ::kill(::getpid(), SIGKILL);
  std::exit(0);
}

// Runs one handler with the payload on stdin and logs what it did. A handler
// with an "args" list runs in exec form, as the real program runs it: the
// "command" is the executable and the list its arguments, no shell in
// between (a path with blanks or quotes stays one word). Without "args" the
// command is a shell command line.
std::string runCommand(const std::string& kind, const std::string& event, const json& handler,
                       const std::string& payload) {
  const std::string command = handler.value("command", "");
  keplo::Command cmd;
  cmd.stdin_data = payload;
  cmd.timeout = std::chrono::seconds(60);
  json rec;
  rec["mode"] = kind;
  rec["event"] = event;
  rec["command"] = command;
  keplo::Result<keplo::RunResult> r = keplo::Fail(keplo::Error::New("not run"));
  if (handler.contains("args")) {
    const json& args = handler["args"];
    if (!args.is_array() || !std::all_of(args.begin(), args.end(), [](const json& a) { return a.is_string(); })) {
      r = keplo::Fail(keplo::Error::New("args is not a list of texts"));
    } else {
      cmd.args = {command};
      for (const json& a : args) cmd.args.push_back(a.get<std::string>());
      rec["args"] = args;
      r = keplo::RunCommand(keplo::Background(), cmd);
    }
  } else {
    r = keplo::RunShell(keplo::Background(), command, cmd);
  }
  rec["stdin"] = payload;
  if (r) {
    rec["exit"] = r->exited ? r->exit_code : -1;
    rec["stdout"] = r->stdout_data;
    rec["stderr"] = r->stderr_data;
  } else {
    rec["error"] = r.error().message();
  }
  appendLog(std::move(rec));
  return r ? r->stdout_data : std::string();
}

json readSettings() {
  std::ifstream in(dataRoot() + "/settings.json");
  if (!in) return json::object();
  json s = json::parse(in, nullptr, false);
  return s.is_object() ? s : json::object();
}

struct Session {
  std::string id;
  std::string cwd;
  std::string transcript;
};

json withSession(json payload, const Session& s, const std::string& event) {
  if (!payload.is_object()) payload = json::object();
  if (!payload.contains("session_id")) payload["session_id"] = s.id;
  if (!payload.contains("transcript_path")) payload["transcript_path"] = s.transcript;
  if (!payload.contains("cwd")) payload["cwd"] = s.cwd;
  if (!event.empty() && !payload.contains("hook_event_name")) payload["hook_event_name"] = event;
  return payload;
}

void runHooks(const std::string& event, const json& payload, const Session& s) {
  const json settings = readSettings();
  if (!settings.contains("hooks") || !settings["hooks"].is_object()) return;
  const json groups = settings["hooks"].value(event, json::array());
  const std::string body = withSession(payload, s, event).dump();
  for (const json& g : groups) {
    if (!g.is_object() || !g.contains("hooks")) continue;
    for (const json& h : g["hooks"]) {
      if (!h.is_object() || h.value("type", "command") != "command") continue;
      runCommand("hook", event, h, body);
    }
  }
}

void runStatusline(const json& payload, const Session& s) {
  const json settings = readSettings();
  if (!settings.contains("statusLine") || !settings["statusLine"].is_object()) return;
  const std::string out = runCommand("statusline", "", settings["statusLine"], withSession(payload, s, "").dump());
  writeAll(1, out);
}

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void inputLog(json rec) {
  const std::string path = getenvOr("FAKE_CLAUDE_INPUT");
  if (path.empty()) return;
  rec["ms"] = steadyMs();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAll(fd, rec.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
  ::close(fd);
}

std::string hexOf(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The wall time as the program stamps its transcript lines: UTC, milliseconds.
std::string nowRFC3339() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms % 1000));
  return out;
}

// A turn the user interrupted from the terminal (box "interruptible").
struct TurnInterrupted {};

// Whether the running turn may be interrupted, and the terminal bytes read
// during it that the box still has to handle.
bool g_interruptible = false;
std::string g_pushback;

// Reads the terminal without blocking while a turn waits: a lone Esc
// interrupts it; other bytes are kept for the box.
void pollInterrupt() {
  if (!g_interruptible) return;
  char buf[256];
  for (;;) {
    pollfd p{.fd = 0, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return;
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return;
    const std::string got(buf, static_cast<size_t>(n));
    inputLog({{"hex", hexOf(got)}});
    if (got == "\x1b") throw TurnInterrupted{};
    g_pushback += got;
  }
}

// Runs the scenario's steps: transcript writes (paced, or one per byte of
// stdin in step mode), screen bytes, hooks, status lines, the prompt box.
class Steps {
 public:
  Steps(int transcript_fd, int pace_ms, bool step_mode) : tfd_(transcript_fd), pace_(pace_ms), step_mode_(step_mode) {}
  // The transcript's line of an interrupted turn.
  void interrupted(const Session& s) {
    json line = {{"type", "user"},
                 {"message", {{"role", "user"}, {"content", json::array({{{"type", "text"},
                                                                          {"text", "[Request interrupted by user]"}}})}}},
                 {"timestamp", nowRFC3339()},
                 {"sessionId", s.id},
                 {"cwd", s.cwd}};
    writeAll(tfd_, line.dump() + "\n");
  }

  void run(const json& step, const Session& s);
  // Runs a list of steps; a permission dialog answered with a refusal runs
  // its "deny" steps in place of the rest of the list.
  void runList(json steps, const Session& s);

 private:
  // One paced write: waits for the test's go in step mode, writes, acknowledges.
  void write(int fd, std::string_view bytes) {
    if (step_mode_) {
      char c;
      if (::read(0, &c, 1) <= 0) std::exit(0);
    } else if (pace_ > 0 && writes_ > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pace_));
    }
    writeAll(fd, bytes);
    ++writes_;
    if (step_mode_) writeAll(1, "ok " + std::to_string(writes_) + "\n");
  }

  int tfd_;
  int pace_;
  bool step_mode_;
  int writes_ = 0;
};

void promptBox(const json& spec, const Session& s, Steps& steps);
bool permissionDialog(const json& spec, const Session& s);

void Steps::runList(json steps, const Session& s) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const json step = steps[i];
    if (step.contains("dialog")) {
      if (!permissionDialog(step["dialog"], s)) {
        steps = step["dialog"].value("deny", json::array());
        i = static_cast<size_t>(-1);
      }
      continue;
    }
    run(step, s);
  }
}

void Steps::run(const json& step, const Session& s) {
  if (step.contains("line")) {
    json line = step["line"];
    if (step.value("stamp", false) && line.is_object()) {
      // As the program writes its lines: the time, the session and the folder.
      if (!line.contains("timestamp")) line["timestamp"] = nowRFC3339();
      if (!line.contains("sessionId")) line["sessionId"] = s.id;
      if (!line.contains("cwd")) line["cwd"] = s.cwd;
    }
    write(tfd_, asText(line) + "\n");
  } else if (step.contains("split")) {
    const std::string text = asText(step["split"]) + "\n";
    const size_t at = std::min<size_t>(step.value("at", text.size() / 2), text.size());
    write(tfd_, std::string_view(text).substr(0, at));
    write(tfd_, std::string_view(text).substr(at));
  } else if (step.contains("bytes")) {
    write(tfd_, step["bytes"].get<std::string>());
  } else if (step.contains("screen")) {
    writeAll(1, step["screen"].get<std::string>());
  } else if (step.contains("await")) {
    const std::string want = step["await"].get<std::string>();
    std::string seen;
    char c;
    while (seen.find(want) == std::string::npos && ::read(0, &c, 1) == 1) seen.push_back(c);
  } else if (step.contains("wait_file")) {
    // Holds the run until the test creates the file (the test's go, free of timing).
    std::string path = step["wait_file"].get<std::string>();
    for (size_t p; (p = path.find("{session_id}")) != std::string::npos;) path.replace(p, 12, s.id);
    while (::access(path.c_str(), F_OK) != 0) {
      pollInterrupt();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else if (step.contains("hook")) {
    runHooks(step["hook"].get<std::string>(), step.value("payload", json::object()), s);
  } else if (step.contains("statusline")) {
    runStatusline(step["statusline"], s);
  } else if (step.contains("box")) {
    promptBox(step["box"], s, *this);
  } else if (step.contains("sleep_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
  } else if (step.contains("exit")) {
    std::exit(step["exit"].get<int>());
  }
}

void drawBox(const std::string& shown, const std::string& last) {
  std::string r;
  for (int i = 0; i < 80; ++i) r += "\u2500";
  std::string out = "\x1b[2J\x1b[H \u273b Welcome to Claude Code!\r\n\r\n";
  std::string said = last;
  std::replace(said.begin(), said.end(), '\n', ' ');
  if (!said.empty()) out += "> " + said + "\r\n\r\n";
  // The footer of the default permission mode, as the program shows it.
  out += r + "\r\n\u276f " + shown + "\r\n" + r + "\r\n  \u23f8 manual mode on \u00b7 ? for shortcuts\r\n";
  writeAll(1, out);
}

void promptBox(const json& spec, const Session& s, Steps& steps) {
  termios tio{};
  if (::tcgetattr(0, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(0, TCSANOW, &tio);
  }
  int ignore = spec.value("ignore_enters", 0);
  const int exit_after = spec.value("exit_after", 0);
  const bool interruptible = spec.value("interruptible", false);
  const std::string redraw_file = spec.value("redraw_file", "");
  bool last_esc = false;
  int submits = 0, pastes = 0;
  std::string text, shown, last, pending, paste;
  bool in_paste = false;
  drawBox(shown, last);
  char buf[4096];
  for (;;) {
    if (!g_pushback.empty()) {
      pending += g_pushback;
      g_pushback.clear();
    } else {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) std::exit(0);
      if (n < 0) continue;
      inputLog({{"hex", hexOf(std::string_view(buf, static_cast<size_t>(n)))}});
      pending.append(buf, static_cast<size_t>(n));
    }
    while (!pending.empty()) {
      if (in_paste) {
        const size_t end = pending.find("\x1b[201~");
        if (end == std::string::npos) {
          paste += pending;
          pending.clear();
          break;
        }
        paste += pending.substr(0, end);
        pending.erase(0, end + 6);
        in_paste = false;
        text += paste;
        const auto lines = std::count(paste.begin(), paste.end(), '\n');
        shown += lines > 0 ? "[Pasted text #" + std::to_string(++pastes) + " +" + std::to_string(lines) + " lines]"
                           : paste;
        paste.clear();
        continue;
      }
      if (pending[0] == '\x1b') {
        // More to come, unless a lone Esc arrived as one write of its own.
        if (pending.size() > 1 && pending.size() < 6 && std::string_view("\x1b[200~").starts_with(pending)) break;
        if (pending.starts_with("\x1b[200~")) {
          pending.erase(0, 6);
          in_paste = true;
          continue;
        }
        const bool lone = pending.size() == 1 || pending[1] != '[';
        pending.erase(0, 1);  // a lone Esc or another sequence's start
        if (lone && last_esc) {
          // Esc Esc: the box is cleared.
          text.clear();
          shown.clear();
          last_esc = false;
        } else {
          last_esc = lone;
        }
        continue;
      }
      last_esc = false;
      const char c = pending[0];
      pending.erase(0, 1);
      if (c == '\r') {
        if (ignore > 0) {
          --ignore;
          continue;
        }
        inputLog({{"submit", text}});
        runHooks("UserPromptSubmit", json{{"prompt", text}}, s);
        while (!redraw_file.empty() && ::access(redraw_file.c_str(), F_OK) != 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        last = text;
        text.clear();
        shown.clear();
        ++submits;
        // ---- The turn after a submit: the submit's own steps, then the box again.
        const json turns = spec.value("turns", json::array());
        if (turns.is_array() && submits <= static_cast<int>(turns.size())) {
          drawBox(shown, last);
          g_interruptible = interruptible;
          try {
            steps.runList(turns[static_cast<size_t>(submits - 1)], s);
          } catch (const TurnInterrupted&) {
            // The program puts the interrupted prompt back into the box.
            inputLog({{"interrupt", true}});
            steps.interrupted(s);
            text = shown = last;
          }
          g_interruptible = false;
        }
        // ---- End of the turn.
        if (exit_after > 0 && submits >= exit_after) {
          drawBox(shown, last);
          std::exit(0);
        }
      } else if (c == '\x7f') {
        if (!text.empty()) text.pop_back();
        shown = text;
      } else if (static_cast<unsigned char>(c) >= 0x20) {
        text += c;
        shown += c;
      }
    }
    drawBox(shown, last);
  }
}

// ---- The permission dialog step

struct DialogState {
  std::string title, command, description, cwd;
  int cursor = 1;        // 1..3
  int amending = 0;      // the option whose amend input is open; 0: none
  std::string feedback;  // the amend input's text
};

void drawDialog(const DialogState& d) {
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "\u2500";
  std::string first = d.command.substr(0, d.command.find(' '));
  auto row = [&](int n, const std::string& label) {
    return std::string(d.cursor == n ? "\u276f " : "  ") + std::to_string(n) + ". " + label + "\r\n";
  };
  std::string out = "\x1b[2J\x1b[H\u25cf I'll run " + first + ".\r\n\r\n" + rule + "\r\n " + d.title +
                    "\r\n\r\n   " + d.command + "\r\n   " + d.description + "\r\n\r\nDo you want to proceed?\r\n";
  out += row(1, d.amending == 1 ? "Yes, and " + d.feedback : "Yes");
  out += row(2, "Yes, and don't ask again for " + first + " commands in");
  out += "     " + d.cwd + "\r\n";
  out += row(3, d.amending == 3 ? "No, and " + d.feedback : "No, and tell Claude what to do differently (esc)");
  out += "\r\n";
  out += d.amending != 0 ? "Esc to cancel\r\n" : "Esc to cancel \u00b7 Tab to amend \u00b7 ctrl+e to explain\r\n";
  writeAll(1, out);
}

// Shows the dialog until it is answered; whether the answer allows the call.
bool permissionDialog(const json& spec, const Session& s) {
  termios tio{};
  if (::tcgetattr(0, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(0, TCSANOW, &tio);
  }
  DialogState d{.title = spec.value("tool", "Bash command"),
                .command = spec.value("command", "npm test"),
                .description = spec.value("description", "Run the tests"),
                .cwd = s.cwd};
  drawDialog(d);
  int picked = 0;
  std::string pending, paste;
  bool in_paste = false;
  char buf[4096];
  while (picked == 0) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) std::exit(0);
    if (n < 0) continue;
    inputLog({{"hex", hexOf(std::string_view(buf, static_cast<size_t>(n)))}});
    pending.append(buf, static_cast<size_t>(n));
    while (!pending.empty() && picked == 0) {
      if (in_paste) {
        const size_t end = pending.find("\x1b[201~");
        paste += pending.substr(0, end);
        if (end == std::string::npos) {
          pending.clear();
          break;
        }
        pending.erase(0, end + 6);
        in_paste = false;
        if (d.amending != 0) d.feedback += paste;
        paste.clear();
        continue;
      }
      if (pending.starts_with("\x1b[200~")) {
        pending.erase(0, 6);
        in_paste = true;
      } else if (pending.starts_with("\x1b[A") || pending.starts_with("\x1b[B")) {
        if (d.amending == 0) d.cursor = std::clamp(d.cursor + (pending[2] == 'A' ? -1 : 1), 1, 3);
        pending.erase(0, 3);
      } else if (pending == "\x1b") {
        pending.clear();
        if (d.amending != 0) {
          d.amending = 0;
          d.feedback.clear();
        } else {
          picked = 3;
        }
      } else if (pending[0] == '\x1b') {
        pending.erase(0, pending.size() > 1 && pending[1] == '[' ? std::min<size_t>(3, pending.size()) : 1);
      } else {
        const char c = pending[0];
        pending.erase(0, 1);
        if (c == '\r') {
          picked = d.amending != 0 ? d.amending : d.cursor;
        } else if (d.amending != 0) {
          if (c == '\x7f' && !d.feedback.empty()) d.feedback.pop_back();
          if (static_cast<unsigned char>(c) >= 0x20 && c != '\x7f') d.feedback += c;
        } else if (c == '\t' && (d.cursor == 1 || d.cursor == 3)) {
          d.amending = d.cursor;
        } else if (c >= '1' && c <= '3') {
          picked = c - '0';
        }
      }
    }
    if (picked == 0) drawDialog(d);
  }
  const std::string feedback = d.amending == picked ? d.feedback : std::string();
  inputLog({{"dialog", picked}, {"feedback", feedback}});
  appendLog({{"mode", "dialog"}, {"choice", picked}, {"feedback", feedback}});
  writeAll(1, "\x1b[2J\x1b[H");
  return picked != 3;
}

// ---- The interactive program

[[noreturn]] void interactiveMode() {
  const json spec = g_scenario.value("interactive", json::object());
  Session s;
  char cwd[4096];
  s.cwd = ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
  s.id = flagValue("--session-id");
  if (s.id.empty()) s.id = flagValue("--resume");
  if (s.id.empty()) s.id = spec.value("session_id", "3f9d2c4b-8e1a-4b6c-9d2e-7f8a9b0c1d2e");
  const std::string root = dataRoot();
  const std::string folder = root + "/projects/" + projectFolder(s.cwd);
  mkdirs(folder);
  s.transcript = folder + "/" + s.id + ".jsonl";
  logRun("interactive", "");
  if (spec.value("session_record", true)) {
    mkdirs(root + "/sessions");
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    json rec{{"pid", ::getpid()}, {"sessionId", s.id}, {"cwd", s.cwd}, {"startedAt", now}, {"kind", "interactive"}};
    std::ofstream(root + "/sessions/" + std::to_string(::getpid()) + ".json") << rec.dump();
  }
  Steps steps(::open(s.transcript.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600), spec.value("pace_ms", 0),
              spec.value("step_mode", false));
  steps.runList(spec.value("steps", json::array()), s);
  if (spec.contains("exit")) std::exit(spec["exit"].get<int>());
  // Stay alive, with the arguments visible to process scans, until stdin ends.
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  g_args.assign(argv, argv + argc);
  if (const std::string path = getenvOr("FAKE_CLAUDE_SCENARIO"); !path.empty()) {
    std::ifstream in(path);
    json s = json::parse(in, nullptr, false);
    if (s.is_object()) g_scenario = std::move(s);
  }
  if (hasArg("--version") || hasArg("-v")) {
    logRun("version", "");
    writeAll(1, g_scenario.value("version", "2.1.326 (Claude Code)") + "\n");
    return 0;
  }
  if (hasArg("-p") || hasArg("--print")) {
    if (flagValue("--input-format") == "stream-json") streamMode();
    const std::string input = ::isatty(0) ? std::string() : readAll(0);
    if (hasArg("/usage")) {
      logRun("usage", input);
      cannedAnswer(g_scenario.value("usage", json::object()),
                   R"({"type":"result","subtype":"success","is_error":false,"local_command":"usage","num_turns":0,)"
                   R"("total_cost_usd":0,"usage":{"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":0,)"
                   R"("cache_read_input_tokens":0},"result":"Current session: 0% used"})"
                   "\n");
    }
    logRun("print", input);
    // The text format prints the answer alone, as the program does.
    if (flagValue("--output-format") == "text") cannedAnswer(g_scenario.value("print", json::object()), "ok\n");
    cannedAnswer(g_scenario.value("print", json::object()),
                 R"({"type":"result","subtype":"success","is_error":false,"result":"ok","session_id":)"
                 R"("3f9d2c4b-8e1a-4b6c-9d2e-7f8a9b0c1d2e","total_cost_usd":0.001,"usage":{"input_tokens":10,)"
                 R"("output_tokens":2}})"
                 "\n");
  }
  interactiveMode();
}
