// Parsing a typed name query and matching one path against it.
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <re2/re2.h>

#include "base/text.h"
#include "filenames/names.h"

namespace keplo::filenames {

namespace {

char32_t namesLowerRune(char32_t r) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))); }

bool namesIsUpper(char32_t r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_LU;
}

// A positive int from decimal digits; 0 when it does not convert (overflow).
int namesAtoi(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// One decoded character of a text: its code point and byte offset.
struct NameRune {
  char32_t r;
  int off;
};

std::vector<NameRune> namesRunes(std::string_view s, int base) {
  std::vector<NameRune> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    out.push_back({d.rune, base + static_cast<int>(i)});
    i += d.width;
  }
  return out;
}

// Byte offsets of the first byte of each character in path[from, to).
void runeOffsets(std::string_view path, size_t from, size_t to, std::vector<int>& out) {
  size_t i = from;
  while (i < to && i < path.size()) {
    out.push_back(static_cast<int>(i));
    i += std::max<size_t>(1, DecodeRune(path.substr(i)).width);
  }
}

bool isHumpStart(const std::vector<NameRune>& rs, size_t i) {
  if (i == 0) return true;
  char32_t c = rs[i].r, prev = rs[i - 1].r;
  if (namesIsUpper(c) && !namesIsUpper(prev)) return true;
  if (IsLetterOrDigit(c) && (prev == '_' || prev == '-' || prev == '.' || prev == ' ')) return true;
  return false;
}

// Depth first over the humps: piece after piece of q as a prefix of the next
// hump, longest first.
bool humpRec(const std::u32string& q, size_t qi, const std::vector<NameRune>& rs,
             const std::vector<size_t>& starts, size_t h, std::vector<int>* offs) {
  if (qi == q.size()) return true;
  if (h >= starts.size()) return false;
  size_t from = starts[h], to = h + 1 < starts.size() ? starts[h + 1] : rs.size();
  size_t most = 0;
  while (most < to - from && qi + most < q.size() && namesLowerRune(rs[from + most].r) == q[qi + most]) ++most;
  for (size_t len = most; len >= 1; --len) {
    size_t mark = offs ? offs->size() : 0;
    if (offs) {
      for (size_t k = 0; k < len; ++k) offs->push_back(rs[from + k].off);
    }
    if (humpRec(q, qi + len, rs, starts, h + 1, offs)) return true;
    if (offs) offs->resize(mark);
  }
  return false;
}

// q as a hump abbreviation of text (as written); text starts at byte base of
// the path.
bool humpMatch(const std::u32string& q, std::string_view text, int base, std::vector<int>* offs) {
  if (q.empty() || text.empty()) return false;
  std::vector<NameRune> rs = namesRunes(text, base);
  if (namesLowerRune(rs[0].r) != q[0]) return false;
  std::vector<size_t> starts;
  for (size_t i = 0; i < rs.size(); ++i) {
    if (isHumpStart(rs, i)) starts.push_back(i);
  }
  return humpRec(q, 0, rs, starts, 0, offs);
}

// Characters of q in order in the folded name; the attempt with the fewest
// gaps (leftmost among equals). Returns the gaps, or -1.
int subsequence(const std::u32string& q, std::string_view folded, int base, std::vector<int>* offs) {
  std::vector<NameRune> rs = namesRunes(folded, base);
  int best = -1;
  size_t bestStart = 0;
  for (size_t s = 0; s < rs.size(); ++s) {
    if (rs[s].r != q[0]) continue;
    size_t qi = 1, i = s + 1, last = s;
    while (qi < q.size() && i < rs.size()) {
      if (rs[i].r == q[qi]) {
        last = i;
        ++qi;
      }
      ++i;
    }
    if (qi < q.size()) break;  // ran out of text: later starts cannot complete either
    int gaps = static_cast<int>(last - s + 1) - static_cast<int>(q.size());
    if (best < 0 || gaps < best) {
      best = gaps;
      bestStart = s;
    }
  }
  if (best >= 0 && offs) {
    size_t qi = 0;
    for (size_t i = bestStart; i < rs.size() && qi < q.size(); ++i) {
      if (rs[i].r == q[qi]) {
        offs->push_back(rs[i].off);
        ++qi;
      }
    }
  }
  return best;
}

