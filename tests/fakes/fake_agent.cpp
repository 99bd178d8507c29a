// fake_agent: one stand-in for the Antigravity CLI (`agy`), the GitHub
// Copilot CLI (`copilot`), the Cursor agent CLI (`cursor-agent`, also
// installed as `agent`) and Grok Build (`grok`) in tests.
//
// Tests copy (or link) it into a temporary PATH folder under the program's
// name; the name it was started under picks the program it plays
// (FAKE_AGENT_AS overrides: "agy", "copilot", "cursor" or "grok"). Every run
// appends one record to a JSON Lines call log, so tests can assert exact
// argument vectors, environments and folders.
//
// Environment:
//   FAKE_AGENT_SCENARIO  the scenario file (one JSON object); absent: defaults
//   FAKE_AGENT_LOG       the call log; each run appends
//                        {"mode","agent","argv","env","cwd","session_id"}
//                        and one record per hook command run
//                        {"mode":"hook","event","command","stdin","exit",...}
//   COPILOT_HOME, GROK_HOME  the data roots, as the programs read them
//
// Short runs, as the programs answer them:
//   --version / -v       the version ("1.5.9", "1.0.97", the Cursor build id
//                        "2026.10.14-0f9edde", "1.0.88")
//   copilot help config  the configuration help: a "`model`:" entry and its
//                        "- " value lines, ended by a blank line
//   copilot help commands  the interactive commands, one "  /name  text" line each
//   cursor-agent models  "id - Label" lines, "(current, default)" on one
//   cursor-agent status --format json  {"isAuthenticated":true,...}
// Scenario members for them: "version", "version_output" (exact standard
// output of --version), "listing" (object: "help config", "help commands",
// "models", "status" to the exact standard output), "hang" (true: after the
// output, sleep until killed), "counter" (a file that gets one line per run).
//
// Anything else is an interactive session. The session id: agy takes
// "--conversation <id>" (else a new UUID; "-c" reuses the last one of the
// folder); copilot "--resume=<id>"; cursor "--new-session-id"/"--resume";
// grok "-s"/"-r" ("--fork-session" with "-r" makes a new id unless "-s"
// names one). "--cwd" (grok) and "--workspace" (cursor) change the folder.
// The screen shows the program's banner, its prompt and the footer with the
// mode the arguments chose (agy "--mode", copilot "--mode"/"--allow-all",
// cursor "--mode", grok "--permission-mode"), drawn as each program draws it;
// back-tab at the prompt moves to the next mode and redraws it. The terminal
// is put in raw mode so keys arrive one by one; every key read at the prompt
// is logged {"mode":"key","hex"}. Scenario "interactive": {"session_id",
// "signin" (grok: the browser sign-in screen), "steps": [{"hook": event,
// "payload": {...}}, {"screen": text}, {"dialog": name, "command": text},
// {"wait_file": path}, {"sleep_ms": n}, {"exit": code}]}.
//
// grok writes its session folder as the program does (see grokOpen and
// grokStep): summary.json, .cwd and updates.jsonl at the start, a line in
// active_sessions.json while it runs, and what {"grok": {...}} steps give
// (turn events, session updates, usage.json, signals.json, plan.md,
// subagent entries).
//
// A "dialog" step draws the program's dialog of that name, with the texts
// its adapter reads: agy "approval", "trust", "question"; copilot
// "approval", "trust", "plan", "question"; cursor "approval", "plan",
// "trust", "waiting"; grok "approval", "question", "plan". Arrow keys move
// the cursor and redraw it; the dialog's keys (or Enter) answer it; a
// question form gathers every key (pastes whole) until Enter or Esc. Then
// {"mode":"answer","dialog","key","cursor","keys":[hex...]} is logged and
// the prompt is drawn again.
//
// Hooks run as the programs run them: the hooks files (agy
// ~/.gemini/config/hooks.json, copilot <root>/hooks/*.json, cursor
// ~/.cursor/hooks.json, grok <root>/hooks/*.json) are read before every
// event; each handler listed under the event's name ("command", or "bash"
// for copilot; tool groups with "hooks" lists are entered) runs through
// /bin/sh -c with the JSON payload on stdin. The payloads carry each
// program's members: agy conversationId, workspacePaths, transcriptPath,
// modelName and invocationNum; copilot sessionId, timestamp (ms) and cwd;
// cursor conversation_id, generation_id, hook_event_name, workspace_roots,
// cursor_version and transcript_path; grok session_id, cwd and
// hook_event_name. A step's "payload" adds members. Every program runs its
// session-start event when it starts (sessionStart for copilot and cursor,
// SessionStart for agy and grok); every other event comes from the steps.
//
// agy keeps its conversation store as the CLI does, under
// ~/.gemini/antigravity-cli: a row in "conversation_summaries.db" (WAL mode;
// status CASCADE_RUN_STATUS_RUNNING, then _IDLE on a clean exit), a first
// USER_INPUT step in brain/<id>/.system_generated/logs/transcript.jsonl, and
// presence/<id>.lock holding its pid while the conversation is open.
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"

