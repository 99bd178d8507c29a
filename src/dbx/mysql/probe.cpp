#include "dbx/mysql/probe.h"

namespace keplo::dbx::mysql {

namespace {

Result<Packet> readPacketLimited(const Context& ctx, NetConn& c, bool greeting) {
  char hdr[4];
  if (Error e = tlsx::ReadFull(ctx, c, std::span<char>(hdr, 4))) return Fail(e);
  size_t len = size_t(uint8_t(hdr[0])) | (size_t(uint8_t(hdr[1])) << 8) | (size_t(uint8_t(hdr[2])) << 16);
  if (greeting && (len < 1 || len > 65536)) return Fail(Error::New("mysql: unexpected greeting size"));
  Packet p;
  p.seq = uint8_t(hdr[3]);
  p.payload.resize(len);
  if (len > 0) {
    if (Error e = tlsx::ReadFull(ctx, c, std::span<char>(p.payload.data(), len))) return Fail(e);
  }
  return p;
}


// Offset of the zero byte that ends the server version, or npos.
size_t versionEnd(std::string_view payload) { return payload.find('\0', 1); }

}  // namespace

Result<Packet> readPacket(const Context& ctx, NetConn& c) { return readPacketLimited(ctx, c, true); }
Result<Packet> readAnyPacket(const Context& ctx, NetConn& c) { return readPacketLimited(ctx, c, false); }

std::string encodePacket(std::string_view payload, uint8_t seq) {
  std::string out;
  size_t n = payload.size();
  out += char(n & 0xff);
  out += char((n >> 8) & 0xff);
  out += char((n >> 16) & 0xff);
  out += char(seq);
  out.append(payload);
  return out;
}

Result<uint32_t> greetingCaps(std::string_view payload) {
  if (payload.empty() || payload[0] != 10) return Fail(Error::New("mysql: the server did not greet with protocol 10"));
  size_t n = versionEnd(payload);
  if (n == std::string_view::npos || payload.size() < n + 16) return Fail(Error::New("mysql: short greeting"));
  uint32_t caps = uint32_t(uint8_t(payload[n + 14])) | (uint32_t(uint8_t(payload[n + 15])) << 8);
  if (payload.size() >= n + 21) {
    caps |= (uint32_t(uint8_t(payload[n + 19])) << 16) | (uint32_t(uint8_t(payload[n + 20])) << 24);
  }
  return caps;
}

std::string sslRequest() {
  std::string p(32, '\0');
  p[0] = 0x01;  // 0x00008A01: long password, protocol 4.1, SSL, secure connection
  p[1] = char(0x8A);
  p[7] = 0x01;  // maximum packet 16,777,216
  p[8] = 45;    // utf8mb4_general_ci
  return encodePacket(p, 1);
}

namespace {

// Greeting, capability check and SSL request on a dialled stream.
Result<Packet> greetAndAsk(const Context& ctx, NetConn& c, uint32_t* caps_out) {
  Result<Packet> g = readPacket(ctx, c);
  if (!g) return Fail(g.error());
  Result<uint32_t> caps = greetingCaps(g->payload);
  if (!caps) return Fail(caps.error());
  if ((*caps & kClientSSL) == 0) return Fail(Error::New("mysql: the server does not offer TLS"));
  if (Error e = tlsx::WriteAll(ctx, c, sslRequest())) return Fail(e);
  if (caps_out) *caps_out = *caps;
  return g;
}

}  // namespace

Result<std::string> ProbeCertificate(const Context& ctx, std::string_view host, int port, const DialFunc& dial) {
  tlsx::Prelude prelude = [](const Context& c, NetConn& conn) -> Error {
    Result<Packet> g = greetAndAsk(c, conn, nullptr);
    return g ? Error{} : g.error();
  };
  return tlsx::ProbeTLS(ctx, dial, host, port == 0 ? 3306 : port, std::chrono::seconds(5), prelude, "mysql");
}

Result<Greeted> Greet(const Context& ctx, std::string_view host, int port, const DialFunc& dial) {
  Result<tlsx::Dialled> d = tlsx::Dial(ctx, dial, tlsx::HostPort(host, port == 0 ? 3306 : port));
  if (!d) return Fail(d.error());
  Greeted g;
  g.raw = d->conn;
  Result<Packet> p = readPacket(ctx, *g.raw);
  Result<uint32_t> caps = p ? greetingCaps(p->payload) : Result<uint32_t>(Fail(p.error()));
  if (caps && (*caps & kClientSSL) == 0) caps = Fail(Error::New("mysql: the server does not offer TLS"));
  d->guard.Remove();
  if (!caps) {
    (void)g.raw->Close();
    return Fail(caps.error());
  }
  g.greeting = std::move(*p);
  g.caps = *caps;
  return g;
}

Result<std::unique_ptr<tlsx::Conn>> StartTLS(const Context& ctx, Greeted& g, std::string_view request,
                                             std::string_view host, const tlsx::ClientConfig& tls) {
  CancelRegistration guard = ctx.OnCancel([raw = g.raw] { (void)raw->Close(); });
  if (Error e = tlsx::WriteAll(ctx, *g.raw, request)) {
    (void)g.raw->Close();
    return Fail(e);
  }
  guard.Remove();
  tlsx::ClientConfig cfg = tls;
  if (cfg.serverName.empty()) cfg.serverName = tlsx::TrimBrackets(host);
  Result<std::unique_ptr<tlsx::Conn>> c = tlsx::Client(ctx, g.raw, cfg);
  if (!c) (void)g.raw->Close();
  return c;
}

Result<ServerLeg> ConnectTLS(const Context& ctx, std::string_view host, int port, const DialFunc& dial,
                             const tlsx::ClientConfig& tls) {
  Result<Greeted> g = Greet(ctx, host, port, dial);
  if (!g) return Fail(g.error());
  Result<std::unique_ptr<tlsx::Conn>> c = StartTLS(ctx, *g, sslRequest(), host, tls);
  if (!c) return Fail(c.error());
  ServerLeg leg;
  leg.tls = std::move(*c);
  leg.greeting = std::move(g->greeting);
  leg.caps = g->caps;
  return leg;
}

// ---- Relay -------------------------------------------------------------

Relay::Relay(std::shared_ptr<NetConn> client, Greeted server, std::string host, tlsx::ClientConfig tls,
             ByteHook hook)
    : client_(std::move(client)), server_(std::move(server)), host_(std::move(host)), cfg_(std::move(tls)),
      hook_(std::move(hook)) {}

Relay::~Relay() { Close(); }

Error Relay::Start(const Context& ctx) {
  CancelRegistration guard = ctx.OnCancel([this] {
    (void)client_->Close();
    (void)server_.raw->Close();
  });
  auto fail = [&](Error e) {
    (void)client_->Close();
    (void)server_.raw->Close();
    done_ = true;
    return e;
  };
  // The greeting without TLS and compression: the client talks plaintext to
  // us, and compression would hide the packet boundaries we shift.
  std::string g = server_.greeting.payload;
  size_t n = versionEnd(g);
  if (n == std::string::npos || g.size() < n + 16) return fail(Error::New("mysql: short greeting"));
  uint32_t clear = kClientSSL | kClientCompress;
  g[n + 14] = char(uint8_t(g[n + 14]) & ~uint8_t(clear & 0xff));
  g[n + 15] = char(uint8_t(g[n + 15]) & ~uint8_t((clear >> 8) & 0xff));
  if (Error e = tlsx::WriteAll(ctx, *client_, encodePacket(g, server_.greeting.seq))) return fail(e);

  // The handshake response: its capability block, CLIENT_SSL set, is the
  // SSL request; the whole response follows over TLS one step later.
  Result<Packet> resp = readAnyPacket(ctx, *client_);
  if (!resp) return fail(resp.error());
  if (resp->payload.size() < 32) return fail(Error::New("mysql: short handshake response"));
  resp->payload[1] = char(uint8_t(resp->payload[1]) | uint8_t(kClientSSL >> 8));
  Result<std::unique_ptr<tlsx::Conn>> tls =
      StartTLS(ctx, server_, encodePacket(std::string_view(resp->payload).substr(0, 32), uint8_t(resp->seq)), host_,
               cfg_);
  if (!tls) return fail(tls.error());
  tls_ = std::move(*tls);
  if (Error e = tlsx::WriteAll(ctx, *tls_, encodePacket(resp->payload, uint8_t(resp->seq + 1)))) return fail(e);

  // The rest of the connection phase (authentication switches and more
  // data), until the server's OK or ERR.
  for (;;) {
    Result<Packet> s = readAnyPacket(ctx, *tls_);
    if (!s) return fail(s.error());
    if (Error e = tlsx::WriteAll(ctx, *client_, encodePacket(s->payload, uint8_t(s->seq - 1)))) return fail(e);
    if (s->payload.empty()) return fail(Error::New("mysql: empty packet in the connection phase"));
    uint8_t first = uint8_t(s->payload[0]);
    if (first == 0x00 || first == 0xFF) break;
    // caching_sha2_password's "fast authentication succeeded": the OK follows
    // without an answer from the client.
    if (first == 0x01 && s->payload.size() == 2 && s->payload[1] == 0x03) continue;
    Result<Packet> c = readAnyPacket(ctx, *client_);
    if (!c) return fail(c.error());
    if (Error e = tlsx::WriteAll(ctx, *tls_, encodePacket(c->payload, uint8_t(c->seq + 1)))) return fail(e);
  }
  guard.Remove();
  if (ctx.IsDone()) return fail(ctx.Err());
  up_ = std::thread([this] { pipe(*client_, *tls_); });
  down_ = std::thread([this] { pipe(*tls_, *client_); });
  return {};
}

void Relay::pipe(NetConn& from, NetConn& to) {
  std::string buf(32768, '\0');
  for (;;) {
    Result<size_t> n = from.Read(std::span<char>(buf.data(), buf.size()));
    if (!n || *n == 0) break;
    if (hook_ && !hook_(*n)) break;
    Result<size_t> w = to.Write(std::span<const char>(buf.data(), *n));
    if (!w) break;
  }
  done_ = true;
  (void)client_->Close();
  (void)server_.raw->Close();
}

void Relay::Close() {
  (void)client_->Close();
  if (server_.raw) (void)server_.raw->Close();
  if (up_.joinable()) up_.join();
  if (down_.joinable()) down_.join();
  done_ = true;
}

}  // namespace keplo::dbx::mysql
