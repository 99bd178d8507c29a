#include "agents/cursor/adapter.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <sstream>

#include "agents/launch.h"
#include "agents/listing.h"
#include "agents/locate.h"
#include "agents/reap.h"
#include "agents/times.h"
#include "base/paths.h"
#include "base/text.h"

namespace keplo::agents::cursor {

namespace {

std::vector<std::string_view> cursorLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

bool cursorHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Resolves symbolic links; absent when that fails.
std::optional<std::string> cursorRealPath(std::string_view p) {
  std::error_code ec;
  std::filesystem::path r = std::filesystem::canonical(std::filesystem::path(std::string(p)), ec);
  if (ec) return std::nullopt;
  return r.string();
}

// The key of the build-id cache: the file's identity.
struct BuildIDKey {
  std::string path;
  int64_t mtime_ns = 0;
  int64_t size = 0;
  auto operator<=>(const BuildIDKey&) const = default;
};

// Process-wide answers of the build-id check; never shrinks.
struct BuildIDCache {
  std::mutex mu;  // guards answers
  std::map<BuildIDKey, bool> answers;
};

BuildIDCache& buildIDCache() {
  static BuildIDCache* cache = new BuildIDCache();
  return *cache;
}

std::vector<std::string> cursorModeArgs(std::string_view mode) {
  if (mode == "ask") return {"--mode", "ask"};
  if (mode == "plan") return {"--mode", "plan"};
  if (mode == "auto") return {"--auto-review"};
  if (mode == "bypassPermissions") return {"--force"};
  return {};
}

// A root variable's value, trimmed.
std::string cursorVar(const GetenvFunc& getenv, std::string_view name) {
  return std::string(TrimSpace(GetenvWith(getenv, name)));
}

}  // namespace

bool isUUIDv4(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c != '4') return false;
    } else if (i == 19) {
      if (std::string_view("89abAB").find(c) == std::string_view::npos) return false;
    } else if (!cursorHex(c)) {
      return false;
    }
  }
  return true;
}

