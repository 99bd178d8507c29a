#include "agents/preview.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <climits>
#include <cstdint>
#include <unordered_set>

#include "agents/clip.h"
#include "agents/prompt.h"
#include "agents/tooldisplay.h"
#include "base/text.h"

namespace keplo::agents {

uint64_t PreviewLog::nextSerial() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

KEPLO_SENTINEL(ErrImageTooLarge, "image too large");
namespace {

constexpr size_t kFullTextCap = 262144;  // bytes of a text kept in the log
constexpr size_t kClipRunes = 4000;      // code points of a text sent to the page
constexpr size_t kMaxToolName = 60;      // bytes
constexpr size_t kMaxDiffLines = 20;
constexpr int kDiffLineRunes = 400;
constexpr int64_t kCompactTokensPerSecond = 5965;
constexpr int64_t kMinCompactEstimateMs = 15000;
constexpr size_t kStoreItems = 256;
constexpr size_t kStoreBytes = 32u << 20;

struct Capped {
  std::string_view text;
  bool cut;
};

// Texts over 262,144 bytes are cut there, at the start of the code point
// holding that byte, and trimmed.
Capped capText(std::string_view s) {
  if (s.size() <= kFullTextCap) return {s, false};
  return {TrimSpace(ClipBytes(s, kFullTextCap)), true};
}

// At most 4000 code points; a longer text becomes its first 4000, trimmed,
// and "…".
std::string clip(std::string_view s) {
  if (RuneCount(s) <= kClipRunes) return std::string(s);
  std::string out(TrimSpace(runePrefix(s, kClipRunes)));
  out.append(kEllipsis);
  return out;
}

std::string toolName(std::string_view name) {
  name = TrimSpace(name);
  if (name.starts_with("mcp__")) {
    // "mcp__" server "__" tool: the part after the last "__"
    std::string_view rest = name.substr(5);
    const size_t sep = rest.rfind("__");
    name = sep == std::string_view::npos ? rest : rest.substr(sep + 2);
  }
  if (name.empty()) return std::string(kRoleTool);
  return std::string(ClipBytes(name, kMaxToolName));
}

std::string toolText(const ToolEntry& t) {
  if (t.Count < 2) return t.Name;
  std::string s = t.Name;
  s.append(" \xC3\x97");  // " ×"
  s.append(std::to_string(t.Count));
  return s;
}

}  // namespace

void PreviewLog::append(PreviewEntry e, std::vector<std::string> calls) {
  entries_.push_back(std::move(e));
  calls_.push_back(std::move(calls));
}

void PreviewLog::closeRunningCompaction() {
  if (entries_.empty()) return;
  std::optional<CompactEntry>& c = entries_.back().Compact;
  if (c && c->Running) {
    c->Running = false;
    c->EstimateMs = 0;
  }
}

ptrdiff_t PreviewLog::lastCompaction() const {
  for (size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].Compact) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

void PreviewLog::Add(std::string_view role, std::string_view text, Time at) { AddImages(role, text, 0, "", at); }

void PreviewLog::AddImages(std::string_view role, std::string_view text, int images, std::string_view image_ref,
                           Time at) {
  text = TrimSpace(text);
  if (text.empty() && images == 0) return;
  closeRunningCompaction();
  PreviewEntry e;
  e.Role = PreviewRole(role);
  e.Text = capText(text).text;
  e.At = at;
  e.Images = images;
  if (images > 0) e.ImageRef = image_ref;
  append(std::move(e), {});
  open_ = false;
}

void PreviewLog::AddCommand(std::string_view text, std::optional<agents::CommandResult> result, Time at) {
  const size_t before = entries_.size();
  Add(kRoleUser, text, at);
  if (entries_.size() == before) return;
  entries_.back().Slash = true;
  entries_.back().Result = std::move(result);
}

void PreviewLog::CommandResult(std::string_view code, std::string_view value, std::string_view label) {
  if (code.empty() || entries_.empty()) return;
  PreviewEntry& e = entries_.back();
  if (e.Role == kRoleUser && e.Slash && !e.Result) {
    e.Result = agents::CommandResult{std::string(code), std::string(value), std::string(label)};
  }
}

void PreviewLog::Chunk(std::string_view role, std::string_view text, Time at) {
  if (open_ && !entries_.empty() && entries_.back().Role == role) {
    // Streamed text is capped like any text of the log: one endless stream
    // must not grow an entry without bound.
    std::string& t = entries_.back().Text;
    if (t.size() < kFullTextCap) t.append(ClipBytes(text, kFullTextCap - t.size()));
    return;
  }
  closeRunningCompaction();
  PreviewEntry e;
  e.Role = PreviewRole(role);
  e.Text = ClipBytes(text, kFullTextCap);
  e.At = at;
  append(std::move(e), {});
  open_ = true;
}

void PreviewLog::Tool(std::string_view name, Time at) { ToolCall(at, "", name, "", 0, 0, {}); }

void PreviewLog::ToolCall(Time at, std::string_view id, std::string_view name, std::string_view target, int added,
                          int removed, std::span<const std::string> diff) {
  ToolEntry t;
  t.Name = toolName(name);
  t.Target = clipTarget(target);
  t.Added = std::max(added, 0);
  t.Removed = std::max(removed, 0);
  const size_t kept = std::min(diff.size(), kMaxDiffLines);
  for (size_t i = 0; i < kept; ++i) {
    if (i > 0) t.Patch.push_back('\n');
    t.Patch.append(ClipRunes(diff[i], kDiffLineRunes));
  }
  open_ = false;
  if (!id.empty()) status_.try_emplace(std::string(id), ToolStatus(kToolRunning));

  const bool plain = kept == 0 && t.Added == 0 && t.Removed == 0;
  if (plain && !entries_.empty()) {
    PreviewEntry& last = entries_.back();
    if (last.Tool && last.Tool->Name == t.Name && last.Tool->Target == t.Target && last.Tool->Patch.empty() &&
        last.Tool->Added == 0 && last.Tool->Removed == 0) {
      ++last.Tool->Count;
      last.Text = toolText(*last.Tool);
      calls_.back().emplace_back(id);
      return;
    }
  }
  closeRunningCompaction();
  t.Status = ToolStatus(kToolOK);  // placeholder; the status is read from status_ on read-out
  t.Count = 1;
  PreviewEntry e;
  e.Role = PreviewRole(kRoleTool);
  e.Text = toolText(t);
  e.At = at;
  e.Tool = std::move(t);
  append(std::move(e), {std::string(id)});
}

void PreviewLog::ToolResult(std::string_view id, bool is_error) {
  if (id.empty()) return;
  if (auto it = status_.find(std::string(id)); it != status_.end()) {
    it->second = ToolStatus(is_error ? kToolError : kToolOK);
  }
}

void PreviewLog::EndOpen() {
  for (auto& [id, st] : status_) {
    if (st == kToolRunning) st = ToolStatus(kToolError);
  }
}

void PreviewLog::CompactStart(std::string_view trigger, std::string_view text, int64_t before, Time at) {
  if (const ptrdiff_t i = lastCompaction(); i >= 0 && entries_[i].Compact->Running) return;
  CompactEntry c;
  c.Running = true;
  c.Trigger = trigger;
  c.Before = before;
  // tokens * 1000 / 5965, computed without overflow
  const int64_t estimate =
      before / kCompactTokensPerSecond * 1000 + before % kCompactTokensPerSecond * 1000 / kCompactTokensPerSecond;
  c.EstimateMs = std::max(estimate, kMinCompactEstimateMs);
  PreviewEntry e;
  e.Role = PreviewRole(kRoleCompact);
  e.Text = clip(TrimSpace(text));
  e.At = at;
  e.Compact = std::move(c);
  append(std::move(e), {});
  open_ = false;
}

void PreviewLog::CompactDone(std::string_view trigger, int64_t before, int64_t after, int64_t duration_ms, Time at) {
  CompactEntry c;
  c.Trigger = trigger;
  c.Before = before;
  c.After = after;
  // Never negative; at most what a Duration can hold, so the time below
  // cannot overflow.
  c.DurationMs = std::clamp<int64_t>(duration_ms, 0, INT64_MAX / 1'000'000);
  if (const ptrdiff_t i = lastCompaction(); i >= 0 && entries_[i].Compact->Running) {
    if (c.Trigger.empty()) c.Trigger = entries_[i].Compact->Trigger;
    entries_[i].Compact = std::move(c);
    return;
  }
  PreviewEntry e;
  e.Role = PreviewRole(kRoleCompact);
  e.At = !at.IsZero() && c.DurationMs > 0 ? at.Add(-c.DurationMs * kMillisecond) : at;
  e.Compact = std::move(c);
  append(std::move(e), {});
  open_ = false;
}

void PreviewLog::MarkKeyword(std::string_view word, std::string_view label, std::string_view detail) {
  if (entries_.empty() || entries_.back().Role != kRoleUser) return;
  std::vector<PromptKeyword>& kw = entries_.back().Keywords;
  if (std::any_of(kw.begin(), kw.end(), [&](const PromptKeyword& k) { return k.Word == word; })) return;
  kw.push_back({std::string(word), std::string(label), std::string(detail)});
}

void PreviewLog::SetContext(int64_t tokens) {
  if (tokens > 0) context_ = tokens;
}

int64_t PreviewLog::cost() const {
  int64_t n = 48 * static_cast<int64_t>(status_.size());
  for (const PreviewEntry& e : entries_) {
    n += static_cast<int64_t>(e.ImageRef.size() + e.Text.size() + e.TextRef.size());
    n += 32 * static_cast<int64_t>(e.Keywords.size());
    if (e.Tool) {
      n += 256 + static_cast<int64_t>(e.Tool->Target.size() + e.Tool->Name.size() + e.Tool->Patch.size());
    } else {
      n += 160;
    }
  }
  for (const auto& ids : calls_) n += 24 + 40 * static_cast<int64_t>(ids.size());
  return n;
}

void PreviewLog::notePos(int64_t pos) {
  if (pos_.size() < entries_.size()) pos_.resize(entries_.size(), pos);
}

void PreviewLog::trim(int n) {
  if (n < 0 || entries_.size() <= static_cast<size_t>(n)) return;
  pos_.resize(entries_.size(), 0);
  const size_t m = entries_.size() - static_cast<size_t>(n);
  std::unordered_set<std::string_view> kept;
  for (size_t i = m; i < calls_.size(); ++i) {
    for (const std::string& id : calls_[i]) kept.insert(id);
  }
  for (size_t i = 0; i < m; ++i) {
    for (const std::string& id : calls_[i]) {
      if (!kept.contains(id)) status_.erase(id);
    }
  }
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(m));
  calls_.erase(calls_.begin(), calls_.begin() + static_cast<ptrdiff_t>(m));
  pos_.erase(pos_.begin(), pos_.begin() + static_cast<ptrdiff_t>(m));
}

