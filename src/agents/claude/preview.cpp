#include "agents/claude/preview.h"

#include <re2/re2.h>

#include <algorithm>

#include "agents/actions.h"
#include "agents/claude/adapter.h"
#include "agents/claude/commands.h"
#include "agents/claude/subagents.h"
#include "agents/claude/tailcache.h"
#include "agents/claude/transcript_dom.h"
#include "agents/claude/workflows.h"
#include "agents/filelookup.h"
#include "agents/previewcache.h"
#include "agents/prompt.h"
#include "agents/times.h"
#include "base/paths.h"
#include "base/text.h"

namespace keplo::agents::claude {

namespace sj = simdjson::dom;

namespace {

const RE2& imagePlaceholderRe() {
  static const RE2* re = new RE2("\\[Image #\\d+\\]\\s*");
  return *re;
}
const RE2& modelTickRe() {
  static const RE2* re = new RE2("^Set model to `([^`]+)`");
  return *re;
}
const RE2& modelWordRe() {
  static const RE2* re = new RE2("^Set model to (\\S+)");
  return *re;
}
const RE2& effortRe() {
  static const RE2* re = new RE2("^Set effort level to (\\w+)");
  return *re;
}

struct previewUsage {
  int64_t input = 0, cacheCreation = 0, cacheRead = 0;
};

struct previewLine {
  std::string_view type, subtype, error, timestamp, uuid;
  bool isMeta = false, isSidechain = false, isCompactSummary = false, isApiErrorMessage = false;
  OptElem content;  // of a "system" line
  bool hasMessage = false;
  OptElem messageContent;
  std::optional<previewUsage> usage;
  bool hasAttachment = false;
  std::string_view attType;
  OptElem attPrompt;
  bool hasOrigin = false;
  std::string_view originKind;
  bool hasCompact = false;
  std::string_view trigger;
  int64_t preTokens = 0, postTokens = 0, durationMs = 0;
};

void str(Elem v, std::string_view& out, bool& ok) {
  if (!getString(v, out)) ok = false;
}
void boolean(Elem v, bool& out, bool& ok) {
  if (!getBool(v, out)) ok = false;
}
void integer(Elem v, int64_t& out, bool& ok) {
  if (!getInt(v, out)) ok = false;
}
bool object(Elem v, sj::object& out, bool& ok) {
  if (v.is_null()) return false;
  if (v.get_object().get(out) != simdjson::SUCCESS) {
    ok = false;
    return false;
  }
  return true;
}

bool decodePreviewLine(Elem root, previewLine& l) {
  sj::object o;
  if (root.get_object().get(o) != simdjson::SUCCESS) return false;
  bool ok = true;
  for (auto f : o) {
    const std::string_view k = f.key;
    const Elem v = f.value;
    if (k == "type") {
      str(v, l.type, ok);
    } else if (k == "subtype") {
      str(v, l.subtype, ok);
    } else if (k == "content") {
      l.content = getRaw(v);
    } else if (k == "isMeta") {
      boolean(v, l.isMeta, ok);
    } else if (k == "isSidechain") {
      boolean(v, l.isSidechain, ok);
    } else if (k == "isCompactSummary") {
      boolean(v, l.isCompactSummary, ok);
    } else if (k == "isApiErrorMessage") {
      boolean(v, l.isApiErrorMessage, ok);
    } else if (k == "error") {
      str(v, l.error, ok);
    } else if (k == "timestamp") {
      str(v, l.timestamp, ok);
    } else if (k == "uuid") {
      str(v, l.uuid, ok);
    } else if (k == "message") {
      sj::object m;
      if (!object(v, m, ok)) continue;
      l.hasMessage = true;
      for (auto mf : m) {
        if (mf.key == "content") {
          l.messageContent = getRaw(mf.value);
        } else if (mf.key == "usage") {
          sj::object u;
          if (!object(mf.value, u, ok)) continue;
          previewUsage& usage = l.usage.emplace();
          for (auto uf : u) {
            if (uf.key == "input_tokens") {
              integer(uf.value, usage.input, ok);
            } else if (uf.key == "cache_creation_input_tokens") {
              integer(uf.value, usage.cacheCreation, ok);
            } else if (uf.key == "cache_read_input_tokens") {
              integer(uf.value, usage.cacheRead, ok);
            }
          }
        }
      }
    } else if (k == "attachment") {
      sj::object a;
      if (!object(v, a, ok)) continue;
      l.hasAttachment = true;
      for (auto af : a) {
        if (af.key == "type") {
          str(af.value, l.attType, ok);
        } else if (af.key == "prompt") {
          l.attPrompt = getRaw(af.value);
        } else if (af.key == "origin") {
          sj::object origin;
          if (!object(af.value, origin, ok)) continue;
          l.hasOrigin = true;
          for (auto of : origin) {
            if (of.key == "kind") str(of.value, l.originKind, ok);
          }
        }
      }
    } else if (k == "compactMetadata") {
      sj::object c;
      if (!object(v, c, ok)) continue;
      l.hasCompact = true;
      for (auto cf : c) {
        if (cf.key == "trigger") {
          str(cf.value, l.trigger, ok);
        } else if (cf.key == "preTokens") {
          integer(cf.value, l.preTokens, ok);
        } else if (cf.key == "postTokens") {
          integer(cf.value, l.postTokens, ok);
        } else if (cf.key == "durationMs") {
          integer(cf.value, l.durationMs, ok);
        }
      }
    }
  }
  return ok;
}

std::string joinParts(const std::vector<std::string_view>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return out;
}

bool compactRecord(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.starts_with("<command-name>") && Unwrap(text, "command-name") == "/compact") return true;
  return t.starts_with("<local-command-stdout>") &&
         Unwrap(text, "local-command-stdout").find("Compacted") != std::string::npos;
}

bool typedCompact(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (!t.starts_with("/compact")) return false;
  if (t.size() == 8) return true;
  const char c = t[8];
  return c == ' ' || c == '\n' || c == '\t';
}

std::optional<std::string> bashPrompt(std::string_view text) {
  if (!TrimSpace(text).starts_with("<bash-input>")) return std::nullopt;
  return "!" + Unwrap(text, "bash-input");
}

// The parser's steps over one decoded line.
struct lineParser {
  bool subagent;
  const std::string& cwd;
  const previewLine& l;
  PreviewLog& log;
  Time t;

