// Test fixtures for TLS clients: certificates made in this process (EC P-256
// keys; a CA, intermediates, leaves with chosen names and validity) written
// as PEM files into a temporary folder, and a TLS server on 127.0.0.1 that
// runs a chosen prelude before its handshake and records what it saw (the
// SNI name, the prelude's bytes, a client certificate, the bytes after the
// handshake).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keplo::dbx::tlsx::testing {

struct TestCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// A certificate for cn with the subjectAltName entries (e.g. "DNS:localhost",
// "IP:127.0.0.1"), signed by issuer (self-signed when null), valid from
// from_sec to until_sec relative to now.
inline TestCert MakeCert(const std::string& cn, const std::string& san, const TestCert* issuer, bool ca,
                         long from_sec = -3600, long until_sec = 86400) {
  TestCert out;
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  X509_set_version(out.cert, 2);
  static std::atomic<long> serial{1000};
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), from_sec);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), until_sec);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* icert = issuer ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(icert));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, icert, out.cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext) {
      X509_add_ext(out.cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_ext_key_usage, "serverAuth,clientAuth");
  }
  add(NID_subject_key_identifier, "hash");
  if (!san.empty()) add(NID_subject_alt_name, san.c_str());
  X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
  return out;
}

inline void WritePEM(const std::string& path, const std::vector<X509*>& certs) {
  FILE* f = std::fopen(path.c_str(), "w");
  for (X509* c : certs) PEM_write_X509(f, c);
  std::fclose(f);
}

inline void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// The SHA-256 of a PEM certificate file's DER, computed by the openssl
// command line (independently of the code under test).
inline std::string CliFingerprint(const std::string& pem) {
  std::string cmd = "openssl x509 -in '" + pem + "' -outform DER | sha256sum | cut -d' ' -f1";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {0};
  std::string out;
  if (p && std::fgets(buf, sizeof buf, p)) out = buf;
  if (p) ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Reads exactly n bytes within 5 s from fd; false on the end or a time-out.
inline bool ReadExact(int fd, char* buf, size_t n, int ms = 5000) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// A TLS server on 127.0.0.1 serving one connection at a time.
class TlsTestServer {
 public:
  // Runs on the plain socket before the handshake; false stops the
  // connection there (no handshake).
  using Prelude = std::function<bool(int fd)>;

  TlsTestServer(X509* leaf, EVP_PKEY* key, std::vector<X509*> chain = {}, Prelude prelude = nullptr,
                X509* clientCA = nullptr)
      : prelude_(std::move(prelude)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (leaf) {
      SSL_CTX_use_certificate(ctx_, leaf);
      SSL_CTX_use_PrivateKey(ctx_, key);
      for (X509* c : chain) SSL_CTX_add1_chain_cert(ctx_, c);
    }
    if (clientCA) {
      X509_STORE* st = SSL_CTX_get_cert_store(ctx_);
      X509_STORE_add_cert(st, clientCA);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    }
    SSL_CTX_set_tlsext_servername_callback(ctx_, &TlsTestServer::onSNI);
    SSL_CTX_set_tlsext_servername_arg(ctx_, this);
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsTestServer() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

  std::atomic<int> connections{0};
  std::atomic<bool> handshakes{false};
  std::atomic<bool> clientCert{false};
  std::string sni() {
    std::lock_guard l(mu_);
    return sni_;
  }
  // The bytes the client sent after the handshake, until it closed.
  std::string after() {
    std::lock_guard l(mu_);
    return after_;
  }
  // Answer after the handshake (echoed lines for relays); empty: none.
  std::function<void(SSL*)> onSession;

 private:
  static int onSNI(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<TlsTestServer*>(arg);
    const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard l(self->mu_);
    self->sni_ = n ? n : "";
    return SSL_TLSEXT_ERR_OK;
  }

  void serve() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections;
      one(fd);
      ::close(fd);
    }
  }

  void one(int fd) {
    if (prelude_ && !prelude_(fd)) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(ssl) == 1) {
      handshakes = true;
      if (SSL_get0_peer_certificate(ssl)) clientCert = true;
      if (onSession) {
        onSession(ssl);
      } else {
        char buf[4096];
        for (;;) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          std::lock_guard l(mu_);
          after_.append(buf, static_cast<size_t>(n));
        }
      }
    }
    ERR_clear_error();
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int lfd_ = -1;
  int port_ = 0;
  Prelude prelude_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string sni_;
  std::string after_;
};

}  // namespace keplo::dbx::tlsx::testing
