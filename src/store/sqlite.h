// The store's name for the SQLite connection layer (sqlite/sqlite.h), so that
// the store's code reads store::sqlite::Conn as before.
#pragma once

#include "sqlite/sqlite.h"

namespace keplo::store {
namespace sqlite = ::keplo::sqlite;
}  // namespace keplo::store
