#include "agents/hookinstall/installer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "agents/hookinstall/edit.h"
#include "agents/hookinstall/files.h"
#include "agents/hookinstall/ours.h"
#include "agents/hookinstall/quote.h"
#include "base/env.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "json/scan.h"

namespace keplo::agents::hookinstall {

KEPLO_SENTINEL(ErrConfigChanged, "hookinstall: config changed under us");
KEPLO_SENTINEL(ErrGaveUp, "hookinstall: config changed while writing it, giving up after retries");

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// list followed by the entries of more that it does not hold yet.
std::vector<std::string> Union(std::vector<std::string> list, const std::vector<std::string>& more) {
  for (const std::string& s : more) {
    if (!Contains(list, s)) list.push_back(s);
  }
  return list;
}

// The edit path of a key under another path.
std::string Under(const std::string& path, std::string_view key) { return path + "." + esc(key); }

// The stamp of a backup name: the UTC time as 20261215T062022Z.
std::string Stamp(Time t) {
  CivilTime c = t.UTC().Civil();
  return Sprintf("%04d%02d%02dT%02d%02d%02dZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// The executable path of one entry value.
std::optional<std::string> entryBinary(const View& v) {
  if (v.IsArray()) {
    std::optional<std::string> found;
    v.ForEach([&](const View&, const View& e) {
      found = entryBinary(e);
      return !found.has_value();
    });
    return found;
  }
  if (!v.IsObject()) return std::nullopt;
  View hooks = v.Get("hooks");
  if (hooks.IsArray()) return entryBinary(hooks);
  View command = v.Get("command");
  if (v.Get("args").IsArray() && command.kind() == jsonedit::Kind::kString) return command.Str();
  for (const char* name : {"command", "bash", "powershell", "commandWindows"}) {
    View s = v.Get(name);
    if (s.kind() != jsonedit::Kind::kString) continue;
    if (std::optional<std::string> bin = commandBinary(s.Str())) return bin;
  }
  return std::nullopt;
}

}  // namespace

std::string Env::Dir(std::string_view name, std::initializer_list<std::string_view> parts) const {
  if (std::string v = GetenvWith(Getenv, name); !v.empty()) return path::Clean(v);
  std::string out = Home;
  for (std::string_view p : parts) out = path::Join(out, p);
  return out;
}

std::vector<std::string> Spec::Events() const {
  std::vector<std::string> out;
  if (!Entries) return out;
  for (const Entry& e : Entries("keplo", kDefaultGOOS)) out.push_back(e.Event);
  return out;
}

// The expected entries for one executable path, grouped by event.
struct Installer::Expected {
  std::vector<std::string> events;                         // in order of first appearance
  std::map<std::string, std::vector<std::string>> texts;   // compact JSON of each entry
  std::vector<std::pair<std::string, std::string>> items;  // (event, text) in entry order
};

// One install attempt's outcome.
struct Installer::Attempt {
  bool wrote = false;
  std::string backup;
  hookinstall::Record rec;
};

Installer::Installer(Spec spec, Options o) : spec_(std::move(spec)), o_(std::move(o)) {
  if (o_.GOOS.empty()) o_.GOOS = kDefaultGOOS;
  if (!o_.Records) o_.Records = std::make_shared<NoRecords>();
  if (!o_.Now) o_.Now = [] { return keplo::Now(); };
}

std::shared_ptr<Installer> New(Spec spec, Options o) {
  return std::make_shared<Installer>(std::move(spec), std::move(o));
}

Result<std::string> Installer::ConfigPath() const {
  std::string home = o_.Home;
  if (home.empty()) home = HomeDir(o_.Getenv);
  if (home.empty()) return Fail(Error::New("hookinstall: no home directory"));
  if (!spec_.Path) return Fail(Error::New("hookinstall: spec has no path"));
  return spec_.Path(Env{home, o_.Getenv});
}

Result<Installer::Expected> Installer::expected(std::string_view exe) const {
  Expected exp;
  if (!spec_.Entries) return exp;
  for (const Entry& e : spec_.Entries(exe, o_.GOOS)) {
    auto text = marshal(e.Value);
    if (!text) return Fail(text.error());
    if (!exp.texts.contains(e.Event)) exp.events.push_back(e.Event);
    exp.texts[e.Event].push_back(*text);
    exp.items.emplace_back(e.Event, *text);
  }
  return exp;
}

namespace {

Matcher MatcherOf(const Spec& spec) { return Matcher{&marker(spec.Agent), spec.Agent, spec.WithArg, spec.WithoutArg}; }

// Whether the own entries of one event equal the expected texts, in order.
bool SameEntries(const std::vector<View>& own, const std::vector<std::string>& want) {
  if (own.size() != want.size()) return false;
  for (size_t i = 0; i < own.size(); i++) {
    if (!sameJSON(own[i].Raw(), want[i])) return false;
  }
  return true;
}

}  // namespace

bool Installer::matches(std::string_view content, const Expected& exp) const {
  auto own = ourEntries(content, esc(spec_.Root), MatcherOf(spec_));
  if (own.size() != exp.events.size()) return false;
  for (const std::string& ev : exp.events) {
    auto it = own.find(ev);
    if (it == own.end() || !SameEntries(it->second, exp.texts.at(ev))) return false;
  }
  for (const KV& kv : spec_.Scaffold) {
    if (!jsonedit::Query(content, esc(kv.Key)).Exists()) return false;
  }
  return true;
}

std::vector<std::string> Installer::onlyMissing(std::string_view content, const Expected& exp) const {
  auto own = ourEntries(content, esc(spec_.Root), MatcherOf(spec_));
  for (const auto& [ev, entries] : own) {
    auto want = exp.texts.find(ev);
    if (want == exp.texts.end() || !SameEntries(entries, want->second)) return {};
  }
  for (const KV& kv : spec_.Scaffold) {
    if (!jsonedit::Query(content, esc(kv.Key)).Exists()) return {};
  }
  std::vector<std::string> missing;
  for (const std::string& ev : exp.events) {
    if (!own.contains(ev)) missing.push_back(ev);
  }
  return missing;
}

std::optional<std::string> Installer::configBinary(std::string_view content) const {
  for (const auto& [ev, entries] : ourEntries(content, esc(spec_.Root), MatcherOf(spec_))) {
    for (const View& e : entries) {
      if (std::optional<std::string> bin = entryBinary(e)) return bin;
    }
  }
  return std::nullopt;
}

Result<std::optional<hookinstall::Record>> Installer::ownRecord(const std::string& cfg) const {
  auto rec = o_.Records->Get(Record());
  if (!rec) return Fail(rec.error());
  if (!rec->has_value() || (*rec)->ConfigPath != cfg) return std::optional<hookinstall::Record>();
  return rec;
}

Result<std::pair<std::string, std::vector<std::string>>> Installer::merge(std::string_view doc, const Expected& exp,
                                                                          const std::set<std::string>* subset) const {
  if (Error err = validObject(doc)) return Fail(err);
  const std::string root = esc(spec_.Root);
  auto cur = removeOurs(doc, root, MatcherOf(spec_));
  if (!cur) return Fail(cur.error());
  std::string text = std::move(*cur);
  std::vector<std::string> added;

  for (const KV& kv : spec_.Scaffold) {
    if (jsonedit::Query(text, esc(kv.Key)).Exists()) continue;
    auto value = marshal(kv.Value);
    if (!value) return Fail(value.error());
    auto next = insert(text, "", kv.Key, *value);
    if (!next) return Fail(next.error());
    text = std::move(*next);
    added.push_back(esc(kv.Key));
  }

  View r = jsonedit::Query(text, root);
  if (r.Exists() && !r.IsObject()) return Fail(Errorf("hookinstall: %q is not an object", spec_.Root));
  if (!r.Exists()) {
    auto next = insert(text, "", spec_.Root, "{}");
    if (!next) return Fail(next.error());
    text = std::move(*next);
    added.push_back(root);
  }

  for (const auto& [event, value] : exp.items) {
    if (subset != nullptr && !subset->contains(event)) continue;
    const std::string path = Under(root, event);
    View arr = jsonedit::Query(text, path);
    if (arr.Exists() && !arr.IsArray()) {
      return Fail(Errorf("hookinstall: %s.%s is not an array", spec_.Root, event));
    }
    if (!arr.Exists()) {
      auto next = insert(text, root, event, "[]");
      if (!next) return Fail(next.error());
      text = std::move(*next);
      added.push_back(path);
    }
    auto next = insert(text, path, "", value);
    if (!next) return Fail(next.error());
    text = std::move(*next);
  }
  return std::pair{std::move(text), std::move(added)};
}

Result<InstallReport> Installer::Install(std::string_view exe) { return installEvents(exe, nullptr); }

Result<InstallReport> Installer::installEvents(std::string_view exe, const std::set<std::string>* subset) const {
  if (exe.empty()) return Fail(Error::New("hookinstall: empty binary path"));
  auto cfg = ConfigPath();
  if (!cfg) return Fail(cfg.error());
  auto exp = expected(exe);
  if (!exp) return Fail(exp.error());
  InstallReport report;
  report.ConfigPath = *cfg;
  for (const std::string& ev : exp->events) {
    if (subset == nullptr || subset->contains(ev)) report.Events.push_back(ev);
  }
  auto own = ownRecord(*cfg);
  if (!own) return Fail(own.error());
  auto dirs = mkdirs(path::Dir(*cfg));
  if (!dirs) return Fail(dirs.error());

  Result<Attempt> attempt = retryWhileChanged([&] { return installOnce(subset, *cfg, *own, *dirs, *exp, report.Events); });
  if (!attempt) {
    if (!own->has_value()) removeDirs(*dirs);
    return Fail(Errorf("%s: %w", *cfg, attempt.error()));
  }
  if (attempt->wrote) {
    report.BackupPath = attempt->backup;
    report.Changed = true;
    if (Error err = o_.Records->Put(attempt->rec)) return Fail(err);
  }
  return report;
}

Result<Installer::Attempt> Installer::installOnce(const std::set<std::string>* subset,
                                                   const std::string& cfg,
                                                   const std::optional<hookinstall::Record>& own,
                                                   const std::vector<std::string>& new_dirs, const Expected& exp,
                                                   const std::vector<std::string>& events) const {
  auto f = read(cfg);
  if (!f) return Fail(f.error());
  const bool blank = !f->exists || json::OnlySpace(f->content);
  Attempt out;
  if (!blank) {
    if (Error err = validObject(f->content)) return Fail(err);
    if (matches(f->content, exp)) {
      // Already in place: at most the record is brought up to date.
      if (own.has_value()) {
        if (!own->Events.empty()) return out;
        hookinstall::Record rec = *own;
        rec.Events = events;
        if (Error err = o_.Records->Put(rec)) return Fail(err);
        return out;
      }
      hookinstall::Record rec;
      rec.Agent = Record();
      rec.ConfigPath = cfg;
      rec.SHA256 = f->hash;
      rec.InstalledAt = o_.Now().UTC();
      rec.Events = events;
      if (Error err = o_.Records->Put(rec)) return Fail(err);
      return out;
    }
  }

  auto merged = merge(blank ? std::string_view("{\n}\n") : std::string_view(f->content), exp, subset);
  if (!merged) return Fail(merged.error());
  auto& [content, added] = *merged;

  hookinstall::Record& rec = out.rec;
  rec.Agent = Record();
  rec.ConfigPath = cfg;
  rec.InstalledAt = o_.Now().UTC();
  rec.SHA256 = sum(content);
  rec.CreatedFile = !f->exists;
  rec.Created = added;
  rec.CreatedDirs = new_dirs;
  rec.Events = Union(own.has_value() ? own->Events : std::vector<std::string>{}, events);

  const bool untouched = own.has_value() && own->SHA256 == f->hash;
  if (untouched) {
    rec.BackupPath = own->BackupPath;
    rec.CreatedFile = own->CreatedFile;
    rec.Created = Union(own->Created, added);
    rec.CreatedDirs = Union(own->CreatedDirs, new_dirs);
  } else if (own.has_value()) {
    rec.CreatedFile = own->CreatedFile || rec.CreatedFile;
    rec.Created = Union(existing(f->content, own->Created), added);
    rec.CreatedDirs = Union(own->CreatedDirs, new_dirs);
  }
  if (f->exists && !untouched) {
    auto backup = writeBackup(cfg, f->content, f->perm);
    if (!backup) return Fail(backup.error());
    out.backup = *backup;
    rec.BackupPath = *backup;
  }
  if (Error err = commit(cfg, f->hash, content, f->perm)) {
    if (!out.backup.empty()) ::unlink(out.backup.c_str());
    return Fail(err);
  }
  out.wrote = true;
  return out;
}

Result<std::string> Installer::writeBackup(std::string_view path, std::string_view content, uint32_t perm) const {
  const std::string stamp = Stamp(o_.Now());
  for (int i = 0; i < 100; i++) {
    std::string name = i == 0 ? Sprintf("%s.keplo-%s.bak", path, stamp) : Sprintf("%s.keplo-%s-%d.bak", path, stamp, i);
    Error err = CreateExclusive(name, content, static_cast<mode_t>(perm));
    if (!err) return name;
    if (!IsExist(err)) return Fail(err);
  }
  return Fail(Errorf("hookinstall: no free backup name for %s", path));
}

Error Installer::commit(std::string_view path, std::string_view expected_hash,
                        const std::optional<std::string>& content, uint32_t perm) const {
  auto target = resolveLink(path);
  if (!target) return target.error();
  std::optional<std::string> text = content;
  if (!text && target->is_link) text = "{}\n";

  std::string tmp;
  if (text) {
    tmp = path::Join(path::Dir(target->path), "." + path::Base(target->path) + ".keplo-XXXXXX.tmp");
    int fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);  // 0600, never world-readable
    if (fd < 0) return PathError("open", tmp, errno);
    UniqueFd owned(fd);
    Error err = WriteAll(fd, *text);
    if (!err && ::fsync(fd) != 0) err = PathError("sync", tmp, errno);
    if (!err && ::fchmod(fd, static_cast<mode_t>(perm)) != 0) err = PathError("chmod", tmp, errno);
    if (!err && ::close(owned.release()) != 0) err = PathError("close", tmp, errno);
    if (err) {
      ::unlink(tmp.c_str());
      return err;
    }
  }
  if (o_.BeforeCommit) o_.BeforeCommit(std::string(path));

  Error err;
  auto now = read(target->path);
  if (!now) {
    err = now.error();
  } else if (now->hash != expected_hash) {
    err = ErrConfigChanged;
  } else if (text) {
    if (::rename(tmp.c_str(), target->path.c_str()) != 0) err = LinkError("rename", tmp, target->path, errno);
  } else if (::unlink(std::string(path).c_str()) != 0) {
    err = PathError("remove", path, errno);
  }
  if (err && text) ::unlink(tmp.c_str());
  return err;
}

Result<RefreshReport> Installer::Refresh(std::string_view exe) {
  if (exe.empty()) return Fail(Error::New("hookinstall: empty binary path"));
  auto cfg = ConfigPath();
  if (!cfg) return Fail(cfg.error());
  auto f = read(*cfg);
  if (!f) return Fail(f.error());
  if (!f->exists || json::OnlySpace(f->content)) return RefreshReport{};
  if (Error err = validObject(f->content)) return Fail(Errorf("%s: %w", *cfg, err));

  std::optional<std::string> current = configBinary(f->content);
  if (!current) return RefreshReport{};
  auto at_current = expected(*current);
  if (!at_current) return Fail(at_current.error());
  std::vector<std::string> missing;
  if (!matches(f->content, *at_current)) {
    missing = onlyMissing(f->content, *at_current);
    if (missing.empty()) return RefreshReport{};  // edited by someone: left alone
  }

  auto own = ownRecord(*cfg);
  if (!own) return Fail(own.error());
  auto exp = expected(exe);
  if (!exp) return Fail(exp.error());
  auto present = ourEntries(f->content, esc(spec_.Root), MatcherOf(spec_));
  std::vector<std::string> installed;
  for (const std::string& ev : exp->events) {
    if (present.contains(ev)) installed.push_back(ev);
  }
  const bool has_events = own->has_value() && !(*own)->Events.empty();
  const std::vector<std::string>& known = has_events ? (*own)->Events : installed;
  std::vector<std::string> added;
  for (const std::string& ev : missing) {
    if (!Contains(known, ev)) added.push_back(ev);
  }

  if (added.empty() && path::Clean(*current) == path::Clean(exe)) {
    if (!own->has_value()) {
      hookinstall::Record rec;
      rec.Agent = Record();
      rec.ConfigPath = *cfg;
      rec.SHA256 = f->hash;
      rec.InstalledAt = o_.Now().UTC();
      rec.Events = installed;
      if (Error err = o_.Records->Put(rec)) return Fail(err);
    } else if (!has_events) {
      hookinstall::Record rec = **own;
      rec.Events = installed;
      if (Error err = o_.Records->Put(rec)) return Fail(err);
    }
    return RefreshReport{};
  }

  std::set<std::string> subset(installed.begin(), installed.end());
  subset.insert(added.begin(), added.end());
  auto report = installEvents(exe, &subset);
  if (!report) return Fail(report.error());
  return RefreshReport{added, true};
}

Result<HookStatus> Installer::Status() {
  auto cfg = ConfigPath();
  if (!cfg) return Fail(cfg.error());
  HookStatus st;
  st.State = std::string(kHookNotInstalled);
  st.ConfigPath = *cfg;
  auto f = read(*cfg);
  if (!f) return Fail(f.error());
  if (!f->exists) return st;
  auto own = ownRecord(*cfg);
  if (!own) return Fail(own.error());
  if (own->has_value() && (*own)->SHA256 != f->hash) st.Drift = true;
  if (json::OnlySpace(f->content)) return st;
  if (Error err = validObject(f->content)) return Fail(Errorf("%s: %w", *cfg, err));
  if (ourEntries(f->content, esc(spec_.Root), MatcherOf(spec_)).empty()) return st;

  st.State = std::string(kHookModified);
  std::optional<std::string> bin = configBinary(f->content);
  if (!bin) return st;
  st.BinPath = *bin;
  auto exp = expected(*bin);
  if (!exp) return Fail(exp.error());
  if (matches(f->content, *exp)) {
    st.State = std::string(kHookInstalled);
  } else {
    st.Missing = onlyMissing(f->content, *exp);
  }
  return st;
}

Result<std::optional<std::string>> Installer::uninstalled(std::string_view content, std::string_view hash,
                                                          const std::optional<hookinstall::Record>& own,
                                                          bool* restored) const {
  using Out = std::optional<std::string>;
  *restored = false;
  const std::string root = esc(spec_.Root);
  const Matcher m = MatcherOf(spec_);
  if (own.has_value() && own->SHA256 == hash) {
    if (!own->BackupPath.empty()) {
      auto backup = read(own->BackupPath);
      if (!backup) return Fail(backup.error());
      if (backup->exists && (json::OnlySpace(backup->content) || ourEntries(backup->content, root, m).empty())) {
        *restored = true;
        return Out(std::move(backup->content));
      }
    } else if (own->CreatedFile) {
      *restored = true;
      return Out();
    }
  }
  if (json::OnlySpace(content)) return Out(std::string(content));
  if (Error err = validObject(content)) return Fail(err);
  auto cleaned = removeOurs(content, root, m);
  if (!cleaned) return Fail(cleaned.error());
  std::string doc = std::move(*cleaned);
  if (!own.has_value()) return Out(std::move(doc));

  auto scaffold = [&](const std::string& p) {
    return std::any_of(spec_.Scaffold.begin(), spec_.Scaffold.end(), [&](const KV& kv) { return esc(kv.Key) == p; });
  };
  for (size_t i = own->Created.size(); i-- > 0;) {
    const std::string& p = own->Created[i];
    if (scaffold(p)) continue;
    View v = jsonedit::Query(doc, p);
    if (!v.Exists() || !isEmptyContainer(v)) continue;
    auto next = del(doc, p);
    if (!next) return Fail(next.error());
    doc = std::move(*next);
  }
  if (!jsonedit::Query(doc, root).Exists()) {
    for (size_t i = own->Created.size(); i-- > 0;) {
      const std::string& p = own->Created[i];
      if (!scaffold(p) || !jsonedit::Query(doc, p).Exists()) continue;
      auto next = del(doc, p);
      if (!next) return Fail(next.error());
      doc = std::move(*next);
    }
  }
  if (own->CreatedFile && isEmptyContainer(jsonedit::Query(doc, ""))) return Out();
  return Out(std::move(doc));
}

Error Installer::Uninstall() {
  auto cfg = ConfigPath();
  if (!cfg) return cfg.error();
  auto own = ownRecord(*cfg);
  if (!own) return own.error();

  bool committed = false;
  bool restored = false;
  bool done = false;
  for (int i = 0; i < kAttempts && !done; i++) {
    auto f = read(*cfg);
    if (!f) return f.error();
    if (!f->exists) break;
    auto next = uninstalled(f->content, f->hash, *own, &restored);
    if (!next) return Errorf("%s: %w", *cfg, next.error());
    if (next->has_value() && **next == f->content) break;
    Error err = commit(*cfg, f->hash, *next, f->perm);
    if (!err) {
      committed = true;
      done = true;
    } else if (!Is(err, ErrConfigChanged)) {
      return err;
    } else if (i + 1 == kAttempts) {
      return Errorf("%s: %w", *cfg, ErrGaveUp);
    }
  }

  if (own->has_value()) {
    const hookinstall::Record& rec = **own;
    if (committed && restored && !rec.BackupPath.empty()) ::unlink(rec.BackupPath.c_str());
    struct stat st;
    if (::stat(cfg->c_str(), &st) != 0 && errno == ENOENT) removeDirs(rec.CreatedDirs);
  }
  return o_.Records->Delete(Record());
}

}  // namespace keplo::agents::hookinstall
