#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/env.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/procfs.h"
#include "base/syserr.h"

namespace keplo {

KEPLO_SENTINEL(ErrExecNotFound, "executable file not found in $PATH");

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

KEPLO_SENTINEL(ErrDot, "cannot run executable found relative to current directory");

// Go's exec.Error: `exec: "name": cause`.
Error ExecError(std::string_view name, const Error& cause) { return Errorf("exec: %q: %w", name, cause); }

// 0 when path is an executable non-folder, else an errno.
int CheckExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::eaccess(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Result<std::pair<UniqueFd, UniqueFd>> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SyscallError("pipe2", errno));
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

Error SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return SyscallError("fcntl", errno);
  return {};
}

// Owns posix_spawn's attribute and file-action objects.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Writes to a pipe whose reader may be gone without raising SIGPIPE in this
// process, whatever the process's disposition of SIGPIPE: the signal is
// blocked in this thread for the write and a SIGPIPE it raised is consumed.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t r = ::write(fd, data, n);
  int saved = errno;
  if (r < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return r;
}

// True while any process of group pgid exists (an EPERM answer still means
// someone is there).
bool GroupAlive(int pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

// One output stream of the child.
struct Sink {
  UniqueFd fd;
  std::string* data = nullptr;
  size_t cap = 0;
  uint64_t* dropped = nullptr;
  const std::function<bool(std::string_view)>* reader = nullptr;  // hands chunks on instead of keeping them
  bool stop = false;  // the reader asked to stop; later output is discarded

  // Reads what is there (at most max_reads chunks); returns false at end of
  // stream or on error.
  bool Drain(int max_reads = 64) {
    char buf[64 * 1024];
    for (int i = 0; i < max_reads; ++i) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        fd.reset();
        return false;
      }
      if (n == 0) {
        fd.reset();
        return false;
      }
      size_t got = static_cast<size_t>(n);
      if (reader != nullptr) {
        if (!stop && !(*reader)(std::string_view(buf, got))) stop = true;
        if (got < sizeof buf || stop) return true;
        continue;
      }
      size_t keep = data->size() < cap ? std::min(got, cap - data->size()) : 0;
      data->append(buf, keep);
      *dropped += got - keep;
      if (got < sizeof buf) return true;
    }
    return true;
  }
};

// A started child: ends its group and reaps it on every path out.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {
    if (auto fd = PidfdOpen(pid)) pidfd_ = std::move(*fd);
  }
  ~Child() {
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      siginfo_t info;
      while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) < 0 && errno == EINTR) {
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  // The descriptor to poll for the child's exit, or -1 (no pidfd, or reaped).
  int exit_fd() const { return reaped_ ? -1 : pidfd_.get(); }

  // Reaps the child if it has exited; true once reaped.
  bool TryReap(RunResult& r) {
    if (reaped_) return true;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 || info.si_pid == 0) return false;
    reaped_ = true;
    if (info.si_code == CLD_EXITED) {
      r.exited = true;
      r.exit_code = info.si_status;
    } else {
      r.signal = info.si_status;
      r.core_dumped = info.si_code == CLD_DUMPED;
    }
    return true;
  }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  bool reaped_ = false;
};

// What every start checks and computes before spawning.
struct Prepared {
  std::string path;              // the program, found by LookPath
  std::vector<std::string> env;  // de-duplicated, the last entry of a key winning
};

Result<Prepared> Prepare(const Command& cmd) {
  if (cmd.args.empty()) return Fail(Error::New("exec: no command"));
  for (const std::string& a : cmd.args) {
    if (HasNul(a)) return Fail(ExecError(cmd.args[0], SyscallError("fork/exec", EINVAL)));
  }
  int dropped_nul = 0;
  Prepared p;
  p.env = DedupEnv(cmd.env ? *cmd.env : Environ(), &dropped_nul);
  if (dropped_nul > 0) return Fail(Error::New("exec: environment variable contains NUL"));

  auto path = LookPath(cmd.args[0]);
  if (!path) return Fail(path.error());
  p.path = std::move(*path);
  if (!cmd.dir.empty()) {
    auto st = Stat(cmd.dir);
    if (!st) return Fail(PathError("chdir", cmd.dir, ErrnoOf(st.error())));
    if (!st->IsDir()) return Fail(PathError("chdir", cmd.dir, ENOTDIR));
  }
  return p;
}

