#include "ptyx/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/format.h"
#include "base/process.h"
#include "base/syserr.h"
#include "ptyx/tree.h"

namespace keplo::ptyx {

KEPLO_SENTINEL(ErrSessionClosed, "ptyx: session closed");

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The waits of the close sequence: at most 5.3 s in all.
constexpr Duration kScanFirst = milliseconds(300);  // for the tree scan before the hang-up
constexpr Duration kGoneWait = seconds(2);          // for the tree to go after the hang-up
constexpr Duration kScanMore = seconds(1);          // for the tree scan before the kill
constexpr Duration kExitWait = seconds(2);          // for the exit after the kill
constexpr Duration kPass = milliseconds(20);        // one look of waitGone

constexpr const char* kMasterName = "/dev/ptmx";

// A flag set once, waited for on a Clock.
struct Event {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;

  void Set() {
    {
      std::lock_guard lock(mu);
      set = true;
    }
    cv.notify_all();
  }
  bool IsSet() {
    std::lock_guard lock(mu);
    return set;
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return set; });
  }
};

// Waits until e is set or d has passed on clock; true iff e was set.
bool WaitEvent(const Clock& clock, const std::shared_ptr<Event>& e, Duration d) {
  if (e->IsSet()) return true;
  auto fired = std::make_shared<bool>(false);  // guarded by e->mu
  Timer t = clock.AfterFunc(d, [e, fired] {
    {
      std::lock_guard lock(e->mu);
      *fired = true;
    }
    e->cv.notify_all();
  });
  std::unique_lock lock(e->mu);
  e->cv.wait(lock, [&] { return e->set || *fired; });
  bool set = e->set;
  lock.unlock();
  t.Stop();
  return set;
}

// One background read of a session's descendants.
struct TreeScan {
  std::shared_ptr<Event> done = std::make_shared<Event>();
  std::vector<proc> kids;  // written before done is set

  // kids when the scan finished within limit, else an empty list (the scan
  // goes on and may be waited for again).
  std::vector<proc> wait(const Clock& clock, Duration limit) {
    if (WaitEvent(clock, done, limit)) return kids;
    return {};
  }
};

// Everything a session shares with its threads.
struct State {
  std::shared_ptr<const Clock> clock;
  int pid = 0;
  int64_t created = 0;  // the child's start time, read right after the start (0: unknown)

  // The master side. Reads and writes hold a use of it; ClosePty marks it
  // closing, wakes every poll through the eventfd and closes it once no use
  // is left.
  std::mutex fd_mu;
  std::condition_variable fd_cv;
  int master = -1;       // guarded by fd_mu
  int users = 0;         // guarded by fd_mu
  bool closing = false;  // guarded by fd_mu
  UniqueFd wake;         // eventfd, readable once closing

  // The exit event; exit_code and wait_err are written before it is set.
  std::shared_ptr<Event> exited = std::make_shared<Event>();
  int exit_code = -1;
  Error wait_err;

  std::mutex mu;
  bool closed = false;  // guarded by mu: Close has begun

  // The close sequence runs once; later calls wait for it and get its result.
  std::mutex close_mu;
  std::condition_variable close_cv;
  int close_state = 0;  // guarded by close_mu: 0 not begun, 1 running, 2 done
  Error close_err;      // guarded by close_mu

  std::mutex watch_mu;
  CancelRegistration watch;  // guarded by watch_mu: the spawn context's end closes the session

