// Tiles and their output pumps: start and registration, the batching of a
// tile's output into the screen and the "terminal:data" stream, the held
// output of hidden terminals, the screen reads of agent tiles, and the exit
// steps.
//
// Per tile three threads run: the reader (32 KiB reads, each copied into an
// exact-size chunk, at most 16 chunks queued, so a slow pump pushes back on
// the pseudo-terminal), the exit watcher (Wait, then raises the exit
// signal) and the pump, a counted background task that owns the pending
// batch and four timers (flush, held, rows, drain). The timers run on the
// hub's clock and only post into the pump's mailbox; a timer that fires
// after it was cleared or re-armed is ignored by its generation.
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/encoding.h"
#include "core/contract/terminals.h"
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "core/helpers.h"
#include "core/ports/settings.h"
#include "core/ports/tasks.h"
#include "store/store.h"

namespace keplo::core {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t kReadSize = 32768;          // one read of the pseudo-terminal
constexpr size_t kQueueChunks = 16;          // chunks in flight between reader and pump
constexpr size_t kBatchFlush = 65536;        // a batch this large is handed on at once
constexpr size_t kHeldMax = 262144;          // unsent output of a hidden terminal sent at once
constexpr size_t kScrollMax = 2621440;       // the scrollback's bound...
constexpr size_t kScrollKeep = 2097152;      // ...and what is kept when it is passed
constexpr size_t kEndedKeep = 262144;        // what an ended agent tile keeps
constexpr Duration kFlushAfter = milliseconds(16);
constexpr Duration kHeldEvery = seconds(1);
constexpr Duration kDrain = milliseconds(500);
constexpr Duration kRowsEvery = milliseconds(500);
constexpr Duration kInputRecent = seconds(3);

// The last n bytes of s, copied into a fresh buffer with room for cap.
std::string tail(const std::string& s, size_t n, size_t cap) {
  std::string out;
  out.reserve(std::max(cap, std::min(n, s.size())));
  out.assign(s.size() > n ? s.end() - static_cast<ptrdiff_t>(n) : s.begin(), s.end());
  return out;
}

}  // namespace

std::pair<std::string, int64_t> tile::scrollbackAt() const {
  std::lock_guard lock(mu);
  return {buf.size() > kScrollKeep ? buf.substr(buf.size() - kScrollKeep) : buf, written};
}

void tile::markInput(int64_t now_ns) {
  userInput.store(true);
  lastInput.store(now_ns);
}

std::vector<std::string> tile::screenRowsLocked() const {
  std::shared_ptr<vtfeed::Screen> s;
  {
    std::lock_guard lock(mu);
    s = screen;
  }
  return s ? s->Rows() : std::vector<std::string>{};
}

std::pair<int, int> tile::cursorLocked() const {
  std::shared_ptr<vtfeed::Screen> s;
  {
    std::lock_guard lock(mu);
    s = screen;
  }
  if (!s) return {1, 1};
  vtfeed::CursorPos c = s->Cursor();
  return {c.row + 1, c.col + 1};
}

// The pump's mailbox: chunks from the reader, the exit signal from the
// watcher, and the timers' firings.
struct pumpBox {
  enum kind { kFlush, kHeld, kRows, kDrain, kKinds };

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::deque<std::string> chunks;
  bool closed = false;     // the reader has stopped
  bool exitRaised = false;  // the process ended
  uint64_t gen[kKinds] = {};
  bool armed[kKinds] = {};
  bool fired[kKinds] = {};
  Timer timers[kKinds];
};

namespace {

using box = pumpBox;

void arm(const std::shared_ptr<const Clock>& clock, const std::shared_ptr<box>& b, int k, Duration d) {
  uint64_t g;
  {
    std::lock_guard lock(b->mu);
    g = ++b->gen[k];
    b->armed[k] = true;
    b->fired[k] = false;
  }
  std::weak_ptr<box> wb = b;
  Timer t = clock->AfterFunc(std::max(d, Duration::zero()), [wb, k, g] {
    std::shared_ptr<box> bb = wb.lock();
    if (!bb) return;
    std::lock_guard lock(bb->mu);
    if (bb->armed[k] && bb->gen[k] == g) {
      bb->fired[k] = true;
      bb->cv.notify_all();
    }
  });
  Timer old;
  {
    std::lock_guard lock(b->mu);
    if (b->gen[k] == g) {
      old = std::move(b->timers[k]);
      b->timers[k] = std::move(t);
    } else {
      old = std::move(t);
    }
  }
  old.Stop();
}

void clear(box& b, int k) {
  Timer t;
  {
    std::lock_guard lock(b.mu);
    b.armed[k] = false;
    b.fired[k] = false;
    ++b.gen[k];
    t = std::move(b.timers[k]);
  }
  t.Stop();
}

bool isArmed(box& b, int k) {
  std::lock_guard lock(b.mu);
  return b.armed[k];
}

}  // namespace

