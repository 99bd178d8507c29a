#include "agents/claude/audit.h"

#include <re2/re2.h>

#include "agents/risk/paths.h"
#include "agents/risk/risk.h"
#include "agents/times.h"
#include "base/paths.h"
#include "base/text.h"
#include "json/codec.h"
#include "json/record_codec.h"

namespace keplo::agents::claude {

KEPLO_RECORD_CODEC(auditMessage)
KEPLO_RECORD_CODEC(auditLine)
KEPLO_RECORD_CODEC(auditBlock)

namespace {

const RE2& resultIDPattern() {
  static const RE2* re = new RE2(R"re("tool_use_id"\s*:\s*"([^"\\]{1,200})")re");
  return *re;
}

bool hasText(std::string_view line, std::string_view what) { return line.find(what) != std::string_view::npos; }

// The first of the named members that is not blank, as it stands.
std::string firstOf(const std::map<std::string, std::string, std::less<>>& in,
                    std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    auto it = in.find(k);
    if (it != in.end()) return it->second;  // inputStrings keeps non-blank strings only
  }
  return "";
}

std::string member(const std::map<std::string, std::string, std::less<>>& in, std::string_view key) {
  auto it = in.find(key);
  return it == in.end() ? std::string() : it->second;
}

}  // namespace

std::optional<auditDecoded> decodeAuditLine(std::string_view line) {
  Result<auditLine> l = json::FromJson<auditLine>(line);
  if (!l || !l->message) return std::nullopt;
  const std::string& content = l->message->content.text();
  if (content.empty() || content[0] != '[') return std::nullopt;
  Result<json::List<auditBlock>> blocks = json::FromJson<json::List<auditBlock>>(content);
  if (!blocks) return std::nullopt;
  return auditDecoded{std::move(*l), std::move(*blocks)};
}

bool anyResultID(std::string_view line, const std::function<bool(std::string_view id)>& fn) {
  re2::StringPiece rest(line.data(), line.size());
  re2::StringPiece id;
  while (RE2::FindAndConsume(&rest, resultIDPattern(), &id)) {
    if (fn(std::string_view(id.data(), id.size()))) return true;
  }
  return false;
}

std::optional<std::map<std::string, std::string, std::less<>>> inputStrings(std::string_view input) {
  if (input.empty() || input[0] != '{') return std::nullopt;
  Result<std::vector<json::Member>> members = json::Members(input);
  if (!members) return std::nullopt;
  std::map<std::string, std::string, std::less<>> out;
  for (const json::Member& m : *members) {
    Result<std::string> key = json::Unquote(m.key.text);
    if (!key) continue;
    if (m.value.kind != json::Kind::kString) {
      out.erase(*key);  // a later member of the same name replaces the earlier one
      continue;
    }
    Result<std::string> value = json::Unquote(m.value.text);
    if (!value || TrimSpace(*value).empty()) {
      out.erase(*key);
      continue;
    }
    out[*key] = std::move(*value);
  }
  return out;
}

std::string skillName(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (!s.empty() && s[0] == '/') s.remove_prefix(1);
  if (s.empty() || s.size() > 128) return "";
  if (s.find_first_of(" \t\n/\\") != std::string_view::npos) return "";
  return std::string(s);
}

AuditCall auditCall(std::string_view cwd, std::string_view home, Time at, const auditBlock& b) {
  AuditCall c;
  c.ID = b.id;
  c.Name = b.name;
  c.At = at;
  const auto in = inputStrings(b.input.text()).value_or(std::map<std::string, std::string, std::less<>>{});
  auto addPath = [&](const std::string& raw, bool write) {
    std::string p = risk::ResolvePath(raw, cwd, home);
    if (!p.empty()) c.Paths.push_back(AuditPath{std::move(p), write});
  };
  if (b.name == "Bash") {
    c.Command = member(in, "command");
  } else if (b.name == "Read") {
    addPath(member(in, "file_path"), false);
  } else if (b.name == "Edit" || b.name == "Write" || b.name == "MultiEdit") {
    addPath(member(in, "file_path"), true);
  } else if (b.name == "NotebookEdit") {
    addPath(firstOf(in, {"notebook_path", "file_path"}), true);
  } else if (b.name == "Skill") {
    c.Skill = skillName(firstOf(in, {"skill", "name", "command"}));
  }
  if (risk::SplitMCPName(b.name)) {
    c.SQL = firstOf(in, {"sql", "query", "statement"});
    c.Database = member(in, "database");
    c.Collection = member(in, "collection");
  }
  return c;
}

std::function<void(std::string_view line, AuditRecorder& rec)> auditParser(std::string cwd, std::string home) {
  return [cwd = std::move(cwd), home = std::move(home)](std::string_view line, AuditRecorder& rec) {
    if (!hasText(line, "\"tool_use\"") && !hasText(line, "\"tool_result\"")) return;
    std::optional<auditDecoded> d = decodeAuditLine(line);
    if (!d) return;
    if (d->line.type == "user") {
      for (const auditBlock& b : d->blocks) {
        if (b.type == "tool_result" && !b.tool_use_id.empty()) rec.Result(AuditResult{b.tool_use_id, b.is_error});
      }
    } else if (d->line.type == "assistant") {
      const Time at = ParseTime(d->line.timestamp);
      for (const auditBlock& b : d->blocks) {
        if (b.type == "tool_use" && !b.name.empty()) rec.Call(auditCall(cwd, home, at, b));
      }
    }
  };
}

}  // namespace keplo::agents::claude
