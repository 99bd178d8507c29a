#include "devserver/rpc.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "core/contract/api.h"

namespace keplo::devserver {
namespace {

// A page surface with a few methods answered.
class FakeApi final : public contract::UnimplementedApi {
 public:
  Result<contract::Jsons> ListArchivedFenrows() override {
    contract::Jsons out;
    out.push_back(*json::RawJson::Make(R"({"id":"f1","name":"Ungrouped"})"));
    return out;
  }
  Result<void> RenameFenrow(contract::Text id, contract::Text name) override {
    if (name.empty()) return std::unexpected(Error::New("invalid_argument: name must not be empty"));
    last_ = id + "=" + name;
    return {};
  }
  std::string last_;
};

class RpcTest : public ::testing::Test {
 protected:
  // Reads a frame and, when it makes a call, runs it.
  std::string Handle(std::string_view frame) {
    Frame f = ReadFrame(frame);
    if (!f.call) return f.reply;
    return RunCall(*f.call, [this](std::string_view name, std::string_view params) {
      return contract::Call(api_, name, params);
    });
  }
  FakeApi api_;
};

TEST_F(RpcTest, Replies) {
  struct Case {
    std::string_view frame, reply;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"Core.ListArchivedFenrows","params":[]})",
       R"({"jsonrpc":"2.0","id":1,"result":[{"id":"f1","name":"Ungrouped"}]})"},
      // id echoed as given: a string, an object; params absent or null
      {R"({"id":"a\u00e9","method":"Core.ListArchivedFenrows"})", R"({"jsonrpc":"2.0","id":"a\u00e9","result":[{"id":"f1","name":"Ungrouped"}]})"},
      {R"({"id":{"k":[1, 2]},"method":"Core.ListArchivedFenrows","params":null})",
       R"({"jsonrpc":"2.0","id":{"k":[1, 2]},"result":[{"id":"f1","name":"Ungrouped"}]})"},
      {R"({"id":null,"method":"Core.RenameFenrow","params":["f1","Work"]})", R"({"jsonrpc":"2.0","id":null,"result":null})"},
      // no id: run, never answered
      {R"({"method":"Core.RenameFenrow","params":["f2","Home"]})", ""},
      {R"({"method":"Core.Nope"})", ""},
      {"not json", R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid character 'o' in literal null (expecting 'u')"}})j"},
      {R"({"id":2,"method":"Core.ListArchivedFenrows","params":{}})", ""},  // checked below: -32700
      // readable JSON that is no request object: answered, id null
      {"null", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: not an object"}})"},
      {" [1, 2] ", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: not an object"}})"},
      {R"("Core.ListArchivedFenrows")",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: not an object"}})"},
      {R"({"id":3,"method":"ListArchivedFenrows","params":[]})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: ListArchivedFenrows"}})"},
      {R"({"id":4,"method":"Core.Nope","params":[]})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found: Core.Nope"}})"},
      {R"({"id":5,"method":"Core.RenameFenrow","params":["f1"]})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"want 2 params, got 1"}})"},
      {R"({"id":6,"method":"Core.RenameFenrow","params":["f1",7]})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"param 1: json: cannot unmarshal number into Go value of type string"}})"},
      {R"({"id":7,"method":"Core.RenameFenrow","params":["f1",""]})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"invalid_argument: name must not be empty"}})"},
      {R"({"id":8,"method":"Core.GetLayout","params":["f1"]})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32000,"message":"not_implemented: GetLayout is not implemented"}})"},
  };
  for (const Case& c : cases) {
    std::string got = Handle(c.frame);
    if (c.frame.find(R"("params":{})") != std::string_view::npos) {
      EXPECT_TRUE(got.starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)")) << got;
      continue;
    }
    EXPECT_EQ(got, c.reply) << c.frame;
  }
  EXPECT_EQ(api_.last_, "f2=Home");
}

TEST(Notification, OneEvent) {
  EXPECT_EQ(Notification("fenrow:remove", contract::Payload::Of(std::string("<x>"))),
            R"({"jsonrpc":"2.0","method":"event","params":{"name":"fenrow:remove","data":"\u003cx\u003e"}})");
  EXPECT_EQ(ErrorReply("1", kMethodError, "conflict: a & b"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"conflict: a \u0026 b"}})");
}

}  // namespace
}  // namespace keplo::devserver
