#include "connectors/keyring/keyring.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include "base/context.h"

namespace keplo::connectors {

namespace {

constexpr Duration kDefaultCallTimeout = std::chrono::minutes(2);

// Items are matched by their attributes alone (not by schema name), as
// secret-tool and other programs store them.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.keplo.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &s;
}

// A GCancellable that is cancelled when the call's time is up.
class BoundedCall {
 public:
  explicit BoundedCall(Duration timeout) : cancellable_(g_cancellable_new()) {
    auto [ctx, cancel] = WithTimeout(Background(), timeout);
    ctx_ = ctx;
    cancel_ = std::move(cancel);
    GCancellable* c = cancellable_;
    reg_ = ctx_.OnCancel([c] { g_cancellable_cancel(c); });
  }
  ~BoundedCall() {
    reg_.Remove();
    cancel_();
    g_object_unref(cancellable_);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  Context ctx_ = Background();
  CancelFunc cancel_;
  CancelRegistration reg_;
};

// Frees a GError at the end of a scope.
struct ErrorHolder {
  GError* err = nullptr;
  ~ErrorHolder() {
    if (err != nullptr) g_error_free(err);
  }
};

}  // namespace

KeyringSecrets::KeyringSecrets(Options o) : o_(std::move(o)) {}

std::string KeyringSecrets::Account(std::string_view key) const {
  return (o_.Prefix.empty() ? std::string("connector:") : o_.Prefix) + std::string(key);
}

std::shared_ptr<Secrets> KeyringSecrets::WithPrefix(std::string_view prefix) const {
  Options o = o_;
  o.Prefix = std::string(prefix);
  return std::make_shared<KeyringSecrets>(std::move(o));
}

bool KeyringSecrets::busAvailable() const {
  if (!GetenvWith(o_.Getenv, "DBUS_SESSION_BUS_ADDRESS").empty()) return true;
  std::string run = GetenvWith(o_.Getenv, "XDG_RUNTIME_DIR");
  if (run.empty()) return false;
  struct stat st {};
  return ::stat((run + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

keplo::Result<Secret> KeyringSecrets::Get(std::string_view key) {
  if (!busAvailable()) return keplo::Fail(ErrNoKeychain);
  const std::string account = Account(key);
  BoundedCall call(o_.CallTimeout.count() > 0 ? o_.CallTimeout : kDefaultCallTimeout);
  ErrorHolder e;
  gchar* text = secret_password_lookup_sync(schema(), call.get(), &e.err, "service", kKeychainService.data(),
                                            "account", account.c_str(), nullptr);
  if (e.err != nullptr) {
    if (text != nullptr) secret_password_free(text);
    return keplo::Fail(ErrNoKeychain);
  }
  if (text == nullptr) return keplo::Fail(ErrNoToken);
  keplo::Result<Secret> s = DecodeSecret(text);
  secret_password_free(text);  // wipes the text
  return s;
}

keplo::Error KeyringSecrets::Set(std::string_view key, const Secret& secret) {
  keplo::Result<std::string> text = EncodeSecret(secret);
  if (!text) return text.error();
  if (!busAvailable()) {
    Wipe(*text);
    return ErrNoKeychain;
  }
  const std::string account = Account(key);
  const std::string label = "Keplo: " + account;
  BoundedCall call(o_.CallTimeout.count() > 0 ? o_.CallTimeout : kDefaultCallTimeout);
  ErrorHolder e;
  // Storing with equal attributes replaces the existing item's secret.
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text->c_str(),
                                           call.get(), &e.err, "service", kKeychainService.data(), "account",
                                           account.c_str(), nullptr);
  Wipe(*text);
  if (!ok || e.err != nullptr) return ErrNoKeychain;
  return {};
}

keplo::Error KeyringSecrets::Delete(std::string_view key) {
  if (!busAvailable()) return ErrNoKeychain;
  const std::string account = Account(key);
  BoundedCall call(o_.CallTimeout.count() > 0 ? o_.CallTimeout : kDefaultCallTimeout);
  // A search that also unlocks finds locked items too (clearing by
  // attributes would skip them and still report nothing wrong).
  GHashTable* attrs =
      secret_attributes_build(schema(), "service", kKeychainService.data(), "account", account.c_str(), nullptr);
  ErrorHolder e;
  GList* items = secret_service_search_sync(nullptr, schema(), attrs,
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                            call.get(), &e.err);
  g_hash_table_unref(attrs);
  if (e.err != nullptr) {
    g_list_free_full(items, g_object_unref);
    return ErrNoKeychain;
  }
  keplo::Error out;
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    ErrorHolder de;
    if (secret_item_get_locked(item) || !secret_item_delete_sync(item, call.get(), &de.err)) {
      out = ErrNoKeychain;  // still locked (the unlock was refused) or not deleted
      break;
    }
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

}  // namespace keplo::connectors
