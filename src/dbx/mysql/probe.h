// The MySQL / MariaDB protocol's way into TLS, spoken by our own code: the
// server's greeting, the SSL request packet, then a TLS handshake over the
// same stream. Used twice: the certificate probe (no verification, reads the
// leaf's fingerprint for the user to trust) and the relay's server leg (a
// verified handshake, then the client library's bytes piped through).
//
// The relay exists because the MySQL client library in use (libmariadb 3.3)
// cannot check what these connections need before it authenticates: its
// fingerprint option is SHA-1 only, it has no verification callback, and it
// cannot be handed a connected stream. So the relay terminates TLS on the
// server leg itself (pin, verify-ca, verify-full against the saved host name,
// client certificate) and offers the library a plaintext local stream.
//
// Thread-safety: functions are independent; a Relay pipes on its own two
// threads and may be closed from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "dbx/dbx.h"
#include "dbx/tlsx/tlsx.h"

namespace keplo::dbx::mysql {

// The program's error type (not dbx::Error, the server's error record).
using Error = ::keplo::Error;

inline constexpr uint32_t kClientSSL = 0x800;
inline constexpr uint32_t kClientCompress = 0x20;

// One packet's payload and sequence number.
struct Packet {
  std::string payload;
  uint8_t seq = 0;
};

// Reads one packet of the connection phase: the 4-byte header, then 1 to
// 65,536 payload bytes ("mysql: unexpected greeting size" otherwise).
Result<Packet> readPacket(const Context& ctx, NetConn& c);
// Any packet (length up to 16 MiB - 1, 0 allowed).
Result<Packet> readAnyPacket(const Context& ctx, NetConn& c);
std::string encodePacket(std::string_view payload, uint8_t seq);

// The capability flags of a protocol-10 greeting: the lower 16 bits, and the
// upper 16 when the payload holds them.
Result<uint32_t> greetingCaps(std::string_view payload);

// The 36-byte SSL request: capabilities 0x00008A01, maximum packet 16 MiB,
// character set 45, 23 zero bytes; sequence number 1.
std::string sslRequest();

// The SHA-256 (lower-case hex) of the TLS certificate of the MySQL server at
// host:port (port 0: 3306), read within 5 s without verifying it, through
// dial when given. Sends no user name and no password.
Result<std::string> ProbeCertificate(const Context& ctx, std::string_view host, int port, const DialFunc& dial);

// A server that greeted and offers TLS, before the SSL request.
struct Greeted {
  std::shared_ptr<NetConn> raw;
  Packet greeting;  // as the server sent it
  uint32_t caps = 0;
};
// Dials host:port (port 0: 3306) through dial when given and reads the
// greeting; a server without TLS: "mysql: the server does not offer TLS".
Result<Greeted> Greet(const Context& ctx, std::string_view host, int port, const DialFunc& dial);
// Sends the SSL request packet (header included) and completes the handshake
// with the check of tls (a VerifyError when it fails, before anything else is
// sent); serverName defaults to host.
Result<std::unique_ptr<tlsx::Conn>> StartTLS(const Context& ctx, Greeted& g, std::string_view request,
                                             std::string_view host, const tlsx::ClientConfig& tls);

// The server leg with the fixed SSL request: connected, greeted, switched to
// a verified TLS session.
struct ServerLeg {
  std::unique_ptr<tlsx::Conn> tls;
  Packet greeting;
  uint32_t caps = 0;
};
Result<ServerLeg> ConnectTLS(const Context& ctx, std::string_view host, int port, const DialFunc& dial,
                             const tlsx::ClientConfig& tls);

// Counts bytes passed in either direction; answering false cuts the relay.
using ByteHook = std::function<bool(size_t bytes)>;

// Pipes one client stream (the MySQL client library's plaintext side) to a
// greeted server: hands the client the greeting with CLIENT_SSL and
// CLIENT_COMPRESS cleared; reads the client's handshake response; sends the
// server an SSL request made of that response's first 32 bytes with
// CLIENT_SSL set (the server keeps the capabilities of the SSL request, so
// they must be the client's); completes the verified handshake; forwards the
// response with CLIENT_SSL set over TLS; shifts sequence numbers by one (the
// SSL request took number 1) until the server's OK or ERR ends the
// connection phase; then copies bytes both ways until either side ends or
// Close. Nothing but the capability block leaves before the server's
// certificate has passed the check.
class Relay {
 public:
  Relay(std::shared_ptr<NetConn> client, Greeted server, std::string host, tlsx::ClientConfig tls,
        ByteHook hook = nullptr);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  // Runs the connection phase under ctx and starts the pipes.
  Error Start(const Context& ctx);
  // Ends both legs and waits for the pipes.
  void Close();
  bool done() const { return done_.load(); }
  // The server leg's TLS session (after Start): protocol, verification.
  const tlsx::Conn* tls() const { return tls_.get(); }

 private:
  void pipe(NetConn& from, NetConn& to);
  std::shared_ptr<NetConn> client_;
  Greeted server_;
  std::string host_;
  tlsx::ClientConfig cfg_;
  std::shared_ptr<tlsx::Conn> tls_;
  ByteHook hook_;
  std::thread up_, down_;
  std::atomic<bool> done_{false};
};

}  // namespace keplo::dbx::mysql
