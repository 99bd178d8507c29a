// Starting and ending server processes: posix_spawn into a process group of
// its own with stdin/stdout pipes, one reaper thread per child, and a
// teardown that ends the group and reaps the run tag.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "agents/reap.h"
#include "base/syserr.h"
#include "mcpshare/mcpshare.h"

extern char** environ;

namespace keplo::mcpshare {

namespace {

// SIGTERM to the group, up to 3 s for the leader to be waited for, then
// SIGKILL to the group in any case (members that are still there).
void spawnTerminate(int pid, const Event& done) {
  ::kill(-pid, SIGTERM);
  done.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(3));
  ::kill(-pid, SIGKILL);
}

}  // namespace

Result<Proc> Spawn(const std::vector<std::string>& base, const ServerSpec& spec) {
  // The environment: base, the server's own Env in name order (later entries win),
  // without any KEPLO_RUN_ID, then the fresh run tag.
  std::vector<std::string> env;
  auto put = [&env](std::string entry) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    for (auto it = env.begin(); it != env.end(); ++it) {
      if (std::string_view(*it).substr(0, it->find('=')) == name) {
        env.erase(it);
        break;
      }
    }
    env.push_back(std::move(entry));
  };
  for (const std::string& e : base) put(e);
  for (const auto& [k, v] : spec.Env) put(k + "=" + v);
  std::erase_if(env, [](const std::string& e) { return e.starts_with("KEPLO_RUN_ID="); });
  const std::string tag = agents::RunTag();
  env.push_back("KEPLO_RUN_ID=" + tag);

  std::vector<std::string> argv_s;
  argv_s.push_back(spec.Command);
  argv_s.insert(argv_s.end(), spec.Args.begin(), spec.Args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(SyscallError("pipe", errno));
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return Fail(SyscallError("pipe", e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else reaches the server: not the listening socket, not the
  // store's files, not a descriptor another thread opened without CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!spec.Cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.Cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const char* path = spec.Command.c_str();
  int rc = spec.Command.find('/') != std::string::npos
               ? ::posix_spawn(&pid, path, &fa, &attr, argv.data(), envp.data())
               : ::posix_spawnp(&pid, path, &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return Fail(Errorf("mcpshare: start %s: %w", spec.Command, SyscallError("posix_spawn", rc)));
  }

  Proc p;
  p.Stdin = in[1];
  p.Stdout = out[0];
  p.Done = std::make_shared<Event>();
  p.Settled = std::make_shared<Event>();
  // The one reaper of this child: waits for this pid only.
  std::thread([pid, done = p.Done] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    done->Set();
  }).detach();
  auto once = std::make_shared<std::atomic<bool>>(false);
  p.Kill = [once, pid, tag, done = p.Done, settled = p.Settled] {
    if (once->exchange(true)) return;
    std::thread([pid, tag, done, settled] {
      spawnTerminate(pid, *done);
      auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(20));
      agents::Reap(ctx, tag);
      cancel();
      settled->Set();
    }).detach();
  };
  return p;
}

}  // namespace keplo::mcpshare
