#include "connectors/secrets.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace keplo::connectors {
namespace {

TEST(MemorySecrets, KeepsSecretsForTheRun) {
  MemorySecrets s;
  keplo::Result<Secret> missing = s.Get("connector:a");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNoToken));
  ASSERT_OK(s.Set("connector:a", Secret{.Kind = "oauth", .Token = "t1"}));
  ASSERT_OK(s.Set("connector:a", Secret{.Kind = "oauth", .Token = "t2"}));
  keplo::Result<Secret> got = s.Get("connector:a");
  ASSERT_OK(got);
  EXPECT_EQ(got->Token, "t2");
  EXPECT_EQ(got->String(), "connectors.Secret{oauth, redacted}");
  EXPECT_TRUE(s.Has("connector:a"));
  ASSERT_OK(s.Delete("connector:a"));
  ASSERT_OK(s.Delete("connector:a"));  // missing: success
  EXPECT_FALSE(s.Has("connector:a"));
}

TEST(MemorySecrets, UnavailableFailsEveryOperation) {
  MemorySecrets s(/*unavailable=*/true);
  EXPECT_TRUE(Is(s.Set("k", Secret{}), ErrNoKeychain));
  EXPECT_TRUE(Is(s.Get("k").error(), ErrNoKeychain));
  EXPECT_TRUE(Is(s.Delete("k"), ErrNoKeychain));
  EXPECT_FALSE(s.Has("k"));
}

}  // namespace
}  // namespace keplo::connectors