Error Core::startTile(const std::shared_ptr<tile>& t, const std::string& path, const std::vector<std::string>& args,
                      const std::string& dir, const std::vector<std::string>& env, uint16_t cols, uint16_t rows) {
  const std::string who = t->kind == tile::kTerminal ? "terminal" : t->agent;
  t->dir = dir;
  Result<std::unique_ptr<ptyx::Session>> sess =
      spawner_->Spawn(ctx_, ptyx::Spec{.Path = path, .Args = args, .Dir = dir, .Env = env, .Cols = cols, .Rows = rows});
  if (!sess) {
    logf("tile: %s start agent=%s failed: %v", t->id, who, sess.error());
    return sess.error();
  }
  logf("tile: %s start agent=%s size=%dx%d", t->id, who, cols, rows);
  t->sess = std::shared_ptr<ptyx::Session>(std::move(*sess));
  t->created = tclock_->Now();
  {
    std::lock_guard lock(t->mu);
    if (!t->screen) t->screen = vtfeed::newScreen(cols, rows);
  }
  t->alive.store(true);
  {
    std::unique_lock lock(tilesMu_);
    if (stopped_) {
      lock.unlock();
      t->alive.store(false);
      (void)t->sess->Close();
      return Error::New("core: shutting down");
    }
    tiles_[t->id] = t;
    pumps_.Add(1);
  }
  std::shared_ptr<Core> self = shared_from_this();
  goBG("pump " + t->id, [self, t] { self->pump(t); });
  return {};
}

Result<std::shared_ptr<tile>> Core::tileByID(std::string_view id) {
  std::lock_guard lock(tilesMu_);
  auto it = tiles_.find(id);
  if (it == tiles_.end()) return Fail(apiError(contract::code::kNotFound, Sprintf("tile %q", id)));
  return it->second;
}

void Core::pump(const std::shared_ptr<tile>& t) {
  auto b = std::make_shared<box>();
  std::shared_ptr<ptyx::Session> sess = t->sess;

  std::thread reader([b, sess] {
    std::vector<char> buf(kReadSize);
    for (;;) {
      Result<size_t> n = sess->Read(std::span<char>(buf));
      if (!n || *n == 0) break;
      std::string chunk(buf.data(), *n);
      std::unique_lock lock(b->mu);
      b->cv.wait(lock, [&] { return b->chunks.size() < kQueueChunks; });
      b->chunks.push_back(std::move(chunk));
      b->cv.notify_all();
    }
    std::lock_guard lock(b->mu);
    b->closed = true;
    b->cv.notify_all();
  });
  std::thread watcher([b, sess] {
    (void)sess->Wait();
    std::lock_guard lock(b->mu);
    b->exitRaised = true;
    b->cv.notify_all();
  });

  std::string batch;
  auto flush = [&] {
    clear(*b, box::kFlush);
    if (batch.empty()) return;
    output(t, *b, batch);
    batch.clear();
    if (!isArmed(*b, box::kHeld)) {
      std::unique_lock lock(t->mu);
      if (!t->unsent.empty()) {
        Duration left = t->sentOnce ? kHeldEvery - tclock_->Since(t->sentAt) : Duration::zero();
        lock.unlock();
        arm(tclock_, b, box::kHeld, std::max(left, Duration::zero()));
      }
    }
    std::unique_lock lock(t->mu);
    if (t->rowsDue && !isArmed(*b, box::kRows)) {
      Duration left = kRowsEvery - tclock_->Since(t->readAt);
      lock.unlock();
      arm(tclock_, b, box::kRows, std::max<Duration>(left, milliseconds(1)));
    }
  };

  bool exitTaken = false;
  for (;;) {
    enum { kExit, kDrainFired, kFlushFired, kChunk, kClosed, kRowsFired, kHeldFired } ev;
    std::string chunk;
    {
      std::unique_lock lock(b->mu);
      b->cv.wait(lock, [&] {
        return (b->exitRaised && !exitTaken) || !b->chunks.empty() || b->closed || b->fired[box::kDrain] ||
               b->fired[box::kFlush] || b->fired[box::kRows] || b->fired[box::kHeld];
      });
      if (b->exitRaised && !exitTaken) {
        ev = kExit;
      } else if (b->fired[box::kDrain]) {
        ev = kDrainFired;
      } else if (!b->chunks.empty()) {
        // Chunks first: a batch still reaches the page within 16 ms of its
        // first chunk, or at 64 KiB.
        ev = kChunk;
        chunk = std::move(b->chunks.front());
        b->chunks.pop_front();
        b->cv.notify_all();
      } else if (b->fired[box::kFlush]) {
        ev = kFlushFired;
      } else if (b->fired[box::kRows]) {
        ev = kRowsFired;
      } else if (b->fired[box::kHeld]) {
        ev = kHeldFired;
      } else {
        ev = kClosed;
      }
    }
    if (ev == kClosed) break;
    switch (ev) {
      case kExit:
        exitTaken = true;
        arm(tclock_, b, box::kDrain, kDrain);
        break;
      case kDrainFired:
        clear(*b, box::kDrain);
        // Hangs up the terminal and ends the process tree: the reader then
        // stops and closes the queue.
        (void)sess->Close();
        break;
      case kFlushFired:
        flush();
        break;
      case kChunk:
        batch += chunk;
        if (batch.size() >= kBatchFlush) {
          flush();
        } else if (!isArmed(*b, box::kFlush)) {
          arm(tclock_, b, box::kFlush, kFlushAfter);
        }
        break;
      case kRowsFired: {
        clear(*b, box::kRows);
        bool due;
        {
          std::lock_guard lock(t->mu);
          due = t->rowsDue;
        }
        if (due) readScreen(t);
        break;
      }
      case kHeldFired:
        clear(*b, box::kHeld);
        sendHeld(*t);
        break;
      case kClosed:
        break;
    }
  }

  flush();
  for (int k = 0; k < box::kKinds; ++k) clear(*b, k);
  sendHeld(*t);
  bool due;
  {
    std::lock_guard lock(t->mu);
    due = t->rowsDue;
  }
  if (due) readScreen(t);
  ptyx::ExitStatus st = sess->Wait();
  const int64_t code = st.err ? -1 : st.code;
  (void)sess->Close();
  reader.join();
  watcher.join();
  exited(t, code);
  bool gone;
  {
    std::lock_guard lock(tilesMu_);
    auto it = tiles_.find(t->id);
    gone = it == tiles_.end() || it->second != t;
  }
  if (gone) {
    t->feed = vtfeed::Feeder();  // the pump is done with it
    releaseTile(*t);
  }
  pumps_.Done();
}