  std::string imageRef() const {
    if (subagent || !SafeID(l.uuid)) return "";
    return std::string(l.uuid);
  }

  std::string_view errorRole(std::string_view role, std::string_view text) const {
    if (role != kRoleAssistant || !l.isApiErrorMessage) return role;
    const std::string_view e = l.error;
    if (e == "rate_limit" || e == "authentication_failed" || e == "server_error") return "error";
    if ((e.empty() || e == "invalid_request") && TrimSpace(text).starts_with("Prompt is too long")) return "error";
    return role;
  }

  void addUser(std::string_view raw, int images, std::string_view ref) {
    std::string text = UnwrapPasted(raw);
    int matches = 0;
    matches = RE2::GlobalReplace(&text, imagePlaceholderRe(), "");
    if (matches > 0) images = std::max(images, matches);
    std::optional<CommandResult> result = localOutputResult(text);
    bool command = false;
    if (std::optional<std::string> cmd = CommandPrompt(text)) {
      text = std::move(*cmd);
      command = true;
    } else if (std::optional<std::string> bash = bashPrompt(text)) {
      text = std::move(*bash);
    } else if (result) {
      log.CommandResult(result->Code, result->Value, result->Label);
    }
    text = StripInjected(text);
    if (text.starts_with("[Request interrupted by user")) return;
    if (command && images == 0) {
      log.AddCommand(text, result, t);
    } else {
      log.AddImages(kRoleUser, text, images, ref, t);
    }
  }

  void addText(std::string_view role, std::string_view text) {
    if (role == kRoleUser) {
      addUser(text, 0, "");
      return;
    }
    if (TrimSpace(text).starts_with("<local-command-")) return;
    log.Add(role, text, t);
  }

