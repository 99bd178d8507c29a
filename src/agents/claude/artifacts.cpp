// The artifact parser: files written by "Write", pages published by
// "Artifact", screenshots taken by the MCP browser tools, and the facts their
// results add (how a file was written, a published page's address and title,
// the file a screenshot went to).
#include <re2/re2.h>

#include "agents/claude/audit.h"
#include "agents/risk/paths.h"
#include "agents/times.h"
#include "base/paths.h"
#include "base/text.h"
#include "json/codec.h"
#include "json/record_codec.h"

namespace keplo::agents::claude {

// The shapes read from the lines (Go's decoding rules, see json/codec.h).
struct artMessage {
  json::RawJson content;
};
KEPLO_RECORD(artMessage, (), (content));
struct artLine {
  std::string type;
  std::string timestamp;
  std::optional<artMessage> message;
  json::RawJson toolUseResult;
};
KEPLO_RECORD(artLine, (), (type, timestamp, message, toolUseResult));
struct artBlock {
  std::string type;
  std::string id;
  std::string name;
  json::RawJson input;
  std::string tool_use_id;
  bool is_error = false;
  json::RawJson content;
};
KEPLO_RECORD(artBlock, (), (type, id, name, input, tool_use_id, is_error, content));
struct artInput {
  std::string file_path;
  std::string filePath;
  std::string filename;
};
KEPLO_RECORD(artInput, (), (file_path, filePath, filename));
struct artResult {
  std::string type;
  std::string url;
  std::string title;
};
KEPLO_RECORD(artResult, (), (type, url, title));
struct textBlock {
  std::string type;
  std::string text;
};
KEPLO_RECORD(textBlock, (), (type, text));

KEPLO_RECORD_CODEC(artMessage)
KEPLO_RECORD_CODEC(artLine)
KEPLO_RECORD_CODEC(artBlock)
KEPLO_RECORD_CODEC(artInput)
KEPLO_RECORD_CODEC(artResult)
KEPLO_RECORD_CODEC(textBlock)

namespace {

const RE2& imagePathPattern() {
  static const RE2* re = new RE2(R"re(\[Image: source: ([^\]\n]{1,1000}\.(?i:png|jpe?g|webp|gif))\])re");
  return *re;
}

const RE2& screenshotLinkPattern() {
  static const RE2* re = new RE2(R"re(\[Screenshot[^\]\n]{0,200}\]\(([^)\n]{1,1000}\.(?i:png|jpe?g|webp))\))re");
  return *re;
}

bool contains(std::string_view line, std::string_view what) { return line.find(what) != std::string_view::npos; }

bool imageExt(std::string_view path) {
  const std::string ext = ToLowerASCII(path::Ext(path));
  for (std::string_view e : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"}) {
    if (ext == e) return true;
  }
  return false;
}

std::string firstNonBlank(std::initializer_list<const std::string*> texts) {
  for (const std::string* t : texts) {
    if (!TrimSpace(*t).empty()) return *t;
  }
  return "";
}

// The line and its content list when the line has the wanted type and a
// message whose content decodes as a list.
std::optional<std::pair<artLine, json::List<artBlock>>> decodeArtLine(std::string_view line, std::string_view type) {
  Result<artLine> l = json::FromJson<artLine>(line);
  if (!l || l->type != type || !l->message) return std::nullopt;
  Result<json::List<artBlock>> blocks = json::FromJson<json::List<artBlock>>(l->message->content.text());
  if (!blocks) return std::nullopt;
  return std::make_pair(std::move(*l), std::move(*blocks));
}

}  // namespace

std::string screenshotTool(std::string_view name) {
  if (!name.starts_with("mcp__")) return "";
  const std::string_view rest = name.substr(5);
  const size_t cut = rest.rfind("__");
  if (cut == std::string_view::npos) return "";
  const std::string_view tool = rest.substr(cut + 2);
  if (tool == "take_screenshot" || tool == "browser_take_screenshot") return std::string(tool);
  return "";
}

std::string shotPath(std::string_view content, std::string_view cwd, std::string_view home) {
  Result<json::List<textBlock>> blocks = json::FromJson<json::List<textBlock>>(content);
  if (!blocks) return "";
  for (const textBlock& b : *blocks) {
    if (b.type != "text") continue;
    std::string capture;
    if (RE2::PartialMatch(b.text, imagePathPattern(), &capture) ||
        RE2::PartialMatch(b.text, screenshotLinkPattern(), &capture)) {
      return risk::ResolvePath(capture, cwd, home);
    }
  }
  return "";
}

void artifactCalls(std::string_view line, ArtifactRecorder& rec, std::string_view cwd, std::string_view home) {
  auto decoded = decodeArtLine(line, "assistant");
  if (!decoded) return;
  const Time at = ParseTime(decoded->first.timestamp);
  for (const artBlock& b : decoded->second) {
    if (b.type != "tool_use") continue;
    artInput in;
    if (!b.input.empty()) {
      Result<artInput> parsed = json::FromJson<artInput>(b.input.text());
      if (!parsed) continue;
      in = std::move(*parsed);
    }
    ArtifactHit hit;
    hit.CallID = b.id;
    hit.Tool = b.name;
    hit.At = at;
    const std::string shot = screenshotTool(b.name);
    if (b.name == "Write") {
      hit.Path = risk::ResolvePath(in.file_path, cwd, home);
      hit.Kind = imageExt(hit.Path) ? "image" : "file";
    } else if (b.name == "Artifact") {
      hit.Kind = "published";
      hit.Path = risk::ResolvePath(in.file_path, cwd, home);
    } else if (shot == "browser_take_screenshot") {
      hit.Kind = "image";
      hit.Tool = shot;
      hit.Path = risk::ResolvePath(firstNonBlank({&in.filename, &in.filePath}), cwd, home);
    } else if (shot == "take_screenshot") {
      hit.Kind = "image";
      hit.Tool = shot;
      hit.Path = risk::ResolvePath(firstNonBlank({&in.filePath, &in.filename}), cwd, home);
    } else {
      continue;
    }
    rec.Call(hit);
  }
}

void artifactResults(std::string_view line, ArtifactRecorder& rec, std::string_view cwd, std::string_view home) {
  auto decoded = decodeArtLine(line, "user");
  if (!decoded) return;
  artResult res;
  const std::string& raw = decoded->first.toolUseResult.text();
  if (TrimSpace(raw).starts_with("{")) {
    if (Result<artResult> r = json::FromJson<artResult>(raw)) res = std::move(*r);
  }
  for (const artBlock& b : decoded->second) {
    if (b.type != "tool_result" || !rec.Waiting(b.tool_use_id)) continue;
    ArtifactResult r;
    r.CallID = b.tool_use_id;
    r.IsError = b.is_error;
    r.WriteKind = res.type;
    r.URL = res.url;
    r.Title = res.title;
    r.Path = shotPath(b.content.text(), cwd, home);
    rec.Result(r);
  }
}

std::function<void(std::string_view line, ArtifactRecorder& rec)> artifactParser(std::string cwd, std::string home) {
  return [cwd = std::move(cwd), home = std::move(home)](std::string_view line, ArtifactRecorder& rec) {
    if (contains(line, "\"tool_use\"")) {
      if (contains(line, "\"Write\"") || contains(line, "\"Artifact\"") || contains(line, "screenshot")) {
        artifactCalls(line, rec, cwd, home);
      }
      return;
    }
    if (!contains(line, "\"tool_result\"")) return;
    if (anyResultID(line, [&](std::string_view id) { return rec.Waiting(id); })) {
      artifactResults(line, rec, cwd, home);
    }
  };
}

}  // namespace keplo::agents::claude
