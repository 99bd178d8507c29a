// A running `keplo devserver` for the benchmarks that measure the assembled
// application: started on a data folder of the caller's, its LISTENING line
// read for the port and the page's token, stopped with SIGINT (SIGKILL when
// it does not end within 30 s). Its processor time is read from /proc.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class LiveDevserver {
 public:
  // Starts exe's devserver with this environment; ok() tells whether its
  // LISTENING line came within 60 s.
  LiveDevserver(const std::string& exe, const std::vector<std::string>& env) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::vector<std::string> argv_s = {exe, "devserver", "--addr", "127.0.0.1:0"};
    std::vector<char*> argv, envp;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    for (std::string& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // The first line; the rest of its output is not read (a pipe that fills
    // is no concern: it prints nothing more unless it fails).
    std::string line;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char c = 0;
    while (std::chrono::steady_clock::now() < give_up && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    out_ = out[0];
    const std::string head = "LISTENING http://";
    if (!line.starts_with(head)) return;
    std::string rest = line.substr(head.size());  // 127.0.0.1:PORT/?t=TOKEN
    size_t colon = rest.find(':'), slash = rest.find('/'), eq = rest.find("t=");
    if (colon == std::string::npos || slash == std::string::npos || eq == std::string::npos) return;
    port_ = std::atoi(rest.substr(colon + 1, slash - colon - 1).c_str());
    token_ = rest.substr(eq + 2);
  }
  ~LiveDevserver() { Stop(); }
  LiveDevserver(const LiveDevserver&) = delete;
  LiveDevserver& operator=(const LiveDevserver&) = delete;

  bool ok() const { return pid_ > 0 && port_ > 0 && !token_.empty(); }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  pid_t pid() const { return pid_; }

  // The process's user and system time so far, in seconds.
  double CpuSeconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
      if (i == 14) utime = std::atof(field.c_str());
      if (i == 15) stime = std::atof(field.c_str());
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string token_;
};

}  // namespace bench
