#include "agents/claude/headless.h"

#include "agents/claude/adapter.h"

#include <fmt/format.h>

#include "agents/agents.h"
#include "agents/models.h"
#include "base/files.h"
#include "base/text.h"
#include "json/codec.h"
#include "json/record_codec.h"

namespace keplo::agents::claude {

// The shapes read from the lines (Go's decoding rules, see json/codec.h).
struct headlessUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
};
KEPLO_RECORD(headlessUsage, (), (input_tokens, output_tokens));

struct headlessResult {
  std::string type;
  std::string subtype;
  bool is_error = false;
  std::string result;
  std::string session_id;
  std::optional<double> total_cost_usd;
  json::RawJson structured_output;
  std::optional<headlessUsage> usage;
};
KEPLO_RECORD(headlessResult, (),
             (type, subtype, is_error, result, session_id, total_cost_usd, structured_output, usage));

struct entrypointLine {
  std::string entrypoint;
};
KEPLO_RECORD(entrypointLine, (), (entrypoint));

KEPLO_RECORD_CODEC(headlessUsage)
KEPLO_RECORD_CODEC(headlessResult)
KEPLO_RECORD_CODEC(entrypointLine)

namespace {

// Settings of every run: no hooks of the user's run inside it.
constexpr std::string_view kNoHooks = R"({"disableAllHooks":true})";
constexpr std::string_view kNoHooksConfined =
    R"({"disableAllHooks":true,"permissions":{"blockReadsOutsideWorkingDirectories":true}})";

// The file head HeadlessTranscript looks at.
constexpr size_t kHeadBytes = 1 << 20;
constexpr int kHeadLines = 64;

std::optional<headlessResult> resultObject(std::string_view text) {
  Result<headlessResult> r = json::FromJson<headlessResult>(text);
  if (!r || r->type != "result") return std::nullopt;
  return std::move(*r);
}

}  // namespace

bool validRunEffort(std::string_view effort) {
  for (std::string_view e : {"low", "medium", "high", "xhigh", "max"}) {
    if (effort == e) return true;
  }
  return false;
}

Result<std::vector<std::string>> headlessArgs(const HeadlessSpec& spec) {
  if (spec.Profile != "readOnly") return Fail(ErrProfileNotEnforceable);
  if (spec.EmptyMCPPath.empty()) return Fail(Error::New("claude headless: an empty MCP config file is required"));
  if (TrimSpace(spec.Prompt).empty()) return Fail(Error::New("claude headless: empty prompt"));
  std::vector<std::string> args = {"-p", "--output-format", "json"};
  if (!spec.SessionID.empty()) args.insert(args.end(), {"--session-id", spec.SessionID});
  args.insert(args.end(), {"--permission-mode", "dontAsk", "--permission-prompts", "none", "--tools", "Read,Grep,Glob",
                           "--strict-mcp-config", "--mcp-config", spec.EmptyMCPPath, "--setting-sources", "user",
                           "--settings", std::string(kNoHooks)});
  if (!spec.SchemaJSON.empty()) args.insert(args.end(), {"--json-schema", spec.SchemaJSON});
  if (spec.MaxBudgetUSD && *spec.MaxBudgetUSD > 0) {
    args.insert(args.end(), {"--max-budget-usd", fmt::format("{:.2f}", *spec.MaxBudgetUSD)});
  }
  if (!spec.Model.empty()) {
    if (Error err = ValidateModelID(spec.Model)) return Fail(err);
    args.insert(args.end(), {"--model", spec.Model});
  }
  if (!spec.Effort.empty()) {
    if (!validRunEffort(spec.Effort)) return Fail(Errorf("claude headless: effort %q", spec.Effort));
    args.insert(args.end(), {"--effort", spec.Effort});
  }
  args.insert(args.end(), {"--", spec.Prompt});
  return args;
}

