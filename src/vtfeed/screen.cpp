#include "vtfeed/screen.h"

#include <vterm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// Named, not anonymous: the screen's model holds a grid.
namespace screen_grid {

// The cells of the screen, drawn by the library's state layer through its
// callbacks. The library's own screen layer keeps its grid in one block and
// moves the whole block at every scrolled line; here each buffer keeps a
// table from screen row to stored row, so a full-width scroll turns the
// table and clears the rows that come in: a line of output costs the line,
// not the screen.
//
// What a cell keeps mirrors the library's screen layer for the attributes
// read here: the character (0 never written or erased, -1 the second half
// of a two-cell glyph), blink and reverse of the pen it was drawn or erased
// with, and DECSCA protection for selective erase.
class Grid {
 public:
  struct Cell {
    char32_t ch = 0;
    uint8_t attrs = 0;  // kBlink | kReverse | kProtected
  };
  static constexpr uint8_t kBlink = 1;
  static constexpr uint8_t kReverse = 2;
  static constexpr uint8_t kProtected = 4;

  Grid(VTermState* state, int rows, int cols) : state_(state), rows_(rows), cols_(cols) { alloc(buf_[0]); }

  static const VTermStateCallbacks kCallbacks;

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  bool reverse() const { return reverse_; }
  // Full-width upward scrolls (lines leaving a region at its top) so far.
  uint64_t scrolls() const { return scrolls_; }
  // The cell at (row, col) of the shown buffer; null outside the grid.
  const Cell* at(int row, int col) const {
    if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return nullptr;
    const Buffer& b = buf_[alt_];
    return &b.cells[static_cast<size_t>(b.order[static_cast<size_t>(row)]) * static_cast<size_t>(cols_) +
                    static_cast<size_t>(col)];
  }

 private:
  struct Buffer {
    std::vector<Cell> cells;  // rows_ stored rows of cols_ cells; empty: not allocated
    std::vector<int> order;   // screen row -> stored row
  };

  Cell* cell(int row, int col) { return const_cast<Cell*>(static_cast<const Grid*>(this)->at(row, col)); }
  Cell* rowStart(int row) { return cell(row, 0); }

  // A buffer of the current size, every cell blank with the pen's blink and
  // reverse (as the library fills new cells).
  void alloc(Buffer& b) {
    b.cells.assign(static_cast<size_t>(rows_) * static_cast<size_t>(cols_), Cell{0, penAttrs()});
    b.order.resize(static_cast<size_t>(rows_));
    for (int r = 0; r < rows_; ++r) b.order[static_cast<size_t>(r)] = r;
  }
  uint8_t penAttrs() const { return pen_; }

  void clear(int row, int from, int to, bool selective) {
    Cell* c = rowStart(row);
    for (int col = from; col < to; ++col) {
      if (selective && (c[col].attrs & kProtected)) continue;
      c[col] = Cell{0, penAttrs()};
    }
  }

  int putglyph(VTermGlyphInfo* info, VTermPos pos) {
    Cell* c = cell(pos.row, pos.col);
    if (c == nullptr) return 0;
    if (info->chars[0] != 0) {
      c->ch = info->chars[0];
      c->attrs = pen_;
    }
    for (int k = 1; k < info->width; ++k) {
      if (Cell* tail = cell(pos.row, pos.col + k)) tail->ch = static_cast<char32_t>(-1);
    }
    c->attrs = static_cast<uint8_t>((c->attrs & ~kProtected) | (info->protected_cell ? kProtected : 0));
    return 1;
  }

  int erase(VTermRect rect, int selective) {
    const int end = std::min(rect.end_row, rows_);
    for (int row = std::max(rect.start_row, 0); row < end; ++row) {
      clear(row, std::max(rect.start_col, 0), std::min(rect.end_col, cols_), selective != 0);
    }
    return 1;
  }

