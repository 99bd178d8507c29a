// One libpq connection: the handshake with the pin check, waits that honour
// a context (cancel request, then a cut), and the simple-protocol commands.
#include <libpq-fe.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/text.h"
#include "dbx/pg/internal.h"

namespace keplo::dbx::pg {

namespace {

// libpq's message of conn, trimmed, as a "pg: " error.
keplo::Error pgClientErr(const PGconn* conn) {
  std::string msg(TrimSpace(conn ? PQerrorMessage(conn) : "out of memory"));
  if (msg.empty()) msg = "connection failed";
  return keplo::Error::New("pg: " + msg);
}

// Lower-case hex SHA-256 of the server certificate of conn's TLS session,
// empty while none has arrived.
std::string pgPeerDigest(PGconn* conn) {
  auto* ssl = static_cast<SSL*>(PQsslStruct(conn, "OpenSSL"));
  if (!ssl) return "";
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert) return "";
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  bool ok = EVP_Digest(der, static_cast<size_t>(n), md, &mdlen, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < mdlen; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Waits for fd to be ready for events, or wake, or the deadline; false
// on a poll failure other than EINTR.
void pgWaitFd(int fd, short events, int wake, int timeout_ms) {
  pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  int rc = ::poll(fds, wake >= 0 ? 2 : 1, timeout_ms);
  (void)rc;  // errors and time-outs are seen by the caller's next step
}

void pgDrain(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

}  // namespace

Link::Link(PGconn* conn, NoticeFn notices) : conn_(conn), notices_(std::move(notices)) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Link::~Link() {
  if (cancel_) PQfreeCancel(cancel_);
  if (conn_) PQfinish(conn_);
  if (wake_ >= 0) ::close(wake_);
}

void Link::onNotice(void* arg, const PGresult* res) {
  auto* self = static_cast<Link*>(arg);
  if (!self->notices_) return;
  auto field = [&](int code) {
    const char* v = PQresultErrorField(res, code);
    return std::string(v ? v : "");
  };
  Notice n;
  n.Severity = field(PG_DIAG_SEVERITY_NONLOCALIZED);
  if (n.Severity.empty()) n.Severity = field(PG_DIAG_SEVERITY);
  n.Code = field(PG_DIAG_SQLSTATE);
  n.Message = field(PG_DIAG_MESSAGE_PRIMARY);
  self->notices_(std::move(n));
}

Result<std::unique_ptr<Link>> Link::Connect(const Context& ctx, const ClientSettings& settings,
                                            const std::string& password, NoticeFn notices) {
  std::vector<const char*> keys;
  std::vector<const char*> vals;
  for (const auto& [k, v] : settings.Keywords) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  keys.push_back("password");
  vals.push_back(password.c_str());
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  PGconn* raw = PQconnectStartParams(keys.data(), vals.data(), 0);
  if (!raw) return Fail(keplo::Error::New("pg: out of memory"));
  std::unique_ptr<Link> link(new Link(raw, std::move(notices)));
  if (PQstatus(raw) == CONNECTION_BAD) return Fail(pgClientErr(raw));

  auto [cctx, stop] = WithTimeout(ctx, settings.ConnectTimeout);
  int wake = link->wake_;
  CancelRegistration reg = cctx.OnCancel([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  bool pinned = false;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (!settings.Pin.empty() && !pinned && PQsslInUse(raw)) {
      // Checked after every step once TLS is up, before the next one: the
      // start-up packet names user and database but carries no secret, and
      // nothing is authenticated until the server has been accepted here.
      std::string got = pgPeerDigest(raw);
      if (!got.empty()) {
        if (got != settings.Pin) {
          stop();
          return Fail(keplo::Error::New("pg: server certificate does not match the trusted fingerprint"));
        }
        pinned = true;
      }
    }
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) {
      bool timed_out = cctx.IsDone() && !ctx.IsDone();
      stop();
      if (timed_out) return Fail(Errorf("pg: connect: %w", cctx.Err()));
      return Fail(pgClientErr(raw));
    }
    if (cctx.IsDone()) {
      keplo::Error why = ctx.IsDone() ? ctx.Err() : cctx.Err();
      stop();
      return Fail(Errorf("pg: connect: %w", why));
    }
    pgWaitFd(PQsocket(raw), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, wake, cctx.PollTimeout());
    if (cctx.IsDone()) continue;
    st = PQconnectPoll(raw);
  }
  stop();
  if (!settings.Pin.empty()) {
    if (!PQsslInUse(raw)) return Fail(keplo::Error::New("pg: the server did not use TLS, but a pinned certificate was expected"));
    if (!pinned) return Fail(keplo::Error::New("pg: server sent no certificate"));
  }
  pgDrain(wake);
  link->sock_ = PQsocket(raw);
  link->cancel_ = PQgetCancel(raw);
  PQsetNoticeReceiver(raw, &Link::onNotice, link.get());

  for (const std::string& sql : settings.StartupSQL) {
    if (Result<std::string> r = link->Exec(ctx, sql); !r) return Fail(r.error());
  }
  if (settings.ReadOnly) {
    // After the start-up SQL too, so that no start-up item leaves the
    // session writable.
    if (Result<std::string> r = link->Exec(ctx, "SET default_transaction_read_only = on"); !r) return Fail(r.error());
  }
  return link;
}

keplo::Error Link::Await(const Context& ctx) {
  // Rows already in libpq's buffer are handed out without a system call:
  // asking libpq to read on every row would move its growing buffer each
  // time. A context that ended meanwhile still gets its cancel request.
  if (PQisBusy(conn_) == 0) {
    if (ctx.IsDone() && !cancel_sent_) {
      cancel_sent_ = true;
      (void)Cancel();
    }
    return {};
  }
  pgDrain(wake_);
  int wake = wake_;
  CancelRegistration reg = ctx.OnCancel([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  bool cancelled = cancel_sent_;
  auto cut_at = std::chrono::steady_clock::now() + abort_after_;
  for (;;) {
    int timeout = -1;
    if (cancelled) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(cut_at - std::chrono::steady_clock::now()).count();
      timeout = static_cast<int>(std::max<int64_t>(0, left));
    }
    pgWaitFd(PQsocket(conn_), POLLIN, cancelled ? -1 : wake_, timeout);
    if (!cancelled && ctx.IsDone()) {
      cancelled = cancel_sent_ = true;
      (void)Cancel();
      cut_at = std::chrono::steady_clock::now() + abort_after_;
    }
    if (cancelled && std::chrono::steady_clock::now() >= cut_at) {
      // The server did not give up in time: cut the connection so libpq
      // fails; the connection is discarded by its owner.
      Abort();
    }
    if (PQconsumeInput(conn_) == 0) return pgClientErr(conn_);
    if (PQisBusy(conn_) == 0) return {};
  }
}

Result<std::shared_ptr<pg_result>> Link::Next(const Context& ctx) {
  if (keplo::Error err = Await(ctx)) return Fail(err);
  return std::shared_ptr<pg_result>(PQgetResult(conn_), [](PGresult* r) {
    if (r) PQclear(r);
  });
}

Result<std::string> Link::Exec(const Context& ctx, std::string_view text) {
  std::string sql(text);
  if (PQsendQuery(conn_, sql.c_str()) == 0) return Fail(pgClientErr(conn_));
  Sent();
  std::string tag;
  keplo::Error first;
  for (;;) {
    Result<std::shared_ptr<pg_result>> res = Next(ctx);
    if (!res) return Fail(res.error());
    if (!*res) break;
    ExecStatusType st = PQresultStatus(res->get());
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) {
      tag = PQcmdStatus(res->get());
    } else if (!first) {
      first = mapResultErr(res->get(), conn_);
    }
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      return Fail(keplo::Error::New("pg: COPY is not supported here"));
    }
  }
  if (first) return Fail(first);
  return tag;
}

keplo::Error Link::Cancel() {
  if (!cancel_) return {};
  char buf[256] = {0};
  if (PQcancel(cancel_, buf, sizeof buf) == 0) return keplo::Error::New("pg: cancel: " + std::string(TrimSpace(buf)));
  return {};
}

void Link::Abort() {
  if (sock_ >= 0) ::shutdown(sock_, SHUT_RDWR);
}

bool Link::Alive() {
  if (PQstatus(conn_) != CONNECTION_OK) return false;
  for (;;) {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    int rc = ::poll(&p, 1, 0);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    // Something arrived while idle: a termination notice, or the end of the
    // stream. Reading it marks the connection broken.
    if (PQconsumeInput(conn_) == 0) return false;
    char buf;
    ssize_t n = ::recv(PQsocket(conn_), &buf, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) break;
  }
  while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
  return PQstatus(conn_) == CONNECTION_OK;
}

int Link::TxStatus() const { return PQtransactionStatus(conn_); }

bool Link::Idle() const { return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE; }

void rollback(Link& link) {
  auto [ctx, stop] = WithTimeout(Context(), std::chrono::seconds(5));
  (void)link.Exec(ctx, "ROLLBACK");
  stop();
}

int64_t affectedOf(std::string_view tag) {
  size_t end = tag.size();
  size_t start = end;
  while (start > 0 && tag[start - 1] >= '0' && tag[start - 1] <= '9') --start;
  if (start == end) return 0;
  int64_t n = 0;
  for (size_t i = start; i < end; ++i) n = n * 10 + (tag[i] - '0');
  return n;
}

}  // namespace keplo::dbx::pg