bool isCursorName(std::string_view p) {
  std::string base = ToLowerASCII(path::Base(p));
  if (size_t dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  return base == "cursor-agent";
}

bool inGrokFolder(std::string_view p, const EnvList& env) {
  if (p.find("/.grok/") != std::string_view::npos) return true;
  EnvMap table = EnvTable(env);
  auto it = table.find("GROK_HOME");
  if (it == table.end() || it->second.empty()) return false;
  std::string home = cursorRealPath(it->second).value_or(it->second);
  Result<std::string> rel = path::Rel(home, p);
  if (!rel) return false;
  return !(*rel == ".." || rel->starts_with("../"));
}

bool isBuildID(std::string_view text) {
  static const re2::RE2* re = new re2::RE2(R"(\d{4}\.\d{1,2}\.\d{1,2}-[0-9a-f]{7,})");
  return re2::RE2::FullMatch(text, *re);
}

std::vector<ModelOption> ParseModels(std::string_view output) {
  ModelSet set;
  for (std::string_view raw : cursorLines(output)) {
    const std::string line = CleanListingLine(raw);
    const size_t sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    const std::string id = line.substr(0, sep);
    if (id.find(' ') != std::string::npos || id.find('\t') != std::string::npos) continue;
    std::string label = CollapseSpaces(std::string_view(line).substr(sep + 3));
    bool is_default = false;
    const size_t open = label.rfind('(');
    if (label.ends_with(")") && open != std::string::npos) {
      std::string_view inner = std::string_view(label).substr(open + 1, label.size() - open - 2);
      bool all_markers = true, saw_default = false;
      while (true) {
        const size_t comma = inner.find(',');
        std::string_view piece = TrimSpace(inner.substr(0, comma));
        if (piece == "default") {
          saw_default = true;
        } else if (piece != "current") {
          all_markers = false;
        }
        if (comma == std::string_view::npos) break;
        inner.remove_prefix(comma + 1);
      }
      if (all_markers) {
        label = std::string(TrimSpace(std::string_view(label).substr(0, open)));
        is_default = saw_default;
      }
    }
    set.Add(id, label, is_default);
  }
  return std::move(set.Models);
}

std::optional<bool> ParseSignedIn(std::string_view output) {
  const size_t brace = output.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  // One JSON value from the brace; what follows it is ignored.
  nlohmann::json v;
  try {
    std::istringstream in{std::string(output.substr(brace))};
    in >> v;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!v.is_object() || !v.contains("isAuthenticated") || !v["isAuthenticated"].is_boolean()) return std::nullopt;
  return v["isAuthenticated"].get<bool>();
}

const std::vector<SlashCommand>& builtinCommands() {
  static const std::vector<SlashCommand>* list = [] {
    static const std::vector<std::string> kCommon = {"/help",    "/model", "/plan",    "/ask",
                                                     "/clear",   "/resume", "/rewind", "/summarize",
                                                     "/context", "/usage", "/config",  "/run-everything",
                                                     "/mcp",     "/changes"};
    const std::vector<SlashCommand> table = {
        {.name = "/about", .description = "Version, system and account"},
        {.name = "/add-dir", .description = "Add a directory to the workspace"},
        {.name = "/ask", .description = "Toggle read-only Ask mode"},
        {.name = "/auto-review", .description = "Toggle Auto-review"},
        {.name = "/bedrock", .description = "Bedrock settings"},
        {.name = "/btw", .description = "Ask a side question"},
        {.name = "/changes", .description = "Review the changes"},
        {.name = "/clear", .description = "Start a new chat"},
        {.name = "/command", .description = "Create a custom command"},
        {.name = "/commit", .description = "Commit the changes"},
        {.name = "/config", .description = "CLI settings"},
        {.name = "/context", .description = "Context usage"},
        {.name = "/copy", .description = "Copy the last response"},
        {.name = "/copy-conversation-id", .description = "Copy the chat id"},
        {.name = "/copy-request-id", .description = "Copy the last request id"},
        {.name = "/cursor", .description = "Open the git root in Cursor (alias of /open)"},
        {.name = "/debug", .description = "Debug mode"},
        {.name = "/detach", .description = "Leave the session running in the background"},
        {.name = "/exit", .description = "Exit Cursor CLI"},
        {.name = "/fast", .description = "Toggle fast mode"},
        {.name = "/feedback", .description = "Send feedback"},
        {.name = "/fork", .description = "Fork the chat"},
        {.name = "/full-conversation", .description = "Show the whole chat"},
        {.name = "/goal", .description = "Work towards a long-lived objective"},
        {.name = "/help", .description = "Help"},
        {.name = "/jobs", .description = "Background jobs"},
        {.name = "/line-numbers", .description = "Toggle line numbers"},
        {.name = "/load-workspace", .description = "Load a saved workspace"},
        {.name = "/logout", .description = "Sign out"},
        {.name = "/logs", .description = "The debug log path"},
        {.name = "/max-mode", .description = "Toggle Max Mode"},
        {.name = "/mcp", .description = "MCP servers"},
        {.name = "/model", .description = "Pick a model"},
        {.name = "/open", .description = "Open the git root in Cursor"},
        {.name = "/plan", .description = "Plan mode"},
        {.name = "/plugin", .description = "Manage plugins"},
        {.name = "/quit", .description = "Exit Cursor CLI"},
        {.name = "/rename", .description = "Rename the chat"},
        {.name = "/resume", .description = "Resume a chat"},
        {.name = "/rewind", .description = "Jump back to an earlier message"},
        {.name = "/rule", .description = "Create a rule"},
        {.name = "/run-everything", .description = "Auto-approval"},
        {.name = "/sandbox", .description = "Sandbox settings"},
        {.name = "/save-workspace", .description = "Save the workspace"},
        {.name = "/setup-terminal", .description = "Set up the terminal"},
        {.name = "/shell", .description = "Shell mode"},
        {.name = "/show-thinking", .description = "Toggle the thinking blocks"},
        {.name = "/skills", .description = "Skills"},
        {.name = "/status-indicators", .description = "Toggle the status indicators"},
        {.name = "/summarize", .description = "Summarize to free context"},
        {.name = "/sync-theme", .description = "Follow the terminal theme"},
        {.name = "/team", .description = "Team settings"},
        {.name = "/update", .description = "Update the CLI"},
        {.name = "/usage", .description = "Plan usage and spend"},
        {.name = "/vim", .description = "Toggle vim keys"},
        {.name = "/zen-mode", .description = "Toggle zen mode"},
    };
    return new std::vector<SlashCommand>(BuiltinCommands(kCommon, table));
  }();
  return *list;
}

const std::vector<KeyBinding>& keymap() {
  static const std::vector<KeyBinding>* list = new std::vector<KeyBinding>{
      {"shift+tab", "mode-cycle", "Rotate Agent, Plan and Ask"},
      {"ctrl+c", "interrupt", "Cancel the running command"},
      {"ctrl+r", "changes", "Review the changes"},
      {"ctrl+o", "transcript", "Expand truncated output"},
      {"up", "history", "Previous message"},
      {"ctrl+v", "paste-image", "Paste an image"},
      {"ctrl+j", "newline", "New line"},
      {"ctrl+y", "terminal", "Open the chat picker"},
      {"ctrl+b ctrl+b", "terminal", "Send the running command to the background"},
      {"ctrl+g", "terminal", "Edit the prompt in an editor"},
      {"ctrl+l", "terminal", "Clear the screen"},
      {"ctrl+d", "terminal", "Exit (press twice)"},
      {"/", "command", "Commands"},
      {"@", "mention", "Mention files and folders"},
      {"?", "help", "Shortcuts"},
  };
  return *list;
}

const std::vector<SettingCommand>& settingCommands() {
  static const std::vector<SettingCommand>* list = new std::vector<SettingCommand>{
      {.Name = "/model", .Code = "model_changed"},
      {.Name = "/plan", .Code = "mode_changed", .Label = "Plan mode"},
      {.Name = "/ask", .Code = "mode_changed", .Label = "Ask mode", .Toggle = true},
      {.Name = "/fast", .Code = "fast_changed", .Label = "Fast mode", .Toggle = true},
  };
  return *list;
}

const std::vector<PendingPatterns>& pendingPatterns() {
  static const std::vector<PendingPatterns>* table = new std::vector<PendingPatterns>{
      {.AgentVersion = "2026.10.14-0f9edde",
       .AllOf = {"Run this command?"},
       .AnyOf = {"Not in allowlist", "Waiting for approval"}},
  };
  return *table;
}

agents::Capabilities Adapter::Capabilities() const {
  return {
      .PendingFromHooks = false,
      .PendingFromPTY = true,
      .PreassignSessionID = true,
      .ResumeByID = true,
      .ContinueLast = true,
      .Usage = std::string(kUsageExact),
      .RateLimits = false,
      .HookTrustRequired = false,
      .ReliableSessionEnd = false,
  };
}

ControlFacts Adapter::Controls() const {
  return {
      .Modes = {"default", "plan", "ask", "auto", "bypassPermissions"},
      .LiveModes = {"default", "plan", "ask"},
      .LiveChange = true,
  };
}

std::string Adapter::configRoot() const {
  if (!Root.empty()) return Root;
  if (std::string v = cursorVar(Getenv, "CURSOR_CONFIG_DIR"); !v.empty()) return v;
  if (std::string v = cursorVar(Getenv, "XDG_CONFIG_HOME"); !v.empty()) return path::Join({v, "cursor"});
  return homeRootJoin(Getenv, {".cursor"});
}

std::string Adapter::dataRoot() const {
  if (!Root.empty()) return Root;
  if (std::string v = cursorVar(Getenv, "CURSOR_DATA_DIR"); !v.empty()) return v;
  return homeRootJoin(Getenv, {".cursor"});
}

std::string Adapter::plansDir() const {
  if (!Root.empty()) return path::Join({Root, "plans"});
  return homeRootJoin(Getenv, {".cursor", "plans"});
}

bool Adapter::acceptBinary(std::string_view p, const EnvList& env) const {
  if (isCursorName(p)) return true;
  std::optional<std::string> resolved = cursorRealPath(p);
  if (!resolved) return false;
  if (inGrokFolder(p, env) || inGrokFolder(*resolved, env)) return false;
  if (isCursorName(*resolved)) return true;
  return printsCursorBuildID(p, *resolved, env);
}

bool Adapter::printsCursorBuildID(std::string_view p, std::string_view resolved, const EnvList& env) const {
  struct stat st{};
  if (::stat(std::string(resolved).c_str(), &st) != 0) return false;
  const BuildIDKey key{std::string(resolved),
                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                       static_cast<int64_t>(st.st_size)};
  BuildIDCache& cache = buildIDCache();
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.answers.find(key); it != cache.answers.end()) return it->second;
  }
  // The candidate is an unverified program found on the search path: it runs
  // in its own process group without a shell or input, with bounded output,
  // and the whole group is killed at the deadline.
  ListingOutput out = runListing(Background(), BuildIDTimeout, p, {"--version"}, env);
  if (Is(out.err, ErrModelListingTimeout)) return false;  // not cached: tried again later
  const bool ok = isBuildID(TrimSpace(out.out));
  std::lock_guard lock(cache.mu);
  cache.answers.emplace(key, ok);
  return ok;
}

