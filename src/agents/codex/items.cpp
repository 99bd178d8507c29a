#include "agents/codex/items.h"

#include <re2/re2.h>

#include <charconv>
#include <map>

#include "agents/times.h"
#include "agents/tooldisplay.h"
#include "base/text.h"
#include "json/record_codec.h"

namespace keplo::agents::codex {

KEPLO_RECORD_CODEC(rolloutLine)
KEPLO_RECORD_CODEC(shellAction)
KEPLO_RECORD_CODEC(responseItem)
KEPLO_RECORD_CODEC(contentPart)
KEPLO_RECORD_CODEC(callArgs)
KEPLO_RECORD_CODEC(commandItem)

// Payload records read only here.
struct itemsExitMeta {
  std::optional<int64_t> exit_code;
};
KEPLO_RECORD(itemsExitMeta, (), (exit_code));
KEPLO_RECORD_CODEC(itemsExitMeta)

struct itemsOutcome {
  std::optional<bool> success;
  std::optional<itemsExitMeta> metadata;
};
KEPLO_RECORD(itemsOutcome, (), (success, metadata));
KEPLO_RECORD_CODEC(itemsOutcome)

struct itemsChange {
  std::string path;
};
KEPLO_RECORD(itemsChange, (), (path));
KEPLO_RECORD_CODEC(itemsChange)

namespace {


std::vector<std::string_view> itemsLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool itemsFailedBy(const itemsOutcome& o) {
  if (o.success.has_value() && !*o.success) return true;
  if (o.metadata && o.metadata->exit_code && *o.metadata->exit_code != 0) return true;
  return false;
}

std::string itemsUnquoted(const RE2& re, std::string_view text) {
  std::string body;
  if (!RE2::PartialMatch(text, re, &body)) return "";
  return unquoteJS(body);
}

}  // namespace

std::optional<rolloutLine> decodeLine(std::string_view line) {
  Result<rolloutLine> l = json::FromJson<rolloutLine>(line);
  if (!l) return std::nullopt;
  return std::move(*l);
}

Time lineTime(const rolloutLine& l) { return ParseTime(l.timestamp); }

bool isShellTool(std::string_view name) {
  return name == "shell" || name == "exec" || name == "exec_command" || name == "container.exec" ||
         name == "local_shell";
}

std::vector<std::string> texts(const responseItem& item) {
  std::vector<std::string> out;
  if (item.content.IsNull()) return out;
  if (Result<json::List<contentPart>> parts = json::FromJson<json::List<contentPart>>(item.content.text())) {
    for (const contentPart& p : *parts) {
      if (p.type == "input_text" || p.type == "output_text") out.push_back(p.text);
    }
    return out;
  }
  if (Result<std::string> one = json::FromJson<std::string>(item.content.text())) out.push_back(std::move(*one));
  return out;
}

std::string shellLine(const std::vector<std::string>& words) {
  const size_t n = words.size();
  if (n > 2 && (words[n - 2] == "-lc" || words[n - 2] == "-c")) return words[n - 1];
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

std::string commandLine(const json::RawJson& command) {
  if (command.IsNull()) return "";
  if (Result<std::string> s = json::FromJson<std::string>(command.text())) return std::move(*s);
  if (Result<json::List<std::string>> l = json::FromJson<json::List<std::string>>(command.text())) {
    return shellLine(l->items());
  }
  return "";
}

patchFigures parsePatch(std::string_view patch) {
  patchFigures f;
  bool known = false;
  for (std::string_view line : itemsLines(patch)) {
    if (line.starts_with("*** ")) {
      std::string_view rest = line.substr(4);
      if (known) continue;
      for (std::string_view prefix : {"Update File: ", "Add File: ", "Delete File: "}) {
        if (rest.starts_with(prefix)) {
          f.file = std::string(TrimSpace(rest.substr(prefix.size())));
          known = true;
          break;
        }
      }
      continue;
    }
    if (line.empty()) continue;
    const char c = line.front();
    if (c == '+') {
      ++f.added;
    } else if (c == '-') {
      ++f.removed;
    } else if (c != ' ') {
      continue;
    }
    if (f.lines.size() < 20) f.lines.emplace_back(line);
  }
  return f;
}

std::vector<std::string> patchPaths(std::string_view patch) {
  std::vector<std::string> out;
  for (std::string_view line : itemsLines(patch)) {
    if (!line.starts_with("*** ")) continue;
    std::string_view rest = line.substr(4);
    for (std::string_view prefix : {"Update File: ", "Add File: ", "Delete File: ", "Move to: "}) {
      if (!rest.starts_with(prefix)) continue;
      std::string_view name = TrimSpace(rest.substr(prefix.size()));
      if (!name.empty()) out.emplace_back(name);
      break;
    }
  }
  return out;
}

bool failed(const json::RawJson& output) {
  if (output.IsNull()) return false;
  if (Result<std::string> s = json::FromJson<std::string>(output.text())) {
    if (Result<itemsOutcome> o = json::FromJson<itemsOutcome>(*s)) return itemsFailedBy(*o);
    static const RE2 exitLine(R"((?m)^(?:Process exited with code|Exit code:) (-?\d+))");
    std::string code;
    if (!RE2::PartialMatch(ClipBytes(*s, 512), exitLine, &code)) return false;
    return code != "0" && code != "-0" && code.find_first_not_of("-0") != std::string::npos;
  }
  if (Result<itemsOutcome> o = json::FromJson<itemsOutcome>(output.text())) return itemsFailedBy(*o);
  return false;
}

std::string outputText(const json::RawJson& output) {
  if (output.IsNull()) return "";
  if (Result<std::string> s = json::FromJson<std::string>(output.text())) return std::move(*s);
  std::string out;
  if (Result<json::List<contentPart>> parts = json::FromJson<json::List<contentPart>>(output.text())) {
    for (const contentPart& p : *parts) {
      if (p.type != "input_text" && p.type != "output_text") continue;
      out += p.text;
      out += '\n';
    }
  }
  return out;
}

scriptOutcomeResult scriptOutcome(std::string_view output) {
  std::string_view head = TrimSpace(ClipBytes(output, 256));
  if (head.starts_with("Script completed")) return {scriptState::kCompleted, ""};
  if (head.starts_with("Script failed") || head.starts_with("Script terminated") ||
      head.starts_with("aborted by user")) {
    return {scriptState::kFailed, ""};
  }
  static const RE2 running(R"(^Script running with cell ID (\d+))");
  std::string cell;
  if (RE2::PartialMatch(head, running, &cell)) return {scriptState::kRunning, cell};
  return {};
}

bool isCodeExec(std::string_view type, std::string_view name, std::string_view input) {
  return type == "custom_tool_call" && name == "exec" && input.find("tools.") != std::string_view::npos;
}

std::string unquoteJS(std::string_view body) {
  std::string quoted;
  quoted.reserve(body.size() + 2);
  quoted += '"';
  quoted += body;
  quoted += '"';
  Result<std::string> s = json::FromJson<std::string>(quoted);
  return s ? std::move(*s) : std::string();
}

std::vector<codeCall> codeCalls(std::string_view script) {
  static const RE2 call(R"(tools\.([A-Za-z_][A-Za-z0-9_]*)\s*\()");
  static const RE2 patchArg(R"re(^\s*"((?:[^"\\\n]|\\.)*)")re");
  static const RE2 cmdArg(R"re((?:^|[{,\s])"?cmd"?\s*:\s*"((?:[^"\\\n]|\\.)*)")re");
  static const RE2 workdirArg(R"re((?:^|[{,\s])"?workdir"?\s*:\s*"((?:[^"\\\n]|\\.)*)")re");
  static const RE2 sessionArg(R"re((?:^|[{,\s])"?session_id"?\s*:\s*"?(\d+))re");
  struct found {
    std::string tool;
    size_t begin, end;  // of the match
  };
  std::vector<found> matches;
  size_t pos = 0;
  re2::StringPiece groups[2];
  while (pos <= script.size() &&
         call.Match(re2::StringPiece(script.data(), script.size()), pos, script.size(), RE2::UNANCHORED, groups, 2)) {
    const size_t begin = static_cast<size_t>(groups[0].data() - script.data());
    const size_t end = begin + groups[0].size();
    matches.push_back({std::string(groups[1].data(), groups[1].size()), begin, end});
    pos = end > begin ? end : end + 1;
  }
  std::vector<codeCall> out;
  for (size_t i = 0; i < matches.size(); ++i) {
    const size_t stop = i + 1 < matches.size() ? matches[i + 1].begin : script.size();
    std::string_view args = script.substr(matches[i].end, stop - matches[i].end);
    codeCall c{.Tool = matches[i].tool};
    if (c.Tool == "apply_patch") {
      c.Patch = itemsUnquoted(patchArg, args);
    } else {
      c.Cmd = itemsUnquoted(cmdArg, args);
      c.Workdir = itemsUnquoted(workdirArg, args);
      if (c.Tool == "write_stdin") {
        std::string digits;
        if (RE2::PartialMatch(args, sessionArg, &digits)) c.Session = digits;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<codeRow> codeRows(std::string_view call_id, std::string_view script) {
  std::vector<codeRow> rows;
  std::vector<codeCall> calls = codeCalls(script);
  for (size_t i = 0; i < calls.size(); ++i) {
    codeRow r{.id = std::string(call_id) + "#" + std::to_string(i),
              .tool = calls[i].Tool,
              .cmd = calls[i].Cmd,
              .session = calls[i].Session};
    if (r.tool == "apply_patch") r.paths = patchPaths(calls[i].Patch);
    rows.push_back(std::move(r));
  }
  if (rows.empty()) rows.push_back(codeRow{.id = std::string(call_id), .tool = "exec"});
  return rows;
}

ToolCall codeToolCall(std::string_view id, std::string_view cwd, const codeCall& call) {
  ToolCall t{.ID = std::string(id), .Name = call.Tool};
  if (call.Tool == "apply_patch" && !call.Patch.empty()) {
    patchFigures p = parsePatch(call.Patch);
    t.Target = RelTarget(cwd, p.file);
    t.Added = p.added;
    t.Removed = p.removed;
    t.Patch = std::move(p.lines);
  } else if (isShellTool(call.Tool)) {
    t.Target = CommandLine(call.Cmd);
  }
  return t;
}

ToolCall toolCall(std::string_view cwd, const responseItem& item) {
  ToolCall t{.ID = item.call_id, .Name = item.name};
  if (isCodeExec(item.type, item.name, item.input)) {
    std::vector<codeCall> calls = codeCalls(item.input);
    if (calls.empty()) return t;
    ToolCall c = codeToolCall(item.call_id, cwd, calls.front());
    return c;
  }
  if (item.type == "local_shell_call") {
    t.Name = "shell";
    if (item.action) t.Target = CommandLine(shellLine(item.action->command.items()));
    return t;
  }
  std::string input = item.input;
  if (!item.arguments.empty()) {
    if (Result<callArgs> a = json::FromJson<callArgs>(item.arguments)) {
      if (isShellTool(item.name)) {
        std::string cmd = a->cmd;
        if (TrimSpace(cmd).empty()) cmd = commandLine(a->command);
        t.Target = TrimSpace(cmd).empty() ? "" : CommandLine(cmd);
        return t;
      }
      if (input.empty()) input = a->input;
    }
  }
  if (item.name == "apply_patch" && !input.empty()) {
    patchFigures p = parsePatch(input);
    t.Target = RelTarget(cwd, p.file);
    t.Added = p.added;
    t.Removed = p.removed;
    t.Patch = std::move(p.lines);
  }
  return t;
}

std::vector<ToolCall> toolCalls(std::string_view cwd, const responseItem& item) {
  if (isCodeExec(item.type, item.name, item.input)) {
    std::vector<codeCall> calls = codeCalls(item.input);
    if (!calls.empty()) {
      std::vector<ToolCall> out;
      for (size_t i = 0; i < calls.size(); ++i) {
        out.push_back(codeToolCall(item.call_id + "#" + std::to_string(i), cwd, calls[i]));
      }
      return out;
    }
  }
  return {toolCall(cwd, item)};
}

std::string pid(const commandItem& item) {
  if (item.process_id.IsNull()) return "";
  std::string_view text = item.process_id.text();
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  if (text.empty()) return "";
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return "";
  return std::string(text);
}

std::vector<std::string> changedPaths(const commandItem& item) {
  std::vector<std::string> out;
  if (item.changes.IsNull()) return out;
  if (Result<json::Map<std::string, json::RawJson>> m =
          json::FromJson<json::Map<std::string, json::RawJson>>(item.changes.text())) {
    for (const auto& [k, v] : m->items()) out.push_back(k);
    return out;
  }
  if (Result<json::List<itemsChange>> l = json::FromJson<json::List<itemsChange>>(item.changes.text())) {
    for (const itemsChange& c : *l) out.push_back(c.path);
  }
  return out;
}

}  // namespace keplo::agents::codex
