#include <gtest/gtest.h>

#include "base/testing.h"
#include "dbx/dbx.h"

namespace keplo::dbx {
namespace {

TEST(BuiltinEngines, RegistersEachOnce) {
  Registry reg;
  ASSERT_OK(register_builtin_engines(reg));
  Result<std::shared_ptr<Engine>> eng = reg.Get(kSQLite);
  ASSERT_OK(eng);
  EXPECT_EQ((*eng)->Kind(), "sqlite");
  EXPECT_EQ((*eng)->Capabilities(), CapsOf(kSQLite));
  Result<std::shared_ptr<Engine>> pg = reg.Get(kPostgres);
  ASSERT_OK(pg);
  EXPECT_EQ((*pg)->Kind(), "postgres");
  Caps caps = (*pg)->Capabilities();
  EXPECT_EQ(caps, CapsOf(kPostgres));
  EXPECT_TRUE(caps.ServerCancel);
  EXPECT_EQ(caps.ReadOnly, ReadOnlyLevel::ReadOnlyServer);
  EXPECT_EQ(caps.ExplainFormats, (std::vector<std::string>{"json", "analyze", "buffers"}));
  // A second registration is refused, so a program start that ran it twice fails.
  EXPECT_FALSE(register_builtin_engines(reg).ok());
}

}  // namespace
}  // namespace keplo::dbx
