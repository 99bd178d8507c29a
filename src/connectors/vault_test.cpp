#include "connectors/vault.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "base/testing.h"

using namespace std::string_literals;
#include "connectors/secrets.h"

namespace keplo::connectors {
namespace {

Secret token(std::string t) { return Secret{.Kind = "oauth", .Token = std::move(t)}; }

TEST(SecretCodec, StoredForm) {
  struct Case {
    const char* name;
    Secret in;
    const char* want;
  };
  const Case cases[] = {
      {"only kind and token", Secret{.Kind = "password", .Token = "pw"}, R"({"k":"password","t":"pw"})"},
      {"refresh", Secret{.Kind = "oauth", .Token = "a", .Refresh = "b"}, R"({"k":"oauth","t":"a","r":"b"})"},
      {"expiry without fraction, zone kept",
       Secret{.Kind = "oauth", .Token = "a", .Expiry = Time::Date(2026, 3, 1, 9, 5, 7, 0, 3600)},
       R"({"k":"oauth","t":"a","e":"2026-03-01T09:05:07+01:00"})"},
      {"fraction trimmed", Secret{.Kind = "oauth", .Token = "a", .Expiry = Time::Date(2026, 3, 1, 9, 5, 7, 250'000'000)},
       R"({"k":"oauth","t":"a","e":"2026-03-01T09:05:07.25Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keplo::Result<std::string> got = EncodeSecret(c.in);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
    keplo::Result<Secret> back = DecodeSecret(*got);
    ASSERT_OK(back);
    EXPECT_EQ(back->Kind, c.in.Kind);
    EXPECT_EQ(back->Token, c.in.Token);
    EXPECT_EQ(back->Refresh, c.in.Refresh);
    EXPECT_EQ(back->Expiry, c.in.Expiry);
    EXPECT_EQ(back->Expiry.FormatRFC3339Nano(), c.in.Expiry.FormatRFC3339Nano());
  }
}

TEST(SecretCodec, SizeLimit) {
  // {"k":"x","t":"…"} is 16 bytes around the token.
  const size_t overhead = R"({"k":"x","t":""})"s.size();
  Secret fits{.Kind = "x", .Token = std::string(kMaxSecretJSON - overhead, 'a')};
  keplo::Result<std::string> ok = EncodeSecret(fits);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->size(), 2560u);
  Secret over{.Kind = "x", .Token = std::string(kMaxSecretJSON - overhead + 1, 'a')};
  EXPECT_TRUE(Is(EncodeSecret(over).error(), ErrTooLarge));
  // A year Go cannot write in JSON.
  EXPECT_TRUE(Is(EncodeSecret(Secret{.Kind = "x", .Expiry = Time::Date(10000, 1, 1)}).error(), ErrTooLarge));
}

TEST(SecretCodec, UnreadableIsNoToken) {
  for (const char* text : {"hunter2", "", "[]", R"({"k":1,"t":"a"})", R"({"k":"x","t":"a","e":"soon"})"}) {
    SCOPED_TRACE(text);
    keplo::Result<Secret> got = DecodeSecret(text);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrNoToken));
  }
  // Keys as Go reads them: unknown ignored, letter case not required.
  keplo::Result<Secret> got = DecodeSecret(R"({"K":"oauth","T":"a","x":1})");
  ASSERT_OK(got);
  EXPECT_EQ(got->Kind, "oauth");
  EXPECT_EQ(got->Token, "a");
}

TEST(Secret, TextFormHidesTheToken) {
  Secret s{.Kind = "password", .Token = "hunter2", .Refresh = "r3fresh"};
  EXPECT_EQ(s.String(), "connectors.Secret{password, redacted}");
}

TEST(Prefixed, ForwardsWithThePrefix) {
  auto mem = std::make_shared<MemorySecrets>();
  std::shared_ptr<Secrets> db = DeriveSecrets(mem, "database:");
  ASSERT_OK(db->Set("c", token("pw")));
  EXPECT_TRUE(mem->Has("database:c"));
  ASSERT_OK(db->Get("c"));
  ASSERT_OK(db->Delete("c"));
  EXPECT_FALSE(mem->Has("database:c"));
  EXPECT_TRUE(Is(db->Get("c").error(), ErrNoToken));
  EXPECT_EQ(DeriveSecrets(nullptr, "database:"), nullptr);
}

// A memory store that refuses what a keychain item cannot hold, as the
// keychain store does.
class SizedMemory final : public Secrets {
 public:
  explicit SizedMemory(std::shared_ptr<MemorySecrets> mem) : mem_(std::move(mem)) {}
  keplo::Error Delete(std::string_view key) override { return mem_->Delete(key); }
  keplo::Result<Secret> Get(std::string_view key) override { return mem_->Get(key); }
  keplo::Error Set(std::string_view key, const Secret& secret) override {
    if (keplo::Result<std::string> text = EncodeSecret(secret); !text) return text.error();
    return mem_->Set(key, secret);
  }

 private:
  std::shared_ptr<MemorySecrets> mem_;
};

