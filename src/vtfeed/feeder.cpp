#include "vtfeed/feeder.h"

#include "base/text.h"

namespace keplo::vtfeed {

namespace {

constexpr uint8_t kESC = 0x1B;
// An unfinished control sequence shorter than this is carried to the next
// write; a longer one goes through the state machine byte by byte.
constexpr size_t kCarryLimit = 64;
constexpr std::string_view kWideTailUTF8 = "\xEF\xB7\x90";  // U+FDD0
constexpr std::string_view kWidenedUTF8 = "\xEF\xB7\x91";   // U+FDD1

bool IsDigit(uint8_t b) { return b >= '0' && b <= '9'; }

enum class Scan { kUnfinished, kComplete, kGiveUp };

// The control sequence at data[0] (an ESC): complete (its length in *len),
// unfinished at the end of data, or not a control sequence the fast path
// takes.
Scan ScanCSI(std::string_view data, size_t* len) {
  if (data.size() < 2) return Scan::kUnfinished;
  if (data[1] != '[') return Scan::kGiveUp;
  for (size_t i = 2; i < data.size(); i++) {
    uint8_t b = static_cast<uint8_t>(data[i]);
    if (b >= 0x40 && b <= 0x7E) {
      *len = i + 1;
      return Scan::kComplete;
    }
    if (b < 0x20 || b > 0x7E) return Scan::kGiveUp;
  }
  return Scan::kUnfinished;
}

// Calls fn(part) for every ";"-separated part of params; stops when fn
// returns false.
template <class F>
void ForEachParam(std::string_view params, F fn) {
  for (;;) {
    size_t semi = params.find(';');
    if (!fn(params.substr(0, semi))) return;
    if (semi == std::string_view::npos) return;
    params.remove_prefix(semi + 1);
  }
}

// How many parameters after a colour introducer ("38", "48", "58") belong to
// it, given the one that follows it.
int ColourArgs(std::string_view next) { return next == "2" ? 4 : next == "5" ? 2 : 0; }

}  // namespace

std::pair<std::string_view, std::string_view> Split(std::string_view p) {
  const size_t n = p.size();
  for (size_t k = 1; k <= 4 && k <= n; k++) {
    uint8_t b = static_cast<uint8_t>(p[n - k]);
    if (b < 0x80) break;
    if (b < 0xC0) continue;  // continuation byte
    size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (k >= need || b < 0xC2 || b > 0xF4) break;
    if (k >= 2) {
      uint8_t c = static_cast<uint8_t>(p[n - k + 1]);
      uint8_t lo = 0x80, hi = 0xBF;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
      if (c < lo || c > hi) break;
    }
    return {p.substr(0, n - k), p.substr(n - k)};
  }
  return {p, {}};
}

bool clampCSI(std::string_view seq, std::string* out) {
  bool changed = false;
  size_t flushed = 0;
  for (size_t i = 0; i < seq.size();) {
    if (!IsDigit(static_cast<uint8_t>(seq[i]))) {
      i++;
      continue;
    }
    size_t start = i;
    while (i < seq.size() && IsDigit(static_cast<uint8_t>(seq[i]))) i++;
    size_t sig = start;
    while (sig + 1 < i && seq[sig] == '0') sig++;
    if (i - sig <= 4) continue;
    if (!changed) {
      out->clear();
      changed = true;
    }
    out->append(seq.substr(flushed, start - flushed));
    out->append("9999");
    flushed = i;
  }
  if (changed) out->append(seq.substr(flushed));
  return changed;
}

bool faintSGR(std::string_view seq, std::string* out) {
  if (seq.size() < 4 || static_cast<uint8_t>(seq[0]) != kESC || seq[1] != '[' || seq.back() != 'm') return false;
  std::string_view params = seq.substr(2, seq.size() - 3);
  for (char c : params) {
    if (!IsDigit(static_cast<uint8_t>(c)) && c != ';') return false;  // intermediates, colons, private markers
  }
  // One walk over the parameters; the first only looks for something to
  // rewrite, the second builds the result. Colour arguments are copied as
  // they are.
  bool any = false;
  auto walk = [&](bool build) {
    bool rewrite = false;
    bool after_colour = false;
    int args = 0;  // colour arguments still to copy
    auto keep = [&](std::string_view p) {
      if (!build) return;
      if (any) out->push_back(';');
      out->append(p);
      any = true;
    };
    ForEachParam(params, [&](std::string_view p) {
      if (after_colour) {
        after_colour = false;
        args = ColourArgs(p);
      }
      if (args > 0) {
        args--;
        keep(p);
        return true;
      }
      if (p == "2") {
        rewrite = true;
        keep("5");
      } else if (p == "5" || p == "6" || p == "25" || p == "26") {
        rewrite = true;  // a real blink never reaches the screen
      } else if (p == "22") {
        rewrite = true;
        keep("22");
        keep("25");
      } else {
        after_colour = p == "38" || p == "48" || p == "58";
        keep(p);
      }
      return build || !rewrite;
    });
    return rewrite;
  };
  if (!walk(false)) return false;
  out->assign("\x1b[");
  walk(true);
  if (!any) {
    out->clear();
    return true;
  }
  out->push_back('m');
  return true;
}

void Feeder::step(uint8_t b) {
  switch (st_) {
    case state::ground:
      w_.joined = false;
      w_.last = (b >= 0x20 && b <= 0x7E) ? 1 : 0;
      if (b == kESC) st_ = state::escape;
      break;
    case state::escape:
      if (b == kESC) break;
      if (b >= 0x20 && b <= 0x2F) {
        st_ = state::escInter;
      } else if (b == 'P' || b == ']' || b == '^' || b == '_' || b == 'k') {
        st_ = state::str;
      } else if (b == '[') {
        st_ = state::csi;
        digits_ = 0;
      } else {
        st_ = state::ground;
      }
      break;
    case state::escInter:
    case state::strEsc:
      st_ = state::ground;
      break;
    case state::csi:
      if (!IsDigit(b)) {
        digits_ = 0;
      } else if (b != '0' || digits_ > 0) {
        digits_++;
      }
      if (b == kESC) {
        st_ = state::escape;
      } else if (b == 0x18 || b == 0x1A || (b >= 0x40 && b <= 0x7E)) {
        st_ = state::ground;
      }
      break;
    case state::str:
      if (b == 0x07) {
        st_ = state::ground;
      } else if (b == kESC) {
        st_ = state::strEsc;
      }
      break;
  }
}

std::pair<std::string_view, std::string_view> Feeder::cells(std::string_view data) {
  const size_t n = data.size();
  bool changed = false;
  size_t flushed = 0;  // data before this is in out_ (once changed)
  // Output data[flushed, at) and then repl in place of data[at, resume).
  auto replace = [&](size_t at, size_t resume, std::string_view repl) {
    if (!changed) {
      out_.clear();
      out_.reserve(n + 16);
      changed = true;
    }
    out_.append(data.substr(flushed, at - flushed));
    out_.append(repl);
    flushed = resume;
  };
  std::string clamped, faint;
  size_t end = n;
  std::string_view rest;
  size_t i = 0;
  while (i < n) {
    uint8_t b = static_cast<uint8_t>(data[i]);
    if (b == kESC && st_ == state::ground) {
      size_t len = 0;
      Scan s = ScanCSI(data.substr(i), &len);
      if (s == Scan::kUnfinished && n - i < kCarryLimit) {
        end = i;
        rest = data.substr(i);
        break;
      }
      if (s == Scan::kComplete) {
        w_.last = 0;
        w_.joined = false;
        std::string_view seq = data.substr(i, len);
        bool was_clamped = clampCSI(seq, &clamped);
        if (faintSGR(was_clamped ? std::string_view(clamped) : seq, &faint)) {
          replace(i, i + len, faint);
        } else if (was_clamped) {
          replace(i, i + len, clamped);
        }
        i += len;
        continue;
      }
      // Not taken by the fast path: the ESC goes through the state machine.
    }
    if (st_ == state::ground && b < 0x80 && b != kESC) {
      // A run of ASCII in ground state passes as it is; of the state only
      // what its last byte leaves counts (as step would leave it).
      size_t j = i + 1;
      while (j < n && static_cast<uint8_t>(data[j]) < 0x80 && static_cast<uint8_t>(data[j]) != kESC) ++j;
      const uint8_t last = static_cast<uint8_t>(data[j - 1]);
      w_.joined = false;
      w_.last = (last >= 0x20 && last <= 0x7E) ? 1 : 0;
      i = j;
      continue;
    }
    if (b < 0x80 || st_ != state::ground) {
      if (st_ == state::csi && IsDigit(b) && digits_ >= 4) {
        replace(i, i + 1, {});  // a parameter keeps at most four significant digits
      } else {
        step(b);
      }
      i++;
      continue;
    }
    DecodedRune d = DecodeRune(data.substr(i));
    size_t next = i + d.width;
    int cells = w_.width(d.rune);
    if (cells == 2 && d.rune != kRuneError) {
      replace(next, next, kWideTailUTF8);
    } else if (cells == -1) {
      replace(i, next, kWidenedUTF8);
    } else if (cells == 0 && d.rune != kRuneError) {
      replace(i, next, {});
    }
    i = next;
  }
  if (!changed) return {data.substr(0, end), rest};
  out_.append(data.substr(flushed, end - flushed));
  return {out_, rest};
}

void Feeder::Write(Writer& w, std::string_view p) {
  std::string_view data = p;
  if (!carry_.empty()) {
    joined_.assign(carry_);
    joined_.append(p);
    carry_.clear();
    data = joined_;
  }
  auto [complete, tail] = Split(data);
  auto [output, rest] = cells(complete);
  if (!rest.empty() || !tail.empty()) {
    carry_.assign(rest);
    carry_.append(tail);
  }
  if (!output.empty()) w.Write(output);
}

void Feeder::Reset() {
  carry_.clear();
  st_ = state::ground;
  w_ = Widths{};
  digits_ = 0;
}

}  // namespace keplo::vtfeed