Result<std::string> Adapter::LocateBinary(const EnvList& env) const {
  return LocateBinaryFor(env, false, {"cursor-agent", "agent"}, {"~/.local/bin/cursor-agent", "~/.local/bin/agent"},
                         {}, [this](std::string_view p, const EnvList& e) { return acceptBinary(p, e); });
}

LivenessResult Adapter::Liveness(const Context& ctx, const KnownSession& s) const { return ProcessLiveness(ctx, s); }

Result<Command> Adapter::command(std::vector<std::string> lead, const LaunchParams& p) const {
  if (Error err = p.Validate()) return Fail(err);
  Result<std::string> exe = ResolveBinary([this](const EnvList& env) { return LocateBinary(env); }, Bin, p);
  if (!exe) return Fail(exe.error());
  Command cmd{.Path = std::move(*exe), .Args = std::move(lead)};
  if (!p.Cwd.empty()) cmd.Args.insert(cmd.Args.end(), {"--workspace", p.Cwd});
  Result<std::vector<std::string>> model = ModelArgs("--model", p.Model);
  if (!model) return Fail(model.error());
  cmd.Args.insert(cmd.Args.end(), model->begin(), model->end());
  std::vector<std::string> mode = cursorModeArgs(p.PermissionMode);
  cmd.Args.insert(cmd.Args.end(), mode.begin(), mode.end());
  cmd.Env = SessionEnv(kID, p.TileID);
  return cmd;
}

