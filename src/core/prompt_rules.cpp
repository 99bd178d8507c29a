// The pure rules of prompt entry and delivery, the input gate and the
// prompt matcher (prompt.h).
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>

#include "agents/keys.h"
#include "base/format.h"
#include "base/text.h"
#include "core/contract/errors.h"
#include "core/pageerr/errors.h"
#include "core/helpers.h"
#include "core/prompt.h"

namespace keplo::core {

namespace {

// A whole trimmed line that is an absolute image path, optionally quoted.
const RE2& imageLine() {
  static const RE2 re(R"re((?i)^"?(?:/|[A-Za-z]:[\\/]|\\\\).+\.(png|jpe?g|gif|webp)"?$)re");
  return re;
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

bool isImageLine(std::string_view line) { return RE2::FullMatch(TrimSpace(line), imageLine()); }

bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

}  // namespace

// ---- Pure rules

Error checkPrompt(std::string_view text, bool allow_empty) {
  // Counting stops early: only whether the limit is passed matters.
  if (text.size() > static_cast<size_t>(kMaxPromptRunes) && RuneCount(text) > static_cast<size_t>(kMaxPromptRunes)) {
    return apiError(contract::code::kInvalidArgument, Sprintf("prompt longer than %d characters", kMaxPromptRunes));
  }
  if (!allow_empty && TrimSpace(text).empty()) return apiError(contract::code::kInvalidArgument, "prompt is empty");
  return {};
}

bool typedLine(const agents::Adapter* adapter, std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.size() < 2 || t.size() > 200) return false;
  for (size_t i = 0; i < t.size();) {
    DecodedRune d = DecodeRune(t.substr(i));
    if (isControl(d.rune)) return false;
    i += d.width;
  }
  if (t[1] == ' ' || t[1] == t[0]) return false;
  const auto* km = agents::AsCap<agents::KeymapProvider>(adapter);
  if (km == nullptr) return false;
  for (const agents::KeyBinding& b : km->Keymap()) {
    if (b.Keys.size() == 1 && b.Keys[0] == t[0]) {
      return b.Action == "command" || b.Action == "bash" || b.Action == "memory";
    }
  }
  return false;
}

std::optional<std::string> slashCommand(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.size() < 2 || t[0] != '/' || t.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  const std::string_view word = t.substr(0, t.find(' '));
  if (word.size() < 2) return std::nullopt;
  for (size_t i = 1; i < word.size();) {
    DecodedRune d = DecodeRune(word.substr(i));
    if (d.rune == kRuneError && d.width == 1) return std::nullopt;
    if (!IsLetterOrDigit(d.rune) && d.rune != '-' && d.rune != '_' && d.rune != ':' && d.rune != '.') {
      return std::nullopt;
    }
    i += d.width;
  }
  return ToLower(word);
}

Result<std::string> panelKeyBytes(std::string_view key) {
  static const char* const kNames[] = {"up",    "down", "left", "right",     "enter",
                                       "esc",   "space", "tab", "shift+tab", "backspace"};
  for (const char* name : kNames) {
    if (key != name) continue;
    std::optional<std::vector<std::string>> presses = agents::KeyBytes(name);
    if (!presses || presses->size() != 1) {
      return Fail(apiError(contract::code::kInvalidArgument, Sprintf("key %q", key)));
    }
    return (*presses)[0];
  }
  if (!key.empty()) {
    DecodedRune d = DecodeRune(key);
    if (d.width == key.size() && d.rune != kRuneError && !isControl(d.rune)) return std::string(key);
  }
  return Fail(apiError(contract::code::kInvalidArgument, "key is not a named key or one printable character"));
}

std::vector<std::string> promptImages(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : splitLines(text)) {
    if (!isImageLine(line)) continue;
    std::string_view p = TrimSpace(line);
    while (!p.empty() && p.front() == '"') p.remove_prefix(1);
    while (!p.empty() && p.back() == '"') p.remove_suffix(1);
    out.emplace_back(p);
  }
  return out;
}

Duration imageWait(const std::vector<std::string>& paths) {
  int64_t total = 0;
  for (const std::string& p : paths) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
  }
  Duration d = std::chrono::seconds(3) + std::chrono::seconds(total / 1048576);
  return std::min<Duration>(d, std::chrono::seconds(30));
}

std::string promptShape(const std::vector<std::string>& rows) {
  size_t end = rows.size();
  while (end > 0 && TrimSpace(rows[end - 1]).empty()) --end;
  const size_t begin = end > 8 ? end - 8 : 0;
  std::string words;
  for (size_t i = begin; i < end; ++i) {
    std::string_view r = TrimSpace(rows[i]);
    std::string word;
    bool rule = !r.empty();
    for (size_t j = 0; j < r.size() && rule;) {
      DecodedRune d = DecodeRune(r.substr(j));
      rule = d.rune == U'─' || d.rune == U'━' || d.rune == U'▔';
      j += d.width;
    }
    if (r.empty()) {
      word = "blank";
    } else if (rule) {
      word = "rule";
    } else if (r == ">" || r == "❯" || r == "›") {
      word = "box";
    } else if (r.starts_with("> ") || r.starts_with("❯ ") || r.starts_with("› ")) {
      word = "box+text";
    } else if (r.find("esc ") != std::string_view::npos || r.find("Navigate") != std::string_view::npos ||
               r.starts_with("Keyboard:")) {
      word = "hint";
    } else {
      word = "text";
    }
    if (!words.empty()) words += ' ';
    words += word;
  }
  return Sprintf("rows=%d tail=[%s]", rows.size(), words);
}

