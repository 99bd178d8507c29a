#include "agents/customcommands.h"

#include <functional>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"

namespace keplo::agents {

namespace {

constexpr size_t kHeadBytes = 16384;

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''))) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// ">" or "|" followed only by characters of "+-0123456789".
bool BlockIndicator(std::string_view v) {
  if (v.empty() || (v[0] != '>' && v[0] != '|')) return false;
  return v.find_first_not_of("+-0123456789", 1) == std::string_view::npos;
}

std::string Head(const std::string& path) {
  Result<std::string> text = ReadFileBounded(path, kHeadBytes);
  return text ? std::move(*text) : std::string();
}

bool IsRegularFollowing(const std::string& path) {
  Result<FileInfo> info = Stat(path);
  return info && info->IsRegular();
}

}  // namespace

CommandFileMeta CommandMeta(const std::string& path) {
  Result<std::string> text = ReadFileBounded(path, kHeadBytes);
  if (!text) return {};
  std::vector<std::string_view> lines = SplitLines(*text);
  std::string desc, hint;
  bool have_desc = false;
  size_t i = 0;
  if (!lines.empty() && TrimSpace(lines[0]) == "---") {
    bool continuing = false;
    for (i = 1; i < lines.size(); i++) {
      std::string_view line = lines[i];
      if (TrimSpace(line) == "---") {
        i++;
        break;
      }
      if (continuing && !TrimSpace(line).empty() && (line[0] == ' ' || line[0] == '\t')) {
        desc = std::string(TrimSpace(desc + " " + std::string(TrimSpace(line))));
        continue;
      }
      if (continuing && TrimSpace(line).empty()) continue;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        continuing = false;
        continue;
      }
      const std::string_view key = TrimSpace(line.substr(0, colon));
      const std::string_view value = Unquote(TrimSpace(line.substr(colon + 1)));
      if (key == "description") {
        desc = BlockIndicator(value) ? std::string() : std::string(value);
        have_desc = true;
        continuing = true;
      } else {
        if (key == "argument-hint") hint = std::string(value);
        continuing = false;
      }
    }
  }
  if (!have_desc || desc.empty()) {
    for (; i < lines.size(); i++) {
      std::string_view t = TrimSpace(lines[i]);
      t.remove_prefix(std::min(t.size(), t.find_first_not_of("# ")));
      if (!t.empty()) {
        desc = std::string(t);
        break;
      }
    }
  }
  return {clipLine(desc), clipLine(hint)};
}

std::string FrontMatterValue(const std::string& path, std::string_view key) {
  const std::string text = Head(path);
  std::vector<std::string_view> lines = SplitLines(text);
  if (lines.empty() || TrimSpace(lines[0]) != "---") return {};
  for (size_t i = 1; i < lines.size(); i++) {
    if (TrimSpace(lines[i]) == "---") break;
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (TrimSpace(lines[i].substr(0, colon)) == key) {
      return std::string(Unquote(TrimSpace(lines[i].substr(colon + 1))));
    }
  }
  return {};
}

std::map<std::string, std::string> CommandFiles(const std::string& root, std::string_view ext, bool nested) {
  std::map<std::string, std::string> out;
  const std::string want = ToLower(ext);
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                         const std::string& rel) {
    Result<std::vector<DirEntry>> entries = ReadDir(dir);
    if (!entries) return;
    for (const DirEntry& e : *entries) {
      if (out.size() >= kMaxCommandFiles) return;
      const std::string full = path::Join(dir, e.name);
      const std::string key = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.type == FileType::kDir) {
        if (nested && !e.name.starts_with(".")) walk(full, key);
        continue;
      }
      if (e.type != FileType::kRegular && e.type != FileType::kSymlink) continue;
      const std::string name_ext(path::Ext(e.name));
      if (ToLower(name_ext) != want) continue;
      out.emplace(key.substr(0, key.size() - name_ext.size()), full);
    }
  };
  walk(root, "");
  return out;
}

std::vector<SlashCommand> MarkdownCommands(const std::string& dir, std::string_view prefix, std::string_view source,
                                           bool nested) {
  std::vector<SlashCommand> out;
  for (const auto& [key, file] : CommandFiles(dir, ".md", nested)) {
    std::string name = key;
    for (char& c : name) {
      if (c == '/') c = ':';
    }
    CommandFileMeta meta = CommandMeta(file);
    SlashCommand c;
    c.name = "/" + std::string(prefix) + name;
    c.description = std::move(meta.Description);
    c.argumentHint = std::move(meta.ArgumentHint);
    c.source = std::string(source);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<SlashCommand> SkillCommands(const std::string& dir, std::string_view prefix, std::string_view source,
                                        bool invocable_only) {
  std::vector<SlashCommand> out;
  Result<std::vector<DirEntry>> entries = ReadDir(dir);
  if (!entries) return out;
  for (const DirEntry& e : *entries) {
    if (out.size() >= kMaxCommandFiles) break;
    if (e.name.starts_with(".")) continue;
    if (e.type != FileType::kDir && e.type != FileType::kSymlink) continue;
    const std::string skill = path::Join(dir, e.name, "SKILL.md");
    if (!IsRegularFollowing(skill)) continue;
    const std::string invocable = FrontMatterValue(skill, "user-invocable");
    if (invocable == "false" || (invocable_only && invocable != "true")) continue;
    std::string name = FrontMatterValue(skill, "name");
    if (name.empty() || name.find_first_of(" /\\") != std::string::npos) name = e.name;
    CommandFileMeta meta = CommandMeta(skill);
    SlashCommand c;
    c.name = "/" + std::string(prefix) + name;
    c.description = std::move(meta.Description);
    c.argumentHint = std::move(meta.ArgumentHint);
    c.source = std::string(source);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace keplo::agents