Result<HeadlessResult> parseHeadless(std::string_view output) {
  const std::string_view trimmed = TrimSpace(output);
  std::optional<headlessResult> answer = resultObject(trimmed);
  if (!answer) {
    size_t start = 0;
    while (start <= output.size()) {
      size_t end = output.find('\n', start);
      if (end == std::string_view::npos) end = output.size();
      const std::string_view line = TrimSpace(output.substr(start, end - start));
      if (line.starts_with("{")) {
        if (std::optional<headlessResult> r = resultObject(line)) answer = std::move(r);
      }
      start = end + 1;
    }
  }
  HeadlessResult out;
  if (!answer) {
    out.IsError = true;
    if (trimmed.empty()) {
      out.ErrorText = "no output";
      return Fail(Error::WithPayload("claude headless: no result", out));
    }
    out.ErrorText = ClipError(trimmed);
    out.RateLimited = IsRateLimitText(trimmed);
    return Fail(Error::WithPayload("claude headless: no result object", out));
  }
  out.SessionID = answer->session_id;
  out.Text = answer->result;
  out.CostUSD = answer->total_cost_usd;
  if (answer->usage) out.WorkTokens = answer->usage->input_tokens + answer->usage->output_tokens;
  const std::string_view structured = TrimSpace(answer->structured_output.text());
  if (!structured.empty() && structured != "null") {
    if (Result<json::RawJson> raw = json::RawJson::Make(structured)) out.Structured = std::move(*raw);
  } else if (std::optional<std::string> obj = JSONObject(answer->result)) {
    if (Result<json::RawJson> raw = json::RawJson::Make(*obj)) out.Structured = std::move(*raw);
  }
  if (answer->is_error || (!answer->subtype.empty() && answer->subtype != "success")) {
    out.IsError = true;
    const std::string& text = answer->result.empty() ? answer->subtype : answer->result;
    out.ErrorText = ClipError(text);
    out.RateLimited = IsRateLimitText(text);
  }
  return out;
}

Result<std::vector<std::string>> oneShotArgs(const OneShotSpec& spec) {
  std::vector<std::string> args = {"-p", "--output-format", "text", "--no-session-persistence", "--safe-mode"};
  if (spec.ReadProject) {
    args.insert(args.end(), {"--restricted", "--tools", "Read,Grep,Glob", "--allowedTools", "Read(./**)",
                             "--disallowedTools", "Bash,PowerShell,Edit,Write,NotebookEdit,WebFetch,WebSearch,Task,Agent",
                             "--permission-mode", "dontAsk", "--permission-prompts", "none"});
  } else {
    args.insert(args.end(), {"--tools", ""});
  }
  args.insert(args.end(), {"--disable-slash-commands", "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})",
                           "--settings", std::string(spec.ReadProject ? kNoHooksConfined : kNoHooks)});
  if (!spec.Model.empty()) {
    if (Error err = ValidateModelID(spec.Model)) return Fail(err);
    args.insert(args.end(), {"--model", spec.Model});
  }
  if (!spec.Effort.empty()) {
    if (!validRunEffort(spec.Effort)) return Fail(Errorf("claude one-shot: effort %q", spec.Effort));
    args.insert(args.end(), {"--effort", spec.Effort});
  }
  return args;
}

std::vector<std::string> runEnv() { return {"DISABLE_AUTOUPDATER=1"}; }

bool HeadlessTranscript(const std::string& path) {
  Result<std::string> head = ReadFileBounded(path, kHeadBytes);
  if (!head) return false;
  std::string_view rest = *head;
  for (int lines = 0; lines < kHeadLines && !rest.empty(); ++lines) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    Result<entrypointLine> l = json::FromJson<entrypointLine>(line);
    if (!l || l->entrypoint.empty()) continue;
    return l->entrypoint.starts_with("sdk-");
  }
  return false;
}

Result<std::vector<std::string>> Adapter::HeadlessArgs(const HeadlessSpec& spec) const { return headlessArgs(spec); }

std::vector<std::string> Adapter::HeadlessEnv() const { return runEnv(); }

Result<HeadlessResult> Adapter::ParseHeadless(std::string_view output, const HeadlessSpec&) const {
  return parseHeadless(output);
}

Result<std::vector<std::string>> Adapter::OneShotArgs(const OneShotSpec& spec) const { return oneShotArgs(spec); }

std::vector<std::string> Adapter::OneShotEnv() const { return runEnv(); }

}  // namespace keplo::agents::claude
