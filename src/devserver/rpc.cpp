#include "devserver/rpc.h"

#include "base/text.h"
#include "json/codec.h"
#include "json/scan.h"
#include "json/record_codec.h"
#include "json/writer.h"

namespace keplo::devserver {

// A request frame as read; outside the unnamed namespace, as the record
// codec's lookup functions must be.
struct rpcRequest {
  std::string jsonrpc;
  json::RawJson id;
  std::string method;
  json::List<json::RawJson> params;
};
KEPLO_RECORD(rpcRequest, (), (jsonrpc, id, method, params));
KEPLO_RECORD_CODEC(rpcRequest)

namespace {

constexpr std::string_view kPrefix = "Core.";

void AppendString(std::string& out, std::string_view s) { json::AppendString(out, s, json::Escape::kGoHTML); }

}  // namespace

std::string ResultReply(std::string_view id, std::string_view result_json) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id;
  out += R"(,"result":)";
  out += result_json;
  out += '}';
  return out;
}

std::string ErrorReply(std::string_view id, int code, std::string_view message) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id;
  out += R"(,"error":{"code":)";
  json::AppendInt(out, code);
  out += R"(,"message":)";
  AppendString(out, message);
  out += "}}";
  return out;
}

std::string Notification(std::string_view name, const contract::Payload& data) {
  std::string out = R"({"jsonrpc":"2.0","method":"event","params":{"name":)";
  AppendString(out, name);
  out += R"(,"data":)";
  data.AppendJson(out);
  out += "}}";
  return out;
}

Frame ReadFrame(std::string_view frame) {
  Frame f;
  // A request is an object; any other JSON value (null, a batch list, a
  // number) is a readable frame that asks for nothing.
  if (std::string_view t = TrimSpace(frame); !t.starts_with('{') && json::Valid(t)) {
    f.reply = ErrorReply("null", kInvalidRequest, "invalid request: not an object");
    return f;
  }
  Result<rpcRequest> req = json::FromJson<rpcRequest>(frame);
  if (!req) {
    f.reply = ErrorReply("null", kParseError, req.error().message());
    return f;
  }
  const std::string& id = req->id.text();
  f.method = req->method;
  const contract::Method* m = nullptr;
  if (std::string_view(req->method).starts_with(kPrefix)) {
    m = contract::FindMethod(std::string_view(req->method).substr(kPrefix.size()));
  }
  if (m == nullptr) {
    if (!id.empty()) f.reply = ErrorReply(id, kMethodNotFound, "method not found: " + req->method);
    return f;
  }
  if (static_cast<int>(req->params.size()) != m->arity) {
    if (!id.empty()) {
      f.reply = ErrorReply(id, kInvalidParams, Sprintf("want %d params, got %d", m->arity, req->params.size()));
    }
    return f;
  }
  Call c{.id = id, .method = req->method, .m = m};
  c.params = "[";
  for (size_t i = 0; i < req->params.size(); ++i) {
    if (i > 0) c.params += ',';
    c.params += req->params[i].empty() ? std::string_view("null") : std::string_view(req->params[i].text());
  }
  c.params += ']';
  f.call = std::move(c);
  return f;
}

std::string RunCall(const Call& call, const Caller& caller) {
  Result<std::string> r = caller(call.m->name, call.params);
  if (call.id.empty()) return {};
  if (r) return ResultReply(call.id, *r);
  const Error& err = r.error();
  if (const contract::CallRefused* refused = As<contract::CallRefused>(err)) {
    if (refused->kind == contract::CallRefused::kInvalidParams && refused->position > 0) {
      std::string why = err.causes().empty() ? err.message() : err.causes()[0].message();
      return ErrorReply(call.id, kInvalidParams, Sprintf("param %d: %s", refused->position - 1, why));
    }
    int code = refused->kind == contract::CallRefused::kUnknownMethod ? kMethodNotFound : kInvalidParams;
    return ErrorReply(call.id, code, err.message());
  }
  return ErrorReply(call.id, kMethodError, err.message());
}

}  // namespace keplo::devserver
