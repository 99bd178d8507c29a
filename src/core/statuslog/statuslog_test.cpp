#include "core/statuslog/statuslog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keplo::core::statuslog {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

contract::SessionView statusView(std::string id, std::string status) {
  contract::SessionView v;
  v.id = std::move(id);
  v.status = std::move(status);
  v.origin = "managed";
  v.statusSource = "hook";
  v.tileId = "t1";
  return v;
}

struct statusLines {
  std::vector<std::string> lines;
  LogFunc log = [this](std::string_view l) { lines.emplace_back(l); };
};

TEST(StatusLog, OneLinePerChange) {
  StatusLog s;
  statusLines out;
  contract::SessionView v = statusView("claude:a1", "working");
  s.observe(out.log, v);
  s.observe(out.log, v);  // a repeat writes nothing
  v.status = "closed";
  v.exitCode = 0;
  v.closedByUser = true;
  v.tileId.reset();
  v.statusSource.clear();
  s.observe(out.log, v);
  EXPECT_THAT(out.lines, ElementsAre("session: claude:a1 new\u2192working source=hook origin=managed tile=t1",
                                     "session: claude:a1 working\u2192closed source=none origin=managed tile=none "
                                     "exit=0 byUser=true"));
  // The arrow is the one character U+2192.
  EXPECT_NE(out.lines[0].find("\xE2\x86\x92"), std::string::npos);
}

TEST(StatusLog, FirstSeenClosedIsQuietUntilItChanges) {
  StatusLog s;
  statusLines out;
  contract::SessionView v = statusView("claude:b", "closed");
  s.observe(out.log, v);
  EXPECT_THAT(out.lines, IsEmpty());
  v.status = "working";
  s.observe(out.log, v);
  EXPECT_THAT(out.lines, ElementsAre("session: claude:b closed\u2192working source=hook origin=managed tile=t1"));
  // Forgotten: seen as new again, and a first "closed" is quiet again.
  s.forget("claude:b");
  v.status = "closed";
  s.observe(out.log, v);
  EXPECT_EQ(out.lines.size(), 1u);
}

TEST(StatusLog, IdsThatAreNoLogTokensAreHidden) {
  StatusLog s;
  statusLines out;
  contract::SessionView v = statusView("claude:a b", "pending");
  v.tileId = "t\nINJECTED";
  s.observe(out.log, v);
  EXPECT_THAT(out.lines, ElementsAre("session: <invalid> new\u2192pending source=hook origin=managed tile=<invalid>"));
}

}  // namespace
}  // namespace keplo::core::statuslog
