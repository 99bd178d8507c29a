#include "fakes/linear.h"

#include <regex>

namespace keplo::fakes {

namespace {

using LJ = nlohmann::json;

LJ linearBody(const FakeRequest& req) {
  LJ j = LJ::parse(req.body, nullptr, false);
  return j.is_discarded() ? LJ() : j;
}

}  // namespace

std::string LinearOperation(const FakeRequest& req) {
  LJ body = linearBody(req);
  if (!body.is_object() || !body.contains("query") || !body["query"].is_string()) return {};
  const std::string doc = body["query"].get<std::string>();
  static const std::regex named(R"(^\s*(query|mutation)\s+([A-Za-z_][A-Za-z0-9_]*))");
  static const std::regex anonymous(R"(^\s*(?:query\s*)?\{\s*([A-Za-z_][A-Za-z0-9_]*))");
  std::smatch m;
  if (std::regex_search(doc, m, named)) return m[2];
  if (std::regex_search(doc, m, anonymous)) return m[1];
  return {};
}

LJ LinearVariables(const FakeRequest& req) {
  LJ body = linearBody(req);
  return body.is_object() && body.contains("variables") ? body["variables"] : LJ();
}

FakeResponse LinearErrors(int status, const LJ& errors) {
  LJ list = LJ::array();
  for (const LJ& e : errors) {
    LJ one{{"message", e.value("message", "something failed")}};
    LJ ext = LJ::object();
    if (e.contains("code")) ext["code"] = e["code"];
    if (e.contains("type")) ext["type"] = e["type"];
    one["extensions"] = ext;
    list.push_back(one);
  }
  return FakeResponse::Json(status, LJ{{"errors", list}}.dump());
}

FakeLinear::FakeLinear(FakeHttpServer& server) : server_(server) {}

void FakeLinear::Data(const std::string& op, LJ data) {
  std::string body = LJ{{"data", std::move(data)}}.dump();
  server_.Route(
      "POST", "/graphql", [body](const FakeRequest&) { return FakeResponse::Json(200, body); },
      [op](const FakeRequest& req) { return LinearOperation(req) == op; });
}

void FakeLinear::Script(const std::string& op, std::vector<FakeResponse> answers) {
  server_.Script("POST", "/graphql", std::move(answers),
                 [op](const FakeRequest& req) { return LinearOperation(req) == op; });
}

std::vector<FakeRequest> FakeLinear::Calls(const std::string& op) const {
  std::vector<FakeRequest> out;
  for (const FakeRequest& r : server_.Requests()) {
    if (r.path() == "/graphql" && LinearOperation(r) == op) out.push_back(r);
  }
  return out;
}

void FakeLinear::Tokens(std::vector<FakeResponse> answers) { server_.Script("POST", "/oauth/token", std::move(answers)); }

std::vector<FakeRequest> FakeLinear::TokenCalls() const {
  std::vector<FakeRequest> out;
  for (const FakeRequest& r : server_.Requests()) {
    if (r.path() == "/oauth/token") out.push_back(r);
  }
  return out;
}

}  // namespace keplo::fakes
