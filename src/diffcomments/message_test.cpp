#include "diffcomments/message.h"

#include <gtest/gtest.h>

#include "ctxecon/untrusted.h"

namespace keplo::diffcomments {
namespace {

TEST(MessageTest, Golden) {
  Item oldSide{.Repo = "/r1", .Place = "a.txt", .Old = true, .Start = 7, .End = 9, .Lines = {"x", "y", "z"},
               .Body = "why removed?", .Created = "2026-01-01T00:00:01.000000000Z", .ID = "1"};
  Item newSide{.Repo = "/r1", .Place = "a.txt", .Start = 7, .End = 7, .Lines = {"use ```code``` here\r"},
               .Body = "  \r\nfix this\r\n  ", .Outdated = true, .Created = "2026-01-01T00:00:05.000000000Z",
               .ID = "2"};
  Item oneOld{.Repo = "/r1", .Place = "b\n.txt", .Old = true, .Start = 3, .End = 3, .Lines = {"gone"}, .Body = "b",
              .Created = "2026-01-01T00:00:00.000000000Z", .ID = "3"};
  Item whole{.Repo = "/r0", .Place = "r0/c.txt", .Body = "whole file", .Created = "x", .ID = "4"};
  Item ai{.Repo = "/r1", .Place = "a.txt", .Start = 7, .End = 7, .Lines = {"q"}, .Body = "ai says",
          .AI = true, .Created = "2026-01-01T00:00:05.500000000Z", .ID = "5"};
  const std::vector<Item> items = {oldSide, ai, newSide, oneOld, whole};

  std::string block = ctxecon::UntrustedBlock("a finding of an AI review", "a reviewer", "ai says");
  while (block.back() == '\n') block.pop_back();
  const std::string want =
      "# Review of your changes\n\n"
      "5 comments on your changes. Each names the file and lines, quotes the code, then says what to change.\n"
      "\n## r0/c.txt\n\nwhole file\n"
      "\n## a.txt:7\n\n_These lines have changed since you commented._\n\n"
      "````\nuse ```code``` here\n````\n\nfix this\n"
      "\n## a.txt:7\n\n```\nq\n```\n\n" + block + "\n"
      "\n## a.txt:7-9 (removed lines)\n\n```\nx\ny\nz\n```\n\nwhy removed?\n"
      "\n## b .txt:3 (removed line)\n\n```\ngone\n```\n\nb\n"
      "\nAddress each comment and say what you changed for each.\n";
  EXPECT_EQ(Message(items), want);
  EXPECT_EQ(items[0].ID, "1");  // the caller's order stays
}

TEST(MessageTest, CountWord) {
  EXPECT_EQ(Message({}),
            "# Review of your changes\n\n0 comments on your changes. Each names the file and lines, quotes the code, "
            "then says what to change.\n\nAddress each comment and say what you changed for each.\n");
  EXPECT_NE(Message({Item{.Place = "a", .Body = "b"}}).find("\n1 comment on your changes."), std::string::npos);
}

TEST(MessageTest, PlaceLineControls) {
  EXPECT_EQ(PlaceLine(Item{.Place = "a\x7f\u0085b", .Start = 2, .End = 1}), "a  b:2");
}

}  // namespace
}  // namespace keplo::diffcomments
