#include <sqlite3.h>

#include <string>

#include "dbx/sqlite/internal.h"

namespace keplo::dbx::sqlite {

bool onlyTrivia(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ';') {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      size_t nl = s.find('\n', i + 2);
      if (nl == std::string_view::npos) return true;
      i = nl + 1;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return true;
      i = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

Result<bool> singleStatement(std::string_view text) {
  if (size_t z = text.find('\0'); z != std::string_view::npos) text = text.substr(0, z);
  std::string prefix;
  for (size_t pos = text.find(';'); pos != std::string_view::npos; pos = text.find(';', pos + 1)) {
    prefix.assign(text.substr(0, pos + 1));
    int done = sqlite3_complete(prefix.c_str());
    if (done == SQLITE_NOMEM) return Fail(keplo::Error::New("sqlite: out of memory"));
    if (done) return onlyTrivia(text.substr(pos + 1));
  }
  return true;
}

keplo::Error severalStatements() { return Errorf("%w: several statements in one run", ErrNotSupported); }

keplo::Error checkSingle(std::string_view text) {
  Result<bool> one = singleStatement(text);
  if (!one) return one.error();
  return *one ? keplo::Error() : severalStatements();
}

}  // namespace keplo::dbx::sqlite
