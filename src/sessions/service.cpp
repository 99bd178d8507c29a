// Construction, the event queue, the event loop, pruning and Close.
#include "sessions/service.h"

#include <condition_variable>
#include <deque>

#include "agents/hook.h"
#include "ptyx/tree.h"
#include "sessions/request.h"
#include "store/store.h"

namespace keplo::sessions {

Emitter::~Emitter() = default;

namespace {

constexpr Duration kTick = 2 * kSecond;
constexpr Duration kBackgroundTick = 10 * kSecond;
constexpr Duration kPruneEvery = kHour;
// Queued hook events folded under one commit at most: a burst holds the
// store's writer (and the service's lock) for a few milliseconds at a time.
constexpr size_t kBatchMax = 64;
constexpr Duration kKeepEvents = 7 * 24 * kHour;
constexpr Duration kKeepUsage = 90 * 24 * kHour;

}  // namespace

// The hook-event queue, the loop's tick mark and the work timers post: one
// lock, one wake-up for the loop and one for waiting senders. Shared with the
// timers, so a late timer never touches a destroyed service; a timer only
// posts here (a short lock, no store, no service lock), and the loop runs
// the work.
struct Service::Mailbox {
  explicit Mailbox(size_t capacity) : cap(capacity) {}
  const size_t cap;
  std::mutex mu;                 // guards q, tick, jobs, queued and handled
  std::condition_variable cv;    // an event, a tick or a job arrived
  std::condition_variable room;  // an event was taken
  std::condition_variable done;  // an event was handled
  std::deque<agents::Event> q;
  bool tick = false;
  std::deque<std::function<void()>> jobs;  // run by the loop, before the next event
  uint64_t queued = 0;                     // events ever put on q
  uint64_t handled = 0;                    // events HandleEvents returned from
};

std::string SessionID(std::string_view agent, std::string_view native_id) {
  std::string id(agent);
  id += ':';
  id += native_id;
  return id;
}

bool IsProvisional(std::string_view id) {
  size_t colon = id.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view native = id.substr(colon + 1);
  return native.starts_with("tile-") || native.starts_with("proc-");
}

Service::Service(store::Store* st, const agents::Registry* reg, std::shared_ptr<Emitter> em,
                 std::shared_ptr<const Clock> clock, Options opts)
    : st_(st),
      reg_(reg),
      em_(std::move(em)),
      clock_(clock ? std::move(clock) : RealClock::Shared()),
      opts_(std::move(opts)),
      bg_(opts_.Logf) {
  if (opts_.QueueSize <= 0) opts_.QueueSize = 256;
  if (opts_.TurnEndGrace == Duration::zero()) opts_.TurnEndGrace = 2 * kSecond;
  if (opts_.DiffDebounce <= Duration::zero()) opts_.DiffDebounce = 750 * kMillisecond;
  // The process tree of /proc, start times checked on every link.
  if (!opts_.Ancestors) {
    opts_.Ancestors = [](int64_t pid) {
      std::vector<int64_t> out;
      for (int p : ptyx::Ancestors(static_cast<int>(pid))) out.push_back(p);
      return out;
    };
  }
  if (!opts_.IsDescendant) {
    opts_.IsDescendant = [](int64_t pid, int64_t ancestor) {
      return ptyx::IsDescendant(static_cast<int>(pid), static_cast<int>(ancestor));
    };
  }
  wt_ = opts_.Worktrees;
  if (wt_ == nullptr) {
    ownResolver_ = std::make_unique<worktrees::Resolver>(worktrees::Resolver::Options{.clock = clock_});
    wt_ = ownResolver_.get();
  }
  diff_ = opts_.Diff;
  if (diff_) deb_ = std::make_unique<diff::Debouncer>(opts_.DiffDebounce, clock_);
  // The run's key for screen ids, made here rather than at a sub-command's
  // start; without a random source the program stops now.
  (void)screenKey();
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = ctx;
  cancel_ = cancel;
  events_ = std::make_shared<Mailbox>(static_cast<size_t>(opts_.QueueSize));
}

Service::~Service() { Close(); }

agents::AdapterPtr Service::adapterFor(std::string_view agent) const {
  return reg_ != nullptr ? reg_->Lookup(agent) : agents::Lookup(agent);
}

void Service::SetBackground(bool on) { background_.store(on); }

void Service::Enqueue(agents::Event ev) {
  Mailbox& mb = *events_;
  std::unique_lock lock(mb.mu);
  // After Close the event is dropped, whether or not there is room.
  if (!WaitCondition(ctx_, mb.room, lock, [&] { return ctx_.IsDone() || mb.q.size() < mb.cap; }) || ctx_.IsDone()) {
    return;
  }
  mb.q.push_back(std::move(ev));
  mb.queued++;
  mb.cv.notify_one();
}

Error Service::Settle(const Context& ctx) {
  Mailbox& mb = *events_;
  std::unique_lock lock(mb.mu);
  const uint64_t target = mb.queued;
  auto [both, cancel] = WithCancel(ctx);
  CancelRegistration on_close = ctx_.OnCancel([c = cancel] { c(); });
  (void)WaitCondition(both, mb.done, lock, [&] { return mb.handled >= target; });
  // An event dropped by Close (queued or not) was never handled.
  if (ctx_.IsDone()) return Error::New("sessions: closed");
  if (mb.handled >= target) return {};
  return ctx.Err();
}

Timer Service::armTick() {
  Duration period = background_.load() ? kBackgroundTick : kTick;
  std::weak_ptr<Mailbox> weak = events_;
  return clock_->AfterFunc(period, [weak] {
    std::shared_ptr<Mailbox> mb = weak.lock();
    if (!mb) return;
    std::lock_guard lock(mb->mu);
    mb->tick = true;
    mb->cv.notify_all();
  });
}

std::function<void()> Service::poster(std::function<void()> job) {
  std::weak_ptr<Mailbox> weak = events_;
  return [weak, job = std::move(job)] {
    std::shared_ptr<Mailbox> mb = weak.lock();
    if (!mb) return;
    std::lock_guard lock(mb->mu);
    mb->jobs.push_back(job);
    mb->cv.notify_all();
  };
}

bool Service::runPosted() {
  Mailbox& mb = *events_;
  std::function<void()> job;
  {
    std::lock_guard lock(mb.mu);
    if (mb.jobs.empty()) return false;
    job = std::move(mb.jobs.front());
    mb.jobs.pop_front();
  }
  job();
  return true;
}

Error Service::Run(const Context& ctx) {
  // One context that ends with either the caller's or the service's own.
  auto [both, cancel_both] = WithCancel(ctx);
  CancelRegistration on_close = ctx_.OnCancel([c = cancel_both] { c(); });

  prune(ctx);
  SteadyTime last_prune = clock_->Steady();
  Timer tick = armTick();
  Mailbox& mb = *events_;
  for (;;) {
    std::unique_lock lock(mb.mu);
    (void)WaitCondition(both, mb.cv, lock, [&] { return mb.tick || !mb.q.empty() || !mb.jobs.empty(); });
    if (both.IsDone()) break;
    if (!mb.jobs.empty()) {
      lock.unlock();
      (void)runPosted();
      continue;
    }
    if (mb.tick) {
      mb.tick = false;
      lock.unlock();
      CheckLiveness(ctx);
      if (clock_->Since(last_prune) >= kPruneEvery) {
        prune(ctx);
        last_prune = clock_->Steady();
      }
      // Armed again only now, so that checks never pile up; a switch to the
      // background shows at this arming.
      tick = armTick();
      continue;
    }
    // Every event queued now, up to a bound, is folded in one go: in their
    // order, each as by HandleEvent, with one commit of the store for all.
    std::vector<agents::Event> batch;
    while (!mb.q.empty() && batch.size() < kBatchMax) {
      batch.push_back(std::move(mb.q.front()));
      mb.q.pop_front();
    }
    mb.room.notify_all();
    lock.unlock();
    std::vector<Error> errs = HandleEvents(ctx, batch);
    for (size_t i = 0; i < batch.size(); i++) {
      if (const Error& err = errs[i]) {
        const agents::Event& ev = batch[i];
        logf("sessions: event %s (%s %s): %v", ev.eventId, ev.agent, ev.nativeEvent, err);
      }
    }
    {
      std::lock_guard done(mb.mu);
      mb.handled += batch.size();
      mb.done.notify_all();
    }
  }
  tick.Stop();
  {
    std::lock_guard lock(mb.mu);
    mb.tick = false;
    mb.jobs.clear();
    // The hooks were answered already; the next start recovers these
    // sessions from their rows, transcripts and scans.
    if (!mb.q.empty()) logf("sessions: %d queued event(s) left unhandled", mb.q.size());
  }
  if (ctx.IsDone()) return ctx.Err();
  return ctx_.Err();
}

void Service::prune(const Context& ctx) {
  const Time now = this->now();
  if (Result<int64_t> n = st_->Events.Prune(ctx, now.Add(-kKeepEvents)); !n) {
    logf("sessions: prune events: %v", n.error());
  }
  if (Result<int64_t> n = st_->UsageMessages.Prune(ctx, now.Add(-kKeepUsage)); !n) {
    logf("sessions: prune usage messages: %v", n.error());
  }
}

void Service::Close() {
  if (closed_.exchange(true)) return;
  cancel_();
  stopSettling();
  stopPtyTimers();
  if (deb_) deb_->Close();
  bg_.Stop();
}

}  // namespace keplo::sessions