void Core::releaseTile(tile& t) {
  {
    std::lock_guard lock(t.mu);
    std::string().swap(t.buf);
    std::string().swap(t.unsent);
    t.screen.reset();
  }
  trimMemory();
}

void Core::trimMemory() {
  trimDue_.store(true);
  // One trim at a time; a request that comes meanwhile makes the running
  // one go round again.
  while (!trimming_.exchange(true)) {
    while (trimDue_.exchange(false)) ::malloc_trim(0);
    trimming_.store(false);
    if (!trimDue_.load()) return;
  }
}

void Core::output(const std::shared_ptr<tile>& t, pumpBox&, std::string_view batch) {
  t->lastOut.store(tclock_->Now().UnixNano());
  t->outSeq.fetch_add(static_cast<int64_t>(batch.size()));
  std::shared_ptr<vtfeed::Screen> screen;
  bool wanted = false;
  bool skip = false;
  bool identity = false;
  {
    std::lock_guard lock(t->mu);
    t->unsent.append(batch);
    if (shown_.has(t->id) || t->unsent.size() >= kHeldMax || !t->sentOnce ||
        tclock_->Since(t->sentAt) >= kHeldEvery) {
      sendLocked(*t);
    }
    if (t->ident) identity = t->ident->apply(t->ident->parser.Feed(batch), tclock_->Now());
    screen = t->screen;
    wanted = screen && (t->ptyPending || t->tui);
    if (wanted) skip = skipRows(*t);
  }

  std::optional<std::vector<std::string>> rows;
  std::vector<std::string> answers;
  if (screen) {
    t->feed.Write(*screen, batch);
    answers = t->replies.scan(batch, [&] {
      vtfeed::CursorPos c = screen->Cursor();
      return std::pair<int, int>(c.row + 1, c.col + 1);
    });
    if (wanted) {
      if (skip) {
        std::lock_guard lock(t->mu);
        t->rowsDue = true;
      } else {
        rows = screen->Rows();
        std::lock_guard lock(t->mu);
        t->readAt = tclock_->Steady();
        t->rowsDue = false;
      }
    }
  }
  // Answers go in through the tile's input queue: the pump never waits for
  // a program that does not read.
  for (std::string& a : answers) (void)queueInput(t, std::move(a), false);

  const bool first = !t->gotOutput.exchange(true);
  if (first && t->firstOut) t->firstOut->Notify();
  // An agent whose hooks need approval counts as awaiting it when no hook
  // event follows its first output in time.
  if (first && t->kind == tile::kAgent) health_->NoteManagedStartIn(t->agent, t->account, t->id, tclock_->Now());
  if (t->kind == tile::kAgent) {
    observeRows(t, rows);
  } else if (identity) {
    identityChanged(t);
  }
}