  // Whole-width vertical scrolls turn the row table; anything else is left
  // to the library, which moves and erases through moverect and erase.
  int scrollrect(VTermRect rect, int downward, int rightward) {
    if (rightward != 0 || downward == 0 || rect.start_col != 0 || rect.end_col != cols_) return 0;
    const int top = std::max(rect.start_row, 0);
    const int bottom = std::min(rect.end_row, rows_);
    const int height = bottom - top;
    if (height <= 0) return 1;
    const int n = std::abs(downward);
    if (downward > 0) ++scrolls_;
    if (n >= height) return erase(VTermRect{top, bottom, 0, cols_}, 0);
    std::vector<int>& order = buf_[alt_].order;
    auto first = order.begin() + top;
    auto last = order.begin() + bottom;
    if (downward > 0) {
      std::rotate(first, first + n, last);
      for (int row = bottom - n; row < bottom; ++row) clear(row, 0, cols_, false);
    } else {
      std::rotate(first, last - n, last);
      for (int row = top; row < top + n; ++row) clear(row, 0, cols_, false);
    }
    return 1;
  }

  int moverect(VTermRect dest, VTermRect src) {
    const int width = src.end_col - src.start_col;
    const int downward = src.start_row - dest.start_row;
    auto move = [&](int row) {
      Cell* to = cell(row, dest.start_col);
      Cell* from = cell(row + downward, src.start_col);
      if (to != nullptr && from != nullptr && width > 0) std::memmove(to, from, static_cast<size_t>(width) * sizeof(Cell));
    };
    if (downward < 0) {
      for (int row = dest.end_row - 1; row >= dest.start_row; --row) move(row);
    } else {
      for (int row = dest.start_row; row < dest.end_row; ++row) move(row);
    }
    return 1;
  }

  int setpenattr(VTermAttr attr, VTermValue* val) {
    auto set = [&](uint8_t bit) { pen_ = static_cast<uint8_t>(val->boolean ? (pen_ | bit) : (pen_ & ~bit)); };
    if (attr == VTERM_ATTR_BLINK) set(kBlink);
    if (attr == VTERM_ATTR_REVERSE) set(kReverse);
    return 1;
  }

  int settermprop(VTermProp prop, VTermValue* val) {
    if (prop == VTERM_PROP_ALTSCREEN) {
      // The alternate buffer comes at its first use; the library erases it
      // as it switches.
      if (val->boolean && buf_[1].cells.empty()) alloc(buf_[1]);
      alt_ = val->boolean ? 1 : 0;
    } else if (prop == VTERM_PROP_REVERSE) {
      reverse_ = val->boolean != 0;
    }
    return 1;
  }

  // Fewer rows on the primary buffer push rows off the top when the cursor
  // or written rows would fall below the new bottom (as the library's
  // screen layer does, except that the cursor never goes above the top,
  // where the library's layer would crash); then both buffers keep their
  // top-left part and new cells come blank.
  int resize(int rows, int cols, VTermPos* delta) {
    if (alt_ == 0 && rows < rows_) {
      VTermPos cursor;
      vterm_state_get_cursorpos(state_, &cursor);
      int row = rows_ - 1;
      for (; row >= rows; --row) {
        if (cursor.row == row || !blankRow(row)) break;
      }
      // Never more than the rows above the cursor: the cursor stays on the
      // screen, and written rows that do not fit below it are cut off.
      const int drop = std::min(row + 1 - rows, cursor.row);
      if (drop > 0) {
        scrollrect(VTermRect{0, rows_, 0, cols_}, drop, 0);
        delta->row -= drop;
      }
    }
    for (Buffer& b : buf_) {
      if (b.cells.empty()) continue;
      Buffer n;
      n.cells.assign(static_cast<size_t>(rows) * static_cast<size_t>(cols), Cell{0, penAttrs()});
      n.order.resize(static_cast<size_t>(rows));
      for (int r = 0; r < rows; ++r) {
        n.order[static_cast<size_t>(r)] = r;
        if (r >= rows_) continue;
        const Cell* from = &b.cells[static_cast<size_t>(b.order[static_cast<size_t>(r)]) * static_cast<size_t>(cols_)];
        std::copy(from, from + std::min(cols, cols_), &n.cells[static_cast<size_t>(r) * static_cast<size_t>(cols)]);
      }
      b = std::move(n);
    }
    rows_ = rows;
    cols_ = cols;
    return 1;
  }

  bool blankRow(int row) const {
    for (int col = 0; col < cols_; ++col) {
      if (at(row, col)->ch != 0) return false;
    }
    return true;
  }

