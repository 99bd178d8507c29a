// A plain terminal's saved files in the data folder's "terminals": the tail
// of its output (<id>.scrollback, raw bytes) and its shell's folder
// (<id>.cwd), written through a temporary file and a rename with mode 0600,
// so that the terminal can be shown again with its output after it ended.
#include <string>

#include "base/files.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "base/text.h"
#include "core/core.h"
#include "core/helpers.h"

namespace keplo::core {

namespace {

std::string terminalFile(std::string_view root, std::string_view id, std::string_view ending) {
  return path::Join(root, "terminals", std::string(id) + std::string(ending));
}

}  // namespace

void Core::saveTerminal(tile &t) {
  if (t.kind != tile::kTerminal || !safeFileID(t.id)) return;
  std::lock_guard save(t.saveMu);
  std::string cwd;
  {
    std::lock_guard lock(t.mu);
    if (!t.ident) return;
    cwd = t.ident->cwd;
  }
  const int64_t seq = t.outSeq.load();
  if (seq == t.savedSeq && cwd == t.savedCwd) return;
  if (Result<std::vector<std::string>> made = MkdirAll(path::Join(root_, "terminals"), 0700); !made) {
    logf("restore: terminals folder: %v", made.error());
    return;
  }
  if (seq != t.savedSeq) {
    std::string tail = restoreTail(t.scrollbackAt().first);
    if (Error err = WriteFileAtomic(terminalFile(root_, t.id, ".scrollback"), tail, 0600)) {
      logf("restore: terminal %s: save scrollback: %v", t.id, err);
    } else {
      t.savedSeq = seq;
    }
  }
  if (!cwd.empty() && cwd != t.savedCwd) {
    if (Error err = WriteFileAtomic(terminalFile(root_, t.id, ".cwd"), cwd, 0600)) {
      logf("restore: terminal %s: save folder: %v", t.id, err);
    } else {
      t.savedCwd = cwd;
    }
  }
}

Result<Core::savedFiles> Core::savedTerminal(std::string_view id) const {
  if (!safeFileID(id)) return Fail(Error::New("not a terminal id"));
  savedFiles out;
  if (Result<std::string> cwd = keplo::ReadFile(terminalFile(root_, id, ".cwd")))
    out.cwd = std::string(TrimSpace(*cwd));
  Result<std::string> bytes = keplo::ReadFile(terminalFile(root_, id, ".scrollback"));
  if (!bytes) {
    if (!IsNotExist(bytes.error())) return Fail(Error::New("scrollback unreadable"));
    return out;
  }
  out.scrollback = restoreTail(*bytes);
  return out;
}

void Core::deleteSavedTerminal(std::string_view id) const {
  if (!safeFileID(id)) return;
  for (std::string_view ending : {".scrollback", ".cwd"}) {
    const std::string file = terminalFile(root_, id, ending);
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) logf("restore: terminal %s: remove %s: %v", id, file, SyscallError("unlink", errno));
  }
}

}  // namespace keplo::core