Result<Command> Adapter::NewSession(const LaunchParams& p) const {
  if (p.PreassignID.empty()) return command({}, p);
  if (Error err = p.Validate()) return Fail(err);
  if (!isUUIDv4(p.PreassignID)) return Fail(Errorf("cursor: pre-assigned id is no UUID v4: %w", ErrUnsupported));
  return command({"--new-session-id", p.PreassignID}, p);
}

Result<Command> Adapter::Resume(const LaunchParams& p, std::string_view native_id) const {
  if (Error err = ValidateSessionID(native_id)) return Fail(Errorf("cursor: resume: %w", err));
  LaunchParams q = p;
  q.PreassignID.clear();
  return command({"--resume", std::string(native_id)}, q);
}

Result<Command> Adapter::Continue(const LaunchParams& p) const {
  LaunchParams q = p;
  q.PreassignID.clear();
  return command({"--continue"}, q);
}

Result<Command> Adapter::WithPrompt(const Command& cmd, std::string_view prompt) const {
  return AppendPrompt(cmd, "", prompt);
}

std::vector<std::string> Adapter::AddDirArgs(std::string_view folder) const { return {AddDirFlag(folder)}; }

std::unique_ptr<agents::PendingDetector> Adapter::PendingDetector() const {
  return std::make_unique<PatternDetector>(NewPatternDetector(pendingPatterns(), ""));
}

Result<std::string> Adapter::resolve(const EnvList& env) const {
  std::optional<EnvList> given;
  if (!env.empty()) given = env;
  return ResolveBinary([this](const EnvList& e) { return LocateBinary(e); }, Bin, LaunchParams{.Env = given});
}

Result<ModelList> Adapter::Models(const Context& ctx, const EnvList& env) const {
  Result<std::string> exe = resolve(env);
  if (!exe) return Fail(exe.error());
  std::optional<EnvList> given;
  if (!env.empty()) given = env;
  ListingOutput out = runListing(ctx, ListingTimeout, *exe, {"models"}, given);
  std::vector<ModelOption> models = ParseModels(out.out);
  if (models.empty()) {
    if (out.err) return Fail(out.err);
    return Fail(Errorf("agents: %s: listing returned no models", kID));
  }
  return ModelList{.agent = std::string(kID),
                   .models = json::List<ModelOption>(std::move(models)),
                   .source = std::string(kModelSourceCLI),
                   .fetchedAt = keplo::Now().UTC()};
}

Result<std::optional<bool>> Adapter::SignedIn(const Context& ctx, const EnvList& env) const {
  Result<std::string> exe = resolve(env);
  if (!exe) return Fail(exe.error());
  std::optional<EnvList> given;
  if (!env.empty()) given = env;
  ListingOutput out = runListing(ctx, ListingTimeout, *exe, {"status", "--format", "json"}, given);
  if (std::optional<bool> v = ParseSignedIn(out.out)) return v;
  if (out.err) return Fail(out.err);
  return std::optional<bool>();
}

Result<DiscoverResult> Adapter::Discover(const Context&, Time) const {
  return Fail(Errorf("cursor: discover: %w", ErrNotImplemented));
}

Result<UsageReport> Adapter::Usage(const Context&, const KnownSession&) const {
  return Fail(Errorf("cursor: usage: %w", ErrNotImplemented));
}

std::shared_ptr<const agents::Adapter> Adapter::WithConfigRoot(std::string root) const {
  auto copy = std::make_shared<Adapter>(*this);
  copy->Root = std::move(root);
  return copy;
}

void Register(Registry& r) { r.Register(std::make_shared<Adapter>()); }

void Register() { agents::Register(std::make_shared<Adapter>()); }

}  // namespace keplo::agents::cursor
