#include "vtfeed/screen.h"

#include <vterm.h>

#include <algorithm>

#include "base/text.h"

namespace keplo::vtfeed {

namespace {

constexpr uint8_t kEscByte = 0x1B;
constexpr uint8_t kCAN = 0x18;
// Non-ASCII code points reach the library shifted by this much: above every
// range of its width and combining tables, so each is one plain cell.
constexpr char32_t kCellShift = 0x200000;

// Appends the five-byte UTF-8 form of kCellShift + r.
void AppendShifted(std::string& out, char32_t r) {
  uint32_t v = kCellShift + r;
  out.push_back(static_cast<char>(0xF8 | ((v >> 24) & 0x03)));
  out.push_back(static_cast<char>(0x80 | ((v >> 18) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
}

void DiscardOutput(const char*, size_t, void*) {}

uint16_t AtLeastOne(uint16_t n) { return n == 0 ? 1 : n; }

}  // namespace

// The library's objects and the state of the byte filter in front of it.
struct Screen::Model {
  enum Mode : uint8_t {
    kGround,      // text: ASCII passes, other characters are shifted
    kEscape,      // after ESC, which is held back until the next byte decides
    kEscInter,    // after ESC and an intermediate byte
    kCsi,         // inside a control sequence
    kStrip,       // inside a string sequence: dropped
    kStripEsc,    // after ESC inside a string sequence
  };

  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  VTermState* state = nullptr;
  Mode mode = kGround;
  bool esc_in_seq = false;  // the held ESC interrupted a control sequence
  std::string pending;      // an incomplete UTF-8 character held back
  std::string out;          // filtered bytes (reused)

  Model(uint16_t cols, uint16_t rows) {
    vt = vterm_new(AtLeastOne(rows), AtLeastOne(cols));
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, &DiscardOutput, nullptr);
    state = vterm_obtain_state(vt);
    screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
  }
  ~Model() { vterm_free(vt); }

  // Filters data into out (or hands data on as it is when nothing changes)
  // and writes it into the library.
  void Feed(std::string_view data);
};

void Screen::Model::Feed(std::string_view input) {
  std::string joined;
  if (!pending.empty()) {
    joined = std::move(pending);
    pending.clear();
    joined.append(input);
    input = joined;
  }
  bool changed = false;
  size_t flushed = 0;
  auto replace = [&](size_t at, size_t resume) -> std::string& {
    if (!changed) {
      out.clear();
      changed = true;
    }
    out.append(input.substr(flushed, at - flushed));
    flushed = resume;
    return out;
  };
  size_t end = input.size();
  for (size_t i = 0; i < input.size();) {
    uint8_t b = static_cast<uint8_t>(input[i]);
    switch (mode) {
      case kGround:
        if (b == kEscByte) {
          replace(i, i + 1);  // held until the next byte
          mode = kEscape;
          esc_in_seq = false;
        } else if (b >= 0x80) {
          std::string_view rest = input.substr(i);
          if (auto [complete, tail] = Split(rest); complete.empty()) {
            pending.assign(tail);
            end = i;
            i = input.size();
            continue;
          }
          DecodedRune d = DecodeRune(rest);
          AppendShifted(replace(i, i + d.width), d.rune);
          i += d.width;
          continue;
        }
        break;
      case kEscape:
        if (b == 'P' || b == ']' || b == '^' || b == '_' || b == 'k') {
          replace(i, i + 1);
          if (esc_in_seq) out.push_back(static_cast<char>(kCAN));  // end the interrupted sequence
          mode = kStrip;
        } else {
          replace(i, i).push_back(static_cast<char>(kEscByte));
          if (b == kEscByte) {
            replace(i, i + 1);  // this ESC is held in turn; the library is in its escape state
            esc_in_seq = true;
          } else if (b == '[') {
            mode = kCsi;
          } else if (b >= 0x20 && b <= 0x2F) {
            mode = kEscInter;
          } else {
            mode = kGround;
          }
        }
        break;
      case kEscInter:
        mode = kGround;
        break;
      case kCsi:
        if (b == kEscByte) {
          replace(i, i + 1);
          mode = kEscape;
          esc_in_seq = true;
        } else if (b == 0x18 || b == 0x1A || (b >= 0x40 && b <= 0x7E)) {
          mode = kGround;
        }
        break;
      case kStrip:
        replace(i, i + 1);
        if (b == 0x07) {
          mode = kGround;
        } else if (b == kEscByte) {
          mode = kStripEsc;
        }
        break;
      case kStripEsc:
        replace(i, i + 1);
        mode = kGround;
        break;
    }
    i++;
  }
  std::string_view fed = input.substr(0, end);
  if (changed) {
    out.append(input.substr(flushed, end - flushed));
    fed = out;
  }
  if (!fed.empty()) vterm_input_write(vt, fed.data(), fed.size());
}

Screen::Screen(uint16_t cols, uint16_t rows) : m_(std::make_unique<Model>(cols, rows)) {}

Screen::~Screen() = default;

void Screen::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  m_->Feed(bytes);
}

void Screen::Resize(uint16_t cols, uint16_t rows) {
  std::lock_guard lock(mu_);
  vterm_set_size(m_->vt, AtLeastOne(rows), AtLeastOne(cols));
}

Screen::Reader::Reader(const Screen& s) : s_(s), lock_(s.mu_) {}

ScreenSize Screen::Reader::Size() const {
  ScreenSize size;
  vterm_get_size(s_.m_->vt, &size.rows, &size.cols);
  return size;
}

Cell Screen::Reader::CellAt(int row, int col) const {
  VTermScreenCell cell;
  if (!vterm_screen_get_cell(s_.m_->screen, VTermPos{row, col}, &cell)) return {};
  char32_t ch = cell.chars[0];
  if (ch >= kCellShift && ch != static_cast<char32_t>(-1)) ch -= kCellShift;
  return Cell{ch, cell.attrs.blink != 0, cell.attrs.reverse != 0};
}

CursorPos Screen::Reader::Cursor() const {
  VTermPos pos;
  vterm_state_get_cursorpos(s_.m_->state, &pos);
  return CursorPos{pos.row, pos.col};
}

ScreenSize Screen::Size() const { return Reader(*this).Size(); }

CursorPos Screen::Cursor() const { return Reader(*this).Cursor(); }

std::vector<std::string> Screen::Rows() const { return rowsStyled(Reader(*this), false).rows; }

StyledRows Screen::Styled() const { return rowsStyled(Reader(*this), true); }

std::shared_ptr<Screen> newScreen(uint16_t cols, uint16_t rows) { return std::make_shared<Screen>(cols, rows); }

StyledRows rowsStyled(const Screen::Reader& screen, bool with_styles) {
  ScreenSize size = screen.Size();
  StyledRows out;
  out.rows.reserve(static_cast<size_t>(size.rows));
  if (with_styles) out.styles.reserve(static_cast<size_t>(size.rows));
  std::string text;   // reused across rows
  std::string style;  // reused across rows
  for (int r = 0; r < size.rows; r++) {
    text.clear();
    style.clear();
    size_t kept_bytes = 0;  // the row up to its last non-blank character
    size_t kept_chars = 0;
    for (int c = 0; c < size.cols; c++) {
      Cell cell = screen.CellAt(r, c);
      if (cell.ch == kWideTail) continue;
      char32_t ch = cell.ch == 0 ? U' ' : cell.ch == kWidened ? char32_t{0xFE0F} : cell.ch;
      if (ch < 0x80) {
        text.push_back(static_cast<char>(ch));
      } else {
        AppendRune(text, ch);
      }
      if (with_styles) style.push_back(static_cast<char>((cell.blink ? 1 : 0) | (cell.reverse ? 2 : 0)));
      if (ch != U' ') {
        kept_bytes = text.size();
        kept_chars = style.size();
      }
    }
    out.rows.emplace_back(text.data(), kept_bytes);
    if (with_styles) out.styles.emplace_back(style.data(), kept_chars);
  }
  return out;
}

}  // namespace keplo::vtfeed
