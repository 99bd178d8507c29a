#include "sqlscan/urlcreds.h"

#include <re2/re2.h>

#include "sqlscan/sqlscan.h"

namespace keplo::sqlscan {

const re2::RE2& URLCredentialsPattern() {
  static const re2::RE2 re(R"((://[^/\s:@'"]+):[^@\s/'"]+@)");
  return re;
}

std::string MaskURLCredentials(std::string_view text) {
  std::string out(text);
  if (text.find("://") == std::string_view::npos) return out;
  re2::RE2::GlobalReplace(&out, URLCredentialsPattern(), kURLCredentialsMask);
  return out;
}

}  // namespace keplo::sqlscan
