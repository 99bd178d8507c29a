#include "shellint/shellint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "ptyx/session.h"

namespace keplo::shellint {

// Events print readably in failures.
void PrintTo(const Event &e, std::ostream *os) {
  *os << "{" << static_cast<int>(e.Kind) << " " << ::testing::PrintToString(e.Text);
  if (e.Exit) *os << " exit=" << *e.Exit;
  *os << "}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::string kESC = "\x1b";
const std::string kBEL = "\a";

std::string osc(std::string_view payload) { return kESC + "]" + std::string(payload) + kBEL; }

Event ev(Kind k, std::string text = {}, std::optional<int> exit = std::nullopt) {
  return Event{.Kind = k, .Text = std::move(text), .Exit = exit};
}

TEST(Shell, Names) {
  struct {
    std::string path, want;
  } cases[] = {
      {"/usr/local/bin/Bash", "bash"},
      {"C:\\Program Files\\PowerShell\\7\\pwsh.exe", "pwsh"},
      {"/bin/zsh/", "zsh"},
      {"/usr/bin/fish", "fish"},
      {"powershell.EXE", "powershell"},
      {"/bin/sh", ""},
      {"", ""},
      {"///", ""},
      {"/usr/bin/bash5", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(Shell(c.path), c.want) << c.path;
}

TEST(Inject, CommandLinesAndEnvironment) {
  const std::string dir = "/data/shell-integration";
  const std::string rc = dir + "/bash/keplo.bash";
  struct Case {
    std::string name, shell;
    std::vector<std::string> args, env;
    bool injected;
    std::vector<std::string> wantArgs, wantEnv;
  } cases[] = {
      {"bash login",
       "/bin/bash",
       {"-l"},
       {"A=1"},
       true,
       {"--rcfile", rc, "-i"},
       {"A=1", "KEPLO_BASH_LOGIN=1", "KEPLO_SHELL_INTEGRATION=1"}},
      {"bash -i -l keeps one -i",
       "/bin/bash",
       {"-i", "-l"},
       {},
       true,
       {"--rcfile", rc, "-i"},
       {"KEPLO_BASH_LOGIN=1", "KEPLO_SHELL_INTEGRATION=1"}},
      {"bash --login, stale marks dropped",
       "bash",
       {"--login", "-x"},
       {"KEPLO_BASH_LOGIN=1", "KEPLO_SHELL_INTEGRATION=1", "B"},
       true,
       {"--rcfile", rc, "-x", "-i"},
       {"B", "KEPLO_BASH_LOGIN=1", "KEPLO_SHELL_INTEGRATION=1"}},
      {"bash plain", "/bin/bash", {}, {}, true, {"--rcfile", rc, "-i"}, {"KEPLO_SHELL_INTEGRATION=1"}},
      {"bash -c", "/bin/bash", {"-c", "ls"}, {"A=1"}, false, {"-c", "ls"}, {"A=1"}},
      {"bash --norc", "/bin/bash", {"--norc"}, {}, false, {"--norc"}, {}},
      {"bash --posix", "/bin/bash", {"--posix"}, {}, false, {"--posix"}, {}},
      {"zsh with ZDOTDIR",
       "/bin/zsh",
       {"-l"},
       {"ZDOTDIR=/home/u/.config/zsh", "KEPLO_USER_ZDOTDIR=/old"},
       true,
       {"-l"},
       {"KEPLO_USER_ZDOTDIR=/home/u/.config/zsh", "ZDOTDIR=" + dir + "/zsh", "KEPLO_SHELL_INTEGRATION=1"}},
      {"zsh without ZDOTDIR",
       "/usr/bin/zsh",
       {},
       {"HOME=/h"},
       true,
       {},
       {"HOME=/h", "ZDOTDIR=" + dir + "/zsh", "KEPLO_SHELL_INTEGRATION=1"}},
      {"zsh -f", "/bin/zsh", {"-f"}, {}, false, {"-f"}, {}},
      {"zsh --no-rcs", "/bin/zsh", {"--no-rcs"}, {}, false, {"--no-rcs"}, {}},
      {"fish",
       "/usr/bin/fish",
       {"-l"},
       {},
       true,
       {"-l", "--init-command", "source '/data/shell-integration/fish/keplo.fish'"},
       {"KEPLO_SHELL_INTEGRATION=1"}},
      {"fish -N", "/usr/bin/fish", {"-N"}, {}, false, {"-N"}, {}},
      {"pwsh",
       "/usr/bin/pwsh",
       {"-NoLogo"},
       {},
       true,
       {"-NoLogo", "-NoExit", "-Command",
        ". "
        "([scriptblock]::Create([System.IO.File]::ReadAllText('/data/"
        "shell-integration/pwsh/keplo.ps1')))"},
       {"KEPLO_SHELL_INTEGRATION=1"}},
      {"pwsh -noexit any case", "pwsh.exe", {"-NOEXIT"}, {}, false, {"-NOEXIT"}, {}},
      {"powershell -File", "powershell", {"-file", "x.ps1"}, {}, false, {"-file", "x.ps1"}, {}},
      {"switched off",
       "/bin/bash",
       {"-l"},
       {"KEPLO_SHELL_INTEGRATION=1", "KEPLO_SHELL_INTEGRATION=0"},
       false,
       {"-l"},
       {"KEPLO_SHELL_INTEGRATION=1", "KEPLO_SHELL_INTEGRATION=0"}},
      {"unknown shell", "/bin/sh", {}, {"A=1"}, false, {}, {"A=1"}},
  };
  for (const Case &c : cases) {
    Injected got = Inject(c.shell, c.args, c.env, dir);
    EXPECT_EQ(got.injected, c.injected) << c.name;
    EXPECT_EQ(got.args, c.wantArgs) << c.name;
    EXPECT_EQ(got.env, c.wantEnv) << c.name;
  }
}

TEST(Inject, PowerShellPathQuotes) {
  Injected got = Inject("pwsh", {}, {}, "/a'b");
  ASSERT_EQ(got.args.size(), 3u);
  EXPECT_EQ(got.args[2],
            ". "
            "([scriptblock]::Create([System.IO.File]::ReadAllText("
            "'/a''b/pwsh/keplo.ps1')))");
  EXPECT_EQ(Inject("fish", {}, {}, "/a'b\\c").args.back(), "source '/a\\'b\\\\c/fish/keplo.fish'");
}

TEST(Helpers, EnvironmentLists) {
  std::vector<std::string> env = {"A=1", "B", "A=2", "C=x=y", "AB=3"};
  EXPECT_EQ(lookup(env, "A"), "2");
  EXPECT_EQ(lookup(env, "B"), "");
  EXPECT_EQ(lookup(env, "C"), "x=y");
  EXPECT_EQ(lookup(env, "Z"), "");
  EXPECT_THAT(without(env, {"A", "B"}), ElementsAre("C=x=y", "AB=3"));
}

TEST(Parser, Reports) {
  struct Case {
    std::string name;
    std::vector<std::string> feeds;
    std::vector<Event> want;
  } cases[] = {
      {"prompt start split after ESC", {"out" + kESC, "]133;A" + kBEL + "more"}, {ev(KindPromptStart)}},
      {"split inside the payload", {kESC + "]13", "3;", "D;7", kBEL}, {ev(KindCommandEnd, "", 7)}},
      {"exit code", {osc("133;D;130")}, {ev(KindCommandEnd, "", 130)}},
      {"exit code with blanks and more", {osc("133;D; 2 ;x")}, {ev(KindCommandEnd, "", 2)}},
      {"no exit code", {osc("133;D")}, {ev(KindCommandEnd)}},
      {"unreadable exit code", {osc("133;D;x1")}, {ev(KindCommandEnd)}},
      {"command line ended by ST", {kESC + "]633;E;ls\\x3b pwd;abc" + kESC + "\\"}, {ev(KindCommandLine, "ls; pwd")}},
      {"command line under 133 is nothing", {osc("133;E;ls")}, {}},
      {"all letters",
       {osc("633;A") + osc("633;B") + osc("633;C") + osc("633;D;0") + osc("133;B")},
       {ev(KindPromptStart), ev(KindPromptEnd), ev(KindCommandStart), ev(KindCommandEnd, "", 0), ev(KindPromptEnd)}},
      {"unknown letter or long letter", {osc("133;Z") + osc("133;AA") + osc("133")}, {}},
      {"folder URL", {osc("7;file://host/Users/a%20b")}, {ev(KindCwd, "/Users/a b")}},
      {"folder drive letter", {osc("7;file:///C:/x")}, {ev(KindCwd, "C:/x")}},
      {"folder as a plain path", {osc("7;/tmp/x y")}, {ev(KindCwd, "/tmp/x y")}},
      {"folder of another scheme", {osc("7;http://h/x")}, {}},
      {"folder with a bad escape", {osc("7;file://h/a%2")}, {}},
      {"folder without a path", {osc("7;file://host")}, {}},
      {"633 P Cwd", {osc("633;P;Cwd=/a\\x3bb\\\\c")}, {ev(KindCwd, "/a;b\\c")}},
      {"633 P Cwd empty", {osc("633;P;Cwd=")}, {}},
      {"633 P other", {osc("633;P;Other=1")}, {}},
      {"title is nothing", {osc("0;my title") + osc("2;x")}, {}},
      {"ESC ESC ] still starts", {kESC + kESC + "]133;A" + kBEL}, {ev(KindPromptStart)}},
      {"ESC inside a payload restarts", {kESC + "]133;A" + kESC + "]133;B" + kBEL}, {ev(KindPromptEnd)}},
      {"CSI is not a report", {kESC + "[31m" + osc("133;C")}, {ev(KindCommandStart)}},
      {"8-bit OSC is not recognised",
       {"\x9d"
        "133;A" +
        kBEL},
       {}},
      {"too long payload dropped, next found",
       {kESC + "]633;E;" + std::string(5000, 'x') + kBEL + osc("133;C")},
       {ev(KindCommandStart)}},
      {"too long payload across feeds",
       {kESC + "]633;E;" + std::string(3000, 'x'), std::string(3000, 'y'), kESC + "\\" + osc("133;A")},
       {ev(KindPromptStart)}},
      {"exactly 4096 bytes kept",
       {kESC + "]633;E;" + std::string(4096 - 6, 'z') + kBEL},
       {ev(KindCommandLine, std::string(4090, 'z'))}},
      {"4097 bytes dropped", {kESC + "]633;E;" + std::string(4097 - 6, 'z') + kBEL}, {}},
  };
  for (const Case &c : cases) {
    Parser p;
    std::vector<Event> got;
    for (const std::string &f : c.feeds) {
      std::vector<Event> part = p.Feed(f);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_THAT(got, ElementsAreArray(c.want)) << c.name;
  }
}

TEST(Helpers, Unescape633) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"}, {"a\\\\b", "a\\b"}, {"\\x41\\x3b", "A;"},     {"\\x4", "\\x4"},     {"\\xzz", "\\xzz"},
      {"end\\", "end\\"}, {"\\n", "\\n"},     {"\\x0a\\x1B", "\n\x1b"}, {"\\\\x41", "\\x41"},
  };
  for (const auto &c : cases) EXPECT_EQ(unescape633(c.in), c.want) << c.in;
}

TEST(Helpers, FileURLPath) {
  struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"/plain path", "/plain path"}, {"file:///tmp/x", "/tmp/x"}, {"FILE://h/tmp/x?q#f", "/tmp/x"},
      {"file:/tmp/y", "/tmp/y"},      {"file:///C:/x", "C:/x"},    {"file:///ab%3Ac", "/ab:c"},
      {"file:///a%3Ab", "a:b"},  // a drive letter, as far as the rule can tell
      {"file:rel", std::nullopt},     {"file://h", std::nullopt},  {"file://h/a\tb", std::nullopt},
      {"http://h/x", std::nullopt},   {"", std::nullopt},          {"relative/x", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(fileURLPath(c.in), c.want) << c.in;
}

TEST(Prepare, WritesOnceAndRepairs) {
  ScopedTempDir dir("keplo-shellint-");
  ASSERT_OK(dir);
  EXPECT_EQ(Prepare("relative/x").message(), "shellint: \"relative/x\" is not absolute");

  const std::string root = dir.Join("shell-integration");
  ASSERT_OK(Prepare(root));
  const char *files[] = {"zsh/.zshenv",   "zsh/.zprofile",   "zsh/.zshrc",      "zsh/.zlogin",
                         "zsh/keplo.zsh", "bash/keplo.bash", "fish/keplo.fish", "pwsh/keplo.ps1"};
  std::map<std::string, FileID> ids;
  for (const char *f : files) {
    Result<FileInfo> st = Stat(path::Join(root, f));
    ASSERT_OK(st);
    EXPECT_EQ(st->perm, 0600u) << f;
    EXPECT_GT(st->size, 0) << f;
    ids[f] = st->id;
  }
  for (const char *d : {"", "/zsh", "/bash"}) EXPECT_EQ(Stat(root + d)->perm, 0700u) << d;

  // Identical scripts are left as they are (no new file in their place);
  // a changed one is written again, with mode 0600.
  ASSERT_OK(WriteFileAtomic(path::Join(root, "bash/keplo.bash"), "old", 0644));
  ASSERT_OK(Prepare(root));
  for (const char *f : files) {
    Result<FileInfo> st = Stat(path::Join(root, f));
    ASSERT_OK(st);
    if (std::string(f) == "bash/keplo.bash") {
      EXPECT_EQ(st->perm, 0600u);
      EXPECT_NE(*ReadFile(path::Join(root, f)), "old");
    } else {
      EXPECT_EQ(st->id, ids[f]) << f;
    }
  }

  // A folder where a script belongs is a failure.
  ASSERT_OK(RemoveAll(path::Join(root, "fish/keplo.fish")));
  ASSERT_OK(MkdirAll(path::Join(root, "fish/keplo.fish"), 0700));
  Error err = Prepare(root);
  EXPECT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("shellint: ")) << err.message();
}

// ---- Real shells in real pseudo-terminals

// A shell started with its integration in a pty; its output is parsed as it
// comes.
class ShellRun {
 public:
  ~ShellRun() {
    if (sess_) (void)sess_->Close();
    if (reader_.joinable()) reader_.join();
  }

  void Start(const std::string &program, std::vector<std::string> args, std::vector<std::string> env,
             const std::string &folder, const std::string &dir) {
    Injected in = Inject(program, args, env, folder);
    ASSERT_TRUE(in.injected);
    ptyx::spawner sp;
    Result<std::unique_ptr<ptyx::Session>> s = sp.Spawn(
        Background(), ptyx::Spec{.Path = program, .Args = in.args, .Dir = dir, .Env = in.env, .Cols = 200, .Rows = 50});
    ASSERT_OK(s);
    sess_ = std::shared_ptr<ptyx::Session>(std::move(*s));
    reader_ = std::thread([this] {
      std::vector<char> buf(8192);
      for (;;) {
        Result<size_t> n = sess_->Read(buf);
        if (!n || *n == 0) break;
        std::lock_guard lock(mu_);
        std::string_view chunk(buf.data(), *n);
        out_.append(chunk);
        for (Event &e : parser_.Feed(chunk)) events_.push_back(std::move(e));
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }

  // Waits until the events since `from` hold `want` in order (other events
  // may stand between); the index after the last one matched. The limit
  // only keeps a broken shell from hanging the test.
  size_t Expect(size_t from, const std::vector<Event> &want) {
    std::unique_lock lock(mu_);
    size_t at = from;
    size_t matched = 0;
    auto scan = [&] {
      while (matched < want.size() && at < events_.size()) {
        if (events_[at] == want[matched]) ++matched;
        ++at;
      }
      return matched == want.size() || ended_;
    };
    cv_.wait_for(lock, std::chrono::seconds(60), scan);
    if (matched != want.size()) {
      ADD_FAILURE() << "missing " << ::testing::PrintToString(want[matched]) << " after event " << from
                    << "; events: " << ::testing::PrintToString(events_)
                    << "\noutput: " << ::testing::PrintToString(out_);
    }
    return at;
  }

  void Type(std::string_view text) { ASSERT_OK(sess_->Write(text)); }

  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  std::shared_ptr<ptyx::Session> sess_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  Parser parser_;
  std::vector<Event> events_;
  std::string out_;
  bool ended_ = false;
};

class RealShell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_);
    home_ = tmp_.Join("home");
    folder_ = tmp_.Join("data/shell-integration");
    work_ = tmp_.Join("work dir#1");
    ASSERT_OK(MkdirAll(home_, 0700));
    ASSERT_OK(MkdirAll(work_, 0700));
    ASSERT_OK(Prepare(folder_));
  }

  std::vector<std::string> Env() const {
    return {"HOME=" + home_, "PATH=/usr/local/bin:/usr/bin:/bin", "TERM=xterm-256color", "LANG=C.UTF-8",
            "HISTFILE=" + home_ + "/.history"};
  }

  static std::string Find(std::string_view name) {
    for (const char *d : {"/usr/local/bin/", "/usr/bin/", "/bin/"}) {
      std::string p = std::string(d) + std::string(name);
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
  }

  void WriteHome(std::string_view name, std::string_view text) {
    ASSERT_OK(WriteFileAtomic(path::Join(home_, name), text, 0600));
  }

  // The cycle every shell reports: folder and prompt, a command line, its
  // start, its end with the code, then the next prompt.
  size_t CommandCycle(ShellRun &sh) {
    size_t at = sh.Expect(0, {ev(KindCwd, work_), ev(KindPromptStart)});
    sh.Type("cd .. && echo 'a;b\\c'\r");
    at = sh.Expect(at, {ev(KindCommandLine, "cd .. && echo 'a;b\\c'"), ev(KindCommandStart), ev(KindCommandEnd, "", 0),
                        ev(KindCwd, tmp_.path()), ev(KindPromptStart)});
    sh.Type("false\r");
    at = sh.Expect(
        at, {ev(KindCommandLine, "false"), ev(KindCommandStart), ev(KindCommandEnd, "", 1), ev(KindPromptStart)});
    sh.Type("sh -c 'exit 7'\r");
    return sh.Expect(at, {ev(KindCommandLine, "sh -c 'exit 7'"), ev(KindCommandStart), ev(KindCommandEnd, "", 7),
                          ev(KindPromptStart)});
  }

  ScopedTempDir tmp_{"keplo-shellint-"};
  std::string home_, folder_, work_;
};

TEST_F(RealShell, BashReportsCommandsAndKeepsUserFiles) {
  const std::string bash = Find("bash");
  ASSERT_FALSE(bash.empty());
  // The user's .bashrc runs, and its prompt command keeps running and sees
  // the last exit code.
  WriteHome(".bashrc", "echo user-bashrc-read\nPROMPT_COMMAND='echo \"pc=$?\"'\n");
  ShellRun sh;
  sh.Start(bash, {}, Env(), folder_, work_);
  size_t at = CommandCycle(sh);
  // What the prompt command printed before this line is all there.
  sh.Type("echo next\r");
  sh.Expect(at, {ev(KindCommandLine, "echo next")});
  std::string out = sh.Output();
  EXPECT_NE(out.find("user-bashrc-read"), std::string::npos);
  EXPECT_NE(out.find("pc=1"), std::string::npos);
  EXPECT_NE(out.find("pc=7"), std::string::npos);
}

TEST_F(RealShell, BashLoginReadsProfile) {
  const std::string bash = Find("bash");
  ASSERT_FALSE(bash.empty());
  WriteHome(".bash_profile", "echo user-profile-read\n");
  WriteHome(".profile", "echo second-profile-read\n");
  ShellRun sh;
  sh.Start(bash, {"-l"}, Env(), folder_, work_);
  size_t at = sh.Expect(0, {ev(KindPromptStart)});
  sh.Type("echo login=$KEPLO_BASH_LOGIN-\r");
  sh.Expect(at, {ev(KindCommandLine, "echo login=$KEPLO_BASH_LOGIN-"), ev(KindCommandEnd, "", 0)});
  std::string out = sh.Output();
  EXPECT_NE(out.find("user-profile-read"), std::string::npos);
  EXPECT_EQ(out.find("second-profile-read"), std::string::npos);
  EXPECT_NE(out.find("login=-"), std::string::npos);
}

TEST_F(RealShell, BashWithTheUsersDebugTrapReportsOnlyFolderAndPrompt) {
  const std::string bash = Find("bash");
  ASSERT_FALSE(bash.empty());
  WriteHome(".bashrc", "trap 'true' DEBUG\n");
  ShellRun sh;
  sh.Start(bash, {}, Env(), folder_, work_);
  size_t at = sh.Expect(0, {ev(KindCwd, work_), ev(KindPromptStart)});
  sh.Type("cd .. ; echo done-$(( 6 * 7 ))\r");
  sh.Expect(at, {ev(KindCwd, tmp_.path()), ev(KindPromptStart)});
  // Nothing but folders and prompts.
  Parser p;
  for (const Event &e : p.Feed(sh.Output())) {
    EXPECT_TRUE(e.Kind == KindCwd || e.Kind == KindPromptStart) << static_cast<int>(e.Kind);
  }
  EXPECT_NE(sh.Output().find("done-42"), std::string::npos);
}

TEST_F(RealShell, ZshReportsCommandsAndRestoresZdotdir) {
  const std::string zsh = Find("zsh");
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed";
  // The user's files live in their own ZDOTDIR; .zshenv is read from there,
  // and ZDOTDIR is the user's again once start-up is over.
  const std::string zdot = path::Join(home_, "zdot");
  ASSERT_OK(MkdirAll(zdot, 0700));
  ASSERT_OK(WriteFileAtomic(path::Join(zdot, ".zshenv"), "echo user-zshenv-read\n", 0600));
  ASSERT_OK(WriteFileAtomic(path::Join(zdot, ".zshrc"),
                            "echo user-zshrc-read\nmyhook() { echo hook-saw-$? "
                            "}\nprecmd_functions+=(myhook)\n",
                            0600));
  std::vector<std::string> env = Env();
  env.push_back("ZDOTDIR=" + zdot);
  ShellRun sh;
  sh.Start(zsh, {}, env, folder_, work_);
  size_t at = CommandCycle(sh);
  sh.Type("echo zd=$ZDOTDIR k=${KEPLO_ZDOTDIR-none}\r");
  sh.Expect(at, {ev(KindCommandEnd, "", 0)});
  std::string out = sh.Output();
  EXPECT_NE(out.find("user-zshenv-read"), std::string::npos);
  EXPECT_NE(out.find("user-zshrc-read"), std::string::npos);
  EXPECT_NE(out.find("hook-saw-7"), std::string::npos);
  EXPECT_NE(out.find("zd=" + zdot + " k=none"), std::string::npos);
}

TEST_F(RealShell, ZshLoginWithoutUserZdotdir) {
  const std::string zsh = Find("zsh");
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed";
  WriteHome(".zprofile", "echo user-zprofile-read\n");
  WriteHome(".zlogin", "echo user-zlogin-read\n");
  ShellRun sh;
  sh.Start(zsh, {"-l"}, Env(), folder_, work_);
  size_t at = sh.Expect(0, {ev(KindPromptStart)});
  sh.Type("echo zd=${ZDOTDIR-unset}\r");
  sh.Expect(at, {ev(KindCommandEnd, "", 0)});
  std::string out = sh.Output();
  EXPECT_NE(out.find("user-zprofile-read"), std::string::npos);
  EXPECT_NE(out.find("user-zlogin-read"), std::string::npos);
  EXPECT_NE(out.find("zd=unset"), std::string::npos);
}

TEST_F(RealShell, FishReportsCommands) {
  const std::string fish = Find("fish");
  if (fish.empty()) GTEST_SKIP() << "fish is not installed";
  ASSERT_OK(MkdirAll(path::Join(home_, ".config/fish"), 0700));
  WriteHome(".config/fish/config.fish", "echo user-config-read\n");
  ShellRun sh;
  sh.Start(fish, {}, Env(), folder_, work_);
  size_t at = sh.Expect(0, {ev(KindCwd, work_), ev(KindPromptStart)});
  sh.Type("cd .. ; echo 'a;b\\\\c'\r");
  at = sh.Expect(at, {ev(KindCommandLine, "cd .. ; echo 'a;b\\\\c'"), ev(KindCommandStart), ev(KindCommandEnd, "", 0),
                      ev(KindCwd, tmp_.path()), ev(KindPromptStart)});
  sh.Type("false\r");
  sh.Expect(at, {ev(KindCommandLine, "false"), ev(KindCommandEnd, "", 1), ev(KindPromptStart)});
  EXPECT_NE(sh.Output().find("user-config-read"), std::string::npos);
}

}  // namespace
}  // namespace keplo::shellint