std::string squashSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (!IsSpace(d.rune)) out.append(s.substr(i, d.width));
    i += d.width;
  }
  return out;
}

// ---- The prompt matcher

promptMatcher newPromptMatcher(std::string_view text) {
  promptMatcher m;
  std::string kept;
  bool first = true;
  for (std::string_view line : splitLines(text)) {
    if (isImageLine(line)) {
      ++m.images;
      continue;
    }
    if (!first) kept += '\n';
    kept.append(line);
    first = false;
  }
  const std::string_view body = TrimSpace(kept);
  m.lines = static_cast<int>(std::count(body.begin(), body.end(), '\n'));
  m.body = squashSpace(body);
  return m;
}

bool promptMatcher::ours(const agents::InputReader& reader, std::string_view box) const {
  std::string got = squashSpace(box);
  if (got.empty()) return false;
  if (!snap.empty() && snap == got) return true;
  if (const auto* ph = dynamic_cast<const agents::InputPlaceholders*>(&reader)) {
    const int chips = ph->InputImages(box);
    const std::vector<int> pastes = ph->InputPastes(box);
    if (chips > 0 || !pastes.empty()) {
      if (chips != images || pastes.size() > 1) return false;
      const std::string typed = squashSpace(ph->InputText(box));
      if (pastes.size() == 1) {
        const int diff = pastes[0] - lines;
        return typed.empty() && diff >= -1 && diff <= 1;
      }
      if (typed.empty()) return body.empty();
      got = typed;
    }
  }
  if (body.empty()) return false;
  if (got == body) return true;
  if (got.size() < 6) return false;
  if (body.find(got) != std::string::npos) return true;
  const std::string_view tail = body.size() > 24 ? std::string_view(body).substr(body.size() - 24) : body;
  return got.find(tail) != std::string::npos;
}

// ---- The input gate

inputGate::Release inputGate::enter(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) it = sessions_.emplace(std::string(id), hold{}).first;
  if (it->second.plan) return {};
  ++it->second.calls;
  auto once = std::make_shared<std::once_flag>();
  return [this, once, key = std::string(id)] { std::call_once(*once, [&] { releaseCall(key); }); };
}

void inputGate::releaseCall(const std::string& id) {
  std::shared_ptr<idleSignal> idle;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    hold& h = it->second;
    --h.calls;
    if (h.calls == 0 && h.idle) idle = std::exchange(h.idle, nullptr);
    if (h.calls == 0 && !h.plan) sessions_.erase(it);
  }
  if (idle) {
    std::lock_guard lock(idle->mu);
    idle->closed = true;
    idle->cv.notify_all();
  }
}

void inputGate::releasePlan(const std::string& id, uint64_t run) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  // Only this run's mark is cleared: a later run's stays.
  if (it == sessions_.end() || !it->second.plan || it->second.run != run) return;
  hold& h = it->second;
  h.plan = false;
  h.idle.reset();
  if (h.calls == 0) sessions_.erase(it);
}

Result<inputGate::Release> inputGate::enterPlan(const Context& ctx, std::string_view id, Duration wait,
                                                const Clock& clock) {
  std::shared_ptr<idleSignal> idle;
  uint64_t run;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) it = sessions_.emplace(std::string(id), hold{}).first;
    hold& h = it->second;
    if (h.plan) {
      return Fail(apiError(contract::code::kRunInAutoBusy,
                           Sprintf("session %s is running its plan in auto; nothing was sent", id)));
    }
    h.plan = true;
    h.run = run = ++runs_;
    if (h.calls > 0) h.idle = idle = std::make_shared<idleSignal>();
  }
  auto once = std::make_shared<std::once_flag>();
  Release release = [this, once, run, key = std::string(id)] {
    std::call_once(*once, [&] { releasePlan(key, run); });
  };
  if (!idle) return release;
  Timer timer = clock.AfterFunc(wait, [idle] {
    std::lock_guard lock(idle->mu);
    idle->timedOut = true;
    idle->cv.notify_all();
  });
  bool closed, timedOut;
  {
    std::unique_lock lock(idle->mu);
    WaitCondition(ctx, idle->cv, lock, [&] { return idle->closed || idle->timedOut; });
    closed = idle->closed;
    timedOut = idle->timedOut;
  }
  timer.Stop();
  if (closed) return release;
  release();
  if (!timedOut || ctx.IsDone()) {
    return Fail(apiError(contract::code::kConflict, Sprintf("session %s: Keplo is closing; nothing was sent", id)));
  }
  return Fail(apiError(contract::code::kConflict,
                       Sprintf("session %s is still taking another answer or message; nothing was sent", id)));
}

std::pair<int, bool> inputGate::state(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return {0, false};
  return {it->second.calls, it->second.plan};
}

}  // namespace keplo::core
