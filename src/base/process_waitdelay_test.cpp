// Child runs that end while a process they left behind holds their output
// open, and the exit status carried by a run's error.
#include <signal.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing.h"

namespace keplo {
namespace {

Command ShCmd(std::string script) {
  Command c;
  c.args = {"/bin/sh", "-c", std::move(script)};
  return c;
}

TEST(WaitDelay, ClosesStreamsHeldByALeftoverProcess) {
  Command c = ShCmd("echo listed; sleep 30 & exit 0");
  c.wait_delay = std::chrono::milliseconds(200);
  c.timeout = std::chrono::seconds(60);
  auto r = RunCommand(Background(), c);
  ASSERT_OK(r);
  ::kill(-r->pid, SIGKILL);  // the leftover sleep shares the child's group
  EXPECT_TRUE(r->pipes_closed);
  EXPECT_TRUE(r->Success());
  EXPECT_OK(r->Err());
  EXPECT_EQ(r->stdout_data, "listed\n");

  // Without a leftover the streams end by themselves.
  c = ShCmd("echo plain");
  c.wait_delay = std::chrono::seconds(1);
  r = RunCommand(Background(), c);
  ASSERT_OK(r);
  EXPECT_FALSE(r->pipes_closed);
  EXPECT_EQ(r->stdout_data, "plain\n");
}

TEST(ExitStatusPayload, CodeAndSignal) {
  auto r = RunCommand(Background(), ShCmd("exit 3"));
  ASSERT_OK(r);
  Error err = r->Err();
  EXPECT_EQ(err.message(), "exit status 3");
  const ExitStatus* st = As<ExitStatus>(err);
  ASSERT_NE(st, nullptr);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 3);

  r = RunCommand(Background(), ShCmd("kill -9 $$"));
  ASSERT_OK(r);
  err = r->Err();
  EXPECT_EQ(err.message(), "signal: killed");
  st = As<ExitStatus>(Errorf("wrapped: %w", err));
  ASSERT_NE(st, nullptr);
  EXPECT_FALSE(st->exited);
  EXPECT_EQ(st->code, -1);
  EXPECT_EQ(st->signal, SIGKILL);
}

}  // namespace
}  // namespace keplo
