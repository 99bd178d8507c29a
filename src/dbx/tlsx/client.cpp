#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "dbx/tlsx/tlsx.h"

namespace keplo::dbx::tlsx {

// The TLS session runs over two memory buffers: bytes the peer sent are
// written into rbio by the reading thread, and whatever OpenSSL wants to send
// is taken from wbio and written to the raw stream. One mutex guards the SSL
// object; the raw read happens outside it, so a Read waiting for the peer
// never blocks a Write from another thread. wmu keeps the order of outgoing
// records: it is taken before ssl_mu is let go.
struct Conn::State {
  std::shared_ptr<NetConn> raw;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // owned by ssl
  BIO* wbio = nullptr;  // owned by ssl
  std::mutex ssl_mu;
  std::mutex wmu;
  bool eof = false;  // the raw stream ended

  ~State() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }

  // Sends what OpenSSL queued; called with ssl_mu held, which it releases.
  Error flush(std::unique_lock<std::mutex>& lock) {
    std::string out;
    char buf[16384];
    for (;;) {
      int n = BIO_read(wbio, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    std::unique_lock w(wmu);
    lock.unlock();
    if (out.empty()) return {};
    Result<size_t> n = raw->Write(std::span<const char>(out.data(), out.size()));
    if (!n) return n.error();
    return {};
  }

  // Reads more of the peer's bytes into rbio (the caller holds no lock).
  Error fill() {
    char buf[16384];
    Result<size_t> n = raw->Read(std::span<char>(buf, sizeof buf));
    if (!n) return n.error();
    std::lock_guard lock(ssl_mu);
    if (*n == 0) {
      eof = true;
      BIO_set_mem_eof_return(rbio, 0);
      return {};
    }
    BIO_write(rbio, buf, static_cast<int>(*n));
    return {};
  }
};

namespace {

std::string opensslErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Error verifyErr(VerifyError::Kind kind, std::string text, std::string detail = "") {
  return Error::WithPayload(std::move(text), VerifyError{kind, std::move(detail)});
}

std::string derSHA256(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return "";
  std::string out = SHA256Hex(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return out;
}

// The chain check of verify-ca and verify-full against the CA file (or the
// system's store), with the intermediates the server sent.
Error checkChain(SSL* ssl, X509* leaf, const ClientConfig& cfg, bool host) {
  X509_STORE* store = X509_STORE_new();
  bool loaded = cfg.caFile.empty() ? X509_STORE_set_default_paths(store) == 1
                                   : X509_STORE_load_file(store, cfg.caFile.c_str()) == 1;
  if (!loaded) {
    X509_STORE_free(store);
    ERR_clear_error();
    return Error::New("tls: cannot read the CA file " + cfg.caFile);
  }
  X509_STORE_CTX* sctx = X509_STORE_CTX_new();
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  X509_STORE_CTX_init(sctx, store, leaf, chain);
  X509_STORE_CTX_set_purpose(sctx, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* vp = X509_STORE_CTX_get0_param(sctx);
  std::string name = TrimBrackets(cfg.serverName);
  if (host) {
    X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (isIPLiteral(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(vp, name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(vp, name.c_str(), name.size());
    }
  }
  int ok = X509_verify_cert(sctx);
  int code = X509_STORE_CTX_get_error(sctx);
  X509_STORE_CTX_free(sctx);
  X509_STORE_free(store);
  ERR_clear_error();
  if (ok == 1) return {};
  std::string reason = X509_verify_cert_error_string(code);
  switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return verifyErr(VerifyError::Kind::kHostMismatch, "tls: the certificate is not valid for " + name, reason);
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return verifyErr(VerifyError::Kind::kUnknownAuthority, "tls: certificate signed by unknown authority", reason);
    default:
      return verifyErr(VerifyError::Kind::kInvalid, "tls: the certificate is not valid: " + reason, reason);
  }
}

}  // namespace

std::string SHA256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string NormalizePin(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ':' || c == ' ' || c == '\t') continue;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
    out += c;
  }
  return out.size() == 64 ? out : "";
}

Conn::Conn(std::unique_ptr<State> s) : s_(std::move(s)) {}
Conn::~Conn() {
  if (s_ && s_->raw) (void)s_->raw->Close();
}

Result<size_t> Conn::Read(std::span<char> buf) {
  for (;;) {
    std::unique_lock lock(s_->ssl_mu);
    size_t n = 0;
    int rc = SSL_read_ex(s_->ssl, buf.data(), buf.size(), &n);
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(s_->ssl, rc);
    bool eof = s_->eof;
    if (Error e = s_->flush(lock)) return Fail(e);
    if (err == SSL_ERROR_NONE) return n;
    if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (err != SSL_ERROR_WANT_READ) {
      std::string why = opensslErrors();
      return Fail(Error::New("tls: read: " + (why.empty() ? std::string("the connection broke") : why)));
    }
    if (eof) return Fail(Error::New("tls: unexpected EOF"));
    if (Error e = s_->fill()) return Fail(e);
  }
}

Result<size_t> Conn::Write(std::span<const char> buf) {
  std::unique_lock lock(s_->ssl_mu);
  size_t done = 0;
  while (done < buf.size()) {
    size_t n = 0;
    if (SSL_write_ex(s_->ssl, buf.data() + done, buf.size() - done, &n) != 1) {
      std::string why = opensslErrors();
      return Fail(Error::New("tls: write: " + why));
    }
    done += n;
  }
  if (Error e = s_->flush(lock)) return Fail(e);
  return done;
}

Error Conn::Close() { return s_->raw->Close(); }

std::string Conn::Protocol() const {
  switch (SSL_version(s_->ssl)) {
    case TLS1_2_VERSION: return "TLS 1.2";
    case TLS1_3_VERSION: return "TLS 1.3";
    default: return SSL_get_version(s_->ssl);
  }
}

std::string Conn::PeerSHA256() const {
  X509* leaf = SSL_get0_peer_certificate(s_->ssl);
  return leaf ? derSHA256(leaf) : "";
}

Result<std::unique_ptr<Conn>> Client(const Context& ctx, std::shared_ptr<NetConn> raw, const ClientConfig& cfg) {
  if (cfg.verify == Verify::kPin && NormalizePin(cfg.pin) != cfg.pin) {
    return Fail(Error::New("tls: the trusted fingerprint is not a SHA-256 hex digest"));
  }
  auto s = std::make_unique<Conn::State>();
  s->raw = raw;
  s->ctx = SSL_CTX_new(TLS_client_method());
  if (!s->ctx) return Fail(Error::New("tls: " + opensslErrors()));
  SSL_CTX_set_min_proto_version(s->ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(s->ctx, SSL_OP_NO_RENEGOTIATION);
  // Verification is ours, after the handshake and before any byte of the
  // protocol above is sent (OpenSSL's own check knows no pins and falls back
  // to the CN).
  SSL_CTX_set_verify(s->ctx, SSL_VERIFY_NONE, nullptr);
  if (!cfg.certFile.empty() || !cfg.keyFile.empty()) {
    std::string key = cfg.keyFile.empty() ? cfg.certFile : cfg.keyFile;
    if (SSL_CTX_use_certificate_chain_file(s->ctx, cfg.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(s->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(s->ctx) != 1) {
      ERR_clear_error();
      return Fail(Error::New("tls: cannot read the client certificate " + cfg.certFile + " or its key"));
    }
  }
  s->ssl = SSL_new(s->ctx);
  s->rbio = BIO_new(BIO_s_mem());
  s->wbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(s->rbio, -1);
  SSL_set_bio(s->ssl, s->rbio, s->wbio);
  std::string name = TrimBrackets(cfg.serverName);
  if (!name.empty() && !isIPLiteral(name)) SSL_set_tlsext_host_name(s->ssl, name.c_str());
  SSL_set_connect_state(s->ssl);

  CancelRegistration guard = ctx.OnCancel([raw] { (void)raw->Close(); });
  for (;;) {
    std::unique_lock lock(s->ssl_mu);
    int rc = SSL_do_handshake(s->ssl);
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(s->ssl, rc);
    bool eof = s->eof;
    Error werr = s->flush(lock);
    if (ctx.IsDone()) {
      return Fail(Error::WithPayload("tls: handshake: i/o timeout", NetError{NetError::Kind::kTimeout}, {ctx.Err()}));
    }
    if (werr) return Fail(werr);
    if (err == SSL_ERROR_NONE) break;
    if (err != SSL_ERROR_WANT_READ) {
      std::string why = opensslErrors();
      return Fail(Error::New("tls: handshake failed: " + (why.empty() ? std::string("the server broke off") : why)));
    }
    if (eof) return Fail(Error::New("tls: handshake failed: the server closed the connection"));
    if (Error e = s->fill()) {
      if (ctx.IsDone()) {
        return Fail(Error::WithPayload("tls: handshake: i/o timeout", NetError{NetError::Kind::kTimeout}, {ctx.Err()}));
      }
      return Fail(e);
    }
  }
  guard.Remove();

  X509* leaf = SSL_get0_peer_certificate(s->ssl);
  Error verr;
  bool verified = false;
  if (!leaf) {
    if (cfg.verify != Verify::kNone) verr = verifyErr(VerifyError::Kind::kNoCertificate, "tls: server sent no certificate");
  } else {
    switch (cfg.verify) {
      case Verify::kNone: break;
      case Verify::kPin:
        if (derSHA256(leaf) != cfg.pin) {
          verr = verifyErr(VerifyError::Kind::kPinMismatch, std::string(kPinMismatchText));
        } else {
          verified = true;
        }
        break;
      case Verify::kCA: verr = checkChain(s->ssl, leaf, cfg, false); break;
      case Verify::kFull:
        verr = checkChain(s->ssl, leaf, cfg, true);
        verified = !verr;
        break;
    }
  }
  if (verr) {
    (void)raw->Close();
    return Fail(verr);
  }
  auto c = std::unique_ptr<Conn>(new Conn(std::move(s)));
  c->verified_ = verified;
  return c;
}

}  // namespace keplo::dbx::tlsx