  void addUserRecord(std::string_view text) {
    if (compactRecord(text)) return;
    if (typedCompact(text)) {
      log.CompactStart("manual", text, log.Context(), t);
      return;
    }
    addUser(text, 0, "");
  }

  // A queued command's prompt: a string, or the text blocks and images.
  void queued() {
    const Content c = decodeContent(l.attPrompt);
    std::string text;
    int images = 0;
    if (c.is_string) {
      text = std::string(c.str);
    } else if (c.listOK(kBlockText)) {
      std::vector<std::string_view> parts;
      for (const Block& b : c.blocks) {
        if (b.type == "text") parts.push_back(b.text);
        if (b.type == "image") ++images;
      }
      text = joinParts(parts);
    }
    addUser(text, images, imageRef());
  }

  void run() {
    if (l.type == "system") {
      if (l.subtype == "compact_boundary") {
        if (l.hasCompact) log.CompactDone(l.trigger, l.preTokens, l.postTokens, l.durationMs, t);
      } else if (l.subtype == "local_command") {
        if (l.content && l.content->type() == sj::element_type::STRING) {
          addUserRecord(l.content->get_string().value_unsafe());
        }
      }
      return;
    }
    if (l.type == "attachment" && l.hasAttachment) {
      if (markKeyword(log, l.attType)) return;
      if (l.attType != "queued_command" || (l.hasOrigin && l.originKind != "human")) return;
      queued();
      return;
    }
    if (!l.hasMessage || (l.type != "user" && l.type != "assistant")) return;
    const bool assistant = l.type == "assistant";
    if (assistant && l.usage) log.SetContext(l.usage->input + l.usage->cacheCreation + l.usage->cacheRead);
    const Content c = decodeContent(l.messageContent);
    if (c.is_string) {
      if (assistant) {
        addText(errorRole(kRoleAssistant, c.str), c.str);
      } else {
        addUserRecord(c.str);
      }
      return;
    }
    if (!c.listOK(kBlockFull)) return;
    const std::string_view role = assistant ? kRoleAssistant : kRoleUser;
    std::vector<std::string_view> parts;
    int images = 0;
    for (const Block& b : c.blocks) {
      if (b.type == "text") {
        parts.push_back(b.text);
      } else if (b.type == "thinking") {
        if (assistant && !TrimSpace(b.thinking).empty()) parts.push_back(b.thinking);
      } else if (b.type == "image") {
        ++images;
      } else if (b.type == "tool_result") {
        log.ToolResult(b.tool_use_id, b.is_error);
      } else if (b.type == "tool_use") {
        addText(role, joinParts(parts));
        parts.clear();
        const ToolCall call = toolCallOf(cwd, b);
        log.ToolCall(t, b.id, call.Name, call.Target, call.Added, call.Removed, call.Patch);
      }
    }
    const std::string rest = joinParts(parts);
    if (assistant) {
      addText(errorRole(kRoleAssistant, rest), rest);
    } else {
      addUser(rest, images, imageRef());
    }
  }
};

}  // namespace

std::optional<CommandResult> localOutputResult(std::string_view text) {
  if (text.find("<local-command-stderr>") != std::string_view::npos) return CommandResult{"command", "", ""};
  if (text.find("<local-command-stdout>") == std::string_view::npos) return std::nullopt;
  const std::string out(TrimSpace(Unwrap(text, "local-command-stdout")));
  if (out.empty()) return std::nullopt;
  if (out.starts_with("Ultracode on")) return CommandResult{"ultracode_on", "ultracode", ""};
  if (out.starts_with("Ultracode off")) return CommandResult{"ultracode_off", "ultracode", ""};
  std::string capture;
  if (RE2::PartialMatch(out, modelTickRe(), &capture)) {
    std::string value(TrimSpace(capture));
    if (value.ends_with("(default)")) value = std::string(TrimSpace(value.substr(0, value.size() - 9)));
    return CommandResult{"model_changed", value, value};
  }
  if (RE2::PartialMatch(out, modelWordRe(), &capture)) {
    return CommandResult{"model_changed", capture, ModelDisplay(capture)};
  }
  if (RE2::PartialMatch(out, effortRe(), &capture)) {
    return CommandResult{"effort_changed", ToLower(capture), Capitalize(capture)};
  }
  return CommandResult{"command", "", ""};
}

