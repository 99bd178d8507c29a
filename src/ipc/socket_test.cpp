#include "ipc/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "base/text.h"

namespace keplo::ipc {
namespace {

// A data folder whose primary socket path has exactly n bytes.
std::string RootForSocketPathOf(const std::string& base, size_t n) {
  const size_t tail = std::string_view("/run/keplo.sock").size();
  std::string root = base + "/";
  root.append(n - tail - root.size(), 'd');
  return root;
}

TEST(SocketPath, MovesToTheFallbackFolderAt104Bytes) {
  std::string base = "/tmp/sock";
  std::string r103 = RootForSocketPathOf(base, 103);
  EXPECT_EQ(SocketPath(r103), r103 + "/run/keplo.sock");

  std::string r104 = RootForSocketPathOf(base, 104);
  std::string p = SocketPath(r104);
  EXPECT_EQ(path::Dir(p), longPathDir());
  std::string name = path::Base(p);
  ASSERT_EQ(name.size(), 16u + 5u) << name;
  EXPECT_TRUE(name.ends_with(".sock"));
  EXPECT_TRUE(std::all_of(name.begin(), name.begin() + 16, [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  // The same folder written with a trailing or doubled separator maps to the same name.
  EXPECT_EQ(SocketPath(r104 + "/"), p);
  EXPECT_EQ(SocketPath("/tmp//sock/" + r104.substr(base.size() + 1)), p);
  EXPECT_NE(SocketPath(r104 + "x"), p);
}

// Long data folders' sockets go to the user's runtime folder when it is the
// user's own 0700 folder (nobody else can take the name first), else to
// /tmp/keplo-<uid>.
TEST(SocketPath, PrefersTheUsersRuntimeFolder) {
  ScopedTempDir base;
  ASSERT_OK(base);
  const std::string uid = std::to_string(::getuid());
  const std::string runtime = base.Join(uid);
  const std::string root = RootForSocketPathOf("/tmp/sock", 110);
  EXPECT_EQ(path::Dir(socketPathWith(root, base.path(), "")), fallbackDir()) << "no runtime folder";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  EXPECT_EQ(longPathDir(base.path(), ""), runtime + "/keplo");
  EXPECT_EQ(path::Dir(socketPathWith(root, base.path(), "")), runtime + "/keplo");
  EXPECT_EQ(path::Base(socketPathWith(root, base.path(), "")), path::Base(socketPathWith(root, "/nonexistent", "")));
  ASSERT_EQ(::chmod(runtime.c_str(), 0755), 0);
  EXPECT_EQ(longPathDir(base.path(), ""), fallbackDir()) << "open to others";
  ASSERT_EQ(::rmdir(runtime.c_str()), 0);
  ASSERT_EQ(::mkdir(base.Join("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(base.Join("real").c_str(), runtime.c_str()), 0);
  EXPECT_EQ(longPathDir(base.path(), ""), fallbackDir()) << "a link";
  if (::geteuid() == 0) {
    ASSERT_EQ(::unlink(runtime.c_str()), 0);
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
    EXPECT_EQ(longPathDir(base.path(), ""), fallbackDir()) << "another user's";
  }
}

// XDG_RUNTIME_DIR comes first when it names the user's own 0700 folder;
// anything else named there is passed over.
TEST(SocketPath, HonoursXdgRuntimeDirWhenItIsPrivate) {
  ScopedTempDir base;
  ASSERT_OK(base);
  const std::string runtime = base.Join(std::to_string(::getuid()));
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  const std::string xdg = base.Join("xdg");
  ASSERT_EQ(::mkdir(xdg.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(base.Join("open").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(xdg.c_str(), base.Join("link").c_str()), 0);
  struct Case {
    std::string xdg;
    std::string want;
  } cases[] = {
      {xdg, xdg + "/keplo"},
      {xdg + "/", xdg + "/keplo"},
      {"", runtime + "/keplo"},
      {"relative/xdg", runtime + "/keplo"},
      {base.Join("open"), runtime + "/keplo"},
      {base.Join("link"), runtime + "/keplo"},
      {base.Join("missing"), runtime + "/keplo"},
  };
  for (const Case& c : cases) EXPECT_EQ(longPathDir(base.path(), c.xdg), c.want) << c.xdg;
  const std::string root = RootForSocketPathOf("/tmp/sock", 110);
  EXPECT_EQ(path::Dir(socketPathWith(root, base.path(), xdg)), xdg + "/keplo");
}

// A line source that hands out at most `chunk` bytes per read.
class StringSource final : public LineSource {
 public:
  StringSource(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

TEST(ReadLineMax, Table) {
  const std::string max(kMaxRequestLine, 'x');
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // empty: want_err
    Error want_err;
  };
  const Case cases[] = {
      {"line with LF", "abc\n", "abc", {}},
      {"last line without LF", "abc", "abc", {}},
      {"CR LF removed", "abc\r\n", "abc", {}},
      {"bytes after the first LF ignored", "a\n{\"b\":1}\n", "a", {}},
      {"only line ends", "\r\n\r\n", "", ErrEmptyLine},
      {"nothing", "", "", ErrEmptyLine},
      {"exactly the maximum", max + "\n", max, {}},
      {"maximum with CR LF", max + "\r\n", max, {}},
      {"one byte more", max + "x\n", "", ErrLineTooLong},
      {"one byte more without LF", max + "x", "", ErrLineTooLong},
      {"far too long", max + max, "", ErrLineTooLong},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1} << 20, size_t{1000}}) {
      StringSource src(c.input, chunk);
      Result<std::string> got = readLineMax(src, kMaxRequestLine);
      if (c.want_err) {
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.want_err) << c.name;
      } else {
        ASSERT_OK(got) << c.name;
        EXPECT_EQ(*got, c.want) << c.name;
      }
    }
  }
}

TEST(Bind, ReplacesAStaleSocketAndRefusesASecondInstance) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::string path = SocketPath(dir.path());
  ASSERT_OK(MkdirAll(path::Dir(path), 0700));
  {
    // A socket file left behind by a process that is gone.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  auto first = Bind(dir.path());
  ASSERT_OK(first);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = Bind(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ErrAnotherInstance);
  EXPECT_EQ(::access(path.c_str(), F_OK), 0) << "the live server's socket must stay";

  // The socket is made under a temporary name and linked into place once it
  // listens: a client that finds the file is never refused, and nothing else
  // is left in the folder.
  auto conn = Dial(Background(), dir.path());
  EXPECT_OK(conn);
  Result<std::vector<DirEntry>> names = ReadDir(path::Dir(path));
  ASSERT_OK(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].name, path::Base(path));

  (*first)->Close();
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "closing removes the socket file";
}

TEST(Bind, GuardsTheRunFolder) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::string run = dir.Join("run");

  ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
  ASSERT_OK(Bind(dir.path()));
  struct stat st{};
  ASSERT_EQ(::lstat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  RemoveAll(run);

  ASSERT_EQ(::symlink(dir.path().c_str(), run.c_str()), 0);
  auto linked = Bind(dir.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "ipc: " + run + " is not a directory owned by the current user");
  ::unlink(run.c_str());

  if (::getuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
  auto foreign = Bind(dir.path());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "ipc: " + run + " is not a directory owned by the current user");
}

TEST(DialAddress, RefusesAFallbackFolderThatIsNotPrivate) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::string folder = dir.Join("keplo");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  EXPECT_OK(checkFallbackDir(folder));
  ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
  Error err = checkFallbackDir(folder);
  EXPECT_TRUE(Is(err, ErrForeignPeer));
  EXPECT_EQ(err.message(), "ipc: the socket is served by another user's process: " + folder +
                               " is not a 0700 directory owned by the current user");
}

TEST(DialAddress, RefusesAPeerOfAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  ScopedTempDir dir;
  ASSERT_OK(dir);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  // A socket outside a data folder's run/ must lie in a private folder:
  // this one is checked before anything connects.
  auto open_folder = DialAddress(Background(), dir.Join("0123456789abcdef.sock"));
  ASSERT_FALSE(open_folder);
  EXPECT_EQ(open_folder.error().message(), "ipc: the socket is served by another user's process: " + dir.path() +
                                               " is not a 0700 directory owned by the current user");
  std::string path = dir.Join("keplo.sock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls between fork and _exit.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
    char b = 1;
    if (::write(ready[1], &b, 1) != 1) ::_exit(3);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);

  auto conn = DialAddress(Background(), path);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), ErrForeignPeer));
  EXPECT_EQ(conn.error().message(), "ipc: the socket is served by another user's process: uid 65534");
}

TEST(Send, NeedsExactlyTheAcknowledgement) {
  struct Case {
    std::string reply;
    bool ok;
  };
  const Case cases[] = {{"ok\n", true}, {"", false}, {"OK\n", false}, {"ok", false}, {"no\n", false}};
  for (const Case& c : cases) {
    ScopedTempDir dir;
    ASSERT_OK(dir);
    auto listener = Bind(dir.path());
    ASSERT_OK(listener);
    std::string got_line;
    std::thread server([&] {
      auto conn = (*listener)->Accept();
      if (!conn) return;
      conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      auto line = readLineMax(*conn, kMaxRequestLine);
      if (line) got_line = *line;
      (void)conn->Write(c.reply);
    });
    Error err = Send(Background(), dir.path(), R"({"a":1})", 5 * kSecond, 5 * kSecond);
    server.join();
    EXPECT_EQ(got_line, R"({"a":1})");
    if (c.ok) {
      EXPECT_OK(err) << Quote(c.reply);
    } else {
      EXPECT_EQ(err, ErrNoAck) << Quote(c.reply) << ": " << err.message();
    }
  }
}

TEST(Send, FailsWithoutAServer) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  Error err = Send(Background(), dir.path(), "{}", 50 * kMillisecond, 150 * kMillisecond);
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrnoOf(err), ENOENT) << err.message();
}

}  // namespace
}  // namespace keplo::ipc