// Spawns the prepared cmd with child_in, child_out and child_err as its
// standard streams (or cmd.terminal opened on all three): a process group of
// its own (or a session), every signal at its default action, an empty
// signal mask, no other descriptor.
Result<pid_t> SpawnChild(const Command& cmd, const Prepared& p, int child_in, int child_out, int child_err) {
  std::vector<char*> argv;
  for (const std::string& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : p.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  SpawnSetup s;
  // Every signal back to its default action. sigfillset leaves out glibc's
  // two internal signals (32 and 33) and sigaddset refuses them, yet
  // posix_spawn sets them to SIG_IGN in the child unless the default set
  // names them, and SIG_IGN survives the exec. A set with every bit set
  // names them too.
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  // A new session also makes the child the leader of a new process group.
  short group_flag = cmd.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&s.attr, group_flag | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  if (!cmd.terminal.empty()) {
    // glibc runs the file actions after setsid: opening the terminal (without
    // O_NOCTTY) in the new session makes it the controlling terminal.
    posix_spawn_file_actions_addopen(&s.actions, 0, cmd.terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&s.actions, 0, 1);
    posix_spawn_file_actions_adddup2(&s.actions, 0, 2);
  } else {
    posix_spawn_file_actions_adddup2(&s.actions, child_in, 0);
    posix_spawn_file_actions_adddup2(&s.actions, child_out, 1);
    posix_spawn_file_actions_adddup2(&s.actions, child_err, 2);
  }
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, cmd.dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  pid_t pid = 0;
  // posix_spawn reports a failed exec (or chdir, or open) in the child as its result.
  int rc = ::posix_spawn(&pid, p.path.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) {
    if (!cmd.dir.empty() && ::access(cmd.dir.c_str(), X_OK) != 0) return Fail(PathError("chdir", cmd.dir, errno));
    return Fail(PathError("fork/exec", p.path, rc));
  }
  return pid;
}

// The child's standard streams. The parent's ends are non-blocking, every
// end is close-on-exec; posix_spawn's dup2 onto 0, 1 and 2 gives the child
// plain copies. A stream given as a descriptor is passed on instead.
struct Stdio {
  UniqueFd out_read, out_write, err_read, err_write, in_read, in_write;
  int child_in = -1, child_out = -1, child_err = -1;

  // Closes the child's ends in the parent once the child has them.
  void CloseChildEnds() {
    in_read.reset();
    out_write.reset();
    err_write.reset();
  }
};

Result<Stdio> MakeStdio(const Command& cmd) {
  Stdio io;
  auto capture = [](UniqueFd& read_end, UniqueFd& write_end) -> Error {
    auto p = MakePipe();
    if (!p) return p.error();
    read_end = std::move(p->first);
    write_end = std::move(p->second);
    return SetNonBlocking(read_end.get());
  };
  if (cmd.stdout_fd < 0) {
    if (Error e = capture(io.out_read, io.out_write)) return Fail(e);
  }
  if (cmd.stderr_fd < 0 && !cmd.stderr_to_stdout) {
    if (Error e = capture(io.err_read, io.err_write)) return Fail(e);
  }
  if (cmd.stdin_fd < 0 && !cmd.stdin_data.empty()) {
    auto in = MakePipe();
    if (!in) return Fail(in.error());
    io.in_read = std::move(in->first);
    io.in_write = std::move(in->second);
    if (Error e = SetNonBlocking(io.in_write.get())) return Fail(e);
  } else if (cmd.stdin_fd < 0) {
    auto null = OpenFile("/dev/null", O_RDONLY);
    if (!null) return Fail(null.error());
    io.in_read = std::move(*null);
  }
  io.child_in = cmd.stdin_fd >= 0 ? cmd.stdin_fd : io.in_read.get();
  io.child_out = cmd.stdout_fd >= 0 ? cmd.stdout_fd : io.out_write.get();
  io.child_err = cmd.stderr_to_stdout ? io.child_out : cmd.stderr_fd >= 0 ? cmd.stderr_fd : io.err_write.get();
  return io;
}

// Watches one started child until it and its output are done: drains both
// output streams into capped buffers, feeds its input, and on a time-out or
// a cancel ends its group (SIGTERM, the grace period, SIGKILL). `wake`
// becomes readable when ctx ends.
class Supervisor {
 public:
  Supervisor(const Context& ctx, const Command& cmd, Child& child, Stdio& io, int wake)
      : ctx_(ctx), cmd_(cmd), child_(child), in_write_(std::move(io.in_write)), wake_(wake), input_(cmd.stdin_data) {
    r_.pid = child.pid();
    sinks_[0] = {std::move(io.out_read), &r_.stdout_data, cmd.stdout_cap, &r_.stdout_dropped};
    sinks_[1] = {std::move(io.err_read), &r_.stderr_data, cmd.stderr_cap, &r_.stderr_dropped};
    if (cmd.stdout_reader) sinks_[0].reader = &cmd.stdout_reader;
  }

  Result<RunResult> Run() {
    const auto deadline = Clock::now() + cmd_.timeout;
    const bool has_deadline = cmd_.timeout.count() > 0;
    for (;;) {
      child_.TryReap(r_);
      bool outputs_open = sinks_[0].fd.valid() || sinks_[1].fd.valid();
      auto now = Clock::now();
      if (child_.reaped()) {
        if (!stopping_ && !outputs_open) break;
        if (stopping_ && !GroupAlive(child_.pid()) && (!outputs_open || killed_)) break;
        // With wait_delay, streams a left-behind process holds open are
        // closed that long after the exit.
        if (!stopping_ && cmd_.wait_delay.count() > 0) {
          if (!close_at_) close_at_ = now + cmd_.wait_delay;
          if (now >= *close_at_) {
            for (Sink& sink : sinks_) {
              if (sink.fd.valid() && !sink.stop) sink.Drain(16);
            }
            if (sinks_[0].fd.valid() || sinks_[1].fd.valid()) r_.pipes_closed = true;
            sinks_[0].fd.reset();
            sinks_[1].fd.reset();
            break;
          }
        }
      }
      if (!stopping_ && sinks_[0].stop) BeginStop(Why::kReader);
      if (!stopping_ && has_deadline && now >= deadline) BeginStop(Why::kTimeout);
      if (!stopping_ && ctx_.IsDone()) BeginStop(Why::kCancel);
      if (stopping_ && !killed_ && now >= kill_at_) {
        ::kill(-child_.pid(), SIGKILL);
        killed_ = true;
        give_up_at_ = now + kill_wait_;
      }
      if (killed_ && child_.reaped() && now >= give_up_at_) break;  // a member stuck in the kernel
      if (Error e = WaitOnce(now, has_deadline, deadline)) return Fail(e);
    }
    // After a forced end, keep what is already buffered in the pipes (a
    // stopped reader gets nothing more).
    for (Sink& sink : sinks_) {
      if (sink.fd.valid() && !sink.stop) sink.Drain(16);
    }
    return std::move(r_);
  }

 private:
  enum class Why { kTimeout, kCancel, kReader };
  // Starts ending the group: SIGTERM now and SIGKILL after the grace period,
  // or SIGKILL at once (no grace, or the reader asked to stop).
  void BeginStop(Why why) {
    if (stopping_) return;
    stopping_ = true;
    if (why == Why::kTimeout) {
      r_.timed_out = true;
    } else if (why == Why::kCancel) {
      r_.canceled = true;
      r_.cancel_cause = ctx_.Err();
    } else {
      r_.stopped = true;
    }
    in_write_.reset();
    if (why == Why::kReader || cmd_.grace.count() <= 0) {
      ::kill(-child_.pid(), SIGKILL);
      killed_ = true;
      give_up_at_ = Clock::now() + kill_wait_;
      return;
    }
    ::kill(-child_.pid(), SIGTERM);
    kill_at_ = Clock::now() + cmd_.grace;
  }

  // Waits for output, input room, the child's exit, a cancel or a timer, and
  // handles what came.
  Error WaitOnce(Clock::time_point now, bool has_deadline, Clock::time_point deadline) {
    struct pollfd pfds[5];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_wake = -1;
    if (sinks_[0].fd.valid()) idx_out = n, pfds[n++] = {sinks_[0].fd.get(), POLLIN, 0};
    if (sinks_[1].fd.valid()) idx_err = n, pfds[n++] = {sinks_[1].fd.get(), POLLIN, 0};
    if (in_write_.valid()) idx_in = n, pfds[n++] = {in_write_.get(), POLLOUT, 0};
    if (child_.exit_fd() >= 0) pfds[n++] = {child_.exit_fd(), POLLIN, 0};
    if (!stopping_) idx_wake = n, pfds[n++] = {wake_, POLLIN, 0};

    auto wait = milliseconds(-1);
    auto limit = [&](Clock::time_point t) {
      auto d = std::chrono::ceil<milliseconds>(t - now);
      if (d < milliseconds(0)) d = milliseconds(0);
      if (wait < milliseconds(0) || d < wait) wait = d;
    };
    if (!stopping_ && has_deadline) limit(deadline);
    if (!stopping_ && close_at_) limit(*close_at_);
    if (stopping_ && !killed_) limit(kill_at_);
    if (killed_ && now < give_up_at_) limit(give_up_at_);
    // The group's end gives no event: look again every 50 ms while ending it.
    // Without a pidfd the child's exit gives none either.
    if ((stopping_ && child_.reaped()) || (child_.exit_fd() < 0 && !child_.reaped())) limit(now + milliseconds(50));
    if (!stopping_) wait = milliseconds(ctx_.PollTimeout(static_cast<int>(std::min<int64_t>(wait.count(), INT32_MAX))));
    if (n == 0 && wait < milliseconds(0)) wait = milliseconds(50);

    int pr = ::poll(pfds, static_cast<nfds_t>(n), static_cast<int>(std::min<int64_t>(wait.count(), INT32_MAX)));
    if (pr < 0) return errno == EINTR ? Error() : SyscallError("poll", errno);
    if (idx_out >= 0 && pfds[idx_out].revents != 0) sinks_[0].Drain();
    if (idx_err >= 0 && pfds[idx_err].revents != 0) sinks_[1].Drain();
    if (idx_in >= 0 && pfds[idx_in].revents != 0) {
      ssize_t w = WriteNoSigpipe(in_write_.get(), input_.data(), std::min<size_t>(input_.size(), 64 * 1024));
      if (w > 0) input_.remove_prefix(static_cast<size_t>(w));
      // The child closed its input (EPIPE) or we are done: either way, stop.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || input_.empty()) in_write_.reset();
    }
    if (idx_wake >= 0 && pfds[idx_wake].revents != 0) BeginStop(Why::kCancel);
    return {};
  }

  const Context& ctx_;
  const Command& cmd_;
  Child& child_;
  UniqueFd in_write_;
  int wake_;
  std::string_view input_;  // what is still to be written to the child
  Sink sinks_[2];
  RunResult r_;
  const std::chrono::nanoseconds kill_wait_ = cmd_.kill_wait.count() < 0 ? cmd_.grace : cmd_.kill_wait;
  bool stopping_ = false;  // the group is being ended (SIGTERM, or SIGKILL at once)
  bool killed_ = false;    // SIGKILL sent to the group
  Clock::time_point kill_at_{}, give_up_at_{};
  std::optional<Clock::time_point> close_at_;  // with wait_delay: when open streams are closed after the exit
};

Result<RunResult> RunWith(const Context& ctx, const Command& cmd) {
  if (cmd.args.empty()) return Fail(Error::New("exec: no command"));
  if (Error e = ctx.Err()) return Fail(e);
  auto prepared = Prepare(cmd);
  if (!prepared) return Fail(prepared.error());
  auto io = MakeStdio(cmd);
  if (!io) return Fail(io.error());

  // The context's end makes wake readable; the supervisor watches it.
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return Fail(SyscallError("eventfd", errno));
  UniqueFd wake(efd);
  CancelRegistration on_cancel = ctx.OnCancel([efd] {
    uint64_t one = 1;
    (void)!::write(efd, &one, sizeof one);
  });

  auto pid = SpawnChild(cmd, *prepared, io->child_in, io->child_out, io->child_err);
  if (!pid) return Fail(pid.error());
  Child child(*pid);
  io->CloseChildEnds();
  return Supervisor(ctx, cmd, child, *io, wake.get()).Run();
}

}  // namespace

