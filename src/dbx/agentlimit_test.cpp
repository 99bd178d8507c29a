#include "dbx/agentlimit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/testing.h"

namespace keplo::dbx {
namespace {

// A connected socket pair: the near end as a NetConn, the far end (the
// "server") as a raw descriptor.
struct LimitSockets {
  std::shared_ptr<NetConn> near;
  int far = -1;
  LimitSockets() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    near = NewFdConn(sv[0]);
    far = sv[1];
  }
  ~LimitSockets() {
    if (far >= 0) ::close(far);
  }
};

// Writes n bytes to fd from a thread of its own (the reader drains them).
std::jthread LimitServe(int fd, size_t n) {
  return std::jthread([fd, n] {
    std::string chunk(64 * 1024, 'x');
    size_t left = n;
    while (left > 0) {
      ssize_t w = ::send(fd, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
      if (w <= 0) return;
      left -= static_cast<size_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
  });
}

// Reads until the end of the stream or an error: the bytes read and the error.
std::pair<int64_t, keplo::Error> LimitDrain(NetConn& c) {
  std::vector<char> buf(50000);
  int64_t total = 0;
  for (;;) {
    Result<size_t> got = c.Read(buf);
    if (!got) return {total, got.error()};
    if (*got == 0) return {total, {}};
    total += static_cast<int64_t>(*got);
  }
}

TEST(AgentLimit, BudgetBoundary) {
  for (int64_t extra : {0, 1}) {
    LimitSockets s;
    auto limit = std::make_shared<AgentLimit>();
    std::shared_ptr<NetConn> conn = limit->Wrap(s.near);
    limit->Arm(kAgentMaxBytes);
    std::jthread server = LimitServe(s.far, static_cast<size_t>(kAgentMaxBytes + extra));
    auto [total, err] = LimitDrain(*conn);
    server.join();
    limit->Disarm();
    if (extra == 0) {
      EXPECT_OK(err);
      EXPECT_EQ(total, kAgentMaxBytes);
      EXPECT_FALSE(limit->Tripped());
      continue;
    }
    EXPECT_TRUE(Is(err, ErrAgentTooMuch)) << err.message();
    EXPECT_EQ(err.message(), "dbx: the agent call received too much data");
    EXPECT_LE(total, kAgentMaxBytes);
    EXPECT_TRUE(limit->Tripped());
    // The driver's next read fails, and the server sees the stream end.
    std::vector<char> more(16);
    EXPECT_FALSE(conn->Read(more));
    char b;
    EXPECT_LE(::recv(s.far, &b, 1, 0), 0);
  }
}

TEST(AgentLimit, ArmRestartsAndUnarmedReadsAreFree) {
  LimitSockets s;
  auto limit = std::make_shared<AgentLimit>();
  std::shared_ptr<NetConn> conn = limit->Wrap(s.near);
  std::vector<char> buf(100);
  auto send = [&](size_t n) { ASSERT_EQ(::send(s.far, std::string(n, 'h').data(), n, 0), static_cast<ssize_t>(n)); };
  auto read = [&](size_t n) {
    size_t got = 0;
    while (got < n) {
      Result<size_t> r = conn->Read(std::span<char>(buf.data(), n - got));
      if (!r) return r.error();
      got += *r;
    }
    return keplo::Error();
  };

  // The handshake, before any query: not counted.
  send(100);
  ASSERT_OK(read(100));
  limit->Arm(10);
  send(10);
  ASSERT_OK(read(10));
  EXPECT_FALSE(limit->Tripped());

  // Disarmed between queries: not counted either.
  limit->Disarm();
  send(50);
  ASSERT_OK(read(50));
  limit->Arm(10);
  send(10);
  ASSERT_OK(read(10));
  EXPECT_FALSE(limit->Tripped());

  // Over the budget, then a fresh Arm starts from zero without the trip.
  send(1);
  EXPECT_TRUE(Is(read(1), ErrAgentTooMuch));
  EXPECT_TRUE(limit->Tripped());
  limit->Arm(10);
  EXPECT_FALSE(limit->Tripped());
}

TEST(AgentLimit, KillWakesBlockedRead) {
  auto idle = std::make_shared<AgentLimit>();
  idle->Kill();  // nothing wrapped: nothing happens

  LimitSockets s;
  auto limit = std::make_shared<AgentLimit>();
  std::shared_ptr<NetConn> conn = limit->Wrap(s.near);
  limit->Arm(kAgentMaxBytes);
  std::promise<std::pair<int64_t, keplo::Error>> done;
  std::future<std::pair<int64_t, keplo::Error>> result = done.get_future();
  std::jthread reader([&] { done.set_value(LimitDrain(*conn)); });
  // Whether the reader is already blocked or not, Kill ends its read.
  limit->Kill();
  auto [total, err] = result.get();
  EXPECT_EQ(total, 0);
  EXPECT_FALSE(limit->Tripped());
  char b;
  EXPECT_LE(::recv(s.far, &b, 1, 0), 0);
}

}  // namespace
}  // namespace keplo::dbx