// The vault's states over a memory store whose keychain goes away mid-run.
TEST(Vault, StateTable) {
  auto mem = std::make_shared<MemorySecrets>();
  Vault v(std::make_shared<SizedMemory>(mem));
  EXPECT_TRUE(v.Persistent());

  // Stored normally.
  EXPECT_TRUE(v.Set("old", token("o")));
  EXPECT_TRUE(mem->Has("old"));
  // Deleting what was never stored succeeds.
  EXPECT_OK(v.Delete("never"));

  // Too large for the keychain: kept for the run, the vault turns run-only.
  // {"k":"oauth","t":"…"} is 20 bytes around the token: 2,561 in all.
  Secret big = token(std::string(kMaxSecretJSON + 1 - 20, 'x'));
  ASSERT_EQ(R"({"k":"oauth","t":""})"s.size(), 20u);
  EXPECT_FALSE(v.Set("big", big));
  EXPECT_FALSE(v.Persistent());
  EXPECT_FALSE(mem->Has("big"));
  keplo::Result<Secret> got = v.Get("big");
  ASSERT_OK(got);
  EXPECT_EQ(got->Token, big.Token);

  // After the refusal older items are still read from the store.
  got = v.Get("old");
  ASSERT_OK(got);
  EXPECT_EQ(got->Token, "o");

  // A later successful Set drops the run-only copy; the vault stays run-only.
  EXPECT_TRUE(v.Set("big", token("small")));
  EXPECT_TRUE(mem->Has("big"));
  EXPECT_FALSE(v.Persistent());
  got = v.Get("big");
  ASSERT_OK(got);
  EXPECT_EQ(got->Token, "small");

  // The keychain goes away: Get answers "no token stored", Set keeps the
  // secret for the run, Delete still succeeds.
  mem->SetUnavailable(true);
  EXPECT_TRUE(Is(v.Get("old").error(), ErrNoToken));
  EXPECT_FALSE(v.Set("new", token("n")));
  got = v.Get("new");
  ASSERT_OK(got);
  EXPECT_EQ(got->Token, "n");
  EXPECT_OK(v.Delete("new"));
  EXPECT_TRUE(Is(v.Get("new").error(), ErrNoToken));
  EXPECT_OK(v.Delete("old"));
  mem->SetUnavailable(false);
  EXPECT_TRUE(mem->Has("old"));  // the unreachable keychain kept it
}

TEST(Vault, GetFailureTurnsRunOnly) {
  auto mem = std::make_shared<MemorySecrets>();
  Vault v(mem);
  ASSERT_TRUE(v.Set("a", token("t")));
  mem->SetUnavailable(true);
  EXPECT_TRUE(Is(v.Get("a").error(), ErrNoToken));
  EXPECT_FALSE(v.Persistent());
  mem->SetUnavailable(false);
  EXPECT_OK(v.Get("a"));  // one failing call, not a lasting one
}

TEST(Vault, WithoutStore) {
  Vault v(nullptr);
  EXPECT_FALSE(v.Persistent());
  EXPECT_TRUE(Is(v.Get("a").error(), ErrNoToken));
  EXPECT_FALSE(v.Set("a", token("t")));
  ASSERT_OK(v.Get("a"));
  EXPECT_OK(v.Delete("a"));
  EXPECT_TRUE(Is(v.Get("a").error(), ErrNoToken));
}

TEST(Vault, DeleteReportsOtherStoreErrors) {
  class Broken final : public Secrets {
   public:
    keplo::Error Delete(std::string_view) override { return keplo::Error::New("disk on fire"); }
    keplo::Result<Secret> Get(std::string_view) override { return keplo::Fail(ErrNoToken); }
    keplo::Error Set(std::string_view, const Secret&) override { return {}; }
  };
  Vault v(std::make_shared<Broken>());
  EXPECT_EQ(v.Delete("a").message(), "disk on fire");
}

TEST(Vault, UnreachableDeleteIsLoggedWithoutTheSecret) {
  auto mem = std::make_shared<MemorySecrets>(/*unavailable=*/true);
  std::vector<std::string> lines;
  Vault v(mem, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_FALSE(v.Set("c1", token("hunter2")));
  EXPECT_OK(v.Delete("c1"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"c1\""), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("hunter2"), std::string::npos) << lines[0];
}

// A store call that blocks (an unlock prompt) under one key does not hold up
// vault calls for other keys.
TEST(Vault, BlockedStoreCallDoesNotBlockOthers) {
  class Gate final : public Secrets {
   public:
    keplo::Error Delete(std::string_view) override { return {}; }
    keplo::Result<Secret> Get(std::string_view key) override {
      if (key == "slow") {
        entered.set_value();
        release.get_future().wait();
      }
      return Secret{.Kind = "k", .Token = std::string(key)};
    }
    keplo::Error Set(std::string_view, const Secret&) override { return {}; }
    std::promise<void> entered, release;
  };
  auto gate = std::make_shared<Gate>();
  Vault v(gate);
  std::future<void> entered = gate->entered.get_future();
  std::jthread slow([&] { EXPECT_OK(v.Get("slow")); });
  entered.wait();
  // The slow call is inside the store now; these must not wait for it.
  EXPECT_OK(v.Get("fast"));
  EXPECT_TRUE(v.Set("other", token("t")));
  EXPECT_TRUE(v.Persistent());
  EXPECT_OK(v.Delete("other"));
  gate->release.set_value();
}

TEST(Vaults, AccountPrefixesOverAMemoryStore) {
  auto mem = std::make_shared<MemorySecrets>();
  Vaults vs = MakeVaults(mem);
  EXPECT_TRUE(vs.connectors->Set("c", token("1")));
  EXPECT_TRUE(vs.databases->Set("c", token("2")));
  EXPECT_TRUE(vs.databaseSSH->Set("c", token("3")));
  EXPECT_TRUE(mem->Has("c"));
  EXPECT_TRUE(mem->Has("database:c"));
  EXPECT_TRUE(mem->Has("database-ssh:c"));
  EXPECT_EQ(vs.databases->Get("c")->Token, "2");
}

}  // namespace
}  // namespace keplo::connectors