extern char** environ;

namespace {

using nlohmann::json;

json g_agentScenario = json::object();
std::string g_agent;  // "agy", "copilot", "cursor", "grok"

std::string agentEnv(const char* k, const std::string& def = "") {
  const char* v = std::getenv(k);
  return v != nullptr && *v != '\0' ? v : def;
}

void agentWrite(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void agentLog(json record) {
  const std::string path = agentEnv("FAKE_AGENT_LOG");
  if (path.empty()) return;
  record["agent"] = g_agent;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  agentWrite(fd, record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
  ::close(fd);
}

std::string agentFolder() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

std::string agentUUID() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  const uint64_t a = gen(), b = gen();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-4%03llx-%04llx-%012llx",
                static_cast<unsigned long long>(a >> 32), static_cast<unsigned long long>((a >> 16) & 0xffff),
                static_cast<unsigned long long>(a & 0xfff), static_cast<unsigned long long>(0x8000 | (b >> 50)),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

[[noreturn]] void agentHang() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::string defaultVersion() {
  if (g_agent == "agy") return "1.5.9";
  if (g_agent == "copilot") return "1.0.97";
  if (g_agent == "cursor") return "2026.10.14-0f9edde";
  return "1.0.88";
}

std::string defaultListing(const std::string& what) {
  if (what == "help config") {
    return "Configuration Settings:\n\n"
           "  `banner`: Show the animated banner; one of:\n"
           "    - \"always\"\n    - \"never\"\n    - \"once\"\n\n"
           "  `model`: AI model to use for Copilot CLI; can be changed with /model or --model:\n"
           "    - \"claude-sonnet-4.5\"\n    - \"gpt-5\"\n    - \"gemini-3-pro-preview\"\n\n"
           "  `theme`: The color theme; one of \"auto\", \"dark\", \"light\".\n";
  }
  if (what == "help commands") {
    return "Interactive Mode Commands:\n"
           "  /add-dir <directory>  Add a directory to the allowed list for file access\n"
           "  /clear                Clear the conversation history. Starts fresh.\n"
           "  /model                Select the AI model to use\n"
           "  /usage                Display session usage metrics and statistics\n";
  }
  if (what == "models") {
    return "Available models\n\n"
           "auto - Auto\n"
           "gpt-5 - GPT-5  (current, default)\n"
           "sonnet-4.5 - Claude 4.5 Sonnet\n"
           "sonnet-4.5-thinking - Claude 4.5 Sonnet (Thinking)\n\n"
           "Tip: use --model <id> to switch.\n";
  }
  if (what == "status") return "{\"isAuthenticated\":true,\"endpoint\":\"https://api2.cursor.sh\"}\n";
  return "";
}

json agentEnvObject() {
  json env = json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

// The hooks files the program reads, in order.
std::vector<std::string> hookFiles() {
  const std::string home = agentEnv("HOME");
  std::vector<std::string> out;
  auto folder = [&](const std::string& dir) {
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.path().extension() == ".json") names.push_back(entry.path().string());
    }
    std::sort(names.begin(), names.end());
    out.insert(out.end(), names.begin(), names.end());
  };
  if (g_agent == "agy") out.push_back(home + "/.gemini/config/hooks.json");
  if (g_agent == "cursor") out.push_back(home + "/.cursor/hooks.json");
  if (g_agent == "copilot") folder(agentEnv("COPILOT_HOME", home + "/.copilot") + "/hooks");
  if (g_agent == "grok") folder(agentEnv("GROK_HOME", home + "/.grok") + "/hooks");
  return out;
}

// Every handler command listed under a member named event, anywhere in v.
void collectHandlers(const json& v, const std::string& event, bool under, std::vector<std::string>& out) {
  if (v.is_object()) {
    if (under) {
      for (const char* key : {"command", "bash"}) {
        if (v.contains(key) && v[key].is_string()) {
          out.push_back(v[key].get<std::string>());
          return;
        }
      }
      if (v.contains("hooks")) collectHandlers(v["hooks"], event, true, out);
      return;
    }
    for (auto it = v.begin(); it != v.end(); ++it) collectHandlers(it.value(), event, it.key() == event, out);
  } else if (v.is_array()) {
    for (const json& item : v) collectHandlers(item, event, under, out);
  }
}

struct AgentSession {
  std::string id, cwd, model;
  std::string mode;       // the permission mode the footer shows
  bool allowAll = false;  // copilot --allow-all
  int invocation = 0;
};

// ---- Grok Build's session folder ----
// grok keeps each session in <GROK_HOME or ~/.grok>/sessions/<the working
// folder as one percent-encoded segment>/<id>/ and lists running sessions in
// active_sessions.json beside "sessions" (id to {"pid","cwd"}).

std::string grokRoot() { return agentEnv("GROK_HOME", agentEnv("HOME") + "/.grok"); }

std::string grokSegment(const std::string& folder) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : folder) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string grokDir(const AgentSession& s) { return grokRoot() + "/sessions/" + grokSegment(s.cwd) + "/" + s.id; }

std::string grokNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

void grokWrite(const std::string& path, const std::string& text, bool append = false) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream(path, append ? std::ios::app : std::ios::trunc) << text;
}

