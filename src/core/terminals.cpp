// Terminal calls of the page: opening a plain terminal, and on live tiles
// input, size, close, rename, the shown terminals and scrollback reads.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "appdirs/appdirs.h"
#include "base/encoding.h"
#include "base/env.h"
#include "base/paths.h"
#include "base/uuid.h"
#include "base/syserr.h"
#include "core/contract/terminals.h"
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "core/helpers.h"
#include "json/codec.h"
#include "sessions/service.h"
#include "shellint/shellint.h"
#include "store/store.h"

namespace keplo::core {

Result<uint16_t> dim(int64_t value, int64_t def) {
  if (value <= 0 && def > 0) value = def;
  if (value < 1 || value > 65535) return Fail(apiError(contract::code::kInvalidArgument, "terminal size out of range"));
  return static_cast<uint16_t>(value);
}

Result<void> Core::WriteTerminal(contract::Text id, contract::Text dataB64) {
  Result<std::shared_ptr<tile>> t = tileByID(id);
  if (!t) return Fail(t.error());
  Result<std::string> bytes = Base64Decode(dataB64, Base64::kStd);
  if (!bytes) return Fail(apiError(contract::code::kInvalidArgument, "input is not base64"));
  if (!(*t)->alive.load()) return Fail(apiError(contract::code::kNotFound, Sprintf("tile %q has ended", id)));
  (*t)->markInput(tclock_->Now().UnixNano());
  if (Error err = queueInput(*t, std::move(*bytes), true)) return Fail(err);
  return {};
}

namespace {

// The writer hands the session at most this much at a time, so that the
// queue's count follows what the program reads.
constexpr size_t kInputPiece = 4096;

}  // namespace

Error Core::queueInput(const std::shared_ptr<tile>& t, std::string bytes, bool wait) {
  tileInput& in = t->input;
  std::unique_lock lock(in.mu);
  if (wait && in.bytes >= kInputMax && !in.refused && !in.ended) {
    // Full: the program gets kInputWait to read some of it.
    auto fired = std::make_shared<bool>(false);  // guarded by in.mu
    Timer timer = tclock_->AfterFunc(kInputWait, [t, fired] {
      {
        std::lock_guard l(t->input.mu);
        *fired = true;
      }
      t->input.cv.notify_all();
    });
    in.cv.wait(lock, [&] { return in.bytes < kInputMax || in.ended || *fired; });
    lock.unlock();
    timer.Stop();
    lock.lock();
  }
  if (in.ended) return apiError(contract::code::kNotFound, Sprintf("tile %q has ended", t->id));
  if (in.bytes >= kInputMax) {
    if (!wait) return {};  // an answer to a program that reads nothing: dropped
    in.refused = true;
    return apiError(contract::code::kUnavailable, Sprintf("tile %q is not reading its input", t->id));
  }
  if (bytes.empty()) return {};
  in.bytes += bytes.size();
  in.queue.push_back(std::move(bytes));
  if (in.writing) return {};
  // The writer starts under the lock (it takes the lock before the queue),
  // so a start that is refused takes back exactly these bytes and says so.
  if (!goBG("input " + t->id, [self = shared_from_this(), t] { self->writeInput(t); })) {
    in.bytes -= in.queue.back().size();
    in.queue.pop_back();
    return apiError(contract::code::kUnavailable, Sprintf("tile %q: no task to write its input", t->id));
  }
  in.writing = true;
  return {};
}

void Core::writeInput(const std::shared_ptr<tile>& t) {
  tileInput& in = t->input;
  std::unique_lock lock(in.mu);
  while (!in.queue.empty() && !in.ended) {
    std::string chunk = std::move(in.queue.front());
    in.queue.pop_front();
    lock.unlock();
    Error err;
    for (size_t at = 0; at < chunk.size();) {
      const size_t n = std::min(kInputPiece, chunk.size() - at);
      Result<size_t> w = t->sess->Write(std::string_view(chunk).substr(at, n));
      if (!w) {
        err = w.error();
        break;
      }
      at += n;
      std::lock_guard l(in.mu);
      if (!in.ended) in.bytes -= n;  // an ended queue was emptied whole
      in.refused = false;            // the program reads
      in.cv.notify_all();
    }
    lock.lock();
    if (err) {
      // The session is gone: what is still queued has nowhere to go.
      if (!Is(err, ptyx::ErrSessionClosed)) logf("core: tile %s input: %v", t->id, err);
      in.ended = true;
      in.queue.clear();
      in.bytes = 0;
      in.cv.notify_all();
    }
  }
  in.writing = false;
}

Result<void> Core::ResizeTerminal(contract::Text id, contract::Int cols, contract::Int rows) {
  Result<uint16_t> c = dim(cols, 0);
  if (!c) return Fail(c.error());
  Result<uint16_t> r = dim(rows, 0);
  if (!r) return Fail(r.error());
  Result<std::shared_ptr<tile>> t = tileByID(id);
  if (!t) return Fail(t.error());
  tile& tl = **t;
  std::lock_guard resize(tl.resizeMu);
  if (!tl.alive.load()) return {};
  std::shared_ptr<vtfeed::Screen> screen;
  {
    std::lock_guard lock(tl.mu);
    screen = tl.screen;
  }
  if (screen) {
    vtfeed::ScreenSize now = screen->Size();
    if (now.cols != *c || now.rows != *r) logf("tile: %s size=%dx%d", tl.id, *c, *r);
    screen->Resize(*c, *r);
  }
  if (Error err = tl.sess->Resize(*c, *r)) return Fail(apiError(contract::code::kInternal, Sprintf("resize: %v", err)));
  return {};
}

Result<void> Core::CloseTile(contract::Text id) {
  Result<std::shared_ptr<tile>> t = tileByID(id);
  if (!t) return Fail(t.error());
  std::shared_ptr<tile> tl = *t;
  if (tl->alive.load()) {
    tl->closedByUser.store(true);
    // The process tree ends on a task of its own (a program that ignores the
    // hang-up takes seconds), so closing several tiles ends them side by
    // side; the pump then runs the exit steps, which forget the tile.
    auto close = [this, tl] {
      if (Error err = tl->sess->Close()) logf("core: tile %s close: %v", tl->id, err);
    };
    if (!goBG("close-tile", close)) close();  // no task to be had: the call waits for the close
    return {};
  }
  forgetTile(ctx_, tl);
  releaseTile(*tl);
  return {};
}

Result<void> Core::SetWatchedTerminals(contract::Texts ids) {
  setWatchedTerminals(ids.items());
  return {};
}

Result<contract::Text> Core::GetScrollback(contract::Text id) {
  Result<std::shared_ptr<tile>> t = tileByID(id);
  if (t) return Base64Encode((*t)->scrollbackAt().first, Base64::kStd);
  // A stored terminal without a tile: its saved output, when there is some.
  if (Result<store::Terminal> row = st_->Terminals.Get(ctx_, id)) {
    if (Result<savedFiles> saved = savedTerminal(id); saved && !saved->scrollback.empty()) {
      return Base64Encode(saved->scrollback, Base64::kStd);
    }
  }
  return Fail(t.error());
}

Result<contract::Json> Core::GetScrollbackAt(contract::Text id) {
  contract::Scrollback out;
  if (Result<std::shared_ptr<tile>> t = tileByID(id)) {
    auto [bytes, end] = (*t)->scrollbackAt();
    out = contract::Scrollback{.dataB64 = Base64Encode(bytes, Base64::kStd), .end = end};
  } else {
    // Saved output has no stream position: end 0.
    Result<contract::Text> saved = GetScrollback(id);
    if (!saved) return Fail(saved.error());
    out.dataB64 = std::move(*saved);
  }
  return json::RawJson::Make(json::ToJson(out));
}

namespace {

// The environment of a terminal: the scrubbed base, its id, the extra entry,
// and the terminal type the tile's screen emulates.
std::vector<std::string> terminalEnv(const std::vector<std::string>& base, std::string_view id,
                                     std::string_view extra) {
  std::vector<std::string> env;
  for (std::string& e : appdirs::ScrubEnv(base)) {
    if (e.starts_with("TERM=") || e.starts_with("COLORTERM=")) continue;
    env.push_back(std::move(e));
  }
  env.push_back(Sprintf("KEPLO_TERMINAL_ID=%s", id));
  if (!extra.empty()) env.emplace_back(extra);
  env.emplace_back("TERM=xterm-256color");
  env.emplace_back("COLORTERM=truecolor");
  return env;
}

bool executableFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> Core::resolveShell(std::string_view configured) {
  std::vector<std::string> base = env();
  std::string name(configured);
  if (name.empty()) name = envValue(base, "SHELL");
  if (name.empty()) name = GetenvWith(opts_.Getenv, "SHELL");
  if (name.empty()) name = "/bin/sh";
  // A path names the program itself; a bare name is looked up.
  std::string found = name.find('/') != std::string::npos ? (executableFile(name) ? name : "") : lookPath(base, name);
  if (found.empty()) return Fail(apiError(contract::code::kInvalidArgument, Sprintf("shell %q not found", name)));
  return found;
}

Result<contract::TerminalView> Core::OpenTerminal(contract::OpenTerminalRequest req) {
  return openTerminal(req.projectId, req.fenrowId, req.cols, req.rows, {});
}

namespace {

// env with every entry whose name an override names dropped, then the
// overrides appended.
std::vector<std::string> overrideEnv(std::vector<std::string> env, const std::vector<std::string>& overrides) {
  if (overrides.empty()) return env;
  std::set<std::string, std::less<>> names;
  for (const std::string& o : overrides) names.insert(o.substr(0, o.find('=')));
  std::erase_if(env, [&](const std::string& e) { return names.contains(std::string_view(e).substr(0, e.find('='))); });
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

}  // namespace

Result<contract::TerminalView> Core::openTerminal(std::string_view project_id, std::string_view fenrow_id,
                                                  int64_t cols_in, int64_t rows_in, const terminalOpts& o) {
  Result<uint16_t> cols = dim(cols_in, 120);
  if (!cols) return Fail(cols.error());
  Result<uint16_t> rows = dim(rows_in, 50);
  if (!rows) return Fail(rows.error());
  // No project: the user's home folder, as a project of its own, so that the
  // terminal's stored row has one.
  Result<store::Project> p = projectOrHome(ctx_, std::string(project_id));
  if (!p) return Fail(p.error());
  if (Error err = fenrowService_->exists(ctx_, std::string(fenrow_id))) return Fail(err);
  Result<std::string> shell = resolveShell(settingService_->load(ctx_).defaultShell);
  if (!shell) return Fail(shell.error());
  std::string dir = p->Path;
  if (!o.subdir.empty()) {
    // A sub-folder stays inside the project: an absolute one or one that
    // climbs out is refused like a missing one.
    const std::string clean = path::Clean(o.subdir);
    const std::string joined = path::Join(p->Path, clean);
    struct stat st;
    if (path::IsAbs(o.subdir) || clean == ".." || clean.starts_with("../") ||
        ::stat(joined.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Fail(apiError(contract::code::kNotFound, Sprintf("folder %s in the project", o.subdir)));
    }
    dir = joined;
  }
  std::string id = o.id;
  if (id.empty()) {
    Result<Uuid> uuid = Uuid::NewV4();
    if (!uuid) return Fail(apiError(contract::code::kInternal, Sprintf("terminal id: %v", uuid.error())));
    id = uuid->String();
  }
  Result<std::shared_ptr<tile>> started = spawnTerminal(id, p->ID, *shell, dir, *cols, *rows, o);
  if (!started) return Fail(started.error());
  const std::shared_ptr<tile>& t = *started;
  const std::string title = o.title.empty() ? path::Base(t->shell) : o.title;
  if (Result<store::Terminal> row = st_->Terminals.Create(
          ctx_, store::TerminalInput{.ID = t->id, .ProjectID = p->ID, .Shell = t->shell, .Title = title});
      !row) {
    logf("core: store terminal %s: %v", t->id, row.error());
  }
  Result<store::FenrowItem> item = st_->Items.Assign(ctx_, "terminal", t->id, std::string(fenrow_id));
  if (!item) {
    // The pump ends the tile once its process is gone.
    (void)t->sess->Close();
    return Fail(mapErr(item.error()));
  }
  if (settingService_->settings(ctx_).restoreAfterRestart) saveTerminal(*t);
  if (!o.input.empty()) {
    goBG("type " + t->id, [self = shared_from_this(), t, input = o.input] { self->typeWhenReady(t, input); });
  }
  fenrowService_->refresh(ctx_);
  return terminalView(t);
}

Result<std::shared_ptr<tile>> Core::spawnTerminal(std::string_view id, std::string_view project_id,
                                                  const std::string& shell, const std::string& dir, uint16_t cols,
                                                  uint16_t rows, const terminalOpts& o) {
  std::vector<std::string> environment = overrideEnv(terminalEnv(env(), id, homeEnv()), o.env);
  auto t = std::make_shared<tile>();
  t->id = std::string(id);
  t->kind = tile::kTerminal;
  t->projectID = std::string(project_id);
  t->title = o.title;
  std::string program = shell;
  std::vector<std::string> args;
  if (!o.command.empty()) {
    // A command runs under sh; such a tile reports no identity.
    program = "/bin/sh";
    args = {"-c", o.command};
  } else {
    // The shell reports its folder and commands through its integration when
    // the scripts are there.
    t->ident = std::make_unique<termIdent>();
    t->ident->cwd = dir;
    if (const std::string& folder = shellIntegration(); !folder.empty()) {
      shellint::Injected in = shellint::Inject(shell, args, environment, folder);
      args = std::move(in.args);
      environment = std::move(in.env);
    }
  }
  t->shell = program;
  if (!o.replay.empty()) {
    // Not published yet: the page reads this as the start of its output.
    t->buf = o.replay;
    t->written = static_cast<int64_t>(o.replay.size());
  }
  if (Error err = startTile(t, program, args, dir, environment, cols, rows)) {
    return Fail(apiError(contract::code::kInternal, Sprintf("start %s: %v", program, err)));
  }
  return t;
}

std::string Core::typedLines(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF: the LF gives the CR
    out.push_back(text[i] == '\n' ? '\r' : text[i]);
  }
  out.push_back('\r');
  return out;
}

void Core::typeWhenReady(const std::shared_ptr<tile>& t, std::string_view text) {
  const SteadyTime until = tclock_->Steady() + pasteWait_;
  while (!t->gotOutput.load() && tclock_->Steady() < until) {
    if (!sleepCtx(kScreenPoll)) return;
  }
  if (ctx_.IsDone() || !t->alive.load()) return;
  const std::string keys = typedLines(text);
  std::lock_guard lock(t->inputMu);
  if (Result<size_t> n = t->sess->Write(keys); !n) logf("core: tile %s: template command: %v", t->id, n.error());
}

const std::string& Core::shellIntegration() {
  std::call_once(shellIntOnce_, [this] {
    const std::string folder = path::Join(root_, "shell-integration");
    if (Error err = shellint::Prepare(folder)) {
      logf("core: shell integration: %v", err);
      return;
    }
    shellIntDir_ = folder;
  });
  return shellIntDir_;
}

void Core::identityChanged(const std::shared_ptr<tile>& t) { emit("terminal:update", terminalView(t)); }

contract::TerminalView Core::terminalView(const std::shared_ptr<tile>& t) {
  contract::TerminalView v{.id = t->id, .projectId = t->projectID, .shell = t->shell};
  {
    std::lock_guard lock(t->mu);
    v.title = t->title.empty() ? path::Base(t->shell) : t->title;
    v.named = !t->title.empty();
    v.exitCode = t->exitCode;
    if (t->ident) t->ident->fill(v);
  }
  v.alive = t->alive.load();
  v.closedByUser = t->closedByUser.load();
  if (Result<store::FenrowItem> item = st_->Items.Get(ctx_, "terminal", t->id)) v.fenrowId = item->FenrowID;
  return v;
}

Result<contract::TerminalViews> Core::ListTerminals() {
  std::vector<std::shared_ptr<tile>> live;
  {
    std::lock_guard lock(tilesMu_);
    for (const auto& [id, t] : tiles_) {
      if (t->kind == tile::kTerminal) live.push_back(t);
    }
  }
  std::stable_sort(live.begin(), live.end(),
                   [](const std::shared_ptr<tile>& a, const std::shared_ptr<tile>& b) { return a->created < b->created; });
  contract::TerminalViews out;
  std::set<std::string, std::less<>> ids;
  for (const std::shared_ptr<tile>& t : live) {
    ids.insert(t->id);
    out.push_back(terminalView(t));
  }
  // Closed terminals the user can still see: stored, ended, and in a fenrow
  // that does not hide them.
  Result<std::vector<store::Terminal>> stored = st_->Terminals.List(ctx_, true);
  if (!stored) return Fail(mapErr(stored.error()));
  for (const store::Terminal& row : *stored) {
    if (ids.contains(row.ID) || row.ClosedAt.IsZero()) continue;
    Result<store::FenrowItem> item = st_->Items.Get(ctx_, "terminal", row.ID);
    if (!item || item->Archived()) continue;
    out.push_back(storedTerminalView(item->FenrowID, row));
  }
  return out;
}

contract::TerminalView Core::storedTerminalView(std::string_view fenrow_id, const store::Terminal& row) {
  const std::string base = path::Base(row.Shell);
  return contract::TerminalView{.id = row.ID,
                                .projectId = row.ProjectID,
                                .shell = row.Shell,
                                .title = row.Title.empty() ? base : row.Title,
                                .fenrowId = std::string(fenrow_id),
                                .alive = false,
                                .exitCode = row.ExitCode,
                                .closedByUser = row.ClosedByUser,
                                .named = row.Title != row.Shell && row.Title != base};
}

Result<void> Core::RenameTerminal(contract::Text id, contract::Text title) {
  Result<std::string> norm = sessions::NormalizeTitle(title);
  if (!norm) return Fail(apiError(contract::code::kInvalidArgument, norm.error().message()));
  // The tile in the table, running or ended but not yet closed: its own
  // title is what the list and its view show.
  std::shared_ptr<tile> t;
  {
    std::lock_guard lock(tilesMu_);
    if (auto it = tiles_.find(id); it != tiles_.end()) t = it->second;
  }
  if (!t) {
    // A stored terminal that no tile holds.
    Result<store::Terminal> row = st_->Terminals.Get(ctx_, id);
    if (!row) return Fail(mapErr(row.error()));
    const std::string stored = norm->empty() ? path::Base(row->Shell) : *norm;
    if (Error err = st_->Terminals.Rename(ctx_, id, stored)) return Fail(mapErr(err));
    row->Title = stored;
    std::string fenrow;
    if (Result<store::FenrowItem> item = st_->Items.Get(ctx_, "terminal", id)) fenrow = item->FenrowID;
    emit("terminal:update", storedTerminalView(fenrow, *row));
    return {};
  }
  if (t->kind != tile::kTerminal) return Fail(apiError(contract::code::kNotFound, Sprintf("terminal %q", id)));
  if (Error err = st_->Terminals.Rename(ctx_, id, norm->empty() ? path::Base(t->shell) : *norm)) {
    return Fail(mapErr(err));
  }
  {
    std::lock_guard lock(t->mu);
    t->title = *norm;  // empty: the view falls back to the shell's name
  }
  emit("terminal:update", terminalView(t));
  return {};
}

bool Core::tileLive(std::string_view id) {
  std::lock_guard lock(tilesMu_);
  auto it = tiles_.find(id);
  return it != tiles_.end() && it->second->alive.load();
}

Error terminateProcess(int pid) {
  if (::kill(pid, SIGTERM) != 0) return SyscallError("kill", errno);
  return {};
}

}  // namespace keplo::core
