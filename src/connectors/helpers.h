// The rules the tracker client and the providers share: HTTP statuses and
// failures below HTTP as tracker errors, Retry-After, the redirect rule, and
// the URL checks of connection forms and providers.
//
// Pure functions; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "connectors/connectors.h"
#include "connectors/header.h"
#include "connectors/http.h"

namespace keplo::connectors {

// The status's standard reason phrase ("Not Found", "I'm a teapot"); empty
// for a code without one.
std::string_view StatusText(int status);

// The tracker error of an HTTP status outside 200-299 and 304 (now: the time
// X-Ratelimit-Reset and a Retry-After date are measured from).
Error StatusError(int status, const Header& header, Time now = keplo::Now());

// A Retry-After value as a wait: seconds, or an HTTP date (IMF-fixdate, RFC
// 850, asctime) less now; zero when empty, past or unreadable.
Duration RetryAfter(std::string_view value, Time now);

// Whether a failure is worth another try: "server" with 502, 503 or 504,
// "offline", or "rateLimited".
bool Retryable(const Error& err);

// The redirect rule of every tracker exchange: at most 10 redirects; only
// chains that began with GET or HEAD are followed (others get the 3xx answer
// itself); never from https to anything else; the credentials headers
// (Authorization, Proxy-Authorization, Cookie, Cookie2) are removed on a hop
// to another origin.
keplo::Error CheckRedirect(HttpRequest& next, std::span<const HttpRequest> via);
// The failure of a redirect from https to plain http.
extern const keplo::Error ErrRedirectToHTTP;  // "redirect from https to http"

// The check of a base URL a user typed: https:// added when no scheme is
// given; http only for loopback hosts; no user part; query and fragment
// dropped, trailing "/" cut. Errors are "invalid": "not a URL", "use https",
// "no user name in the URL".
Outcome<std::string> CheckBaseURL(std::string_view text);

// "localhost" in any case, or a literal loopback address (127.0.0.0/8, ::1).
bool IsLoopback(std::string_view host);

// Both parse, the schemes are equal and the hosts (with port, as written)
// are equal without regard to case.
bool SameOrigin(std::string_view a, std::string_view b);

// The URL of the rel="next" entry of a Link header ("<url>; rel=\"next\"",
// entries split at ","), or empty.
std::string NextLink(const Header& header);

// Go's strconv.ParseInt(s, 10, 64): an optional sign and decimal digits.
bool ParseInt64(std::string_view s, int64_t& out);

// Inner rules, exposed for their tests.

// The time until an X-Ratelimit-Reset (Unix seconds); zero when past or
// unreadable.
Duration resetAfter(std::string_view value, Time now);
// Redirect origins: schemes and host names equal without regard to case,
// ports equal with 443 for https and 80 otherwise when none is written.
bool sameOriginURL(std::string_view a, std::string_view b);
// A failure below HTTP as a tracker error ("offline" mostly), the
// context's end first.
Error transportError(const Context& ctx, const keplo::Error& err);
// The log label of a request: method, host and escaped path, no query.
std::string where(std::string_view method, std::string_view rawURL);

}  // namespace keplo::connectors
