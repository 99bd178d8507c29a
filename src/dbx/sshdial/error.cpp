#include "dbx/sshdial/error.h"

#include <sodium.h>

#include <cstdint>
#include <typeindex>

#include "base/encoding.h"
#include "base/text.h"

namespace keplo::dbx::sshdial {

namespace {

// One SSH wire string: a 32-bit big-endian length and the bytes.
bool wireString(std::string_view& in, std::string_view& out) {
  if (in.size() < 4) return false;
  uint32_t n = (uint32_t(uint8_t(in[0])) << 24) | (uint32_t(uint8_t(in[1])) << 16) |
               (uint32_t(uint8_t(in[2])) << 8) | uint32_t(uint8_t(in[3]));
  if (in.size() - 4 < n) return false;
  out = in.substr(4, n);
  in.remove_prefix(4 + n);
  return true;
}

}  // namespace

keplo::Result<PublicKey> ParseKeyBlob(std::string_view blob) {
  std::string_view rest = blob, type;
  if (!wireString(rest, type) || type.empty() || rest.empty()) {
    return Fail(keplo::Error::New("sshdial: not an SSH public key"));
  }
  for (char c : type) {
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 127) {
      return Fail(keplo::Error::New("sshdial: not an SSH public key"));
    }
  }
  // Every field after the type is a wire string (ed25519, ecdsa, rsa, dss).
  std::string_view field;
  while (!rest.empty()) {
    if (!wireString(rest, field)) return Fail(keplo::Error::New("sshdial: not an SSH public key"));
  }
  return PublicKey{std::string(type), std::string(blob)};
}

keplo::Result<PublicKey> ParsePublicKeyLine(std::string_view line) {
  std::vector<std::string_view> f = Fields(TrimSpace(line));
  if (f.size() < 2) return Fail(keplo::Error::New("sshdial: not an SSH public key line"));
  keplo::Result<std::string> blob = Base64DecodeStrict(f[1], Base64::kStd);
  if (!blob) return Fail(keplo::Error::New("sshdial: not an SSH public key line"));
  keplo::Result<PublicKey> k = ParseKeyBlob(*blob);
  if (!k) return k;
  if (k->type != f[0]) return Fail(keplo::Error::New("sshdial: key type does not match its blob"));
  return k;
}

std::string Fingerprint(const PublicKey& key) {
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(key.blob.data()), key.blob.size());
  return "SHA256:" + Base64Encode(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum), Base64::kRawStd);
}

std::string KeyBase64(const PublicKey& key) { return Base64Encode(key.blob, Base64::kStd); }

keplo::Error MakeError(Error e, keplo::Error cause) {
  std::string text = "sshdial: " + e.kind;
  std::vector<keplo::Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return keplo::Error::WithPayload(std::move(text), std::move(e), std::move(causes));
}

keplo::Error MakeError(std::string_view kind, std::string message, keplo::Error cause) {
  Error e;
  e.kind = std::string(kind);
  e.message = std::move(message);
  return MakeError(std::move(e), std::move(cause));
}

const Error* AsError(const keplo::Error& err) { return As<Error>(err); }

keplo::Error withHop(const keplo::Error& err, int hop, int hops) {
  const Error* e = AsError(err);
  if (!e) return err;
  Error copy = *e;
  copy.hop = hop;
  copy.hops = hops;
  if (err.payload(std::type_index(typeid(Error))) != nullptr) {
    std::vector<keplo::Error> causes(err.causes().begin(), err.causes().end());
    return keplo::Error::WithPayload(err.message(), std::move(copy), std::move(causes));
  }
  return MakeError(std::move(copy), err);
}

}  // namespace keplo::dbx::sshdial
