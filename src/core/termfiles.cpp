// A plain terminal's saved files in the data folder's "terminals": the tail
// of its output (<id>.scrollback, raw bytes) and its shell's folder
// (<id>.cwd), written through a temporary file and a rename with mode 0600,
// so that the terminal can be shown again with its output after it ended.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "base/text.h"
#include "core/core.h"
#include "core/helpers.h"
#include "core/launch.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"

namespace keplo::core {

namespace {

// The most of a scrollback file that restoreTail needs: the 512 KiB it keeps
// and the 4 KiB in which it looks for a line start.
constexpr int64_t kTailMax = 524288 + 4096;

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
  // Only the tail that can be kept is read (with room to find a line
  // start), however large the file has grown.
  const std::string file = terminalFile(root_, id, ".scrollback");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return Fail(Error::New("scrollback unreadable"));
    return out;
  }
  std::string bytes;
  Result<FileInfo> info = Fstat(fd);
  if (info) {
    const int64_t want = kTailMax;
    const int64_t from = info->size > want ? info->size - want : 0;
    bytes.resize(static_cast<size_t>(info->size - from));
    Result<size_t> n = ReadAt(fd, std::span<char>(bytes.data(), bytes.size()), from);
    if (n) bytes.resize(*n);
    info = n ? info : Fail(n.error());
  }
  ::close(fd);
  if (!info) return Fail(Error::New("scrollback unreadable"));
  out.scrollback = restoreTail(bytes);
  return out;
}

std::string restoreBanner(std::string_view label, Time at) {
  static constexpr std::string_view kReset =
      "\x1b[0m\x1b[?1047l\x1b[?25h\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l"
      "\x1b[?1016l\x1b[?1004l\x1b[?2004l\x1b[?2026l\x1b[?1l\x1b>";
  const CivilTime c = at.Local().Civil();
  return Sprintf("%s\r\n\x1b[2m\u2500\u2500 %s \u00b7 %02d:%02d \u2500\u2500\x1b[0m\r\n", kReset, label, c.hour, c.minute);
}

std::vector<std::shared_ptr<tile>> Core::liveTerminals() {
  std::vector<std::shared_ptr<tile>> out;
  std::lock_guard lock(tilesMu_);
  for (const auto& [id, t] : tiles_) {
    if (t->kind == tile::kTerminal && t->alive.load()) out.push_back(t);
  }
  return out;
}

void Core::runTerminalSaves(Duration every) {
  if (every <= Duration::zero()) every = std::chrono::seconds(10);
  while (!RealClock::Shared()->Sleep(ctx_, every)) {
    std::vector<std::shared_ptr<tile>> live = liveTerminals();
    if (live.empty() || !settingService_->settings(ctx_).restoreAfterRestart) continue;
    for (const std::shared_ptr<tile>& t : live) saveTerminal(*t);
  }
}

Result<std::shared_ptr<tile>> Core::startTerminalAgain(const Context& ctx, std::string_view cwd, std::string output,
                                                       const store::Terminal& row, std::string_view banner) {
  Result<store::Project> p = projectOrHome(ctx, row.ProjectID);
  if (!p) return Fail(p.error());
  std::string dir = p->Path;
  bool ownFolder = false;
  if (!cwd.empty()) {
    if (Result<FileInfo> st = Stat(cwd); st && st->IsDir()) {
      dir = std::string(cwd);
      ownFolder = true;
    }
  }
  Result<std::string> shell = resolveShell(row.Shell);
  if (!shell) return Fail(shell.error());
  terminalOpts o;
  if (!row.Title.empty() && row.Title != path::Base(row.Shell)) o.title = row.Title;
  o.replay = std::move(output);
  o.replay += banner;
  Result<std::shared_ptr<tile>> t = spawnTerminal(row.ID, p->ID, *shell, dir, kAgentCols, kAgentRows, o);
  if (!t) return Fail(t.error());
  if (ownFolder) {
    std::lock_guard save((*t)->saveMu);
    (*t)->savedCwd = dir;
  }
  return t;
}

void Core::endAgain(const Context& ctx, const store::Terminal& row) {
  Error err = row.ExitCode ? st_->Terminals.Exited(ctx, row.ID, row.ClosedAt, *row.ExitCode, row.ClosedByUser)
                           : st_->Terminals.Close(ctx, row.ID, row.ClosedAt);
  if (err) logf("terminal: %s: %v", row.ID, err);
}

Error Core::restoreTerminal(const Context& ctx, Time at, const store::Terminal& row) {
  Result<savedFiles> files = savedTerminal(row.ID);
  if (!files) return files.error();
  Result<std::shared_ptr<tile>> t =
      startTerminalAgain(ctx, files->cwd, std::move(files->scrollback), row, restoreBanner("restored after restart", at));
  return t ? Error{} : t.error();
}

Result<contract::Json> Core::ReopenTerminal(contract::Text id) {
  std::lock_guard reopening(reopenMu_);
  std::optional<std::string> output;
  std::string cwd;
  if (Result<std::shared_ptr<tile>> t = tileByID(id)) {
    if ((*t)->kind != tile::kTerminal) return Fail(apiError(contract::code::kNotFound, Sprintf("terminal %q", id)));
    if ((*t)->alive.load()) return json::RawJson::Make(json::ToJson(terminalView(*t)));
    output = (*t)->scrollbackAt().first;
    std::lock_guard lock((*t)->mu);
    if ((*t)->ident) cwd = (*t)->ident->cwd;
  }
  Result<store::Terminal> row = st_->Terminals.Get(ctx_, id);
  if (!row) return Fail(mapErr(row.error()));
  if (!output) {
    Result<savedFiles> files = savedTerminal(id);
    if (!files) return Fail(apiError(contract::code::kInternal, Sprintf("terminal %s: %v", id, files.error())));
    output = std::move(files->scrollback);
    cwd = files->cwd;
  }
  if (Error err = st_->Terminals.Reopen(ctx_, id)) return Fail(mapErr(err));
  Result<std::shared_ptr<tile>> t = startTerminalAgain(ctx_, cwd, std::move(*output), *row, restoreBanner("reopened", clock_->Now()));
  if (!t) {
    logf("terminal: %s not reopened: %s", id, errCode(t.error()));
    endAgain(ctx_, *row);
    return Fail(mapErr(t.error()));
  }
  if (settingService_->settings(ctx_).restoreAfterRestart) saveTerminal(**t);
  logf("terminal: %s reopened", id);
  fenrowService_->refresh(ctx_);
  contract::TerminalView v = terminalView(*t);
  emit("terminal:update", v);
  return json::RawJson::Make(json::ToJson(v));
}

void Core::deleteSavedTerminal(std::string_view id) const {
  if (!safeFileID(id)) return;
  for (std::string_view ending : {".scrollback", ".cwd"}) {
    const std::string file = terminalFile(root_, id, ending);
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) logf("restore: terminal %s: remove %s: %v", id, file, SyscallError("unlink", errno));
  }
}

}  // namespace keplo::core