ToolStatus PreviewLog::callsStatus(const std::vector<std::string>& calls) const {
  std::string_view st = kToolOK;
  for (const std::string& id : calls) {
    auto it = id.empty() ? status_.end() : status_.find(id);
    if (it == status_.end()) continue;
    if (it->second == kToolError) st = kToolError;
    if (it->second == kToolRunning) return ToolStatus(kToolRunning);
  }
  return ToolStatus(st);
}

PreviewLog::Window PreviewLog::lastWithCalls(int n, bool whole_lines) const {
  Window w;
  w.entries.reserve(entries_.size());
  w.calls.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    PreviewEntry e = entries_[i];
    e.Pos = i < pos_.size() ? pos_[i] : 0;
    if (e.Role == kRoleUser) e.Text = StripInjected(e.Text);
    if (e.Tool) {
      e.Tool->Status = callsStatus(calls_[i]);
    } else if (!e.Compact) {
      e.Text = std::string(TrimSpace(e.Text));
      if (e.Text.empty() && e.Images == 0) continue;
    }
    w.entries.push_back(std::move(e));
    w.calls.push_back(calls_[i]);
  }
  w.total = static_cast<int>(w.entries.size());

  size_t start = 0;
  if (n > 0 && n < w.total) {
    start = static_cast<size_t>(w.total - n);
    if (whole_lines) {
      while (start > 0 && w.entries[start].Pos > 0 && w.entries[start].Pos == w.entries[start - 1].Pos) --start;
    }
    w.entries.erase(w.entries.begin(), w.entries.begin() + static_cast<ptrdiff_t>(start));
    w.calls.erase(w.calls.begin(), w.calls.begin() + static_cast<ptrdiff_t>(start));
  }

  for (PreviewEntry& e : w.entries) {
    if (e.Role == kRoleCompact || e.Role == kRoleTool) continue;
    Capped c = capText(e.Text);
    if (RuneCount(c.text) <= kClipRunes) continue;  // a cut text is always longer
    std::string capped(c.text);
    e.Text = clip(capped);
    e.TextRef = FullTextCache::process().put(std::move(capped), c.cut);
  }
  return w;
}

