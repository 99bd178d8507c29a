#include "agents/claude/touch.h"

#include "agents/risk/paths.h"
#include "agents/times.h"
#include "base/paths.h"
#include "base/text.h"
#include "json/codec.h"
#include "json/record_codec.h"

namespace keplo::agents::claude {

// The shapes read from the lines (Go's decoding rules, see json/codec.h).
struct touchMessage {
  json::RawJson content;
};
KEPLO_RECORD(touchMessage, (), (content));
struct touchLine {
  std::string type;
  std::string timestamp;
  std::string cwd;
  std::optional<touchMessage> message;
};
KEPLO_RECORD(touchLine, (), (type, timestamp, cwd, message));
struct touchBlock {
  std::string type;
  std::string name;
  json::RawJson input;
};
KEPLO_RECORD(touchBlock, (), (type, name, input));
struct touchInput {
  std::string file_path;
  std::string notebook_path;
  std::string command;
};
KEPLO_RECORD(touchInput, (), (file_path, notebook_path, command));

KEPLO_RECORD_CODEC(touchMessage)
KEPLO_RECORD_CODEC(touchLine)
KEPLO_RECORD_CODEC(touchBlock)
KEPLO_RECORD_CODEC(touchInput)

namespace {

void parseLine(std::string_view line, const TouchReport& report, const std::string& cwd, const std::string& home) {
  if (line.find("\"tool_use\"") == std::string_view::npos) return;
  Result<touchLine> l = json::FromJson<touchLine>(line);
  if (!l || l->type != "assistant" || !l->message) return;
  Result<json::List<touchBlock>> blocks = json::FromJson<json::List<touchBlock>>(l->message->content.text());
  if (!blocks) return;
  const Time at = ParseTime(l->timestamp);
  std::string folder = cwd;
  if (path::IsAbs(l->cwd)) {
    folder = l->cwd;
    if (path::Clean(l->cwd) != path::Clean(cwd)) report(Touch{l->cwd, false, at, {}});
  }
  for (const touchBlock& b : *blocks) {
    if (b.type != "tool_use" || b.input.empty()) continue;
    Result<touchInput> in = json::FromJson<touchInput>(b.input.text());
    if (!in) continue;
    if (b.name == "Edit" || b.name == "Write" || b.name == "MultiEdit") {
      report(Touch{risk::ResolvePath(in->file_path, folder, home), true, at, {}});
    } else if (b.name == "NotebookEdit") {
      const std::string& p = TrimSpace(in->notebook_path).empty() ? in->file_path : in->notebook_path;
      report(Touch{risk::ResolvePath(p, folder, home), true, at, {}});
    } else if (b.name == "Bash") {
      for (std::string& dir : risk::ShellTouches(in->command, folder, home)) report(Touch{std::move(dir), false, at, {}});
      for (std::string& dir : risk::ShellCommits(in->command, folder, home)) {
        report(Touch{std::move(dir), false, at, json::List<Time>{at}});
      }
    }
  }
}

}  // namespace

std::function<void(std::string_view line, const TouchReport& report)> touchParser(std::string cwd, std::string home) {
  return [cwd = std::move(cwd), home = std::move(home)](std::string_view line, const TouchReport& report) {
    parseLine(line, report, cwd, home);
  };
}

}  // namespace keplo::agents::claude