json grokRead(const std::string& path) {
  std::ifstream in(path);
  json v = json::parse(in, nullptr, false);
  return v.is_discarded() ? json::object() : v;
}

std::string g_grokCreated;
std::string g_grokTitle;

void grokSummary(const AgentSession& s) {
  const std::string now = grokNow();
  if (g_grokCreated.empty()) g_grokCreated = now;
  json sum = {{"info", {{"id", s.id}, {"cwd", s.cwd}}},
              {"generated_title", g_grokTitle},
              {"created_at", g_grokCreated},
              {"updated_at", now},
              {"last_active_at", now},
              {"current_model_id", s.model.empty() ? "grok-4" : s.model}};
  grokWrite(grokDir(s) + "/summary.json", sum.dump());
}

std::string g_grokActiveID;

// Takes the session off the running list when the program ends.
void grokLeave() {
  if (g_grokActiveID.empty()) return;
  const std::string path = grokRoot() + "/active_sessions.json";
  json list = grokRead(path);
  list.erase(g_grokActiveID);
  grokWrite(path, list.dump());
}

void grokOpen(const AgentSession& s) {
  grokSummary(s);
  grokWrite(grokDir(s) + "/.cwd", s.cwd + "\n");
  grokWrite(grokDir(s) + "/updates.jsonl", "", true);
  const std::string path = grokRoot() + "/active_sessions.json";
  json list = grokRead(path);
  list[s.id] = {{"pid", static_cast<int>(::getpid())}, {"cwd", s.cwd}};
  grokWrite(path, list.dump());
  g_grokActiveID = s.id;
  std::atexit(grokLeave);
}

// One "grok" step: {"title"}, {"turn":"start"|"end","outcome"}, {"update":
// an update object for updates.jsonl}, {"usage": usage.json}, {"signals":
// signals.json}, {"plan": text, "awaiting": bool}, {"subagent": id, "meta":
// its meta.json}; the summary's times move on with every step.
void grokStep(const json& step, const AgentSession& s) {
  const std::string dir = grokDir(s);
  if (step.contains("title")) g_grokTitle = step["title"].get<std::string>();
  if (step.contains("turn")) {
    const bool start = step["turn"] == "start";
    json e = {{"ts", grokNow()}, {"type", start ? "turn_started" : "turn_ended"}};
    if (!start) e["outcome"] = step.value("outcome", "completed");
    grokWrite(dir + "/events.jsonl", e.dump() + "\n", true);
  }
  if (step.contains("update")) {
    json line = {{"jsonrpc", "2.0"},
                 {"method", "session/update"},
                 {"params", {{"sessionId", s.id}, {"update", step["update"]}}}};
    grokWrite(dir + "/updates.jsonl", line.dump() + "\n", true);
  }
  if (step.contains("usage")) grokWrite(dir + "/usage.json", step["usage"].dump());
  if (step.contains("signals")) grokWrite(dir + "/signals.json", step["signals"].dump());
  if (step.contains("plan")) {
    grokWrite(dir + "/plan.md", step["plan"].get<std::string>());
    grokWrite(dir + "/plan_mode.json", json{{"awaiting_plan_approval", step.value("awaiting", false)}}.dump());
  }
  if (step.contains("subagent")) {
    grokWrite(dir + "/subagents/" + step["subagent"].get<std::string>() + "/meta.json",
              step.value("meta", json::object()).dump());
  }
  grokSummary(s);
}

