#include <gtest/gtest.h>

#include "base/testing.h"
#include "mcpshare/internal.h"

namespace keplo::mcpshare {
namespace {

TEST(MessageKey, SharingKeyTable) {
  ServerSpec base;
  base.Name = "files";
  base.Command = "/usr/bin/srv";
  base.Args = {"--root", "/tmp"};
  base.Env = {{"A", "1"}, {"B", "2"}};
  base.Cwd = "/work";
  const std::string key = Key(base);
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Case {
    const char* name;
    std::function<void(ServerSpec&)> change;
    bool same;
  };
  const Case cases[] = {
      {"name only", [](ServerSpec& s) { s.Name = "other"; }, true},
      {"env built in another order",
       [](ServerSpec& s) {
         s.Env.clear();
         s.Env.emplace("B", "2");
         s.Env.emplace("A", "1");
       },
       true},
      {"cwd", [](ServerSpec& s) { s.Cwd = "/elsewhere"; }, false},
      {"empty cwd", [](ServerSpec& s) { s.Cwd.clear(); }, false},
      {"args joined", [](ServerSpec& s) { s.Args = {"--root /tmp"}; }, false},
      {"arg moved into command", [](ServerSpec& s) { s.Command = "/usr/bin/srv--root"; s.Args = {"/tmp"}; }, false},
      {"env value", [](ServerSpec& s) { s.Env["A"] = "9"; }, false},
      {"env name and value shifted", [](ServerSpec& s) { s.Env = {{"A1", ""}, {"B", "2"}}; }, false},
  };
  for (const Case& c : cases) {
    ServerSpec s = base;
    c.change(s);
    EXPECT_EQ(Key(s) == key, c.same) << c.name;
  }
}

TEST(MessageRaw, KeepsMembersByteForByte) {
  Result<RawObject> o = RawObject::Parse(R"({"jsonrpc":"2.0", "id": 1.50, "x":{"b":1e3,"a":[1, 2]}, "y":"<&>"})");
  ASSERT_TRUE(o);
  o->Set("id", "7");
  EXPECT_EQ(o->Encode(), R"({"jsonrpc":"2.0","id":7,"x":{"b":1e3,"a":[1,2]},"y":"<&>"})");
  // A pretty-printed message goes out on one line.
  Result<RawObject> p = RawObject::Parse("{\n  \"a\": {\n    \"b\": \"line\\nend\"\n  }\n}");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Encode(), R"({"a":{"b":"line\nend"}})");
  for (const char* bad : {"[]", "1", "\"x\"", "{", "{} {}", ""}) {
    EXPECT_FALSE(RawObject::Parse(bad)) << bad;
  }
}

TEST(MessageRaw, IdsAndMethods) {
  struct Case {
    const char* msg;
    bool id;
    const char* method;
  };
  const Case cases[] = {
      {R"({"id":1,"method":"m"})", true, "m"},
      {R"({"id":"1"})", true, ""},
      {R"({"id":null,"method":"m"})", false, "m"},
      {R"({"id": null })", false, ""},
      {R"({"method":5})", false, ""},
      {R"({"jsonrpc":"2.0"})", false, ""},
  };
  for (const Case& c : cases) {
    Result<RawObject> o = RawObject::Parse(c.msg);
    ASSERT_TRUE(o) << c.msg;
    EXPECT_EQ(hasID(*o), c.id) << c.msg;
    EXPECT_EQ(methodOf(*o), c.method) << c.msg;
  }
  EXPECT_EQ(compactID(" 7 "), "7");
  EXPECT_EQ(compactID(R"({ "a" : 1 })"), R"({"a":1})");
  EXPECT_NE(compactID("7"), compactID(R"("7")"));
  EXPECT_EQ(compactID("{bad"), "{bad");
  EXPECT_EQ(errorResponse("", -32603, "MCP server stopped"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"MCP server stopped"}})");
  EXPECT_EQ(resultResponse(R"("a")", "{}"), R"({"jsonrpc":"2.0","id":"a","result":{}})");
}

TEST(MessageCall, ProgressQueueDropsBeyondItsRoomButTheReplyArrives) {
  Call c;
  for (int i = 0; i < 100; i++) c.OfferProgress(std::to_string(i));
  c.PutReply("reply");
  c.PutReply("second reply is ignored");
  int n = 0;
  while (auto p = c.TakeProgress()) {
    EXPECT_EQ(*p, std::to_string(n));
    n++;
  }
  EXPECT_EQ(n, kProgressQueue);
  EXPECT_EQ(c.Reply(), "reply");
}

}  // namespace
}  // namespace keplo::mcpshare
