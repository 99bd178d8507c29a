// Helpers for the project's GoogleTest tests; included by test files only.
//
// ASSERT_OK/EXPECT_OK take an Error, a Result<T> or a ScopedTempDir and, when
// it failed, print the error's text (a bare ASSERT_TRUE(x) would print only
// "false").
// TestData() is the calling package's testdata folder, fixed when the test
// executable was built, so a test finds its fixtures from any working folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/testing.h"

namespace keplo::testing {

inline const Error& ErrorOf(const Error& e) { return e; }
inline const Error& ErrorOf(const ScopedTempDir& d) { return d.error(); }
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

inline ::testing::AssertionResult IsOk(const char* expr, const Error& err) {
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.message();
}

#ifdef KEPLO_TESTDATA_DIR
// The package's testdata folder (its source folder's "testdata").
inline std::string TestData() { return KEPLO_TESTDATA_DIR; }
// A file or folder inside it.
inline std::string TestData(std::string_view name) {
  std::string out = KEPLO_TESTDATA_DIR;  // appended, not added: GCC 12 warns falsely on chains of operator+
  out.push_back('/');
  out.append(name);
  return out;
}
// A text fixture's lines (no line for the final line feed), e.g. a screen
// captured row by row; a missing file fails the test and gives none.
inline std::vector<std::string> TestDataLines(std::string_view name) {
  Result<std::string> text = ReadFile(TestData(name));
  EXPECT_TRUE(text.has_value()) << name;
  std::vector<std::string> rows;
  std::string_view rest = text ? std::string_view(*text) : std::string_view();
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    rows.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return rows;
}
#endif

#ifdef KEPLO_SOURCE_DIR
// The project's source tree.
inline std::string SourceDir() { return KEPLO_SOURCE_DIR; }
#endif

}  // namespace keplo::testing

#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::keplo::testing::IsOk, ::keplo::testing::ErrorOf(expr))
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::keplo::testing::IsOk, ::keplo::testing::ErrorOf(expr))
