// Screen observations of pending dialogs: agents whose approvals show only on
// their terminal screen make their session "pending" (source "pty") while a
// dialog stands there; the status before comes back once the dialog has been
// gone for 2 s, or at once when the user types into the tile.
//
// Per tile: not armed / armed / pending with the dialog shown / pending with
// the dialog gone (absentSince set, re-check timer running). A screen without
// a dialog arms; an armed state with an accepted dialog raises the session
// and disarms; input or 2 s of absence restores; a hook that settles the
// session disarms without touching the row.
#include "agents/agents.h"
#include "sessions/service.h"
#include "store/store.h"

namespace keplo::sessions {

namespace {

// How long a dialog must stay off the screen before the session's earlier
// status comes back.
constexpr Duration kPtyGone = std::chrono::seconds(2);

// Whether the row shows nothing once escape sequences, carriage returns and
// white space are taken away.
bool blankRow(std::string_view row) {
  size_t i = 0;
  while (i < row.size()) {
    const unsigned char c = static_cast<unsigned char>(row[i]);
    if (c == 0x1b) {
      // Skips a control sequence (ESC [ ... final), a string sequence up to
      // BEL or ESC \, or a two-byte escape.
      ++i;
      if (i >= row.size()) break;
      const char kind = row[i++];
      if (kind == '[') {
        while (i < row.size() && (static_cast<unsigned char>(row[i]) < 0x40 || row[i] > 0x7e)) ++i;
        ++i;
      } else if (kind == ']' || kind == 'P' || kind == '^' || kind == '_' || kind == 'X') {
        while (i < row.size() && row[i] != '\a' && !(row[i] == 0x1b && i + 1 < row.size() && row[i + 1] == '\\')) ++i;
        i += (i < row.size() && row[i] == '\a') ? 1 : 2;
      } else if (kind == '(' || kind == ')' || kind == '*' || kind == '+') {
        ++i;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
      ++i;
      continue;
    }
    // U+00A0 and the other Unicode blanks of a screen row: NBSP, the
    // U+2000 block's spaces and the ideographic space.
    if (row.substr(i, 2) == "\xc2\xa0") {
      i += 2;
      continue;
    }
    if (row.size() - i >= 3 && row[i] == '\xe2' && row[i + 1] == '\x80' &&
        (static_cast<unsigned char>(row[i + 2]) <= 0x8a || row[i + 2] == '\xaf')) {
      i += 3;
      continue;
    }
    if (row.substr(i, 3) == "\xe3\x80\x80") {
      i += 3;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

bool dialogOnScreen(agents::PendingDetector& det, const std::vector<std::string>& rows) {
  for (size_t n = rows.size(); n >= 1; --n) {
    if (blankRow(rows[n - 1])) continue;
    std::vector<std::string> top(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(n));
    if (det.Feed(top)) return true;
  }
  return false;
}

void Service::PtyScreen(const Context& ctx, std::string_view tile_id, const std::vector<std::string>& rows,
                        bool typed) {
  std::unique_lock lock(mu_);
  Held h(lock);
  const std::string key(tile_id);
  auto t = tiles_.find(key);
  if (t == tiles_.end() || t->second.sessionID.empty()) return;
  const std::string id = t->second.sessionID;

  auto it = pty_.find(key);
  if (it == pty_.end()) {
    agents::AdapterPtr a = adapterFor(t->second.agent);
    if (!a || !a->Capabilities().PendingFromPTY) return;
    std::unique_ptr<agents::PendingDetector> det = a->PendingDetector();
    if (!det) return;  // asked again at the next observation
    it = pty_.emplace(key, ptyState{.det = std::move(det)}).first;
  }
  ptyState& st = it->second;

  Result<store::Session> row = st_->Sessions.Get(ctx, id);
  if (!row) return;
  if (st.pending && row->StatusSource != "pty") {
    // A hook or another path changed the status meanwhile.
    st.pending = false;
    st.timer.Stop();
  }
  const Time now = this->now();
  const bool shown = dialogOnScreen(*st.det, rows);

  if (st.pending) {
    if (typed) {
      clearPtyPending(h, ctx, key, st, !shown);
    } else if (shown) {
      st.absentSince = Time();
      st.timer.Stop();
    } else if (!st.absentSince.IsZero()) {
      if (now.Sub(st.absentSince) >= kPtyGone) clearPtyPending(h, ctx, key, st, true);
    } else {
      st.absentSince = now;
      // The loop re-checks; the timer only posts.
      st.timer = clock_->AfterFunc(kPtyGone, poster([this, key, armed = now] { ptyRecheck(key, armed); }));
    }
    return;
  }

  if (!shown) {
    st.armed = true;
    return;
  }
  if (typed || !st.armed || !st.det->Feed(rows)) return;
  if (row->Status == status::kClosed || row->Status == status::kPending) return;
  row->StatusBeforePTY = row->Status;
  row->Status = std::string(status::kPending);
  row->StatusSource = "pty";
  row->PendingKind = "approval";
  if (Error err = st_->Sessions.Upsert(ctx, *row)) {
    logf("sessions: pty pending %s: %v", id, err);
    return;
  }
  st.pending = true;
  st.armed = false;
  st.absentSince = Time();
  since_[id] = now;
  if (Error err = emitLocked(h, ctx, id)) logf("sessions: %v", err);
}

void Service::ptyRecheck(const std::string& tile_id, Time armed) {
  std::unique_lock lock(mu_);
  Held h(lock);
  auto it = pty_.find(tile_id);
  if (it == pty_.end()) return;
  ptyState& st = it->second;
  // A newer observation took over, or the state was cleared meanwhile.
  if (!st.pending || st.absentSince != armed || now().Sub(armed) < kPtyGone) return;
  clearPtyPending(h, ctx_, tile_id, st, true);
}

void Service::clearPtyPending(Held h, const Context& ctx, const std::string& tile_id, ptyState& st, bool rearm) {
  st.pending = false;
  st.armed = rearm;
  st.absentSince = Time();
  st.timer.Stop();
  auto t = tiles_.find(tile_id);
  if (t == tiles_.end() || t->second.sessionID.empty()) return;
  const std::string id = t->second.sessionID;
  Result<store::Session> row = st_->Sessions.Get(ctx, id);
  if (!row || row->StatusSource != "pty") return;  // the row is someone else's now
  std::string back = row->StatusBeforePTY;
  if (back.empty() || back == status::kClosed || back == status::kPending) back = std::string(status::kWorking);
  row->Status = back;
  row->StatusBeforePTY.clear();
  row->StatusSource = "hook";
  row->PendingKind.clear();
  if (Error err = st_->Sessions.Upsert(ctx, *row)) {
    logf("sessions: pty pending %s: %v", id, err);
    return;
  }
  since_[id] = now();
  endInterruptedLocked(h, ctx, id, std::nullopt);
  if (Error err = emitLocked(h, ctx, id)) logf("sessions: %v", err);
}

void Service::ptyClearedByHook(Held, std::string_view tile_id) {
  auto it = pty_.find(std::string(tile_id));
  if (it == pty_.end()) return;
  ptyState& st = it->second;
  st.pending = false;
  st.armed = false;
  st.absentSince = Time();
  st.timer.Stop();
}

void Service::dropPtyLocked(Held, const std::string& tile_id) {
  auto it = pty_.find(tile_id);
  if (it == pty_.end()) return;
  it->second.timer.Stop();
  pty_.erase(it);
}

void Service::stopPtyTimers() {
  std::lock_guard lock(mu_);
  for (auto& [id, st] : pty_) st.timer.Stop();
}

}  // namespace keplo::sessions
