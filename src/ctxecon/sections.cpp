#include "ctxecon/sections.h"

#include <map>

#include "base/format.h"
#include "base/text.h"

namespace keplo::ctxecon {

namespace {

constexpr std::string_view kBeforeFirstHeading = "The text before the first heading";
constexpr std::string_view kWholeHead = "Fenrow instructions changed. The current instructions:\n\n";
constexpr std::string_view kRemovedAll = "Fenrow instructions were removed. Ignore the earlier fenrow instructions.";

// The leading blanks (spaces only) of a line and the rest.
std::string_view stripBlanks(std::string_view line, size_t& stripped) {
  stripped = 0;
  while (stripped < line.size() && line[stripped] == ' ') ++stripped;
  return line.substr(stripped);
}

// The fence a line (without its leading blanks) opens or closes: three or
// more backticks, else three or more tildes; empty when neither.
std::string_view fenceOf(std::string_view stripped) {
  for (char c : {'`', '~'}) {
    size_t n = 0;
    while (n < stripped.size() && stripped[n] == c) ++n;
    if (n > 2) return stripped.substr(0, n);
  }
  return {};
}

bool isHeading(std::string_view line) {
  size_t blanks = 0;
  std::string_view rest = stripBlanks(line, blanks);
  if (blanks > 3) return false;
  size_t marks = 0;
  while (marks < rest.size() && rest[marks] == '#') ++marks;
  if (marks == 0 || marks > 6) return false;
  return marks == rest.size() || rest[marks] == ' ' || rest[marks] == '\t';
}

std::string headingWords(std::string_view heading) {
  std::string_view h = TrimSpace(heading);
  while (!h.empty() && h.front() == '#') h.remove_prefix(1);
  h = TrimSpace(h);
  while (!h.empty() && h.back() == '#') h.remove_suffix(1);
  h = TrimSpace(h);
  std::string joined;
  for (std::string_view w : Fields(h)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return ToLower(joined);
}

// Whether a fence line closes the open fence: it begins with the whole
// opening fence and only white space follows the run of its character.
bool closesFence(std::string_view stripped, std::string_view open) {
  if (!stripped.starts_with(open)) return false;
  size_t n = 0;
  while (n < stripped.size() && stripped[n] == open.front()) ++n;
  return TrimSpace(stripped.substr(n)).empty();
}

std::string wholeMessage(std::string_view current) {
  std::string_view text = current;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return std::string(kWholeHead) + std::string(text);
}

}  // namespace

std::string_view SectionChangeKindName(SectionChangeKind k) {
  switch (k) {
    case SectionChangeKind::kAdded:
      return "added";
    case SectionChangeKind::kChanged:
      return "changed";
    case SectionChangeKind::kRemoved:
      return "removed";
  }
  return "";
}

std::vector<InstructionSection> SplitSections(std::string_view text) {
  std::string norm;
  norm.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    norm += text[i];
  }
  std::vector<InstructionSection> out;
  std::string heading;
  std::vector<std::string_view> lines;
  auto finish = [&] {
    std::string body;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) body += '\n';
      body += lines[i];
    }
    std::string trimmed(TrimSpace(body));
    if (!heading.empty() || !trimmed.empty()) out.push_back({.Heading = heading, .Body = std::move(trimmed), .key = ""});
    lines.clear();
  };
  std::string open;  // the open fence; empty when none
  std::string_view rest = norm;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    size_t blanks = 0;
    std::string_view stripped = stripBlanks(line, blanks);
    if (std::string_view f = fenceOf(stripped); !f.empty() && blanks < 4) {
      if (!open.empty()) {
        if (closesFence(stripped, open)) open.clear();
      } else {
        open = std::string(f);
      }
    }
    if (open.empty() && isHeading(line)) {
      finish();
      heading = std::string(TrimSpace(line));
    } else {
      lines.push_back(line);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  finish();
  std::map<std::string, int, std::less<>> seen;
  for (InstructionSection& s : out) {
    std::string w = headingWords(s.Heading);
    int n = ++seen[w];
    s.key = n == 1 ? w : Sprintf("%s#%d", w, n);
  }
  return out;
}

std::vector<SectionChange> DiffSections(std::string_view earlier, std::string_view current) {
  std::vector<InstructionSection> before = SplitSections(earlier);
  std::vector<InstructionSection> now = SplitSections(current);
  std::map<std::string_view, const InstructionSection*, std::less<>> byKey;
  for (const InstructionSection& s : before) byKey.emplace(s.key, &s);
  std::map<std::string_view, bool, std::less<>> present;
  std::vector<SectionChange> out;
  for (const InstructionSection& s : now) {
    present[s.key] = true;
    auto it = byKey.find(s.key);
    if (it == byKey.end()) {
      out.push_back({.Kind = SectionChangeKind::kAdded, .Heading = s.Heading, .Body = s.Body});
    } else if (it->second->Body != s.Body || it->second->Heading != s.Heading) {
      out.push_back({.Kind = SectionChangeKind::kChanged, .Heading = s.Heading, .Body = s.Body});
    }
  }
  for (const InstructionSection& s : before) {
    if (!present.contains(s.key)) out.push_back({.Kind = SectionChangeKind::kRemoved, .Heading = s.Heading, .Body = ""});
  }
  return out;
}

DiffMessage InstructionsDiffMessage(std::string_view earlier, std::string_view current, std::string_view path) {
  if (TrimSpace(current).empty() || TrimSpace(earlier).empty()) return {};
  std::vector<SectionChange> changes = DiffSections(earlier, current);
  if (changes.empty()) return {};
  const size_t n = SplitSections(current).size();
  size_t m = 0;
  for (const SectionChange& c : changes) {
    if (c.Kind != SectionChangeKind::kRemoved) ++m;
  }
  if (n > 0 && m >= n) return {};
  std::string msg = "Fenrow instructions changed. Only these sections differ from the instructions you have:\n";
  for (const SectionChange& c : changes) {
    const std::string name = c.Heading.empty() ? std::string(kBeforeFirstHeading) : c.Heading;
    if (c.Kind == SectionChangeKind::kRemoved) {
      msg += Sprintf("\nRemoved: %s\n", name);
      msg += "Ignore what it said.\n";
      continue;
    }
    msg += Sprintf("\n%s: %s\n", c.Kind == SectionChangeKind::kAdded ? "Added" : "Changed", name);
    msg += c.Body.empty() ? std::string("(no text)\n") : "\n" + c.Body + "\n";
  }
  msg += "\nEvery other section is unchanged.";
  if (!path.empty()) msg += Sprintf(" The whole current text is in %s; read it only if you need all of it.", path);
  if (EstimateTokens(msg) < EstimateTokens(wholeMessage(current))) return {.text = std::move(msg), .chosen = true};
  return {};
}

std::string ChangedInstructionsMessage(std::string_view current) {
  if (TrimSpace(current).empty()) return std::string(kRemovedAll);
  return wholeMessage(current);
}

int64_t EstimateTokens(std::string_view text) { return static_cast<int64_t>((RuneCount(text) + 3) / 4); }

}  // namespace keplo::ctxecon
