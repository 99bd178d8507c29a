// The dialect rules of SQL Server, Oracle and ClickHouse that run around the
// general classifier. Their own rules are not written yet: no first rule
// decides and no after-rule changes a read, so these dialects are classified
// by the general rules alone (with ClickHouse's READONLY escape, which is
// general code).
#include "sqlscan/classify.h"

namespace keplo::sqlscan {

bool classifyMSSQL(toks, size_t, int, std::string_view, Stmt*) { return false; }
bool classifyOracle(toks, size_t, int, std::string_view, Stmt*) { return false; }
bool classifyClickHouse(toks, size_t, int, std::string_view, Stmt*) { return false; }
void afterMSSQL(toks, Stmt*) {}
void afterOracle(toks, Stmt*) {}

}  // namespace keplo::sqlscan
