#include <gtest/gtest.h>

#include "base/testing.h"
#include "dbx/dbx.h"

namespace keplo::dbx {
namespace {

TEST(BuiltinEngines, RegistersSQLiteOnce) {
  Registry reg;
  ASSERT_OK(register_builtin_engines(reg));
  Result<std::shared_ptr<Engine>> eng = reg.Get(kSQLite);
  ASSERT_OK(eng);
  EXPECT_EQ((*eng)->Kind(), "sqlite");
  EXPECT_EQ((*eng)->Capabilities(), CapsOf(kSQLite));
  // A second registration is refused, so a program start that ran it twice fails.
  EXPECT_FALSE(register_builtin_engines(reg).ok());
}

}  // namespace
}  // namespace keplo::dbx
