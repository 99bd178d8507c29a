// One regular expression: a password written into a URL
// ("scheme://user:password@host") and its mask. The secret masking of command
// lines (agents/risk_redact.h) applies it as its first step, and the
// statement scanner's MaskURLCredentials and Redact (sqlscan.h) use the same
// compiled pattern, so both agree on what a URL password is.
//
// Thread-safe: the pattern is compiled once, on first use, and never changes.
#pragma once

namespace re2 {
class RE2;
}

namespace keplo::sqlscan {

// `(://[^/\s:@'"]+):[^@\s/'"]+@`; replacing a match with kURLCredentialsMask
// keeps the scheme separator and the user and masks the password.
const re2::RE2& URLCredentialsPattern();

// The rewrite for URLCredentialsPattern (RE2 syntax of "$1:***@").
inline constexpr const char* kURLCredentialsMask = "\\1:***@";

}  // namespace keplo::sqlscan
