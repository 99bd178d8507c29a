#include "connectors/secrets.h"

#include <sodium.h>

#include <nlohmann/json.hpp>
#include <ostream>

#include "base/text.h"

namespace keplo::connectors {

KEPLO_SENTINEL(ErrNoToken, "connectors: no token stored");
KEPLO_SENTINEL(ErrNoKeychain, "connectors: no keychain available");
KEPLO_SENTINEL(ErrTooLarge, "connectors: token too large for the keychain");

std::ostream& operator<<(std::ostream& os, const Secret& s) { return os << s.String(); }
void PrintTo(const Secret& s, std::ostream* os) { *os << s.String(); }

void Wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

keplo::Result<std::string> EncodeSecret(const Secret& s) {
  try {
    nlohmann::ordered_json j;
    j["k"] = s.Kind;
    j["t"] = s.Token;
    if (!s.Refresh.empty()) j["r"] = s.Refresh;
    if (!s.Expiry.IsZero()) {
      // Go's encoding: years outside 0..9999 cannot be written.
      keplo::Result<std::string> e = s.Expiry.MarshalText();
      if (!e) return keplo::Fail(ErrTooLarge);
      j["e"] = *e;
    }
    // Invalid UTF-8 is written as U+FFFD rather than refused.
    std::string out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (out.size() > kMaxSecretJSON) {
      Wipe(out);
      return keplo::Fail(ErrTooLarge);
    }
    return out;
  } catch (const std::exception&) {
    return keplo::Fail(ErrTooLarge);
  }
}

namespace {

// The member named key, matched exactly first, then without regard to case
// (as Go's encoding/json reads a struct).
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// Reads a string member into out; a missing key or null leaves it empty.
bool readString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace

keplo::Result<Secret> DecodeSecret(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return keplo::Fail(ErrNoToken);
  Secret s;
  std::string expiry;
  if (!readString(j, "k", s.Kind) || !readString(j, "t", s.Token) || !readString(j, "r", s.Refresh) ||
      !readString(j, "e", expiry)) {
    return keplo::Fail(ErrNoToken);
  }
  if (!expiry.empty()) {
    keplo::Result<Time> t = ParseRFC3339(expiry);
    if (!t) return keplo::Fail(ErrNoToken);
    s.Expiry = *t;
  }
  // The parsed copies of the token inside j are freed with it; nlohmann
  // offers no way to wipe them.
  return s;
}

std::shared_ptr<Secrets> DeriveSecrets(const std::shared_ptr<Secrets>& s, std::string_view prefix) {
  if (!s) return nullptr;
  if (std::shared_ptr<Secrets> own = s->WithPrefix(prefix)) return own;
  return std::make_shared<Prefixed>(std::string(prefix), s);
}

keplo::Error MemorySecrets::Delete(std::string_view key) {
  if (unavailable_) return ErrNoKeychain;
  std::lock_guard lock(mu_);
  if (auto it = byKey_.find(key); it != byKey_.end()) byKey_.erase(it);
  return {};
}

keplo::Result<Secret> MemorySecrets::Get(std::string_view key) {
  if (unavailable_) return keplo::Fail(ErrNoKeychain);
  std::lock_guard lock(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return keplo::Fail(ErrNoToken);
  return it->second;
}

keplo::Error MemorySecrets::Set(std::string_view key, const Secret& secret) {
  if (unavailable_) return ErrNoKeychain;
  std::lock_guard lock(mu_);
  byKey_.insert_or_assign(std::string(key), secret);
  return {};
}

bool MemorySecrets::Has(std::string_view key) {
  std::lock_guard lock(mu_);
  return byKey_.contains(key);
}

}  // namespace keplo::connectors
