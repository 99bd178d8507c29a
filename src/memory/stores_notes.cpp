#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "memory/classify.h"
#include "memory/jsonfile.h"
#include "memory/stores.h"

namespace keplo::memory {

namespace {

constexpr int kNotesMaxEntries = 5000;
constexpr int kNotesMaxDepth = 8;
constexpr int kNotesTitleLines = 40;
constexpr size_t kNotesLineBuffer = 65536;
constexpr size_t kNotesMaxText = 262144;

struct basicNote {
  std::string id, path, title;
  Time mod;
};

// Project name -> absolute, cleaned folder; sorted by name.
std::map<std::string, std::string> basicProjects(const Env& env) {
  std::map<std::string, std::string> out;
  std::string text;
  if (auto top = memoryReadObject(path::Join(env.BasicMemoryDir, "config.json"), &text)) {
    const json::Member* projects = memoryField(*top, "projects");
    if (projects && projects->value.kind == json::Kind::kObject) {
      if (Result<std::vector<json::Member>> ms = json::Members(projects->value.text)) {
        for (const json::Member& m : *ms) {
          std::string folder;
          if (m.value.kind == json::Kind::kString) {
            folder = memoryString(&m);
          } else if (m.value.kind == json::Kind::kObject) {
            if (Result<std::vector<json::Member>> f = json::Members(m.value.text)) {
              folder = memoryString(memoryField(*f, "path"));
            }
          }
          if (folder.empty() || !folder.starts_with("/")) continue;
          out[memoryKey(m)] = path::Clean(folder);
        }
      }
    }
  }
  if (out.empty()) {
    std::string main = path::Join(env.Home, "basic-memory");
    if (Result<FileInfo> fi = Stat(main); fi && fi->IsDir() && !env.Home.empty()) out["main"] = main;
  }
  return out;
}

std::string noteTitle(const std::string& file) {
  std::string base = path::Base(file);
  std::string fallback = base.substr(0, std::min(base.rfind('.'), base.size()));
  Result<UniqueFd> fd = OpenFile(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!fd) return fallback;
  // The first lines fit in the title window; read no more than it can hold.
  std::string head;
  head.resize(kNotesLineBuffer * 2);
  Result<size_t> n = ReadAt(fd->get(), std::span<char>(head.data(), head.size()), 0);
  if (!n) return fallback;
  head.resize(*n);
  std::string_view rest = head;
  for (int i = 0; i < kNotesTitleLines && !rest.empty(); i++) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos && rest.size() >= kNotesLineBuffer) return fallback;
    if (nl != std::string_view::npos && nl >= kNotesLineBuffer) return fallback;
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (i == 0) {
      if (line != "---") return fallback;
      continue;
    }
    if (line == "---") return fallback;
    if (line.starts_with("title:")) {
      std::string_view t = TrimSpace(line.substr(6));
      while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
      if (!t.empty()) return std::string(t);
    }
  }
  return fallback;
}

void notesWalk(const std::string& project, const std::string& root, const std::string& dir, Time from, Time to,
               int& count, std::vector<basicNote>& out) {
  Result<std::vector<DirEntry>> list = ReadDir(dir);
  if (!list) return;
  for (const DirEntry& d : *list) {
    if (count > kNotesMaxEntries) return;
    std::string full = path::Join(dir, d.name);
    Result<FileInfo> fi = Lstat(full);
    if (!fi) continue;
    if (++count > kNotesMaxEntries) return;
    Result<std::string> rel = path::Rel(root, full);
    if (!rel) continue;
    if (fi->IsDir()) {
      if (d.name.starts_with(".") || std::count(rel->begin(), rel->end(), '/') >= kNotesMaxDepth) continue;
      notesWalk(project, root, full, from, to, count, out);
      continue;
    }
    if (!fi->IsRegular()) continue;
    size_t dot = d.name.rfind('.');
    if (dot == std::string::npos || !EqualFold(std::string_view(d.name).substr(dot), ".md")) continue;
    if (fi->mtime < from || fi->mtime > to) continue;
    out.push_back(basicNote{project + "/" + *rel, full, noteTitle(full), fi->mtime});
  }
}

// The notes changed while the session ran, newest first; found tells whether
// basic-memory projects exist.
std::vector<basicNote> basicNotes(const Session& s, bool* found) {
  std::map<std::string, std::string> projects = basicProjects(s.Env);
  *found = !projects.empty();
  std::vector<basicNote> out;
  if (projects.empty() || !s.Used || s.Start.IsZero()) return out;
  Time end = s.End;
  if (end.IsZero() || end < s.Start) end = Now();
  end = end.Add(60 * kSecond);
  for (const auto& [name, folder] : projects) {
    int count = 0;
    // The project folder itself is one visited entry.
    if (!Lstat(folder)) continue;
    count = 1;
    notesWalk(name, folder, folder, s.Start, end, count, out);
  }
  std::stable_sort(out.begin(), out.end(), [](const basicNote& a, const basicNote& b) { return a.mod > b.mod; });
  return out;
}

}  // namespace

Result<FileText> ReadFileText(std::string_view path, size_t max) {
  Result<FileInfo> fi = Lstat(path);
  if (!fi || !fi->IsRegular()) return Fail(ErrNotFound);
  Result<UniqueFd> fd = OpenFile(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (Lstat(path) && Lstat(path)->IsRegular()) return Fail(fd.error());
    return Fail(ErrNotFound);
  }
  std::string buf(max + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> n = ReadAt(fd->get(), std::span<char>(buf.data() + got, buf.size() - got), static_cast<int64_t>(got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  buf.resize(got);
  FileText out;
  if (got > max) {
    buf.resize(max);
    // The longest prefix that is valid UTF-8: up to the first invalid byte.
    size_t at = 0;
    while (at < buf.size()) {
      DecodedRune r = DecodeRune(std::string_view(buf).substr(at));
      if (r.rune == kRuneError && r.width <= 1) break;
      at += r.width;
    }
    buf.resize(at);
    out.cut = true;
  }
  out.text = std::move(buf);
  return out;
}

StoreAnswer basicMemoryStore(const Session& s, int limit) {
  StoreAnswer a;
  std::vector<basicNote> notes = basicNotes(s, &a.found);
  a.result.Writes = static_cast<int64_t>(notes.size());
  for (size_t i = 0; i < notes.size() && static_cast<int>(i) < limit; i++) {
    const basicNote& n = notes[i];
    a.result.Records.push_back(Record{"basic-memory", "note", n.id, "", clip(n.title), n.mod.UTC(), "", kOpWrite, true});
  }
  return a;
}

Result<Item> basicMemoryItem(const Session& s, std::string_view kind, std::string_view id) {
  if (kind != "note") return Fail(ErrNotFound);
  bool found = false;
  for (const basicNote& n : basicNotes(s, &found)) {
    if (n.id != id) continue;
    Result<FileText> t = ReadFileText(n.path, kNotesMaxText);
    if (!t) return Fail(t.error());
    return Item{"note", "", n.title, n.mod.UTC(), std::move(t->text)};
  }
  return Fail(ErrNotFound);
}

}  // namespace keplo::memory