// Within one edit: equal, one byte deleted, inserted or substituted, or two
// adjacent bytes swapped, after the common prefix.
bool oneEdit(std::string_view a, std::string_view b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  std::string_view ra = a.substr(i), rb = b.substr(i);
  if (ra == rb) return true;
  if (!ra.empty() && ra.substr(1) == rb) return true;
  if (!rb.empty() && ra == rb.substr(1)) return true;
  if (!ra.empty() && !rb.empty() && ra.substr(1) == rb.substr(1)) return true;
  if (ra.size() >= 2 && rb.size() >= 2 && ra[0] == rb[1] && ra[1] == rb[0] && ra.substr(2) == rb.substr(2)) return true;
  return false;
}

// The number of bytes of the stem matched within one edit, or 0.
size_t typoMatch(std::string_view q, std::string_view s) {
  if (s.size() + 1 < q.size()) return 0;
  if (s.size() <= q.size() + 1 && oneEdit(q, s)) return s.size();
  if (s.size() > q.size() && oneEdit(q, s.substr(0, q.size()))) return q.size();
  return 0;
}

bool matchDirs(const NameQuery& q, std::string_view path, std::string_view folded, size_t base,
               std::vector<int>* offs) {
  size_t cur = 0, start = 0;
  while (cur < q.dirs.size() && start < base) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos || slash >= base) slash = base - 1;
    std::string_view comp = path.substr(start, slash - start);
    std::string_view fcomp = folded.substr(start, slash - start);
    const std::string& part = q.dirs[cur];
    if (!comp.empty()) {
      if (fcomp.starts_with(part)) {
        if (offs) runeOffsets(path, start, start + part.size(), *offs);
        ++cur;
      } else {
        std::u32string p32;
        for (const NameRune& r : namesRunes(part, 0)) p32.push_back(r.r);
        size_t mark = offs ? offs->size() : 0;
        if (humpMatch(p32, comp, static_cast<int>(start), offs)) {
          ++cur;
        } else if (offs) {
          offs->resize(mark);
        }
      }
    }
    start = slash + 1;
  }
  return cur == q.dirs.size();
}

// The bytes of q occur in order in s: needed for rules 3 to 6 on an ASCII
// file name, and tested without decoding or allocating.
bool namesByteSubsequence(std::string_view q, std::string_view s) {
  size_t qi = 0;
  for (size_t i = 0; i < s.size() && qi < q.size(); ++i) {
    if (s[i] == q[qi]) ++qi;
  }
  return qi == q.size();
}

bool namesASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string lowerText(std::string_view s) { return ToLower(s); }

std::string foldPath(std::string_view path) {
  std::string l = ToLower(path);
  if (l.size() == path.size()) return l;
  return ToLowerASCII(path);
}

void NameQuery::prepare() {
  std::string lower = lowerText(Text);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= lower.size()) {
    size_t slash = lower.find('/', start);
    if (slash == std::string::npos) slash = lower.size();
    if (slash > start) parts.push_back(lower.substr(start, slash - start));
    start = slash + 1;
  }
  dirs.clear();
  name.clear();
  nameText.clear();
  if (parts.empty()) return;
  nameText = parts.back();
  for (const NameRune& r : namesRunes(nameText, 0)) name.push_back(r.r);
  parts.pop_back();
  dirs = std::move(parts);
}

