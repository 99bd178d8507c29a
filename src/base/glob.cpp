// Shell-style name patterns, matched as Go's path.Match does.
#include "base/glob.h"

#include "base/text.h"

namespace keplo {

namespace {

// Go's scanChunk: leading stars, then the chunk up to the next star outside
// a character class.
void ScanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) i++;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// Go's getEsc: one possibly escaped character of a class; nullopt for a bad
// pattern.
std::optional<char32_t> GetEsc(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return std::nullopt;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return std::nullopt;
  }
  DecodedRune d = DecodeRune(chunk);
  if (d.rune == kRuneError && d.width == 1) return std::nullopt;
  chunk.remove_prefix(d.width);
  if (chunk.empty()) return std::nullopt;
  return d.rune;
}

// Go's matchChunk: the rest of s after the chunk when it matches, nothing
// when it does not; *bad is set for a malformed chunk.
std::optional<std::string_view> MatchChunk(std::string_view chunk, std::string_view s, bool* bad) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    if (chunk[0] == '[') {
      char32_t r = 0;
      if (!failed) {
        DecodedRune d = DecodeRune(s);
        r = d.rune;
        s.remove_prefix(d.width);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk[0] == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int nrange = 0;
      for (;;) {
        if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
          chunk.remove_prefix(1);
          break;
        }
        std::optional<char32_t> lo = GetEsc(chunk);
        if (!lo) {
          *bad = true;
          return std::nullopt;
        }
        std::optional<char32_t> hi = lo;
        if (chunk[0] == '-') {
          chunk.remove_prefix(1);
          hi = GetEsc(chunk);
          if (!hi) {
            *bad = true;
            return std::nullopt;
          }
        }
        if (*lo <= r && r <= *hi) match = true;
        nrange++;
      }
      if (match == negated) failed = true;
    } else if (chunk[0] == '?') {
      if (!failed) {
        if (s[0] == '/') failed = true;
        s.remove_prefix(DecodeRune(s).width);
      }
      chunk.remove_prefix(1);
    } else {
      if (chunk[0] == '\\') {
        chunk.remove_prefix(1);
        if (chunk.empty()) {
          *bad = true;
          return std::nullopt;
        }
      }
      if (!failed) {
        if (chunk[0] != s[0]) failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
  }
  if (failed) return std::nullopt;
  return s;
}

}  // namespace

std::optional<bool> PathMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    ScanChunk(pattern, star, chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    bool bad = false;
    std::optional<std::string_view> t = MatchChunk(chunk, name, &bad);
    if (t && (t->empty() || !pattern.empty())) {
      name = *t;
      continue;
    }
    if (bad) return std::nullopt;
    bool advanced = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        t = MatchChunk(chunk, name.substr(i + 1), &bad);
        if (t) {
          if (pattern.empty() && !t->empty()) continue;
          name = *t;
          advanced = true;
          break;
        }
        if (bad) return std::nullopt;
      }
    }
    if (advanced) continue;
    // No match: the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      ScanChunk(pattern, star, chunk);
      MatchChunk(chunk, "", &bad);
      if (bad) return std::nullopt;
    }
    return false;
  }
  return name.empty();
}

}  // namespace keplo
