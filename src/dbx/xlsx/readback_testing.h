// Test helpers: write an archive to a file and read it back with Python's
// zipfile and openpyxl (testdata/readback.py), the readers users' tools use.
#pragma once

#include <fcntl.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing.h"
#include "dbx/xlsx/zipstream.h"

namespace keplo::dbx::xlsx::testing {

// An Output appending to a string.
inline Output StringOutput(std::string& into) {
  return [&into](std::string_view data) {
    into.append(data);
    return Error();
  };
}

// Runs readback.py MODE FILE and parses what it prints.
inline Result<nlohmann::json> Readback(std::string_view mode, const std::string& file) {
  Command cmd;
  cmd.args = {KEPLO_PYTHON3, ::keplo::testing::TestData("readback.py"), std::string(mode), file};
  cmd.timeout = std::chrono::minutes(5);
  auto r = RunCommand(Context(), cmd);
  if (!r) return Fail(r.error());
  if (!r->Success()) return Fail(Errorf("readback %s: %v: %s", mode, r->Err(), r->stderr_data));
  try {
    return nlohmann::json::parse(r->stdout_data);
  } catch (const std::exception& e) {
    return Fail(Errorf("readback %s: %s", mode, e.what()));
  }
}

// Writes data to name in dir and reads it back.
inline Result<nlohmann::json> ReadbackBytes(std::string_view mode, const ScopedTempDir& dir, std::string_view data) {
  std::string file = dir.Join("out.xlsx");
  if (Error e = WriteFileAtomic(file, data, 0600)) return Fail(e);
  return Readback(mode, file);
}

}  // namespace keplo::dbx::xlsx::testing
