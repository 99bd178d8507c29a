// The page's log lines through LogClient into the application log.
#include "core/clientlog.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "core/hubtest.h"

namespace keplo::core {
namespace {

class ClientLogTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    Options o = Base();
    o.clock = clock_;
    Start(std::move(o));
  }
  // The page's line as LogClient takes it.
  std::string Line(std::string_view level, std::string_view area, std::string_view message) {
    return Call("LogClient", Sprintf(R"([{"level":%q,"area":%q,"message":%q}])", level, area, message));
  }
  // The log lines the page's lines became.
  std::vector<std::string> UiLines() {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      if (l.starts_with("ui: ")) out.push_back(l);
    }
    return out;
  }
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(ClientLogTest, LineReachesTheLogOnOneLine) {
  EXPECT_EQ(Line("warn", "core", "SendPrompt failed\tinvalid_argument\n12ms"), "null");
  EXPECT_EQ(Line("info", "resync", std::string(400, 'x')), "null");
  std::vector<std::string> got = UiLines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "ui: warn core: SendPrompt failed invalid_argument 12ms");
  EXPECT_EQ(got[1], "ui: info resync: " + std::string(300, 'x'));
}

TEST_F(ClientLogTest, LevelAndAreaAreChecked) {
  struct Case {
    std::string level, area, want;
  };
  const Case cases[] = {
      {"debug", "core", R"(error: invalid_argument: log level "debug")"},
      // An empty value is no token: the log names it "<invalid>".
      {"", "core", R"(error: invalid_argument: log level "<invalid>")"},
      {"info", "Core", R"(error: invalid_argument: log area "Core")"},
      {"info", "", R"(error: invalid_argument: log area "<invalid>")"},
      {"info", std::string(33, 'a'), Sprintf(R"(error: invalid_argument: log area "%s")", std::string(33, 'a'))},
      {"info", "a.b-9", "null"},
      {"error", std::string(32, 'z'), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(Line(c.level, c.area, "m"), c.want) << c.level << " " << c.area;
  EXPECT_EQ(Call("LogClient", R"(["not an object"])"), "error: invalid_argument: log line: not an object");
}

// 61 lines within one window: 60 are written; the first line of the next
// window is preceded by the count of the one refused.
TEST_F(ClientLogTest, SixtyLinesPerTenSeconds) {
  for (int i = 0; i < 61; i++) EXPECT_EQ(Line("info", "core", Sprintf("line %d", i)), "null");
  EXPECT_EQ(UiLines().size(), 60u);
  clock_->Advance(std::chrono::seconds(9));
  EXPECT_EQ(Line("info", "core", "still refused"), "null");
  EXPECT_EQ(UiLines().size(), 60u);
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_EQ(Line("info", "core", "next window"), "null");
  std::vector<std::string> got = UiLines();
  ASSERT_EQ(got.size(), 62u);
  EXPECT_EQ(got[60], "ui: suppressed 2");
  EXPECT_EQ(got[61], "ui: info core: next window");
}

TEST(CleanClientMessage, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\x01"
       "b\x7f"
       "c\xc2\x85"
       "d",
       "a b c d"},
      {"line\u2028para\u2029end", "line para end"},
      {"bad \xff\xfe byte", "bad ?? byte"},
      {"kept \uFFFD sign", "kept \uFFFD sign"},
      {std::string(299, 'x') + "éé", std::string(299, 'x') + "é"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanClientMessage(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace keplo::core
