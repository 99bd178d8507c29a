// The libcurl transport: one HTTP exchange per RoundTrip, never following
// redirects itself (HttpClient runs the chain).
//
// Each exchange borrows a pair of a multi and an easy handle from a small
// pool; the multi handle keeps that pair's idle connections, so a later
// exchange to the same server reuses one. DNS answers and TLS sessions are
// shared between all pairs (a share handle with one lock per kind of data).
// The exchange runs curl_multi_poll; the context's end wakes it at once
// (curl_multi_wakeup from an OnCancel callback), so cancellation and
// deadlines are prompt. Request URLs go to libcurl as written (dot segments
// kept, "%2F" kept); the system's trust store and the proxy environment
// variables apply unless the options say otherwise, and loopback hosts
// (localhost, 127.0.0.0/8, ::1) are never reached through a proxy.
//
// Thread-safety: any number of RoundTrips at once, from any threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connectors/http.h"

namespace keplo::connectors {

struct CurlOptions {
  // Trust exactly the certificates in this PEM file instead of the system's
  // (for test servers with a throwaway authority).
  std::string CAFile;
  // libcurl's CURLOPT_RESOLVE entries, "host:port:address" (for tests that
  // reach one loopback server under two names).
  std::vector<std::string> Resolve;
};

std::shared_ptr<HttpTransport> NewCurlTransport(CurlOptions opts = {});

// What a libcurl result code means for the tracker client.
NetError ClassifyCurlCode(int code);

}  // namespace keplo::connectors
