// The SSH trust store: which host keys a tunnel accepts. It reads the
// user's own known_hosts files (never writing them) and reads and writes one
// known_hosts file of the application's own. The OpenSSH format is read by
// the package's own code: markers (@revoked, @cert-authority), hashed host
// names ("|1|salt|hmac", HMAC-SHA1 of "host" or "[host]:port"), patterns with
// "*", "?" and "!" negation, and key lines. Lines the application writes:
// "host type base64\n" for port 22 (an IPv6 host without brackets), else
// "[host]:port type base64\n"; never hashed, no marker, no comment.
//
// Every operation reads the files again; nothing is cached.
//
// Thread-safety: mu_ serialises every file access of one store; Add asks
// Known before taking it, so two approvals of one key may both append (a
// harmless duplicate line). Nothing is locked against other programs.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dbx/sshdial/error.h"

namespace keplo::dbx::sshdial {

// One listed line of the application's file.
struct Entry {
  std::string Host;         // the line's host patterns joined by ","
  std::string KeyType;
  std::string Fingerprint;  // "SHA256:..."
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The refusal of a host-key check: the keys the files list for the host
// (none: the host is unknown) and whether the offered key is revoked.
struct KeyError {
  std::vector<PublicKey> want;
  bool revoked = false;
};

// Checks an offered key for "host:port": empty error when accepted, a
// KeyError payload when refused.
using HostKeyCheck = std::function<keplo::Error(std::string_view hostport, const PublicKey& key)>;

struct HostKeysResult {
  HostKeyCheck check;
  // Host-key algorithm names for the keys known for the address, in file
  // order (an RSA key gives rsa-sha2-512, rsa-sha2-256, ssh-rsa); empty when
  // none is known.
  std::vector<std::string> algorithms;
};

// What a tunnel asks of the trust store.
class TrustStore {
 public:
  virtual ~TrustStore() = default;
  virtual keplo::Result<HostKeysResult> HostKeys(std::string_view hostport) = 0;
};

// ~/.ssh/known_hosts; empty when the home folder is not known.
std::vector<std::string> DefaultUserFiles();

class KnownHosts final : public TrustStore {
 public:
  KnownHosts(std::vector<std::string> userFiles, std::string appFile)
      : UserFiles(std::move(userFiles)), AppFile(std::move(appFile)) {}

  // A failing file (unreadable, or a line that does not parse): config "A
  // known_hosts file cannot be read." with the cause.
  keplo::Result<HostKeysResult> HostKeys(std::string_view hostport) override;
  // Whether key is listed for hostport: no without error when the host is
  // unknown; host-changed when another key (or this one, revoked) is listed.
  keplo::Result<bool> Known(std::string_view hostport, const PublicKey& key);
  // Appends key for hostport to the application's file unless it is known
  // already; a different known key fails with host-changed.
  keplo::Error Add(std::string_view hostport, const PublicKey& key);
  keplo::Result<std::vector<Entry>> List();
  // Drops every line of the application's file listing exactly this host
  // text and fingerprint; false (file untouched) when none does.
  keplo::Result<bool> Remove(std::string_view host, std::string_view fingerprint);

  const std::vector<std::string> UserFiles;
  const std::string AppFile;

 private:
  std::vector<std::string> files() const;
  keplo::Result<std::vector<std::string>> readApp() const;
  std::mutex mu_;
};

// Host and port of "host:port" / "[host]:port" (port 22 when absent).
std::pair<std::string, int> splitHostPort(std::string_view hostport);

}  // namespace keplo::dbx::sshdial
