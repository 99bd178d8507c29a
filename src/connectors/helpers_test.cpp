#include "connectors/helpers.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "connectors/curl.h"
#include "connectors/mime.h"

namespace keplo::connectors {
namespace {

const Time kNow = Time::Date(2024, 3, 1, 12, 0, 0);

TEST(StatusError, MapsStatusesToKinds) {
  struct Case {
    int status;
    Header header;
    Kind kind;
    std::string_view msg;
    Duration retryAfter;
  };
  const std::string reset = std::to_string(kNow.Unix() + 90);
  const Case cases[] = {
      {401, {}, Kind::kAuth, "the token was refused", {}},
      {403, {}, Kind::kScope, "the token may not do this", {}},
      {403, {{"X-Ratelimit-Remaining", "0"}, {"X-Ratelimit-Reset", reset}}, Kind::kRateLimited, "rate limited",
       90 * kSecond},
      // Names are read without regard to case; a count other than exactly "0" is no rate limit.
      {403, {{"x-ratelimit-remaining", "0"}}, Kind::kRateLimited, "rate limited", {}},
      {403, {{"X-Ratelimit-Remaining", "00"}}, Kind::kScope, "the token may not do this", {}},
      {403, {{"Retry-After", " 5 "}}, Kind::kRateLimited, "rate limited", 5 * kSecond},
      {403, {{"Retry-After", "  "}}, Kind::kScope, "the token may not do this", {}},
      // Retry-After wins over the reset time.
      {403, {{"X-Ratelimit-Remaining", "0"}, {"X-Ratelimit-Reset", reset}, {"Retry-After", "7"}},
       Kind::kRateLimited, "rate limited", 7 * kSecond},
      {404, {}, Kind::kNotFound, "not found", {}},
      {410, {}, Kind::kNotFound, "not found", {}},
      {418, {}, Kind::kInvalid, "I'm a teapot", {}},
      {422, {}, Kind::kInvalid, "Unprocessable Entity", {}},
      {302, {}, Kind::kInvalid, "Found", {}},
      {499, {}, Kind::kInvalid, "", {}},
      {429, {{"Retry-After", "2"}}, Kind::kRateLimited, "rate limited", 2 * kSecond},
      {500, {{"Retry-After", "2"}}, Kind::kServer, "Internal Server Error", {}},
      {503, {{"Retry-After", "3"}}, Kind::kServer, "Service Unavailable", 3 * kSecond},
      {599, {}, Kind::kServer, "", {}},
  };
  for (const Case& c : cases) {
    Error e = StatusError(c.status, c.header, kNow);
    EXPECT_EQ(e.Kind, c.kind) << c.status;
    EXPECT_EQ(e.Status, c.status);
    EXPECT_EQ(e.Msg, c.msg) << c.status;
    EXPECT_EQ(e.RetryAfter, c.retryAfter) << c.status;
  }
}

TEST(RetryAfter, SecondsAndTheThreeDateForms) {
  const std::pair<std::string_view, Duration> cases[] = {
      {"", Duration::zero()},
      {"  ", Duration::zero()},
      {"0", Duration::zero()},
      {"31", 31 * kSecond},
      {" 120 ", 120 * kSecond},
      {"-5", Duration::zero()},
      {"soon", Duration::zero()},
      {"Fri, 01 Mar 2024 12:00:30 GMT", 30 * kSecond},   // IMF-fixdate
      {"Friday, 01-Mar-24 12:01:00 GMT", 60 * kSecond},  // RFC 850
      {"Fri Mar  1 12:00:10 2024", 10 * kSecond},        // asctime
      {"Fri, 01 Mar 2024 11:00:00 GMT", Duration::zero()},  // past
      {"Fri, 31 Feb 2024 12:00:30 GMT", Duration::zero()},  // no such day
      {"Fri, 01 Mar 2024 12:00:30 PST", Duration::zero()},  // the fixdate is always GMT
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(RetryAfter(v, kNow), want) << v;
  EXPECT_EQ(resetAfter(std::to_string(kNow.Unix() + 5), kNow), 5 * kSecond);
  EXPECT_EQ(resetAfter(std::to_string(kNow.Unix() - 5), kNow), Duration::zero());
  EXPECT_EQ(resetAfter("later", kNow), Duration::zero());
}

TEST(Retryable, PassingFailuresOnly) {
  EXPECT_TRUE(Retryable(Error{Kind::kServer, 502, "", {}}));
  EXPECT_TRUE(Retryable(Error{Kind::kServer, 504, "", {}}));
  EXPECT_FALSE(Retryable(Error{Kind::kServer, 500, "", {}}));
  EXPECT_TRUE(Retryable(Error{Kind::kOffline, 0, "", {}}));
  EXPECT_TRUE(Retryable(Error{Kind::kRateLimited, 429, "", {}}));
  EXPECT_FALSE(Retryable(Error{Kind::kAuth, 401, "", {}}));
}

TEST(CheckBaseURL, Table) {
  struct Case {
    std::string_view in;
    std::string_view out;  // empty: refused with msg
    std::string_view msg;
  };
  const Case cases[] = {
      {"  example.atlassian.net/  ", "https://example.atlassian.net", ""},
      {"https://git.example.com/gitlab///", "https://git.example.com/gitlab", ""},
      {"https://h/x?token=1#frag", "https://h/x", ""},
      {"HTTPS://H.example", "https://H.example", ""},
      {"http://localhost:8080/", "http://localhost:8080", ""},
      {"http://LocalHost", "http://LocalHost", ""},
      {"http://127.0.0.2:9", "http://127.0.0.2:9", ""},
      {"http://[::1]:9/api", "http://[::1]:9/api", ""},
      {"http://example.com", "", "use https"},
      {"ftp://example.com", "", "use https"},
      {"https://user:pw@example.com", "", "no user name in the URL"},
      {"", "", "not a URL"},
      {"https://", "", "not a URL"},
      {"https://exa mple.com", "", "not a URL"},
  };
  for (const Case& c : cases) {
    Outcome<std::string> got = CheckBaseURL(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Kind, Kind::kInvalid);
      EXPECT_EQ(got.error().Msg, c.msg) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error();
      EXPECT_EQ(*got, c.out);
    }
  }
}

TEST(IsLoopback, Table) {
  for (std::string_view yes : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1"}) {
    EXPECT_TRUE(IsLoopback(yes)) << yes;
  }
  for (std::string_view no : {"localhost.example.com", "128.0.0.1", "10.0.0.1", "::2", "", "example.com"}) {
    EXPECT_FALSE(IsLoopback(no)) << no;
  }
}

TEST(SameOrigin, SchemeAndHostWithPortAsWritten) {
  EXPECT_TRUE(SameOrigin("https://GitHub.com/a", "https://github.com/b?c"));
  EXPECT_TRUE(SameOrigin("HTTPS://h:1/a", "https://h:1"));
  EXPECT_FALSE(SameOrigin("https://h/a", "http://h/a"));
  EXPECT_FALSE(SameOrigin("https://h/a", "https://h:443/a"));  // ports as written
  EXPECT_FALSE(SameOrigin("https://h/a", "https://evil.example/a"));
  EXPECT_FALSE(SameOrigin("https://h/%zz", "https://h/"));
  // The redirect rule's own test defaults the ports.
  EXPECT_TRUE(sameOriginURL("https://h/a", "https://H:443/b"));
  EXPECT_TRUE(sameOriginURL("http://h/a", "http://h:80/b"));
  EXPECT_FALSE(sameOriginURL("http://h/a", "http://h:8080/b"));
  EXPECT_TRUE(sameOriginURL("https://[::1]:9/", "https://[::1]:9/x"));
  EXPECT_FALSE(sameOriginURL("https://h/", "http://h:443/"));
}

HttpRequest get(std::string url, Header h = {}) { return HttpRequest{"GET", std::move(url), std::move(h), std::nullopt}; }

TEST(CheckRedirect, Rules) {
  const Header creds{{"Authorization", "Bearer t"}, {"Proxy-Authorization", "p"}, {"Cookie", "c"},
                     {"Cookie2", "c2"}, {"Accept", "application/json"}};
  {  // same origin: headers kept
    std::vector<HttpRequest> via{get("https://h/a", creds)};
    HttpRequest next = get("https://H:443/b", creds);
    EXPECT_TRUE(CheckRedirect(next, via).ok());
    EXPECT_EQ(next.Header, creds);
  }
  {  // another origin: credentials dropped, the rest kept
    std::vector<HttpRequest> via{get("https://h/a", creds)};
    HttpRequest next = get("https://cdn.example/b", creds);
    EXPECT_TRUE(CheckRedirect(next, via).ok());
    for (const char* h : {"Authorization", "Proxy-Authorization", "Cookie", "Cookie2"}) EXPECT_FALSE(next.Header.Has(h));
    EXPECT_EQ(next.Header.Get("Accept"), "application/json");
  }
  {  // https to http
    std::vector<HttpRequest> via{get("https://h/a")};
    HttpRequest next = get("http://h/b");
    EXPECT_EQ(CheckRedirect(next, via), ErrRedirectToHTTP);
  }
  {  // a POST chain is not followed
    std::vector<HttpRequest> via{HttpRequest{"POST", "https://h/a", {}, "x"}};
    HttpRequest next = get("https://h/b");
    EXPECT_EQ(CheckRedirect(next, via), ErrUseLastResponse);
  }
  {  // ten redirects are followed, the eleventh is not
    std::vector<HttpRequest> via(10, get("https://h/a"));
    HttpRequest next = get("https://h/b");
    EXPECT_TRUE(CheckRedirect(next, via).ok());
    via.push_back(get("https://h/a"));
    EXPECT_EQ(CheckRedirect(next, via), ErrTooManyRedirects);
  }
}

TEST(TransportError, ContextFirstThenTheFailure) {
  auto [ctx, cancel] = WithCancel(Context());
  using W = NetError::What;
  const std::pair<keplo::Error, std::string_view> cases[] = {
      {ErrRedirectToHTTP, "the server redirected to plain http"},
      {MakeNetError(W::kResolve, "resolve", "x"), "the host name does not resolve"},
      {MakeNetError(W::kNetwork, "network", "x"), "the host cannot be reached"},
      {MakeNetError(W::kTimeout, "timeout", "x"), "the request timed out"},
      {Errorf("wrapped: %w", MakeNetError(W::kTimeout, "timeout", "x")), "the request timed out"},
      {ErrDeadlineExceeded, "the request timed out"},
      {MakeNetError(W::kOther, "tls", "x"), "network error (tls)"},
      {ErrTooManyRedirects, "network error (too many redirects)"},
  };
  for (const auto& [err, msg] : cases) {
    Error e = transportError(ctx, err);
    EXPECT_EQ(e.Msg, msg);
    EXPECT_EQ(e.Status, 0);
    EXPECT_EQ(e.Kind, err == ErrRedirectToHTTP ? Kind::kInvalid : Kind::kOffline);
  }
  // Once the caller's context has ended, every failure reads "cancelled",
  // also when a deadline ended it.
  auto [dctx, dcancel] = WithTimeout(Context(), Duration::zero());
  for (const auto& [err, msg] : cases) {
    EXPECT_EQ(transportError(dctx, err).Msg, "cancelled");
  }
  cancel();
  EXPECT_EQ(transportError(ctx, MakeNetError(W::kTimeout, "timeout", "x")).Msg, "cancelled");
}

TEST(ClassifyCurlCode, Table) {
  using W = NetError::What;
  const std::pair<int, W> cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, W::kResolve}, {CURLE_COULDNT_RESOLVE_PROXY, W::kResolve},
      {CURLE_COULDNT_CONNECT, W::kNetwork},      {CURLE_RECV_ERROR, W::kNetwork},
      {CURLE_SEND_ERROR, W::kNetwork},           {CURLE_GOT_NOTHING, W::kNetwork},
      {CURLE_OPERATION_TIMEDOUT, W::kTimeout},   {CURLE_PEER_FAILED_VERIFICATION, W::kOther},
      {CURLE_PARTIAL_FILE, W::kOther},           {CURLE_UNSUPPORTED_PROTOCOL, W::kOther},
  };
  for (const auto& [code, what] : cases) EXPECT_EQ(ClassifyCurlCode(code).what, what) << code;
  EXPECT_EQ(ClassifyCurlCode(CURLE_PEER_FAILED_VERIFICATION).type, "tls");
  EXPECT_EQ(ClassifyCurlCode(CURLE_PARTIAL_FILE).type, "unexpected EOF");
  EXPECT_EQ(ClassifyCurlCode(CURLE_FILESIZE_EXCEEDED).type, "curl 63");
}

