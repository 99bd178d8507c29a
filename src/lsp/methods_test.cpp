#include "lsp/methods.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"

namespace keplo::lsp {
namespace {

using MethodsURIs = std::optional<std::vector<std::string>>;

json::RawJson MethodsRaw(std::string_view text) {
  auto r = json::RawJson::Make(text);
  EXPECT_OK(r);
  return r ? *r : json::RawJson{};
}

TEST(MethodsTest, BuildsRequestsNotificationsAndErrors) {
  EXPECT_EQ(requestMsg(int64_t{7}, "initialize", MethodsRaw(R"({"processId": 1})")),
            R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"processId": 1}})");
  EXPECT_EQ(requestMsg(std::string("k<1>"), "shutdown"), R"({"jsonrpc":"2.0","id":"k\u003c1\u003e","method":"shutdown"})");
  EXPECT_EQ(requestMsg(int64_t{1}, "x", nlohmann::json{{"b", 1}, {"a", "&"}}),
            R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"a":"\u0026","b":1}})");
  EXPECT_EQ(notificationMsg("initialized", nlohmann::json::object()),
            R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
  EXPECT_EQ(notificationMsg("exit"), R"({"jsonrpc":"2.0","method":"exit"})");

  // The id goes back byte for byte, escapes included.
  struct Case {
    std::string id;
  } ids[] = {{R"("\u0041")"}, {R"("a\"b\\c")"}, {"12"}, {"1.50"}, {"null"}};
  for (const auto& c : ids) {
    EXPECT_EQ(errorMsg(MethodsRaw(c.id), -32601, "method <x> not found"),
              R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"error":{"code":-32601,"message":"method \u003cx\u003e not found"}})");
  }
  EXPECT_EQ(mustJSON(nlohmann::json{{"s", "a<b>&\n"}, {"n", 1.5}, {"l", {1, nullptr, true}}}),
            R"({"l":[1,null,true],"n":1.5,"s":"a\u003cb\u003e\u0026\n"})");
}

TEST(MethodsTest, ReadsDocumentAndItemURIs) {
  EXPECT_EQ(documentURI(R"({"textDocument":{"uri":"file:///a.ts","version":1}})"), "file:///a.ts");
  EXPECT_EQ(documentURI(R"({"TextDocument":{"URI":"file:///a.ts"}})"), "file:///a.ts");
  EXPECT_EQ(itemURI(R"({"item":{"uri":"file:///b.go","name":"f"}})"), "file:///b.go");
  for (const char* bad : {"", "[]", "5", R"({"textDocument":{"uri":5}})", R"({"item":{}})", "{"}) {
    EXPECT_EQ(documentURI(bad), "") << bad;
    EXPECT_EQ(itemURI(bad), "") << bad;
  }
}

TEST(MethodsTest, LocationURIs) {
  struct Case {
    std::string result;
    MethodsURIs want;
  } cases[] = {
      {R"({"uri":"file:///a","range":{}})", std::vector<std::string>{"file:///a"}},
      {R"({"targetUri":"file:///t","targetRange":{}})", std::vector<std::string>{"file:///t"}},
      {R"([{"uri":"file:///a"},{},{"targetUri":"file:///b"},null])",
       std::vector<std::string>{"file:///a", "file:///b"}},
      {"[{}]", std::vector<std::string>{}},
      {"null", std::vector<std::string>{}},
      // An object with neither member is no location, and no list either.
      {"{}", std::nullopt},
      {"5", std::nullopt},
      {R"("file:///a")", std::nullopt},
      {R"([{"uri":1}])", std::nullopt},
      {"[", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(locationURIs(c.result), c.want) << c.result;
}

TEST(MethodsTest, EditURIs) {
  struct Case {
    std::string edit;
    MethodsURIs want;
  } cases[] = {
      {R"({"changes":{"file:///b":[],"file:///a":[{"newText":""}]},
           "documentChanges":[{"textDocument":{"uri":"file:///b","version":2},"edits":[]}]})",
       std::vector<std::string>{"file:///a", "file:///b"}},
      {R"({"documentChanges":[{"textDocument":{"uri":"file:///z"},"edits":[]},
                              {"textDocument":{"uri":"file:///c"},"edits":[]}]})",
       std::vector<std::string>{"file:///c", "file:///z"}},
      {"{}", std::vector<std::string>{}},
      {R"({"documentChanges":[{"kind":"rename","oldUri":"file:///a","newUri":"file:///b"}]})", std::nullopt},
      {R"({"documentChanges":[{"textDocument":{"uri":"file:///a"}},{"kind":"create","uri":"file:///n"}]})",
       std::nullopt},
      {R"({"documentChanges":[{"edits":[]}]})", std::nullopt},
      {R"({"documentChanges":[null]})", std::nullopt},
      {R"({"changes":[]})", std::nullopt},
      {"nonsense", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(editURIs(c.edit), c.want) << c.edit;
}

}  // namespace
}  // namespace keplo::lsp
