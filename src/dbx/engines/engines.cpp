// The engine adapters built into the program, registered at its start.
#include "dbx/dbx.h"
#include "dbx/pg/pg.h"
#include "dbx/sqlite/sqlite.h"

namespace keplo::dbx {

keplo::Error register_builtin_engines(Registry& reg) {
  if (keplo::Error err = reg.Register(kSQLite, sqlite::NewEngine())) return err;
  if (keplo::Error err = reg.Register(kPostgres, pg::NewEngine())) return err;
  return {};
}

}  // namespace keplo::dbx
