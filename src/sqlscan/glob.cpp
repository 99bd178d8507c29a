#include "base/text.h"
#include "sqlscan/classify.h"

namespace keplo::sqlscan {

namespace {

// The next chunk of a pattern: whether stars lead it, the chunk up to the
// next star outside a class, and the rest.
void globScanChunk(std::string_view& pattern, bool* star, std::string_view* chunk) {
  *star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    *star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  *chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One character of a class, unescaped; false when malformed.
bool globEsc(std::string_view& chunk, char32_t* r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  DecodedRune d = DecodeRune(chunk);
  if (d.rune == kRuneError && d.width == 1) return false;
  chunk.remove_prefix(d.width);
  *r = d.rune;
  return !chunk.empty();
}

enum class globOutcome { kMatch, kNoMatch, kBad };

// Matches chunk against the front of s; on a match *rest is what follows.
globOutcome globMatchChunk(std::string_view chunk, std::string_view s, std::string_view* rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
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
          char32_t lo = 0;
          if (!globEsc(chunk, &lo)) return globOutcome::kBad;
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!globEsc(chunk, &hi)) return globOutcome::kBad;
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(DecodeRune(s).width);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return globOutcome::kBad;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return globOutcome::kNoMatch;
  *rest = s;
  return globOutcome::kMatch;
}

bool globValid(std::string_view pattern) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    globScanChunk(pattern, &star, &chunk);
    std::string_view rest;
    if (globMatchChunk(chunk, "", &rest) == globOutcome::kBad) return false;
  }
  return true;
}

}  // namespace

bool pathMatch(std::string_view pattern, std::string_view name) {
  if (!globValid(pattern)) return false;
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    globScanChunk(pattern, &star, &chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t;
    if (globMatchChunk(chunk, name, &t) == globOutcome::kMatch && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    bool advanced = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        if (globMatchChunk(chunk, name.substr(i + 1), &t) == globOutcome::kMatch) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
      }
    }
    if (!advanced) return false;
  }
  return name.empty();
}

}  // namespace keplo::sqlscan