  // A line that becomes double width loses its right half.
  int setlineinfo(int row, const VTermLineInfo* now, const VTermLineInfo* before) {
    if ((now->doublewidth != before->doublewidth || now->doubleheight != before->doubleheight) && now->doublewidth &&
        row >= 0 && row < rows_) {
      clear(row, cols_ / 2, cols_, false);
    }
    return 1;
  }

  VTermState* state_;
  int rows_;
  int cols_;
  Buffer buf_[2];       // primary, alternate
  int alt_ = 0;         // the buffer shown
  uint8_t pen_ = 0;     // blink and reverse of the pen
  bool reverse_ = false;  // the whole screen in reverse video (DECSCNM)
  uint64_t scrolls_ = 0;

  static Grid& self(void* user) { return *static_cast<Grid*>(user); }
  friend struct GridCallbacks;
};

struct GridCallbacks {
  static int putglyph(VTermGlyphInfo* info, VTermPos pos, void* u) { return Grid::self(u).putglyph(info, pos); }
  static int movecursor(VTermPos, VTermPos, int, void*) { return 1; }
  static int scrollrect(VTermRect r, int down, int right, void* u) { return Grid::self(u).scrollrect(r, down, right); }
  static int moverect(VTermRect dest, VTermRect src, void* u) { return Grid::self(u).moverect(dest, src); }
  static int erase(VTermRect r, int selective, void* u) { return Grid::self(u).erase(r, selective); }
  static int initpen(void* u) {
    Grid::self(u).pen_ = 0;
    return 1;
  }
  static int setpenattr(VTermAttr a, VTermValue* v, void* u) { return Grid::self(u).setpenattr(a, v); }
  static int settermprop(VTermProp p, VTermValue* v, void* u) { return Grid::self(u).settermprop(p, v); }
  static int bell(void*) { return 1; }
  static int resize(int rows, int cols, VTermPos* delta, void* u) { return Grid::self(u).resize(rows, cols, delta); }
  static int setlineinfo(int row, const VTermLineInfo* now, const VTermLineInfo* before, void* u) {
    return Grid::self(u).setlineinfo(row, now, before);
  }
};

const VTermStateCallbacks Grid::kCallbacks = {
    &GridCallbacks::putglyph, &GridCallbacks::movecursor,  &GridCallbacks::scrollrect,
    &GridCallbacks::moverect, &GridCallbacks::erase,       &GridCallbacks::initpen,
    &GridCallbacks::setpenattr, &GridCallbacks::settermprop, &GridCallbacks::bell,
    &GridCallbacks::resize,   &GridCallbacks::setlineinfo,
};

}  // namespace screen_grid

using screen_grid::Grid;

// The library's parser and state, the grid they draw, and the state of the
// byte filter in front of them.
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
  VTermState* state = nullptr;
  std::unique_ptr<Grid> grid;
  Mode mode = kGround;
  bool esc_in_seq = false;  // the held ESC interrupted a control sequence
  std::string pending;      // an incomplete UTF-8 character held back
  std::string out;          // filtered bytes (reused)
  std::vector<size_t> lineEnds;  // Text's (reused)
  static constexpr size_t kLongRun = 512;  // shorter runs of plain text go as they are

  Model(uint16_t cols, uint16_t rows) {
    vt = vterm_new(AtLeastOne(rows), AtLeastOne(cols));
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, &DiscardOutput, nullptr);
    state = vterm_obtain_state(vt);
    grid = std::make_unique<Grid>(state, AtLeastOne(rows), AtLeastOne(cols));
    vterm_state_set_callbacks(state, &Grid::kCallbacks, grid.get());
    vterm_state_reset(state, 1);
  }
  ~Model() { vterm_free(vt); }

  // Where the library's parser stands, as far as Draw needs to know: only
  // in kText may a run of plain text be shortened.
  enum Parse : uint8_t { kText, kInEscape, kInCsi };
  Parse parse = kText;

  // Filters data into out (or hands data on as it is when nothing changes)
  // and draws it.
  void Feed(std::string_view data);
  // Writes filtered bytes into the library, each long run of plain text
  // (printable ASCII, CR, LF) through Text.
  void Draw(std::string_view data);
  // A run of plain text, the parser in kText: see screen.cpp.
  void Text(std::string_view run);
  void Input(std::string_view data) {
    if (!data.empty()) vterm_input_write(vt, data.data(), data.size());
  }
};