PreviewLineParser parseLine(bool subagent, std::string cwd) {
  return [subagent, cwd = std::move(cwd)](std::string_view line, PreviewLog& log) {
    Parsed parsed(line);
    if (!parsed.ok()) return;
    previewLine l;
    if (!decodePreviewLine(parsed.root(), l)) return;
    if (l.isMeta || l.isCompactSummary || l.isSidechain != subagent) return;
    lineParser p{subagent, cwd, l, log, ParseTime(l.timestamp)};
    p.run();
  };
}

std::string subagentPath(std::string_view root, const std::string& transcript_path, std::string_view agent_id) {
  for (const subagentFile& f : subagentFiles(transcript_path, 0)) {
    if (f.id == agent_id) return f.path;
  }
  std::string p = workflowAgentFile(transcript_path, agent_id);
  if (!p.empty()) return p;
  if (transcript_path.empty() || !SafeID(agent_id)) return "";
  Result<FileInfo> fi = Stat(transcript_path);
  if (!fi || !fi->IsRegular()) return "";
  const TailInfo info = sharedTailCache().info(transcript_path, *fi, false);
  if (!info.launches) return "";
  const std::string name = "agent-" + std::string(agent_id) + ".jsonl";
  for (const runDir& run : runDirs(root, transcript_path, *info.launches)) {
    const std::string candidate = path::Join(run.dir, name);
    Result<FileInfo> afi = Stat(candidate);
    if (afi && afi->IsRegular()) return candidate;
  }
  return "";
}

Result<std::vector<PreviewEntry>> Adapter::Preview(const Context& /*ctx*/, const KnownSession& s, int n) const {
  const std::string path = transcript(s);
  if (path.empty()) return std::vector<PreviewEntry>{};
  return ReadPreview(path, n, parseLine(false, s.Cwd));
}

Result<std::vector<PreviewEntry>> Adapter::SubagentPreview(const Context& /*ctx*/, const KnownSession& s,
                                                           std::string_view subagent_id, int n) const {
  std::optional<PreviewSourceRef> src = SubagentPreviewSource(s, subagent_id);
  if (!src) return std::unexpected(ErrSessionFilesNotFound);
  return ReadPreview(src->Path, n, src->Parser);
}

PreviewSourceRef Adapter::PreviewSource(const KnownSession& s) const {
  return PreviewSourceRef{transcript(s), parseLine(false, s.Cwd)};
}

std::optional<PreviewSourceRef> Adapter::SubagentPreviewSource(const KnownSession& s,
                                                               std::string_view subagent_id) const {
  if (!SafeID(subagent_id)) return std::nullopt;
  std::string path = subagentPath(DataRoot(), transcript(s), subagent_id);
  if (path.empty()) return std::nullopt;
  return PreviewSourceRef{std::move(path), parseLine(true, s.Cwd)};
}

std::optional<PreviewRangeRef> Adapter::PreviewRange(const KnownSession& s, std::string_view subagent_id) const {
  if (subagent_id.empty()) {
    PreviewLineParser parser = parseLine(false, s.Cwd);
    return PreviewRangeRef{transcript(s), [parser] { return parser; }};
  }
  std::optional<PreviewSourceRef> src = SubagentPreviewSource(s, subagent_id);
  if (!src) return std::nullopt;
  PreviewLineParser parser = src->Parser;
  return PreviewRangeRef{src->Path, [parser] { return parser; }};
}

std::vector<std::string> Adapter::ActivityFiles(const KnownSession& s) const {
  const std::string path = transcript(s);
  if (path.empty()) return {};
  std::vector<std::string> out{path};
  for (subagentFile& f : subagentFiles(path, 20)) out.push_back(std::move(f.path));
  for (std::string& p : workflowActivityFiles(DataRoot(), path)) out.push_back(std::move(p));
  return out;
}

}  // namespace keplo::agents::claude
