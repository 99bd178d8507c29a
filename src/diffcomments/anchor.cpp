#include "diffcomments/anchor.h"

#include <cstdlib>

namespace keplo::diffcomments {

namespace {

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Index arithmetic is signed: a run longer than the list never wraps.
bool runAt(const std::vector<std::string>& list, int64_t i, const std::vector<std::string>& lines) {
  const auto n = static_cast<int64_t>(lines.size());
  const auto size = static_cast<int64_t>(list.size());
  if (i < 0 || i + n > size) return false;
  for (int64_t k = 0; k < n; ++k) {
    if (!Same(lines[static_cast<size_t>(k)], list[static_cast<size_t>(i + k)])) return false;
  }
  return true;
}

// Consecutive context matches outward from the run, each side on its own.
void contextScore(const std::vector<std::string>& list, int64_t i, int64_t n, const Anchor& a, int64_t& before,
                  int64_t& after) {
  const auto size = static_cast<int64_t>(list.size());
  before = 0;
  for (auto k = static_cast<int64_t>(a.before.size()) - 1; k >= 0; --k) {
    const int64_t pos = i - (static_cast<int64_t>(a.before.size()) - k);
    if (pos < 0 || !Same(list[static_cast<size_t>(pos)], a.before[static_cast<size_t>(k)])) break;
    ++before;
  }
  after = 0;
  for (int64_t k = 0; k < static_cast<int64_t>(a.after.size()); ++k) {
    const int64_t pos = i + n + k;
    if (pos >= size || !Same(list[static_cast<size_t>(pos)], a.after[static_cast<size_t>(k)])) break;
    ++after;
  }
}

}  // namespace

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s += text[i];
  }
  if (!s.empty() && s.back() == '\n') s.pop_back();
  size_t from = 0;
  for (;;) {
    const size_t lf = s.find('\n', from);
    if (lf == std::string::npos) {
      out.push_back(s.substr(from));
      break;
    }
    out.push_back(s.substr(from, lf - from));
    from = lf + 1;
  }
  return out;
}

bool Same(std::string_view a, std::string_view b) {
  if (a == kPlaceholder || b == kPlaceholder) return false;
  return trimRight(a) == trimRight(b);
}

Located Locate(const std::vector<std::string>& list, const Anchor& a) {
  const auto n = static_cast<int64_t>(a.lines.size());
  if (n == 0 || a.start < 1) return {};
  if (runAt(list, a.start - 1, a.lines)) return {true, a.start, a.start + n - 1};
  const auto needBefore = static_cast<int64_t>(a.before.size()) - 2;
  const auto needAfter = static_cast<int64_t>(a.after.size()) - 2;
  int64_t best = -1, bestScore = -1, bestDist = 0;
  for (int64_t i = 0; i + n <= static_cast<int64_t>(list.size()); ++i) {
    if (!runAt(list, i, a.lines)) continue;
    int64_t before = 0, after = 0;
    contextScore(list, i, n, a, before, after);
    if (before < needBefore || after < needAfter) continue;
    const int64_t score = before + after;
    const int64_t dist = std::llabs(i + 1 - a.start);
    if (score > bestScore || (score == bestScore && dist < bestDist)) {
      best = i;
      bestScore = score;
      bestDist = dist;
    }
  }
  if (best < 0) return {};
  return {true, best + 1, best + n};
}

}  // namespace keplo::diffcomments
