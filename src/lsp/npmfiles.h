// The npm lock folders: one folder per lock name, each holding package.json
// and package-lock.json, and the check that they pin what the registry says.
//
// NpmFiles is a read-only file tree: the installer reads the embedded set, a
// test or a caller can hand in a folder on disk instead.
//
// Thread-safety: implementations are immutable after construction.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keplo::lsp {

struct Registry;

// A read-only tree of files named by slash paths ("<lock>/package.json").
class NpmFiles {
 public:
  virtual ~NpmFiles() = default;
  // The bytes of one file, or an error when it is missing or unreadable.
  virtual Result<std::string> ReadFile(std::string_view name) const = 0;
};

// The lock folders built into the executable.
std::shared_ptr<const NpmFiles> EmbeddedNpmFiles();

// The lock folders below a folder on disk (regular files only, at most 64 MiB each).
std::shared_ptr<const NpmFiles> DirNpmFiles(std::string dir);

// Checks every npm entry of the registry against its lock folder: the
// package.json dependency and the package-lock.json pins, format and sources.
// All violations are joined; success when there are none.
Error CheckNpmFiles(const Registry& registry, const NpmFiles& files);

}  // namespace keplo::lsp