  ~State() {
    if (master >= 0) ::close(master);
  }

  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }

  // Takes a use of the master; false once it is closing.
  bool Acquire(int* fd) {
    std::lock_guard lock(fd_mu);
    if (closing || master < 0) return false;
    users++;
    *fd = master;
    return true;
  }
  void Release() {
    std::lock_guard lock(fd_mu);
    if (--users == 0 && closing) fd_cv.notify_all();
  }

  // Waits until fd is ready for events or the master is closing; false then.
  bool PollReady(int fd, short events) {
    for (;;) {
      struct pollfd pfds[2] = {{fd, events, 0}, {wake.get(), POLLIN, 0}};
      int rc = ::poll(pfds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return true;  // let the read or write report it
      if (pfds[1].revents != 0) return false;
      if (pfds[0].revents != 0) return true;
    }
  }

  Error ClosePty() {
    std::unique_lock lock(fd_mu);
    if (closing) return {};
    closing = true;
    uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
    fd_cv.wait(lock, [&] { return users == 0; });
    Error err;
    if (master >= 0 && ::close(master) != 0 && errno != EINTR) err = PathError("close", kMasterName, errno);
    master = -1;
    return err;
  }

  std::shared_ptr<TreeScan> StartTreeScan() {
    auto scan = std::make_shared<TreeScan>();
    int leader = pid;
    int64_t started = created;
    try {
      std::thread([scan, leader, started] {
        scan->kids = descendants(leader, started);
        scan->done->Set();
      }).detach();
    } catch (const std::system_error&) {
      scan->done->Set();  // no thread: an empty list
    }
    return scan;
  }

  // SIGHUP to the group while it is ours.
  Error hangup(const std::vector<proc>& kids) {
    if (!groupOurs(pid, !exited->IsSet(), kids)) return {};
    if (::kill(-pid, SIGHUP) != 0 && errno != ESRCH) return SyscallError("kill", errno);
    return {};
  }

  // Waits at most limit for the leader to exit and the scanned tree to go.
  void waitGone(TreeScan& scan, Duration limit) {
    const SteadyTime deadline = clock->Steady() + limit;
    for (;;) {
      bool leader_gone = exited->IsSet();
      if (leader_gone && scan.done->IsSet() && !anyAlive(scan.kids)) return;
      Duration left = deadline - clock->Steady();
      if (left <= Duration(0)) return;
      Duration step = std::min(kPass, left);
      if (!leader_gone) {
        WaitEvent(*clock, exited, step);
      } else if (!scan.done->IsSet()) {
        WaitEvent(*clock, scan.done, step);
      } else {
        (void)clock->Sleep(Context(), step);
      }
    }
  }

  Error CloseSequence() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    auto scan = StartTreeScan();
    Error hup = hangup(scan->wait(*clock, kScanFirst));
    waitGone(*scan, kGoneWait);
    Error kill = killTree(pid, groupOurs(pid, !exited->IsSet(), scan->wait(*clock, kScanMore)), scan->kids);
    if (!WaitEvent(*clock, exited, kExitWait)) {
      kill = Join({kill, Errorf("ptyx: pid %d still running %s after kill", pid, kExitWait)});
    }
    Error pty = ClosePty();
    return Join({hup, kill, pty});
  }

  Error Close() {
    std::unique_lock lock(close_mu);
    if (close_state == 0) {
      close_state = 1;
      lock.unlock();
      Error err = CloseSequence();
      lock.lock();
      close_err = err;
      close_state = 2;
      close_cv.notify_all();
    }
    close_cv.wait(lock, [&] { return close_state == 2; });
    return close_err;
  }

  Error Kill() {
    auto scan = StartTreeScan();
    std::vector<proc> kids = scan->wait(*clock, kScanFirst);
    return killTree(pid, groupOurs(pid, !exited->IsSet(), kids), kids);
  }

  // The exit waiter: reaps the child (that pid only) and sets the exit event.
  void WaitExit() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      exit_code = -1;
      wait_err = SyscallError("wait", errno);
    } else if (WIFEXITED(status)) {
      exit_code = WEXITSTATUS(status);
    } else {
      exit_code = -1;
    }
    exited->Set();
    CancelRegistration reg;
    {
      std::lock_guard lock(watch_mu);
      reg = std::move(watch);
    }
    reg.Remove();
  }
};

class ptySession final : public Killer {
 public:
  ptySession(std::shared_ptr<State> s, std::thread waiter) : s_(std::move(s)), waiter_(std::move(waiter)) {}

  // A session dropped without Close still ends its process tree.
  ~ptySession() override {
    CancelRegistration reg;
    {
      std::lock_guard lock(s_->watch_mu);
      reg = std::move(s_->watch);
    }
    reg.Remove();
    s_->Close();
    if (s_->exited->IsSet()) {
      waiter_.join();
    } else {
      waiter_.detach();  // a child that not even SIGKILL ended: its waiter keeps the state alive
    }
  }

  Error Close() override { return s_->Close(); }
  int Pid() const override { return s_->pid; }

