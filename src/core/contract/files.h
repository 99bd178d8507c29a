// Page records of a project's files: one entry of a folder listing
// (`FileEntry`), one file as read or written (`FileContent`) and the payload
// of "file:changed" (`FileChanged`).
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace keplo::contract {

struct FileEntry {
  std::string name;
  std::string path;  // relative to the project root, "/"-separated
  bool dir = false;
  int64_t size = 0;
  bool ignored = false;   // git ignores it
  bool changed = false;   // a session changed it (a folder: something below it)
  bool outside = false;   // a link whose target lies outside the project
  bool readOnly = false;  // the page may not write it
};
KEPLO_RECORD(FileEntry, (), (name, path, dir, size, ignored, changed, outside, readOnly));

struct FileContent {
  std::string path;
  std::optional<std::string> text;  // null for binary or too large files
  bool binary = false;
  bool tooLarge = false;
  std::string hash;  // what a later write must quote
  std::string language;
  bool readOnly = false;
  std::string linkTarget;
};
KEPLO_RECORD(FileContent, (), (path, text, binary, tooLarge, hash, language, readOnly, linkTarget));

struct FileChanged {
  std::string projectId;
  std::string path;  // "" means anything below the root may have changed
};
KEPLO_RECORD(FileChanged, (), (projectId, path));

}  // namespace keplo::contract
