#include "base/glob.h"
#include "sqlscan/classify.h"

namespace keplo::sqlscan {

// A malformed pattern matches nothing.
bool pathMatch(std::string_view pattern, std::string_view name) { return PathMatch(pattern, name).value_or(false); }

}  // namespace keplo::sqlscan
