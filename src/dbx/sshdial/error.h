// sshdial: database connections through SSH. This header holds what every
// part of the package shares: the one error record (Error, carried as the
// payload of a keplo::Error whose text is "sshdial: " and the kind), the
// public key in its wire form, and its OpenSSH SHA-256 fingerprint.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keplo::dbx::sshdial {

// An SSH public key: its type name ("ssh-ed25519", "ssh-rsa", ...) and its
// wire form (the bytes a known_hosts line holds in base64).
struct PublicKey {
  std::string type;
  std::string blob;
  bool empty() const { return blob.empty(); }
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// Decodes a key's wire form; the type is read from the blob itself. Fails
// on anything that is not a well-formed blob.
keplo::Result<PublicKey> ParseKeyBlob(std::string_view blob);
// "type base64 [comment]" (a .pub file, an authorized_keys line); the type
// must agree with the blob's.
keplo::Result<PublicKey> ParsePublicKeyLine(std::string_view line);
// "SHA256:" + unpadded standard base64 of the SHA-256 of the wire form.
std::string Fingerprint(const PublicKey& key);
// The key in base64 (padded), as known_hosts lines hold it.
std::string KeyBase64(const PublicKey& key);

using Kind = std::string;
inline constexpr std::string_view kConfig = "config";
inline constexpr std::string_view kAuth = "auth";
inline constexpr std::string_view kForward = "forward";
inline constexpr std::string_view kUnreachable = "unreachable";
inline constexpr std::string_view kHostUnknown = "host-unknown";
inline constexpr std::string_view kHostChanged = "host-changed";
inline constexpr std::string_view kSecretRequired = "secret-required";

// The package's failure: the kind, the sentence for the user (empty: the
// caller's default text for the kind), for host-key refusals the server's
// address with the offered key and its fingerprint, and the hop it is about
// (0 the target, 1..hops the jump hosts in the order they are passed).
struct Error {
  Kind kind;
  std::string message;
  std::string hostPort;
  std::string fingerprint;
  PublicKey key;
  int hop = 0;
  int hops = 0;
};

// A keplo::Error with text "sshdial: " + kind, e as its payload and cause
// (if any) wrapped.
keplo::Error MakeError(Error e, keplo::Error cause = {});
keplo::Error MakeError(std::string_view kind, std::string message, keplo::Error cause = {});
// The record inside err (at any depth), or null.
const Error* AsError(const keplo::Error& err);
// err with the hop and hop count of its record set (err unchanged when it
// holds none).
keplo::Error withHop(const keplo::Error& err, int hop, int hops);

}  // namespace keplo::dbx::sshdial
