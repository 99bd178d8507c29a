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
// The screen shows the program's banner and its prompt. Scenario
// "interactive": {"session_id", "signin" (grok: the browser sign-in screen),
// "steps": [{"hook": event, "payload": {...}}, {"screen": text},
// {"wait_file": path}, {"sleep_ms": n}, {"exit": code}]}.
//
// Hooks run as the programs run them: the hooks files (agy
// ~/.gemini/config/hooks.json, copilot <root>/hooks/*.json, cursor
// ~/.cursor/hooks.json, grok <root>/hooks/*.json) are read before every
// event; each handler listed under the event's name ("command", or "bash"
// for copilot; tool groups with "hooks" lists are entered) runs through
// /bin/sh -c with the JSON payload on stdin. agy's payload carries
// conversationId, workspacePaths, transcriptPath, modelName and
// invocationNum; the others carry their session id and folder under
// "session_id" and "cwd"; a step's "payload" adds members. agy runs
// SessionStart when it starts; every other event comes from the steps.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
  int invocation = 0;
};

void runAgentHooks(const std::string& event, const json& extra, AgentSession& s) {
  json payload = json::object();
  if (g_agent == "agy") {
    if (event == "PreInvocation") ++s.invocation;
    payload = {{"conversationId", s.id},
               {"workspacePaths", json::array({s.cwd})},
               {"transcriptPath", agentEnv("HOME") + "/.gemini/antigravity-cli/conversations/" + s.id + ".pb"},
               {"modelName", s.model},
               {"invocationNum", s.invocation}};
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

std::string banner(const AgentSession& s) {
  if (g_agent == "agy") {
    return "\x1b[2J\x1b[HAntigravity CLI v" + defaultVersion() + "\r\n" + s.cwd + "\r\n\r\n> ";
  }
  if (g_agent == "copilot") {
    return "\x1b[2J\x1b[HGitHub Copilot v" + g_agentScenario.value("version", defaultVersion()) + "\r\n" + s.cwd +
           "\r\n\r\n> \r\n shift+tab switch mode";
  }
  if (g_agent == "cursor") {
    return "\x1b[2J\x1b[HCursor Agent\r\n" + s.cwd + "\r\n\r\n \u2192 Plan, search, build anything\r\n";
  }
  return "\x1b[2J\x1b[HGrok Build\r\n" + s.cwd + "\r\n\r\n\u276f ";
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
  AgentSession s;
  s.cwd = agentFolder();
  s.model = flagValue(args, g_agent == "grok" ? "-m" : "--model");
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
  agentLog({{"mode", "interactive"}, {"argv", args}, {"env", agentEnvObject()}, {"cwd", s.cwd}, {"session_id", s.id}});
  if (spec.value("signin", false)) {
    agentWrite(1, "\x1b[2J\x1b[HGrok Build\r\n\r\nApprove in your browser to finish signing in.\r\n\r\n"
                  "Waiting for approval...\r\n");
  } else {
    agentWrite(1, banner(s));
  }
  const bool agy = g_agent == "agy";
  if (agy) runAgentHooks("SessionStart", json::object(), s);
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
      std::exit(step["exit"].get<int>());
    }
  }
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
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