TEST(Where, MethodHostAndPathOnly) {
  EXPECT_EQ(where("GET", "https://api.example.com/search/issues?q=secret&token=abc"),
            "GET api.example.com/search/issues");
  EXPECT_EQ(where("PUT", "https://h:8/projects/g%2Fa/issues/1"), "PUT h:8/projects/g%2Fa/issues/1");
  EXPECT_EQ(where("GET", "https://h/%zz"), "GET (bad URL)");
}

TEST(NextLink, PicksTheEntryWithRelNext) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(<https://h/x?page=2>; rel="next", <https://h/x?page=9>; rel="last")", "https://h/x?page=2"},
      {R"(<https://h/x?page=1>; rel="prev" ,  <https://h/x?page=3> ;  rel="next" )", "https://h/x?page=3"},
      {R"(<https://h/x?page=9>; rel="last")", ""},
      {R"(<https://h/x?page=2>; rel=next)", ""},
      {R"(<https://h/x?page=2>; title="a"; rel="next")", "https://h/x?page=2"},
      {"", ""},
  };
  for (const auto& [link, want] : cases) {
    Header h;
    if (!link.empty()) h.Set("Link", link);
    EXPECT_EQ(NextLink(h), want) << link;
  }
}

TEST(Header, CaseInsensitiveAndMultiValued) {
  Header h;
  h.Add("x-oauth-scopes", "repo");
  h.Add("X-OAuth-Scopes", "gist");
  EXPECT_EQ(h.Get("X-OAUTH-SCOPES"), "repo");
  EXPECT_EQ(h.Values("x-Oauth-scopes").size(), 2u);
  EXPECT_EQ(h.begin()->first, "X-Oauth-Scopes");  // Go's canonical form
  h.Set("X-OAuth-Scopes", "only");
  EXPECT_EQ(h.Values("x-oauth-scopes"), std::vector<std::string>{"only"});
  h.Del("X-OAUTH-SCOPES");
  EXPECT_TRUE(h.empty());
}

TEST(ParseInt64, GoDecimal) {
  int64_t n = 0;
  EXPECT_TRUE(ParseInt64("+42", n));
  EXPECT_EQ(n, 42);
  EXPECT_TRUE(ParseInt64("-9223372036854775808", n));
  EXPECT_FALSE(ParseInt64("9223372036854775808", n));
  EXPECT_FALSE(ParseInt64(" 1", n));
  EXPECT_FALSE(ParseInt64("1x", n));
  EXPECT_FALSE(ParseInt64("", n));
}

TEST(Mime, BuiltInTableFirst) {
  EXPECT_EQ(TypeByExtension(".png"), "image/png");
  EXPECT_EQ(TypeByExtension(".PDF"), "application/pdf");
  EXPECT_EQ(TypeByExtension(".txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(TypeByExtension(""), "");
  EXPECT_EQ(TypeByExtension(".no-such-extension-here"), "");
  EXPECT_EQ(BuiltinTypeByExtension(".docx"), "");
}

}  // namespace
}  // namespace keplo::connectors