std::vector<PreviewEntry> PreviewLog::Last(int n) const { return lastWithCalls(n, false).entries; }

std::string textRef(std::string_view text) {
  constexpr uint64_t kOffset = 14695981039346656037ull;
  constexpr uint64_t kPrime = 1099511628211ull;
  uint64_t fnv1a = kOffset, fnv1 = kOffset;
  for (unsigned char c : text) {
    fnv1a = (fnv1a ^ c) * kPrime;
    fnv1 = (fnv1 * kPrime) ^ c;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[15 - i] = kHex[(fnv1a >> (4 * i)) & 0xF];
    out[31 - i] = kHex[(fnv1 >> (4 * i)) & 0xF];
  }
  return out;
}

std::string FullTextCache::put(std::string text, bool cut) {
  std::string ref = textRef(text);
  std::lock_guard lock(mu_);
  if (auto it = index_.find(ref); it != index_.end()) {
    items_.splice(items_.begin(), items_, it->second);
    return ref;
  }
  total_ += text.size();
  items_.push_front({ref, std::move(text), cut});
  index_.emplace(items_.front().ref, items_.begin());
  while (items_.size() > 1 && (total_ > max_bytes_ || items_.size() > max_items_)) {
    const FullTextItem& back = items_.back();
    total_ -= back.text.size();
    index_.erase(back.ref);
    items_.pop_back();
  }
  return ref;
}

FullText FullTextCache::get(std::string_view ref) {
  std::lock_guard lock(mu_);
  auto it = index_.find(ref);
  if (it == index_.end()) return {};
  items_.splice(items_.begin(), items_, it->second);
  return {it->second->text, it->second->cut, true};
}

FullTextCache& FullTextCache::process() {
  // Never destroyed: readers on other threads may still use it during exit.
  static FullTextCache* store = new FullTextCache(kStoreItems, kStoreBytes);
  return *store;
}

FullText FullPreviewText(std::string_view ref) { return FullTextCache::process().get(ref); }

}  // namespace keplo::agents