std::string SignalText(int sig) {
  const char* desc = sigdescr_np(sig);  // English, never localised
  if (desc == nullptr) return "signal " + std::to_string(sig);
  std::string text(desc);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error RunResult::Err() const {
  if (canceled) return cancel_cause ? cancel_cause : ErrCanceled;
  if (timed_out) return ErrDeadlineExceeded;
  if (exited) {
    if (exit_code == 0) return {};
    return Error::WithPayload(Sprintf("exit status %d", exit_code), ExitStatus{true, exit_code, 0});
  }
  return Error::WithPayload(Sprintf("signal: %s%s", SignalText(signal), core_dumped ? " (core dumped)" : ""),
                            ExitStatus{false, -1, signal});
}

Result<std::string> LookPath(std::string_view file) {
  std::string f(file);
  if (f.find('/') != std::string::npos) {
    int e = CheckExecutable(f);
    if (e != 0) return Fail(ExecError(file, PathError("stat", f, e)));
    return f;
  }
  std::string path = Getenv("PATH");
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + f;
    if (CheckExecutable(candidate) == 0) {
      if (dir[0] != '/') return Fail(ExecError(file, ErrDot));
      return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return Fail(ExecError(file, ErrExecNotFound));
}

Result<RunResult> RunCommand(const Context& ctx, const Command& cmd) { return RunWith(ctx, cmd); }

Result<int> StartCommand(const Command& cmd) {
  if (!cmd.stdin_data.empty()) return Fail(Error::New("exec: StartCommand takes no stdin_data"));
  auto prepared = Prepare(cmd);
  if (!prepared) return Fail(prepared.error());
  UniqueFd null;
  if (cmd.terminal.empty() && (cmd.stdin_fd < 0 || cmd.stdout_fd < 0 || cmd.stderr_fd < 0)) {
    auto opened = OpenFile("/dev/null", O_RDWR);
    if (!opened) return Fail(opened.error());
    null = std::move(*opened);
  }
  auto pick = [&](int fd) { return fd >= 0 ? fd : null.get(); };
  auto pid = SpawnChild(cmd, *prepared, pick(cmd.stdin_fd), pick(cmd.stdout_fd), pick(cmd.stderr_fd));
  if (!pid) return Fail(pid.error());
  return static_cast<int>(*pid);
}

Result<RunResult> RunShell(const Context& ctx, std::string_view script, Command opts) {
  opts.args = {"/bin/sh", "-c", std::string(script)};
  return RunWith(ctx, opts);
}

}  // namespace keplo
