#include "agents/claude/callevents.h"

#include "agents/claude/audit.h"
#include "agents/times.h"
#include "base/text.h"
#include "json/codec.h"
#include "json/record_codec.h"

namespace keplo::agents::claude {

// The shapes read from the lines (Go's decoding rules, see json/codec.h).
struct hookAttachment {
  std::string type;
  std::string hookName;
  json::RawJson content;
};
KEPLO_RECORD(hookAttachment, (), (type, hookName, content));
struct hookLine {
  std::string type;
  std::string timestamp;
  std::optional<hookAttachment> attachment;
};
KEPLO_RECORD(hookLine, (), (type, timestamp, attachment));

KEPLO_RECORD_CODEC(hookAttachment)
KEPLO_RECORD_CODEC(hookLine)

namespace {

bool hasSub(std::string_view line, std::string_view what) { return line.find(what) != std::string_view::npos; }

}  // namespace

void toolCallParser(std::string_view line, CallRecorder& rec) {
  if (hasSub(line, "\"tool_use\"")) {
    if (hasSub(line, "\"mcp__") || hasSub(line, "\"Skill\"") || hasSub(line, "/memory/")) toolCalls(line, rec);
    return;
  }
  if (hasSub(line, "\"tool_result\"")) {
    if (anyResultID(line, [&](std::string_view id) { return rec.Waiting(id); })) toolResults(line, rec);
    return;
  }
  if (hasSub(line, "\"hook_additional_context\"") && hasSub(line, "\"attachment\"")) hookContext(line, rec);
}

void toolCalls(std::string_view line, CallRecorder& rec) {
  std::optional<auditDecoded> d = decodeAuditLine(line);
  if (!d || d->line.type != "assistant") return;
  const Time at = ParseTime(d->line.timestamp);
  for (const auditBlock& b : d->blocks) {
    if (b.type != "tool_use" || b.name.empty()) continue;
    CallEvent e;
    e.ID = b.id;
    e.Name = b.name;
    e.Input = b.input.text();
    e.At = at;
    rec.Call(e);
  }
}

void toolResults(std::string_view line, CallRecorder& rec) {
  std::optional<auditDecoded> d = decodeAuditLine(line);
  if (!d || d->line.type != "user") return;
  for (const auditBlock& b : d->blocks) {
    if (b.type == "tool_result" && rec.Waiting(b.tool_use_id)) rec.Result(AuditResult{b.tool_use_id, b.is_error});
  }
}

void hookContext(std::string_view line, CallRecorder& rec) {
  Result<hookLine> l = json::FromJson<hookLine>(line);
  if (!l || l->type != "attachment" || !l->attachment || l->attachment->type != "hook_additional_context") return;
  const std::string_view content = TrimSpace(l->attachment->content.text());
  std::string text;
  if (content.starts_with("\"")) {
    if (Result<std::string> s = json::FromJson<std::string>(content)) text = std::move(*s);
  } else if (content.starts_with("[")) {
    if (Result<json::List<std::string>> parts = json::FromJson<json::List<std::string>>(content)) {
      for (size_t i = 0; i < parts->size(); ++i) {
        if (i > 0) text += '\n';
        text += (*parts)[i];
      }
    }
  }
  if (text.empty()) return;
  CallEvent e;
  e.Name = l->attachment->hookName;
  e.Context = std::move(text);
  e.At = ParseTime(l->timestamp);
  rec.Call(e);
}

}  // namespace keplo::agents::claude