void runAgentHooks(const std::string& event, const json& extra, AgentSession& s) {
  json payload = json::object();
  if (g_agent == "agy") {
    if (event == "PreInvocation") ++s.invocation;
    payload = {{"conversationId", s.id},
               {"workspacePaths", json::array({s.cwd})},
               {"transcriptPath", agentEnv("HOME") + "/.gemini/antigravity-cli/conversations/" + s.id + ".pb"},
               {"modelName", s.model},
               {"invocationNum", s.invocation}};
  } else if (g_agent == "copilot") {
    // The Copilot CLI's hooks reference: camelCase members, a Unix time in ms.
    payload = {{"sessionId", s.id},
               {"timestamp", std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()},
               {"cwd", s.cwd}};
  } else if (g_agent == "cursor") {
    // Cursor's hooks: the conversation, the generation, the event's name, the
    // workspace roots and the CLI's build.
    payload = {{"conversation_id", s.id},
               {"generation_id", agentUUID()},
               {"hook_event_name", event},
               {"workspace_roots", json::array({s.cwd})},
               {"cursor_version", defaultVersion()},
               {"transcript_path", agentEnv("HOME") + "/.cursor/projects/p/agent-transcripts/" + s.id + ".jsonl"}};
  } else {
    payload = {{"session_id", s.id}, {"cwd", s.cwd}, {"hook_event_name", event}};
  }
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) payload[it.key()] = it.value();
  }
  const std::string body = payload.dump();
  for (const std::string& file : hookFiles()) {
    std::ifstream in(file);
    json doc = in ? json::parse(in, nullptr, false) : json();
    if (doc.is_discarded()) continue;
    std::vector<std::string> commands;
    collectHandlers(doc, event, false, commands);
    for (const std::string& command : commands) {
      keplo::Command cmd;
      cmd.stdin_data = body;
      cmd.timeout = std::chrono::seconds(60);
      keplo::Result<keplo::RunResult> r = keplo::RunShell(keplo::Background(), command, cmd);
      json rec{{"mode", "hook"}, {"event", event}, {"command", command}, {"stdin", body}};
      if (r) {
        rec["exit"] = r->exited ? r->exit_code : -1;
        rec["stdout"] = r->stdout_data;
        rec["stderr"] = r->stderr_data;
      } else {
        rec["error"] = r.error().message();
      }
      agentLog(rec);
    }
  }
}

// The value after flag (or after "flag="), or "".
std::string flagValue(const std::vector<std::string>& args, const std::string& flag, bool* seen = nullptr) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag) {
      if (seen != nullptr) *seen = true;
      return i + 1 < args.size() ? args[i + 1] : "";
    }
    if (args[i].starts_with(flag + "=")) {
      if (seen != nullptr) *seen = true;
      return args[i].substr(flag.size() + 1);
    }
  }
  return "";
}