void Core::sendLocked(tile& t) {
  t.sentAt = tclock_->Steady();
  t.sentOnce = true;
  if (t.unsent.empty()) return;
  std::string chunk;
  chunk.swap(t.unsent);
  t.buf.append(chunk);
  t.written += static_cast<int64_t>(chunk.size());
  if (t.buf.size() > kScrollMax) t.buf = tail(t.buf, kScrollKeep, kScrollMax);
  emit("terminal:data",
       contract::TerminalData{.id = t.id, .dataB64 = Base64Encode(chunk, Base64::kStd), .end = t.written});
}

void Core::sendHeld(tile& t) {
  std::lock_guard lock(t.mu);
  if (!t.unsent.empty()) sendLocked(t);
}

void Core::setWatchedTerminals(std::span<const std::string> ids) {
  for (const std::string& id : shown_.set(ids)) {
    Result<std::shared_ptr<tile>> t = tileByID(id);
    if (t) sendHeld(**t);
  }
}

bool Core::skipRows(const tile& t) const {
  if (t.kind != tile::kAgent || !t.tui || t.ptyPending) return false;
  if (!t.quiet.load() || t.dialog || t.firstRun.load()) return false;
  const int64_t last = t.lastInput.load();
  if (last != 0 && tclock_->Now().UnixNano() - last < kInputRecent.count()) return false;
  if (tclock_->Since(t.readAt) >= kRowsEvery) return false;
  return !shown_.has(t.id);
}

void Core::readScreen(const std::shared_ptr<tile>& t) {
  std::optional<std::vector<std::string>> rows;
  {
    std::lock_guard lock(t->mu);
    if (t->screen) rows = t->screen->Rows();
    t->readAt = tclock_->Steady();
    t->rowsDue = false;
  }
  observeRows(t, rows);
}

void Core::observeRows(const std::shared_ptr<tile>& t, const std::optional<std::vector<std::string>>& rows) {
  if (rows && t->ptyPending) {
    const bool typed = t->userInput.exchange(false);
    sessions_->PtyScreen(ctx_, t->id, *rows, typed);
  }
  if (!rows || !t->tui) return;
  if (const auto* end = dynamic_cast<const agents::ScreenEndReader*>(t->tui.get())) {
    std::string label = end->ScreenEnd(*rows);
    std::lock_guard lock(t->endMu);
    t->screenEnd = std::move(label);
  }
  std::optional<agents::Dialog> d = t->tui->ScreenDialog(*rows);
  const bool seen = d.has_value();
  const auto* scroller = dynamic_cast<const agents::ScreenScroller*>(t->tui.get());
  const bool scrolled = scroller != nullptr && scroller->ScreenScrolled(*rows);
  // A dialog scrolled out of view while the user reads back stays held.
  if (!d && scrolled) d = t->dialog;
  if (d != t->dialog) {
    t->dialog = d;
    logDialog(*t, d);
    sessions_->SetTileDialog(ctx_, t->id, d);
  }
  if (scrolled && !seen && !d) {
    // A scrolled view may hide a request that waits: at most one try a second.
    const SteadyTime now = tclock_->Steady();
    if (t->revealTry == SteadyTime{} || now - t->revealTry >= std::chrono::seconds(1)) {
      t->revealTry = now;
      std::shared_ptr<tile> keep = t;
      goBG("reveal dialog", [this, keep] { revealDialog(keep); });
    }
  }
  observeFirstRun(*t, *rows);
  sessionDetail_->observeTurnErrors(t->tui.get(), t->id, *rows, t->turnErrs, t->turnRan);
  observeScreenControls(*t, *rows);
  observePanel(*t, *rows);
  if (dynamic_cast<const agents::InputSuggester*>(t->tui.get()) != nullptr) {
    auto [srows, styles] = screenStyled(*t);
    observeSuggestion(*t, srows, styles);
  }
}