  Result<size_t> Read(std::span<char> buf) override {
    int fd;
    if (!s_->Acquire(&fd)) return size_t{0};
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) {
        s_->Release();
        return static_cast<size_t>(n);
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN) {
        if (s_->PollReady(fd, POLLIN)) continue;
        s_->Release();
        return size_t{0};  // closed meanwhile
      }
      s_->Release();
      if (e == EIO || e == EBADF) return size_t{0};  // no process holds the terminal any more
      return Fail(PathError("read", kMasterName, e));
    }
  }

  Error Resize(uint16_t cols, uint16_t rows) override {
    if (s_->isClosed()) return ErrSessionClosed;
    if (cols == 0 || rows == 0) return Errorf("ptyx: invalid size %dx%d", cols, rows);
    int fd;
    if (!s_->Acquire(&fd)) return ErrSessionClosed;
    struct winsize ws = {rows, cols, 0, 0};
    int rc = ::ioctl(fd, TIOCSWINSZ, &ws);
    int e = errno;
    s_->Release();
    if (rc != 0) return SyscallError("ioctl", e);
    return {};
  }

  ExitStatus Wait() override {
    s_->exited->Wait();
    return ExitStatus{s_->exit_code, s_->wait_err};
  }

  Result<size_t> Write(std::string_view data) override {
    if (s_->isClosed()) return Fail(ErrSessionClosed);
    int fd;
    if (!s_->Acquire(&fd)) return Fail(ErrSessionClosed);
    size_t done = 0;
    Error err;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      int e = errno;
      if (n < 0 && e == EINTR) continue;
      if (n < 0 && e == EAGAIN) {
        if (s_->PollReady(fd, POLLOUT)) continue;
        err = ErrSessionClosed;
        break;
      }
      err = PathError("write", kMasterName, n < 0 ? e : EIO);
      break;
    }
    s_->Release();
    if (err) return Fail(err);
    return done;
  }

  Error Kill() override { return s_->Kill(); }

 private:
  std::shared_ptr<State> s_;
  std::thread waiter_;
};

Error OpenError(const char* op, int e) { return Errorf("ptyx: open pty: %w", SyscallError(op, e)); }

}  // namespace

spawner::spawner(std::shared_ptr<const Clock> clock) : clock_(clock ? std::move(clock) : RealClock::Shared()) {}

Result<std::unique_ptr<Session>> spawner::Spawn(const Context& ctx, const Spec& spec) {
  if (spec.Path.empty()) return Fail(Error::New("ptyx: empty Spec.Path"));
  if (Error e = ctx.Err()) return Fail(e);

  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return Fail(OpenError("posix_openpt", errno));
  UniqueFd master(m);
  if (::grantpt(m) != 0) return Fail(OpenError("grantpt", errno));
  if (::unlockpt(m) != 0) return Fail(OpenError("unlockpt", errno));
  char name[128];
  if (int e = ::ptsname_r(m, name, sizeof name); e != 0) return Fail(OpenError("ptsname", e));
  if (spec.Cols != 0 && spec.Rows != 0) {
    struct winsize ws = {spec.Rows, spec.Cols, 0, 0};
    if (::ioctl(m, TIOCSWINSZ, &ws) != 0) return Fail(Errorf("ptyx: initial resize: %w", SyscallError("ioctl", errno)));
  }
  int fl = ::fcntl(m, F_GETFL);
  if (fl < 0 || ::fcntl(m, F_SETFL, fl | O_NONBLOCK) != 0) return Fail(OpenError("fcntl", errno));
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return Fail(OpenError("eventfd", errno));

  auto s = std::make_shared<State>();
  s->clock = clock_;
  s->wake = UniqueFd(efd);

  Command cmd;
  cmd.args.reserve(spec.Args.size() + 1);
  cmd.args.push_back(spec.Path);
  cmd.args.insert(cmd.args.end(), spec.Args.begin(), spec.Args.end());
  if (!spec.Env.empty()) cmd.env = spec.Env;
  cmd.dir = spec.Dir;
  cmd.new_session = true;
  cmd.terminal = name;
  auto pid = StartCommand(cmd);
  if (!pid) return Fail(Errorf("ptyx: start %s: %w", spec.Path, pid.error()));
  s->pid = *pid;
  s->created = createdAt(*pid);
  {
    std::lock_guard lock(s->fd_mu);
    s->master = master.release();
  }

  std::thread waiter;
  try {
    waiter = std::thread([s] { s->WaitExit(); });
  } catch (const std::system_error& e) {
    ::kill(-s->pid, SIGKILL);
    while (::waitpid(s->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(Errorf("ptyx: start %s: %s", spec.Path, e.what()));
  }
  auto session = std::make_unique<ptySession>(s, std::move(waiter));
  std::weak_ptr<State> weak = s;
  CancelRegistration reg = ctx.OnCancel([weak] {
    auto st = weak.lock();
    if (!st || st->exited->IsSet()) return;
    try {
      std::thread([st] { st->Close(); }).detach();
    } catch (const std::system_error&) {
      // No thread to close on: the owner's Close or destructor still ends it.
    }
  });
  {
    std::lock_guard lock(s->watch_mu);
    if (!s->exited->IsSet()) s->watch = std::move(reg);
  }
  return std::unique_ptr<Session>(std::move(session));
}

}  // namespace keplo::ptyx