NameQuery ParseNameQuery(std::string_view typed) {
  static const RE2 suffix("^(.*?):(\\d+)(?::(\\d+))?$");
  std::string_view t = TrimSpace(typed);
  while (!t.empty() && (t.back() == ':' || t.back() == ' ')) t.remove_suffix(1);
  NameQuery q;
  std::string path(t);
  std::string g1, g2;
  const RE2::Arg* noArg = nullptr;
  (void)noArg;
  re2::StringPiece groups[4];
  if (suffix.Match(re2::StringPiece(t.data(), t.size()), 0, t.size(), RE2::ANCHOR_BOTH, groups, 4)) {
    std::string_view first = TrimSpace(std::string_view(groups[1].data(), groups[1].size()));
    if (!first.empty()) {
      path = std::string(first);
      int line = namesAtoi(std::string_view(groups[2].data(), groups[2].size()));
      if (line > 0) q.Line = line;
      if (groups[3].data() != nullptr && q.Line > 0) {
        int col = namesAtoi(std::string_view(groups[3].data(), groups[3].size()));
        if (col > 0) q.Column = col;
      }
    }
  }
  std::replace(path.begin(), path.end(), '\\', '/');
  q.Text = std::move(path);
  q.prepare();
  return q;
}

std::shared_ptr<NameSnapshot> newNameSnapshot(std::vector<std::string> paths, bool truncated) {
  auto s = std::make_shared<NameSnapshot>();
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  s->lower.reserve(paths.size());
  s->base.reserve(paths.size());
  for (const std::string& p : paths) {
    s->lower.push_back(foldPath(p));
    size_t slash = p.rfind('/');
    s->base.push_back(slash == std::string::npos ? 0 : static_cast<uint32_t>(slash + 1));
  }
  s->paths = std::move(paths);
  s->truncated = truncated;
  return s;
}

NameMatch matchName(const NameQuery& q, std::string_view path, std::string_view folded, size_t base,
                    bool highlight) {
  NameMatch m;
  if (q.name.empty()) return m;
  std::string_view name = path.substr(base), fname = folded.substr(base);
  size_t dot = name.rfind('.');
  size_t stemLen = dot != std::string_view::npos && dot > 0 ? dot : name.size();
  std::string_view fstem = fname.substr(0, stemLen);
  const std::string& qt = q.nameText;
  size_t n = q.name.size();
  std::vector<int> offs;
  std::vector<int>* o = highlight ? &offs : nullptr;
  int score = 0;
  if (fname == qt) {
    score = 1000;
  } else if (fstem == qt) {
    score = 950;
  } else if (fname.starts_with(qt)) {
    score = 800;
  }
  // On an ASCII name (folded and lowered alike) the rules below all need the
  // query's bytes in order; most paths of a scan fail here without decoding.
  bool hopeless = score == 0 && namesASCII(name) && !namesByteSubsequence(qt, fname);
  if (score > 0) {
    if (o) runeOffsets(path, base, base + qt.size(), *o);
  } else if (hopeless) {
    // only the typo rule below may still match
  } else if (humpMatch(q.name, name, static_cast<int>(base), o)) {
    score = 700;
  } else if (size_t at = fname.find(qt); at != std::string_view::npos) {
    score = 500;
    if (o) runeOffsets(path, base + at, base + at + qt.size(), *o);
  } else if (int gaps = subsequence(q.name, fname, static_cast<int>(base), o); gaps >= 0) {
    score = std::max(1, 300 - 3 * gaps);
  }
  if (score < 250 && n >= 4 && n <= 32) {
    if (size_t mlen = typoMatch(qt, fstem); mlen > 0) {
      score = 250;
      if (o) {
        o->clear();
        runeOffsets(path, base, base + mlen, *o);
      }
    }
  }
  if (score == 0) return m;
  if (!q.dirs.empty()) {
    std::vector<int> dirOffs;
    if (!matchDirs(q, path, folded, base, highlight ? &dirOffs : nullptr)) return m;
    score += 100;
    if (highlight) {
      dirOffs.insert(dirOffs.end(), offs.begin(), offs.end());
      offs = std::move(dirOffs);
    }
  }
  size_t k = path.size() / 6;
  if (k < 20) score += static_cast<int>(20 - k);
  m.matched = true;
  m.score = score;
  m.offsets = std::move(offs);
  return m;
}

}  // namespace keplo::filenames