bool hasArg(const std::vector<std::string>& args, const std::string& a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

std::string lastFile() { return agentEnv("HOME") + "/.fake-" + g_agent + "-last"; }

// ---- agy's conversation store ----

std::string agyRoot() { return agentEnv("HOME") + "/.gemini/antigravity-cli"; }

std::string utcNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A file URI of a folder, bytes outside the unreserved set and "/" escaped.
std::string fileURI(const std::string& dir) {
  std::string out = "file://";
  for (unsigned char c : dir) {
    if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The conversation's row in "conversation_summaries.db" (write-ahead-log
// mode, as the CLI keeps it), inserted or brought up to date.
void agyWriteSummary(const AgentSession& s, const std::string& status) {
  std::filesystem::create_directories(agyRoot());
  sqlite3* db = nullptr;
  if (sqlite3_open((agyRoot() + "/conversation_summaries.db").c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL;"
               "CREATE TABLE IF NOT EXISTS conversation_summaries (conversation_id TEXT PRIMARY KEY, title TEXT, "
               "last_modified_time TEXT, last_user_input_time TEXT, workspace_uris TEXT, parent_conversation_id "
               "TEXT, nesting_depth INTEGER, agent_name TEXT, status TEXT, killed BOOLEAN)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "INSERT INTO conversation_summaries VALUES (?1, '', ?2, ?2, ?3, '', 0, 'main', ?4, 0) "
      "ON CONFLICT(conversation_id) DO UPDATE SET last_modified_time = ?2, status = ?4";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
    const std::string now = utcNow();
    const std::string uris = json::array({fileURI(s.cwd)}).dump();
    sqlite3_bind_text(st, 1, s.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, now.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, uris.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, status.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// What the CLI keeps for an open conversation: its summary row, the first
// step of its step log and the presence lock naming the process.
void agyOpenConversation(const AgentSession& s) {
  agyWriteSummary(s, "CASCADE_RUN_STATUS_RUNNING");
  const std::string logs = agyRoot() + "/brain/" + s.id + "/.system_generated/logs";
  std::filesystem::create_directories(logs);
  std::ofstream(logs + "/transcript.jsonl", std::ios::app)
      << json{{"step_index", 0}, {"type", "CORTEX_STEP_TYPE_USER_INPUT"}, {"status", "CORTEX_STEP_STATUS_DONE"},
              {"created_at", utcNow()}}
             .dump()
      << "\n";
  std::filesystem::create_directories(agyRoot() + "/presence");
  std::ofstream(agyRoot() + "/presence/" + s.id + ".lock") << ::getpid() << "\n";
}

// On a clean exit the lock goes and the conversation is idle.
void agyCloseConversation(const AgentSession& s) {
  std::error_code ec;
  std::filesystem::remove(agyRoot() + "/presence/" + s.id + ".lock", ec);
  agyWriteSummary(s, "CASCADE_RUN_STATUS_IDLE");
}

// The footer that shows the session's mode, as each program draws it.
std::string footer(const AgentSession& s) {
  if (g_agent == "agy") {
    std::string rule;
    for (int i = 0; i < 40; ++i) rule += "\u2500";
    const std::string word = s.mode == "acceptEdits" ? "accept-edits \u00b7 " : s.mode == "auto" ? "auto \u00b7 "
                             : s.mode == "plan"      ? "plan \u00b7 "
                                                     : "";
    return rule + "\r\n>\r\n" + rule + "\r\n  " + word + "Gemini 3 Pro \u00b7 high";
  }
  if (g_agent == "copilot") {
    const std::string mode = s.mode == "plan" ? "Plan" : s.mode == "autopilot" ? "Autopilot" : "Interactive";
    return " > \r\n\r\n " + mode + " \u00b7 " + (s.allowAll ? "Allow All" : "Manual Approval") +
           "  shift+tab switch mode";
  }
  if (g_agent == "cursor") {
    std::string out = " \u2192 Plan, search, build anything\r\n";
    if (s.mode == "plan") out += " Plan (shift+tab to cycle)\r\n";
    if (s.mode == "ask") out += " Ask (shift+tab to cycle)\r\n";
    return out + " / commands \u00b7 @ files \u00b7 ! shell";
  }
  const std::string label = s.mode == "plan"                ? " \u00b7 plan"
                            : s.mode == "auto"              ? " \u00b7 auto-review"
                            : s.mode == "bypassPermissions" ? " \u00b7 always-approve"
                                                            : "";
  return "\u256d\u2500\u2500\u2500\u2500\u256e\r\n\u2502 \u276f \u2502\r\n\u2570\u2500\u2500\u2500 grok-4" + label +
         " \u2500\u256f\r\n ? for shortcuts";
}

std::string banner(const AgentSession& s) {
  if (g_agent == "agy") {
    return "\x1b[2J\x1b[HAntigravity CLI v" + defaultVersion() + "\r\n" + s.cwd + "\r\n\r\n" + footer(s);
  }
  if (g_agent == "copilot") {
    return "\x1b[2J\x1b[HGitHub Copilot v" + g_agentScenario.value("version", defaultVersion()) + "\r\n" + s.cwd +
           "\r\n\r\n" + footer(s);
  }
  if (g_agent == "cursor") return "\x1b[2J\x1b[HCursor Agent\r\n" + s.cwd + "\r\n\r\n" + footer(s);
  return "\x1b[2J\x1b[HGrok Build\r\n" + s.cwd + "\r\n\r\n" + footer(s);
}

// Reads one key: a byte, an escape sequence (ESC with the bytes that follow
// it at once), or a whole bracketed paste. Empty at the end of input.
std::string readAgentKey() {
  static std::string pending;
  auto fill = [](int timeout_ms) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[512];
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
    if (pending.size() < 3) fill(50);
    if (pending.starts_with("\x1b[200~")) {
      while (pending.find("\x1b[201~") == std::string::npos && fill(1000)) {
      }
      const size_t end = pending.find("\x1b[201~");
      len = end == std::string::npos ? pending.size() : end + 6;
    } else if (pending.size() >= 3 && pending[1] == '[') {
      len = 3;
    } else if (pending.size() >= 2 && pending[1] != '\x1b') {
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

std::string nextMode(const std::string& mode) {
  std::vector<std::string> cycle;
  if (g_agent == "agy") cycle = {"", "acceptEdits", "auto", "plan"};
  if (g_agent == "copilot") cycle = {"", "plan", "autopilot"};
  if (g_agent == "cursor") cycle = {"", "plan", "ask"};
  if (g_agent == "grok") cycle = {"", "plan", "auto", "bypassPermissions"};
  auto it = std::find(cycle.begin(), cycle.end(), mode == "default" ? "" : mode);
  if (it == cycle.end() || ++it == cycle.end()) return "";
  return *it;
}

// A dialog as the program draws it: its rows for a cursor position, the
// number of rows the cursor walks, and the keys that answer it.
struct AgentDialog {
  std::function<std::vector<std::string>(int cursor)> rows;
  int options = 0;             // rows the arrow keys walk (0: the cursor does not move)
  std::vector<std::string> answers;  // keys that answer it at once
  bool enterAnswers = true;    // Enter answers with the option under the cursor
  bool form = false;           // a question form: keys are gathered until Enter
};

std::string bar(const std::string& text, size_t width = 62) {
  std::string row = "\u2502 " + text;
  // Pad by characters, counting every UTF-8 lead byte once.
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xc0) != 0x80 ? 1 : 0;
  for (size_t i = chars; i < width; ++i) row += ' ';
  return row + " \u2502";
}

std::string ruleOf(const std::string& left, const std::string& right, size_t width = 64) {
  std::string row = left;
  for (size_t i = 0; i < width; ++i) row += "\u2500";
  return row + right;
}

// The named dialog of the program the stand-in plays; its texts are those
// the adapters read (see each adapter's screen reader).
std::optional<AgentDialog> dialogOf(const std::string& name, const json& step) {
  const std::string command = step.value("command", "npm test");
  if (g_agent == "agy") {
    if (name == "approval") {
      return AgentDialog{[=](int c) {
                           return std::vector<std::string>{
                               " Requesting permission for:", "   run_command: " + command, " Run this command?", "",
                               std::string(c == 0 ? " > " : "   ") + "1. Yes",
                               std::string(c == 1 ? " > " : "   ") + "2. Yes, and always allow it in this workspace",
                               std::string(c == 2 ? " > " : "   ") + "3. No", "",
                               " \u2191/\u2193 Navigate \u00b7 enter Select \u00b7 esc Cancel"};
                         },
                         3, {"\x1b"}};
    }
    if (name == "trust") {
      return AgentDialog{[](int c) {
                           return std::vector<std::string>{
                               " Accessing workspace:", " /workspace", " Do you trust the contents of this project?",
                               std::string(c == 0 ? " > " : "   ") + "Yes, I trust this folder",
                               std::string(c == 1 ? " > " : "   ") + "No, exit", "",
                               " \u2191/\u2193 Navigate \u00b7 enter Select"};
                         },
                         2, {}};
    }
    if (name == "question") {
      return AgentDialog{[](int c) {
                           return std::vector<std::string>{
                               " Question 1/1: Which database should the service use?", "",
                               std::string(c == 0 ? "> " : "  ") + "1. Postgres",
                               std::string(c == 1 ? "> " : "  ") + "2. SQLite",
                               std::string(c == 2 ? "> " : "  ") + "3. Write-in...", "",
                               " \u2191/\u2193 Navigate \u00b7 enter Select \u00b7 esc Skip"};
                         },
                         3, {"\x1b"}};
    }
  }
  if (g_agent == "copilot") {
    auto box = [](std::vector<std::string> body) {
      std::vector<std::string> rows = {ruleOf("\u256d", "\u256e")};
      for (const std::string& b : body) rows.push_back(bar(b));
      rows.push_back(bar(""));
      rows.push_back(bar("\u2191/\u2193 to navigate \u00b7 enter to select \u00b7 esc to cancel"));
      rows.push_back(ruleOf("\u2570", "\u256f"));
      return rows;
    };
    auto mark = [](int c, int i) { return std::string(c == i ? "\u276f " : "  "); };
    if (name == "approval") {
      return AgentDialog{[=](int c) {
                           return box({"Run shell command", "", "Do you want to run this command?", "",
                                       "  " + command, "", mark(c, 0) + "1. Yes",
                                       mark(c, 1) + "2. Yes, and approve this command for the rest of the session",
                                       mark(c, 2) + "3. No, and tell Copilot what to do differently (Esc to stop)",
                                       ""});
                         },
                         3, {"1", "2", "3", "\x1b"}};
    }
    if (name == "trust") {
      return AgentDialog{[=](int c) {
                           return box({"Confirm folder trust", "", "Do you trust the files in this folder?", "",
                                       mark(c, 0) + "1. Yes",
                                       mark(c, 1) + "2. Yes, and remember this folder for future sessions",
                                       mark(c, 2) + "3. No (Esc)", ""});
                         },
                         3, {"1", "2", "3", "\x1b"}};
    }
    if (name == "plan") {
      return AgentDialog{[=](int c) {
                           return box({"Plan Ready for Review", "", mark(c, 0) + "1. Accept plan and build",
                                       mark(c, 1) + "2. Exit to the prompt", mark(c, 2) + "3. Tell Copilot what to change",
                                       ""});
                         },
                         3, {"1", "2", "3", "\x1b"}};
    }
    if (name == "question") {
      return AgentDialog{[](int c) {
                           return std::vector<std::string>{
                               " Copilot needs information.", "", " Which database should the service use?:", "",
                               std::string(c == 0 ? " \u276f " : "   ") + "Postgres",
                               std::string(c == 1 ? " \u276f " : "   ") + "SQLite",
                               std::string(c == 2 ? " \u276f " : "   ") + "Other (type your answer)", "",
                               " \u2191/\u2193 select \u00b7 enter to confirm \u00b7 esc to cancel"};
                         },
                         0, {"\x1b"}, true, true};
    }
  }
  if (g_agent == "cursor") {
    if (name == "approval") {
      return AgentDialog{[=](int) {
                           return std::vector<std::string>{
                               " " + ruleOf("", "", 40), " $ " + command + " in /workspace", "", " Run this command?",
                               " Not in allowlist: " + command, " \u2192 Run (once) (y)", "   Auto-run everything (shift+tab)",
                               "   Skip & tell the agent what to do instead (esc or n)"};
                         },
                         0, {"y", "n", "\x1b"}, false};
    }
    if (name == "plan") {
      return AgentDialog{[](int) {
                           return std::vector<std::string>{" Ready to build?", " \u2192 1. Yes, build locally (b)",
                                                           "   2. Yes, build in the cloud (c)",
                                                           "   3. No, propose changes (p or Esc)"};
                         },
                         0, {"b", "c", "p", "\x1b"}, false};
    }
    if (name == "trust") {
      return AgentDialog{[](int) {
                           return std::vector<std::string>{
                               " \u250c" + ruleOf("", "\u2510", 40),
                               " \u2502 Do you trust the contents of this directory?",
                               " \u2502 \u2192 [a] Trust this workspace", " \u2502   [q] Quit",
                               " \u2502 Use arrow keys to navigate, Enter to select, or press the key shown",
                               " \u2514" + ruleOf("", "\u2518", 40)};
                         },
                         0, {"a", "q"}, false};
    }
    if (name == "waiting") {
      return AgentDialog{[](int) {
                           return std::vector<std::string>{" \u250c" + ruleOf("", "\u2510", 40),
                                                           " \u2502 Waiting for approval...",
                                                           " \u2514" + ruleOf("", "\u2518", 40),
                                                           " \u2192 Add a follow-up"};
                         },
                         0, {}, true};
    }
  }
  if (g_agent == "grok") {
    auto radio = [](int c, int i) { return std::string(c == i ? "(\u25cf)" : "(\u25cb)"); };
    if (name == "approval") {
      return AgentDialog{[=](int c) {
                           return std::vector<std::string>{"\u2503 Run command: " + command, "\u2503",
                                                           "\u2503 1 " + radio(c, 0) + " Yes",
                                                           "\u2503 2 " + radio(c, 1) + " Yes, and don't ask again",
                                                           "\u2503 3 " + radio(c, 2) + " No, and tell Grok what to do",
                                                           "\u2503 z " + radio(c, 3), "",
                                                           "1/3:select  Enter:confirm  Esc:cancel"};
                         },
                         3, {"1", "2", "3", "\x1b"}};
    }
    if (name == "question") {
      return AgentDialog{[](int) {
                           return std::vector<std::string>{
                               "\u2503 [1/1] Database", "\u2503 Which database should the service use?",
                               "\u2503 1 (\u25cb) Postgres  the default", "\u2503 2 (\u25cb) SQLite",
                               "\u2503 z (\u25cb) \u276f", "Tab:next answer  Enter:submit  Esc:back"};
                         },
                         0, {"1", "2", "\x1b"}, true, true};
    }
    if (name == "plan") {
      return AgentDialog{[](int) {
                           return std::vector<std::string>{"\u2503 # Plan: add the parser",
                                                           "\u2570" + ruleOf("", "", 20) +
                                                               " grok-4 \u00b7 plan approval \u2500\u256f",
                                                           "a:approve  Enter:request changes  Esc:cancel"};
                         },
                         0, {"a", "s", "\x1b"}};
    }
  }
  return std::nullopt;
}

void drawDialog(const AgentDialog& d, int cursor) {
  std::string out = "\x1b[2J\x1b[H";
  for (const std::string& row : d.rows(cursor)) out += row + "\r\n";
  agentWrite(1, out);
}

// Draws a dialog and waits for its answer: arrow keys walk the cursor and
// redraw it, an answering key (or Enter) ends it; a question form gathers
// every key until Enter. Logs {"mode":"answer","dialog","key","cursor",
// "keys":[hex...]} and draws the prompt again.
void runDialog(const std::string& name, const json& step, AgentSession& s) {
  std::optional<AgentDialog> d = dialogOf(name, step);
  if (!d) {
    agentLog({{"mode", "error"}, {"error", "no dialog " + name + " for " + g_agent}});
    return;
  }
  int cursor = 0;
  drawDialog(*d, cursor);
  json keys = json::array();
  std::string answer;
  while (true) {
    const std::string key = readAgentKey();
    if (key.empty()) break;
    keys.push_back(hexOf(key));
    if (d->form) {
      if (key == "\r" || key == "\x1b") {
        answer = key;
        break;
      }
      continue;
    }
    if (d->options > 0 && (key == "\x1b[A" || key == "\x1b[B")) {
      cursor = std::clamp(cursor + (key == "\x1b[B" ? 1 : -1), 0, d->options - 1);
      drawDialog(*d, cursor);
      continue;
    }
    if (std::find(d->answers.begin(), d->answers.end(), key) != d->answers.end() ||
        (key == "\r" && d->enterAnswers)) {
      answer = key;
      break;
    }
  }
  agentLog({{"mode", "answer"}, {"dialog", name}, {"key", answer}, {"cursor", cursor}, {"keys", keys}});
  agentWrite(1, banner(s));
}

[[noreturn]] void agentInteractive(const std::vector<std::string>& args) {
  const json spec = g_agentScenario.value("interactive", json::object());
  for (const char* flag : {"--cwd", "--workspace"}) {
    const std::string dir = flagValue(args, flag);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
      std::fprintf(stderr, "error: cannot change to %s\n", dir.c_str());
      std::exit(1);
    }
  }
  // Keys arrive one by one, as the programs read them.
  if (::isatty(0) != 0) {
    termios t{};
    if (::tcgetattr(0, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(0, TCSANOW, &t);
    }
  }
  AgentSession s;
  s.cwd = agentFolder();
  s.model = flagValue(args, g_agent == "grok" ? "-m" : "--model");
  if (g_agent == "grok") {
    s.mode = flagValue(args, "--permission-mode");
  } else {
    s.mode = flagValue(args, "--mode");
    if (s.mode == "accept-edits") s.mode = "acceptEdits";
  }
  s.allowAll = hasArg(args, "--allow-all");
  std::string id;
  if (g_agent == "agy") {
    id = flagValue(args, "--conversation");
    if (id.empty() && hasArg(args, "-c")) {
      std::ifstream in(lastFile());
      std::getline(in, id);
    }
  } else if (g_agent == "copilot") {
    id = flagValue(args, "--resume");
  } else if (g_agent == "cursor") {
    id = flagValue(args, "--new-session-id");
    if (id.empty()) id = flagValue(args, "--resume");
  } else {
    id = flagValue(args, "-s");
    if (id.empty() && !hasArg(args, "--fork-session")) id = flagValue(args, "-r");
  }
  if (id.empty()) id = spec.value("session_id", agentUUID());
  s.id = id;
  std::ofstream(lastFile()) << s.id << "\n";
  if (g_agent == "agy") agyOpenConversation(s);
  agentLog({{"mode", "interactive"}, {"argv", args}, {"env", agentEnvObject()}, {"cwd", s.cwd}, {"session_id", s.id}});
  if (spec.value("signin", false)) {
    agentWrite(1, "\x1b[2J\x1b[HGrok Build\r\n\r\nApprove in your browser to finish signing in.\r\n\r\n"
                  "Waiting for approval...\r\n");
  } else {
    agentWrite(1, banner(s));
  }
  if (g_agent == "grok") grokOpen(s);
  // Every program reports the start of its session.
  runAgentHooks(g_agent == "copilot" || g_agent == "cursor" ? "sessionStart" : "SessionStart", json::object(), s);
  for (const json& step : spec.value("steps", json::array())) {
    if (step.contains("hook")) {
      runAgentHooks(step["hook"].get<std::string>(), step.value("payload", json::object()), s);
    } else if (step.contains("screen")) {
      agentWrite(1, step["screen"].get<std::string>());
    } else if (step.contains("wait_file")) {
      const std::string path = step["wait_file"].get<std::string>();
      while (::access(path.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    } else if (step.contains("exit")) {
      if (g_agent == "agy") agyCloseConversation(s);
      std::exit(step["exit"].get<int>());
    } else if (step.contains("dialog")) {
      runDialog(step["dialog"].get<std::string>(), step, s);
    } else if (step.contains("grok") && g_agent == "grok") {
      grokStep(step["grok"], s);
    }
  }
  // At the prompt: back-tab moves to the next mode, as the programs do.
  while (true) {
    const std::string key = readAgentKey();
    if (key.empty()) break;
    agentLog({{"mode", "key"}, {"hex", hexOf(key)}});
    if (key == "\x1b[Z") {
      s.mode = nextMode(s.mode);
      agentWrite(1, banner(s));
    }
  }
  if (g_agent == "agy") agyCloseConversation(s);
  std::exit(0);
}

std::string personaOf(const std::string& argv0) {
  if (std::string as = agentEnv("FAKE_AGENT_AS"); !as.empty()) return as;
  std::string base = std::filesystem::path(argv0).filename().string();
  if (base == "cursor-agent" || base == "agent") return "cursor";
  if (base == "agy" || base == "copilot" || base == "grok") return base;
  return "agy";
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  g_agent = personaOf(argv[0]);
  if (const std::string path = agentEnv("FAKE_AGENT_SCENARIO"); !path.empty()) {
    std::ifstream in(path);
    json s = json::parse(in, nullptr, false);
    if (s.is_object()) g_agentScenario = std::move(s);
  }
  if (const std::string counter = g_agentScenario.value("counter", ""); !counter.empty()) {
    std::ofstream(counter, std::ios::app) << "run\n";
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> full(argv, argv + argc);
  const bool hang = g_agentScenario.value("hang", false);
  if (hasArg(args, "--version") || (args.size() == 1 && args[0] == "-v")) {
    agentLog({{"mode", "version"}, {"argv", full}});
    agentWrite(1, g_agentScenario.value("version_output", g_agentScenario.value("version", defaultVersion()) + "\n"));
    if (hang) agentHang();
    return 0;
  }
  std::string listing;
  if (g_agent == "copilot" && args.size() == 2 && args[0] == "help") listing = "help " + args[1];
  if (g_agent == "cursor" && !args.empty() && (args[0] == "models" || args[0] == "status")) listing = args[0];
  if (!listing.empty()) {
    agentLog({{"mode", "listing"}, {"argv", full}, {"env", agentEnvObject()}});
    const json custom = g_agentScenario.value("listing", json::object());
    agentWrite(1, custom.contains(listing) ? custom[listing].get<std::string>() : defaultListing(listing));
    if (hang) agentHang();
    return 0;
  }
  agentInteractive(full);
}