namespace {

constexpr bool Plain(uint8_t b) { return (b >= 0x20 && b <= 0x7E) || b == '\r' || b == '\n'; }

}  // namespace

void Screen::Model::Draw(std::string_view data) {
  const size_t n = data.size();
  size_t from = 0;  // data[from, i) is still to be written
  size_t i = 0;
  while (i < n) {
    if (parse == kText) {
      size_t j = i;
      while (j < n && Plain(static_cast<uint8_t>(data[j]))) ++j;
      if (j - i >= kLongRun) {
        Input(data.substr(from, i - from));
        Text(data.substr(i, j - i));
        from = j;
      }
      i = j;
      if (i == n) break;
    }
    // One byte that is not plain text, or any byte inside a sequence: the
    // parser's state follows it (kept on the safe side: a state that is not
    // known to be kText is never taken for it).
    const uint8_t b = static_cast<uint8_t>(data[i++]);
    if (b == kEscByte) {
      parse = kInEscape;
    } else if (b == kCAN || b == 0x1A) {
      parse = kText;
    } else if (b < 0x20 || b == 0x7F) {
      // C0 controls are carried out inside sequences without ending them.
    } else if (parse == kInEscape) {
      if (b == '[') {
        parse = kInCsi;
      } else if (b >= 0x30 && b <= 0x7E) {
        parse = kText;
      }
    } else if (parse == kInCsi) {
      if (b >= 0x40 && b <= 0x7E) parse = kText;
    }
  }
  Input(data.substr(from));
}

// A long run of plain text draws every one of its lines, while the screen
// only ever shows the last of them: once a line end of the run has scrolled
// a full-width region (so the cursor stands at its bottom row, where plain
// text keeps it: every later line feed and wrap scrolls that region again),
// the lines that would scroll out of the region before the run ends are
// left out. The run goes on from a line end ("\r\n": column 0, no pending
// wrap) followed by at least as many lines as the screen has rows, which
// draw the whole region anew; rows outside the region, the cursor, the pen
// and the modes are the same as if every line had been drawn.
void Screen::Model::Text(std::string_view run) {
  const size_t rows = static_cast<size_t>(grid->rows());
  std::vector<size_t>& ends = lineEnds;  // the offsets just after each "\r\n"
  ends.clear();
  for (size_t at = 1; at < run.size();) {
    const void* lf = std::memchr(run.data() + at, '\n', run.size() - at);
    if (lf == nullptr) break;
    at = static_cast<size_t>(static_cast<const char*>(lf) - run.data());
    if (run[at - 1] == '\r') ends.push_back(at + 1);
    ++at;
  }
  if (ends.size() < 2 * rows + 2) {
    Input(run);
    return;
  }
  // The first line, and when it did not scroll (the cursor was not yet at
  // the bottom) up to rows + 1 lines, go as they are.
  const uint64_t before = grid->scrolls();
  size_t fed = ends[0];
  Input(run.substr(0, fed));
  if (grid->scrolls() == before) {
    Input(run.substr(fed, ends[rows] - fed));
    fed = ends[rows];
  }
  if (grid->scrolls() == before) {
    Input(run.substr(fed));  // no full-width region scrolled: every line counts
    return;
  }
  Input(run.substr(ends[ends.size() - rows - 1]));
}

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
        if (b < 0x80 && b != kEscByte) {
          // Plain ASCII passes as it is.
          size_t j = i + 1;
          while (j < input.size() && static_cast<uint8_t>(input[j]) < 0x80 && static_cast<uint8_t>(input[j]) != kEscByte) ++j;
          i = j;
          continue;
        }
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
  Draw(fed);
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
  const Grid& g = *s_.m_->grid;
  const Grid::Cell* cell = g.at(row, col);
  if (cell == nullptr) return {};
  char32_t ch = cell->ch;
  if (ch >= kCellShift && ch != static_cast<char32_t>(-1)) ch -= kCellShift;
  return Cell{ch, (cell->attrs & Grid::kBlink) != 0, ((cell->attrs & Grid::kReverse) != 0) != g.reverse()};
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
