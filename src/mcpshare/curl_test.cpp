// The bridge with libcurl as its client: the library's own framing
// (Expect: 100-continue for larger bodies, chunked event streams).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "base/testing.h"
#include "mcpshare/mcpshare_testing.h"

namespace keplo::mcpshare {
namespace {

struct CurlReply {
  long status = 0;
  std::string body;
  std::string headers;
};

size_t curlAppend(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

CurlReply curlPost(const std::string& url, const std::vector<std::string>& headers, const std::string& body) {
  CurlReply r;
  CURL* h = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& line : headers) list = curl_slist_append(list, line.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curlAppend);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, curlAppend);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return r;
}

TEST(CurlBridge, LibcurlReachesTheSharedServer) {
  Pool pool;
  Result<Acquired> a = pool.Acquire(testing::TestServer());
  ASSERT_OK(a);
  const std::string auth = "Authorization: Bearer " + a->Token;
  CurlReply init = curlPost(a->URL, {auth, "Content-Type: application/json"},
                            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  ASSERT_EQ(init.status, 200) << init.body;
  size_t at = init.headers.find("Mcp-Session-Id: ");
  ASSERT_NE(at, std::string::npos) << init.headers;
  const std::string session = init.headers.substr(at, init.headers.find('\r', at) - at);
  EXPECT_EQ(testing::Member(testing::Member(init.body, "result"), "protocolVersion"), R"("2025-03-26")");

  // A body large enough for libcurl to ask for leave first.
  std::string pad(2000000, 'x');
  CurlReply big = curlPost(a->URL, {auth, session, "Content-Type: application/json"},
                           R"({"jsonrpc":"2.0","id":2,"method":"echo","params":{"pad":")" + pad + R"("}})");
  ASSERT_EQ(big.status, 200);
  EXPECT_NE(big.body.find(pad), std::string::npos);

  CurlReply sse = curlPost(a->URL, {auth, session, "Accept: application/json, text/event-stream"},
                           R"({"jsonrpc":"2.0","id":3,"method":"progress","params":{"n":3,"_meta":{"progressToken":"tok"}}})");
  ASSERT_EQ(sse.status, 200);
  EXPECT_NE(sse.headers.find("Content-Type: text/event-stream"), std::string::npos);
  const std::string last = R"(event: message
data: {"jsonrpc":"2.0","id":3,"result":)";
  size_t first_progress = sse.body.find(R"("progressToken":"tok","progress":1)");
  size_t answer = sse.body.find(last);
  ASSERT_NE(first_progress, std::string::npos) << sse.body;
  ASSERT_NE(answer, std::string::npos) << sse.body;
  EXPECT_LT(first_progress, answer);
  EXPECT_TRUE(sse.body.ends_with("\n\n"));
}

}  // namespace
}  // namespace keplo::mcpshare
