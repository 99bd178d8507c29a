#include "core/sessiondetail/turnerrors.h"

#include <optional>

namespace keplo::core::sessiondetail {

inline constexpr std::string_view kTurnErrorRole = "error";

void TurnErrorWatch::note(std::string_view session_id, std::string_view text, Time at) {
  std::lock_guard lock(mu_);
  last_[std::string(session_id)] = screenTurnError{.text = std::string(text), .at = at};
}

void TurnErrorWatch::forget(std::string_view session_id) {
  std::lock_guard lock(mu_);
  if (auto it = last_.find(session_id); it != last_.end()) last_.erase(it);
}

std::vector<agents::PreviewEntry> TurnErrorWatch::decorate(std::string_view session_id,
                                                           const std::vector<agents::PreviewEntry>& entries) const {
  std::optional<screenTurnError> e;
  {
    std::lock_guard lock(mu_);
    if (auto it = last_.find(session_id); it != last_.end()) e = it->second;
  }
  if (!e) return entries;
  std::optional<size_t> later;
  for (size_t i = 0; i < entries.size(); ++i) {
    const agents::PreviewEntry& x = entries[i];
    if (x.Role == kTurnErrorRole && x.Text == e->text) return entries;
    if (!later && !x.At.IsZero() && x.At > e->at) later = i;
  }
  const size_t at = later.value_or(entries.size());
  if (at == 0 && !entries.empty()) return entries;
  std::vector<agents::PreviewEntry> out;
  out.reserve(entries.size() + 1);
  out.insert(out.end(), entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(at));
  agents::PreviewEntry err;
  err.Role = agents::PreviewRole(std::string(kTurnErrorRole));
  err.Text = e->text;
  err.At = e->at;
  out.push_back(std::move(err));
  out.insert(out.end(), entries.begin() + static_cast<std::ptrdiff_t>(at), entries.end());
  return out;
}

}  // namespace keplo::core::sessiondetail
