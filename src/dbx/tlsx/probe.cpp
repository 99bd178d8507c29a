#include <atomic>

#include "dbx/tlsx/tlsx.h"

namespace keplo::dbx::tlsx {

namespace {

std::atomic<int64_t> probe_limit_ns{0};

Duration limitOr(Duration d) {
  int64_t t = probe_limit_ns.load();
  return t > 0 ? std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(t)) : d;
}

}  // namespace

void SetProbeLimitForTesting(Duration d) {
  probe_limit_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

Result<std::string> ProbeTLS(const Context& ctx, const DialFunc& dial, std::string_view host, int port,
                             Duration limit, const Prelude& prelude, std::string_view pkg) {
  auto [pctx, cancel] = WithTimeout(ctx, limitOr(limit));
  Result<Dialled> d = Dial(pctx, dial, HostPort(host, port));
  if (!d) {
    cancel();
    return Fail(d.error());
  }
  std::shared_ptr<NetConn> raw = d->conn;
  auto finish = [&](Result<std::string> r) {
    (void)raw->Close();
    d->guard.Remove();
    cancel();
    return r;
  };
  if (prelude) {
    if (Error e = prelude(pctx, *raw)) return finish(Fail(e));
  }
  ClientConfig cfg;
  cfg.verify = Verify::kNone;
  cfg.serverName = TrimBrackets(host);
  Result<std::unique_ptr<Conn>> c = Client(pctx, raw, cfg);
  if (!c) return finish(Fail(c.error()));
  std::string fp = (*c)->PeerSHA256();
  if (fp.empty()) return finish(Fail(Error::New(std::string(pkg) + ": server sent no certificate")));
  return finish(fp);
}

Result<std::string> ProbeClickHouse(const Context& ctx, std::string_view host, int port, const DialFunc& dial) {
  return ProbeTLS(ctx, dial, host, port == 0 ? 9440 : port, std::chrono::seconds(10), nullptr, "clickhouse");
}

Result<std::string> ProbeOracle(const Context& ctx, std::string_view host, int port, const DialFunc& dial) {
  return ProbeTLS(ctx, dial, host, port == 0 ? 2484 : port, std::chrono::seconds(10), nullptr, "oracle");
}

Result<std::string> ProbeMongo(const Context& ctx, std::string_view hosts, int port, const DialFunc& dial) {
  std::string_view first = hosts.substr(0, hosts.find(','));
  while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
  while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
  return ProbeTLS(ctx, dial, first, port == 0 ? 27017 : port, std::chrono::seconds(10), nullptr, "mongo");
}

Result<std::string> ProbeSearch(const Context& ctx, std::string_view host, int port, const DialFunc& dial) {
  return ProbeTLS(ctx, dial, host, port == 0 ? 9200 : port, std::chrono::seconds(5), nullptr, "es");
}

Result<std::string> ProbePostgres(const Context& ctx, std::string_view host, int port, const DialFunc& dial) {
  Prelude sslRequest = [](const Context& c, NetConn& conn) -> Error {
    // Length 8, then the SSLRequest code 80877103 (0x04D2162F), big-endian.
    static const char req[8] = {0, 0, 0, 8, 0x04, static_cast<char>(0xD2), 0x16, 0x2F};
    if (Error e = WriteAll(c, conn, std::string_view(req, sizeof req))) return e;
    char answer = 0;
    if (Error e = ReadFull(c, conn, std::span<char>(&answer, 1))) return e;
    if (answer != 'S') return Error::New("pg: the server does not offer TLS");
    return {};
  };
  return ProbeTLS(ctx, dial, host, port == 0 ? 5432 : port, std::chrono::seconds(10), sslRequest, "pg");
}

}  // namespace keplo::dbx::tlsx
