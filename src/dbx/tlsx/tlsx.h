// TLS for the database layer's own network code, over OpenSSL: the dial
// helper every probe and relay shares (one deadline, typed DNS / refused /
// time-out failures, through a tunnel's DialFunc when given), the client
// handshake over any NetConn with the verification modes the connections use
// (none, verify-ca, verify-full, pin), and the certificate probes that read a
// server's leaf certificate without trusting it, so the user can compare its
// fingerprint before trusting it.
//
// The checks follow the rules users know from the standard TLS clients of
// other platforms rather than OpenSSL's defaults: at least TLS 1.2; a host
// name is matched against the DNS names of the subjectAltName only (never the
// CN); an IP literal against its IP addresses, and sent without SNI; a pin is
// the SHA-256 of the leaf's DER bytes and checks nothing else.
//
// Thread-safety: functions are independent; a Conn is used by one reader and
// one writer at a time, and Close may come from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "dbx/dbx.h"

namespace keplo::dbx::tlsx {

// The program's error type (not dbx::Error, the server's error record).
using Error = ::keplo::Error;

// ---- Dialling -------------------------------------------------------------

// Why a connection could not be made (our dialler's failures, by type).
struct NetError {
  enum class Kind { kDNS, kRefused, kTimeout, kOther };
  Kind kind = Kind::kOther;
};

// "host:port" with every "[" and "]" trimmed from both ends of host and
// IPv6 hosts put back in brackets.
std::string HostPort(std::string_view host, int port);
// host without the brackets around it.
std::string TrimBrackets(std::string_view host);

// Connects over TCP to address ("host:port", IPv6 in brackets) within ctx.
// A name that does not resolve is a NetError kDNS, a refusal kRefused, the
// end of ctx's deadline kTimeout (the error also Is ctx's error).
Result<std::shared_ptr<NetConn>> DialTCP(const Context& ctx, std::string_view address);

// dial(ctx, "tcp", address) when dial is set, else DialTCP. The connection is
// closed when ctx ends while it is in use (keep the guard), so no read or
// write outlasts the deadline.
struct Dialled {
  std::shared_ptr<NetConn> conn;
  CancelRegistration guard;  // closes conn when ctx ends
};
Result<Dialled> Dial(const Context& ctx, const DialFunc& dial, std::string_view address);

// Reads exactly buf.size() bytes; the end of the stream early is
// "unexpected EOF". When ctx has ended, its error is answered instead.
Error ReadFull(const Context& ctx, NetConn& c, std::span<char> buf);
Error WriteAll(const Context& ctx, NetConn& c, std::string_view bytes);

// ---- Verification ------------------------------------------------------

// A certificate that failed our verification, by type; the error's text
// says the same for the log.
struct VerifyError {
  enum class Kind { kUnknownAuthority, kHostMismatch, kInvalid, kPinMismatch, kNoCertificate };
  Kind kind = Kind::kInvalid;
  std::string detail;  // OpenSSL's reason, when it gave one
};
// The shared message of a pin mismatch.
inline constexpr std::string_view kPinMismatchText =
    "tls: the server's certificate does not match the trusted fingerprint";

enum class Verify { kNone, kCA, kFull, kPin };

struct ClientConfig {
  Verify verify = Verify::kNone;
  std::string serverName;  // the host as the user wrote it (brackets trimmed); SNI unless an IP literal
  std::string caFile;      // empty: the system's trust store
  std::string certFile;    // client certificate (PEM, may hold its chain)
  std::string keyFile;
  std::string pin;  // 64 lower-case hex digits for kPin
};

// A finished TLS session over a NetConn; Read and Write carry plaintext.
class Conn final : public NetConn {
 public:
  ~Conn() override;
  Result<size_t> Read(std::span<char> buf) override;
  Result<size_t> Write(std::span<const char> buf) override;
  Error Close() override;
  // "TLS 1.2", "TLS 1.3".
  std::string Protocol() const;
  // The SHA-256 of the leaf's DER in lower-case hex; empty when none came.
  std::string PeerSHA256() const;
  // Whether the verification mode checked the certificate's identity (the
  // full check or a pin).
  bool Verified() const { return verified_; }

  struct State;

 private:
  friend Result<std::unique_ptr<Conn>> Client(const Context&, std::shared_ptr<NetConn>, const ClientConfig&);
  explicit Conn(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
  bool verified_ = false;
};

// The client handshake over raw under ctx (ctx's end closes raw), then the
// check of cfg.verify; a failed check is a VerifyError and the session is
// shut before anything else is sent. A pin that is not 64 hex digits is
// refused before dialling anything.
Result<std::unique_ptr<Conn>> Client(const Context& ctx, std::shared_ptr<NetConn> raw, const ClientConfig& cfg);

// 64 lower-case hex digits of SHA-256 over bytes.
std::string SHA256Hex(std::string_view bytes);
// A user's pin (hex, colons and blanks allowed, either case) as 64
// lower-case hex digits, or empty when it is not a SHA-256.
std::string NormalizePin(std::string_view text);

// ---- Certificate probes ------------------------------------------------

// What a probe sends before the TLS handshake on the dialled connection
// (empty: the server speaks TLS at once). Answers an error to give up.
using Prelude = std::function<Error(const Context& ctx, NetConn& c)>;

// Dials host:port within limit (and ctx), runs the prelude, makes a TLS
// handshake that verifies nothing (TLS 1.2 at least, server name = host)
// and answers the SHA-256 of the server's first certificate. The connection
// is always closed. No certificate: "<pkg>: server sent no certificate".
Result<std::string> ProbeTLS(const Context& ctx, const DialFunc& dial, std::string_view host, int port,
                             Duration limit, const Prelude& prelude, std::string_view pkg);

// The probes of the engines whose own adapters speak TLS from the first
// byte: ClickHouse (port 0: 9440, 10 s), Oracle (2484, 10 s), MongoDB (the
// first host of a comma-separated list, 27017, 10 s), Elasticsearch and
// OpenSearch (9200, 5 s).
Result<std::string> ProbeClickHouse(const Context& ctx, std::string_view host, int port, const DialFunc& dial);
Result<std::string> ProbeOracle(const Context& ctx, std::string_view host, int port, const DialFunc& dial);
Result<std::string> ProbeMongo(const Context& ctx, std::string_view hosts, int port, const DialFunc& dial);
Result<std::string> ProbeSearch(const Context& ctx, std::string_view host, int port, const DialFunc& dial);
// PostgreSQL: the SSLRequest (length 8, code 80877103, big-endian), the
// answer "S", then the handshake; port 0 is 5432; 10 s.
Result<std::string> ProbePostgres(const Context& ctx, std::string_view host, int port, const DialFunc& dial);

// Tests shorten the probes' limits (0: the defaults above).
void SetProbeLimitForTesting(Duration d);

}  // namespace keplo::dbx::tlsx
