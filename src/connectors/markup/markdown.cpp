// The Markdown formatting helpers and the field cap.
#include <algorithm>

#include "base/text.h"
#include "connectors/markup/markup.h"

namespace keplo::connectors::markup {

namespace {

size_t markdownLongestBacktickRun(std::string_view s) {
  size_t best = 0, run = 0;
  for (char c : s) {
    run = c == '`' ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// Calls fn(line) for each line of s split at line feeds (an empty s is one
// empty line, as Go's strings.Split gives).
template <class F>
void markdownEachLine(std::string_view s, F&& fn) {
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      fn(s.substr(start));
      return;
    }
    fn(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string_view markdownTrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string oneLine(std::string_view s) {
  std::string out;
  for (std::string_view w : Fields(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string wrapKeepSpace(std::string_view s, std::string_view delim) {
  std::string_view t = TrimSpace(s);
  if (t.empty()) return std::string(s);
  size_t lead = static_cast<size_t>(t.data() - s.data());
  std::string out;
  out.reserve(s.size() + 2 * delim.size());
  out.append(s.substr(0, lead)).append(delim).append(t).append(delim).append(s.substr(lead + t.size()));
  return out;
}

std::string codeSpan(std::string_view s) {
  std::string fence(markdownLongestBacktickRun(s) + 1, '`');
  if (!s.empty() && (s.front() == '`' || s.back() == '`')) {
    return fence + " " + std::string(s) + " " + fence;
  }
  return fence + std::string(s) + fence;
}

std::string codeFence(std::string_view lang, std::string_view code) {
  std::string fence(std::max<size_t>(markdownLongestBacktickRun(code) + 1, 3), '`');
  while (!code.empty() && code.back() == '\n') code.remove_suffix(1);
  std::string out = fence + oneLine(lang);
  out += '\n';
  out += code;
  out += '\n';
  out += fence;
  return out;
}

std::string quote(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  std::string out;
  bool first = true;
  markdownEachLine(s, [&](std::string_view line) {
    if (!first) out += '\n';
    first = false;
    if (line.empty()) {
      out += '>';
    } else {
      out += "> ";
      out += line;
    }
  });
  return out;
}

std::string indentRest(std::string_view s, std::string_view prefix) {
  std::string pad(prefix.size(), ' ');
  std::string out;
  bool first = true;
  markdownEachLine(s, [&](std::string_view line) {
    if (first) {
      out += prefix;
      out += line;
      first = false;
      return;
    }
    out += '\n';
    if (!line.empty()) {
      out += pad;
      out += line;
    }
  });
  return out;
}

std::optional<OpenFence> openFence(std::string_view s) {
  std::optional<OpenFence> open;
  size_t offset = 0;
  markdownEachLine(s, [&](std::string_view line) {
    size_t d = 0;
    while (d < line.size() && line[d] == '`') d++;
    std::string_view rest = line.substr(d);
    if (!open) {
      if (d >= 3 && rest.find('`') == std::string_view::npos) {
        open = OpenFence{std::string(line.substr(0, d)), offset};
      }
    } else if (d >= open->run.size() && TrimSpace(rest).empty()) {
      open.reset();
    }
    offset += line.size() + 1;
  });
  return open;
}

std::string capField(std::string s) {
  if (s.size() <= kFieldLimit) return s;
  size_t cut = kCutPoint;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
  size_t nl = std::string_view(s).substr(0, cut).rfind('\n');
  if (nl != std::string_view::npos && cut - nl <= kCutLookBack) cut = nl;
  std::string_view kept = markdownTrimLineEnd(std::string_view(s).substr(0, cut));
  std::string out;
  if (auto fence = openFence(kept)) {
    if (fence->run.size() <= kLongestClosingFence) {
      out.reserve(kept.size() + fence->run.size() + 3 + kCutNote.size());
      out.append(kept).append("\n").append(fence->run);
    } else {
      out = markdownTrimLineEnd(kept.substr(0, fence->offset));
    }
  } else {
    out = kept;
  }
  out.append("\n\n").append(kCutNote);
  return out;
}

}  // namespace keplo::connectors::markup
