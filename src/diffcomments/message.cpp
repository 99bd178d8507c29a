#include "diffcomments/message.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "ctxecon/untrusted.h"

namespace keplo::diffcomments {

namespace {

// A fence longer than any backtick run inside one quoted line, at least 3.
std::string fence(const std::vector<std::string>& lines) {
  size_t longest = 0;
  for (const std::string& l : lines) {
    size_t run = 0;
    for (char c : l) {
      run = c == '`' ? run + 1 : 0;
      longest = std::max(longest, run);
    }
  }
  return std::string(std::max<size_t>(3, longest + 1), '`');
}

std::string crlfToLF(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

}  // namespace

std::string PlaceLine(const Item& it) {
  std::string place;
  place.reserve(it.Place.size());
  std::string_view rest = it.Place;
  while (!rest.empty()) {
    const DecodedRune r = DecodeRune(rest);
    const bool invalid = r.rune == kRuneError && r.width == 1;
    if (!invalid && (r.rune < 32 || (r.rune >= 127 && r.rune <= 159))) {
      place += ' ';
    } else {
      place.append(rest.substr(0, r.width));
    }
    rest.remove_prefix(r.width);
  }
  if (it.Start <= 0) return place;
  std::string out =
      it.Start < it.End ? Sprintf("%s:%d-%d", place, it.Start, it.End) : Sprintf("%s:%d", place, it.Start);
  if (it.Old) out += it.Start < it.End ? " (removed lines)" : " (removed line)";
  return out;
}

std::string Message(const std::vector<Item>& items) {
  std::vector<Item> sorted = items;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Item& a, const Item& b) {
    if (int c = a.Repo.compare(b.Repo)) return c < 0;
    if (int c = a.Place.compare(b.Place)) return c < 0;
    if (a.Old != b.Old) return !a.Old;
    if (a.Start != b.Start) return a.Start < b.Start;
    if (int c = a.Created.compare(b.Created)) return c < 0;
    return a.ID < b.ID;
  });
  std::string out = "# Review of your changes\n\n";
  out += Sprintf("%d %s on your changes. Each names the file and lines, quotes the code, then says what to change.",
                 static_cast<int64_t>(sorted.size()), sorted.size() == 1 ? "comment" : "comments");
  out += '\n';
  for (const Item& it : sorted) {
    out += "\n## " + PlaceLine(it) + "\n\n";
    if (it.Outdated) out += "_These lines have changed since you commented._\n\n";
    if (!it.Lines.empty()) {
      const std::string f = fence(it.Lines);
      out += f + '\n';
      for (const std::string& l : it.Lines) {
        std::string_view v = l;
        while (!v.empty() && v.back() == '\r') v.remove_suffix(1);
        out.append(v);
        out += '\n';
      }
      out += f + "\n\n";
    }
    std::string body(TrimSpace(crlfToLF(it.Body)));
    if (it.AI) {
      body = ctxecon::UntrustedBlock("a finding of an AI review", "a reviewer", body);
      while (!body.empty() && body.back() == '\n') body.pop_back();
    }
    out += body + '\n';
  }
  out += "\nAddress each comment and say what you changed for each.\n";
  return out;
}

}  // namespace keplo::diffcomments