void Core::logDialog(tile& t, const std::optional<agents::Dialog>& d) {
  std::string end;
  {
    std::lock_guard lock(t.endMu);
    end = t.screenEnd.empty() ? "other" : t.screenEnd;
  }
  std::string line = d ? Sprintf("dialog=%s questions=%d choices=%d multi=%t", d->Kind, d->Questions,
                                 d->Choices.size(), d->MultiSelect)
                       : std::string("dialog=none");
  line += " end=" + end;
  if (line == t.dialogSeen || (!d && t.dialogSeen.empty())) return;
  t.dialogSeen = line;
  logf("tile: %s %s", t.id, line);
}

void Core::noteTileStatus(const contract::SessionView& v) {
  if (!v.tileId || v.tileId->empty()) return;
  std::shared_ptr<tile> t;
  {
    std::lock_guard lock(tilesMu_);
    auto it = tiles_.find(*v.tileId);
    if (it == tiles_.end()) return;
    t = it->second;
  }
  t->quiet.store(v.status == "complete");
  t->working.store(v.status == "working");
  if (v.status == "working") {
    t->turnRan.store(true);
    setSuggestion(*t, v.id, "");  // a working agent suggests nothing
  }
}

std::string Core::tileScreenEnd(std::string_view tile_id) {
  Result<std::shared_ptr<tile>> t = tileByID(tile_id);
  if (!t) return "other";
  std::lock_guard lock((*t)->endMu);
  return (*t)->screenEnd.empty() ? "other" : (*t)->screenEnd;
}

void Core::exited(const std::shared_ptr<tile>& t, int64_t code) {
  const Context ctx = WithoutCancel(ctx_);
  const bool closed = t->closedByUser.load();
  const bool agent = t->kind == tile::kAgent;
  const bool sleepExit = t->sleeping.load() && !closed && agent;
  const int64_t rec = sleepExit ? 0 : code;
  const bool quitting = t->quitting.load();

  std::string session;
  if (agent) {
    health_->NoteManagedExit(t->id);
    // The shared MCP servers the launch held.
    mcpShareService_->end(t->id);
    fenrowMCP_->forgetTile(t->id);
    session = sessions_->TileOf(t->id);
    if (Error err = sessions_->PtyExited(ctx, t->id, rec, closed)) logf("core: tile %s exit: %v", t->id, err);
    if (!session.empty() && !sleepExit) sessionDetail_->turnErrors().forget(session);
    // The user closed the tile while its session was being put to sleep:
    // the session is not asleep.
    if (closed && t->sleeping.load() && !session.empty()) {
      if (Error err = sessions_->MarkSlept(ctx, session, Time())) logf("core: tile %s: %v", t->id, err);
    }
  } else if (!quitting) {
    Error err = st_->Terminals.Exited(ctx, t->id, tclock_->Now(), rec, closed);
    if (err && !Is(err, store::ErrNotFound)) logf("core: terminal %s close: %v", t->id, err);
    if (!Is(err, store::ErrNotFound) && settingService_->settings(ctx).restoreAfterRestart) saveTerminal(*t);
  }

  {
    // Input still queued has no process to go to.
    std::lock_guard lock(t->input.mu);
    t->input.ended = true;
    t->input.queue.clear();
    t->input.bytes = 0;
    t->input.cv.notify_all();
  }
  {
    std::lock_guard lock(t->mu);
    t->alive.store(false);
    t->exitCode = rec;
    t->session = session;
    t->screen.reset();
    t->feed.Reset();
    t->unsent.clear();
    if (agent) t->buf = tail(t->buf, kEndedKeep, 0);
  }
  // The task whose session ran in the tile loses it.
  tasks_->taskTileExited(t->id);
  emit("terminal:exit", contract::TerminalExit{.id = t->id, .exitCode = rec, .closedByUser = closed || sleepExit});
  if (agent) reapTileProcs(t, session);

  if (quitting) {
    dropTile(t);
  } else if (closed || sleepExit) {
    forgetTile(ctx, t);
  }
}

void Core::reapTileProcs(const std::shared_ptr<tile>& t, const std::string& session) {
  int64_t pid = 0;
  if (!session.empty()) {
    if (Result<store::Session> row = st_->Sessions.Get(ctx_, session)) pid = row->AgentPID;
  }
  goBG("tile-reap", [this, id = t->id, pid] { tileLayer_->reapTile(ctx_, id, pid); });
}

void Core::forgetTile(const Context& ctx, const std::shared_ptr<tile>& t) {
  dropTile(t);
  if (t->kind != tile::kAgent) return;
  std::string session;
  {
    std::lock_guard lock(t->mu);
    session = t->session;
  }
  if (session.empty()) return;
  if (Error err = sessions_->ForgetTile(ctx, session, t->id)) logf("core: tile %s: %v", t->id, err);
}

}  // namespace keplo::core
