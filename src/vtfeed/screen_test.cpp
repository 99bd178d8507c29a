#include "vtfeed/screen.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <random>

#include "vtfeed/feeder.h"
#include "vtfeed/shown.h"
#include "vtfeed/styles.h"

namespace keplo::vtfeed {
namespace {

// A screen fed through a Feeder, as a tile's pump feeds it.
struct Fed {
  std::shared_ptr<Screen> screen;
  Feeder feed;
  Fed(uint16_t cols, uint16_t rows) : screen(newScreen(cols, rows)) {}
  void Out(std::string_view s) { feed.Write(*screen, s); }
  std::vector<std::string> Rows() const { return screen->Rows(); }
};

TEST(Screen, WideCharacterTakesTwoCells) {
  Fed t(20, 3);
  t.Out("\u4E2Da");
  EXPECT_EQ(t.Rows()[0], "\u4E2Da");
  CursorPos c = t.screen->Cursor();
  EXPECT_EQ(c.row, 0);
  EXPECT_EQ(c.col, 3) << "the cursor stands at column 4 counted from 1";
  EXPECT_EQ(t.screen->Size().cols, 20);
}

TEST(Screen, ReadsBackWhatATerminalShows) {
  struct Case {
    const char* name;
    std::string out;
    std::string row;
  };
  const Case cases[] = {
      {"heart with selector", "\u2764\uFE0Fx", "\u2764\uFE0Fx"},
      {"emoji", "\U0001F600!", "\U0001F600!"},
      {"combining dropped", "e\u0301!", "e!"},
      {"C1 character one cell", "a\u0085b", "a\u0085b"},
      {"invalid byte as replacement", "a\xFF" "b", "a\uFFFDb"},
      {"PM contents not drawn", "a\x1b^secret\x1b\\b", "ab"},
      {"APC contents not drawn", "a\x1b_secret\x07" "b", "ab"},
      {"screen title contents not drawn", "a\x1bksecret\x1b\\b", "ab"},
      {"OSC title not drawn", "a\x1b]0;\u4E2D title\x07" "b", "ab"},
      {"DEC line drawing", "\x1b(0qx\x1b(B", "\u2500\u2502"},
      {"Hangul jamo not combined", "\u1100\u1160", "\u1100\u1160"},
      {"zero-width space not drawn", "a\u200Bb", "ab"},
  };
  for (const Case& c : cases) {
    Fed t(20, 2);
    t.Out(c.out);
    EXPECT_EQ(t.Rows()[0], c.row) << c.name;
  }
  // Shown gives the same text for the same characters.
  EXPECT_EQ(Shown("\u2764\uFE0Fx"), "\u2764\uFE0Fx");
  EXPECT_EQ(Shown("e\u0301!"), "e!");
}

TEST(Screen, C1CharacterKeepsTheCursor) {
  Fed t(20, 2);
  t.Out("a\u0085b");
  EXPECT_EQ(t.screen->Cursor().col, 3);
}

TEST(Screen, StylesFaintAndReverse) {
  Fed t(30, 2);
  t.Out("> \x1b[2mType here\x1b[22m   \x1b[7m \x1b[27m  ");
  StyledRows s = t.screen->Styled();
  ASSERT_EQ(s.rows.size(), 2u);
  EXPECT_EQ(s.rows[0], "> Type here");
  std::string want = std::string(2, '\0') + std::string(9, static_cast<char>(kStyleFaint));
  EXPECT_EQ(s.styles[0], want) << "trailing blanks are trimmed with their styles";
  EXPECT_EQ(s.rows[1], "");
  EXPECT_EQ(s.styles[1], "");

  Fed r(30, 1);
  r.Out("\x1b[7mX\x1b[2mY\x1b[0m\u4E2D");
  s = r.screen->Styled();
  EXPECT_EQ(s.rows[0], "XY\u4E2D");
  EXPECT_EQ(s.styles[0], std::string("\x02\x03\x00", 3)) << "one style byte per character, not per cell";
  EXPECT_TRUE(r.screen->Rows().size() == 1);
}

TEST(Screen, AutowrapAndAlternateScreen) {
  Fed t(5, 3);
  t.Out("abcde");
  EXPECT_EQ(t.screen->Cursor().row, 0) << "wrap is pending at the last column";
  t.Out("f");
  EXPECT_EQ(t.Rows()[0], "abcde");
  EXPECT_EQ(t.Rows()[1], "f");
  t.Out("\x1b[?1049h");
  EXPECT_EQ(t.Rows()[0], "");
  t.Out("\x1b[Halt");
  EXPECT_EQ(t.Rows()[0], "alt");
  t.Out("\x1b[?1049l");
  EXPECT_EQ(t.Rows()[0], "abcde");
  EXPECT_EQ(t.Rows()[1], "f");
}

TEST(Screen, AnswersNoQuery) {
  // The library would answer these into the pseudo-terminal; nothing may come
  // out, and nothing may be drawn.
  Fed t(20, 2);
  t.Out("\x1b[c\x1b[>c\x1b[6n\x1b[?6n\x1b[5n\x1bP$qm\x1b\\x");
  EXPECT_EQ(t.Rows()[0], "x");
}

TEST(Screen, StringInterruptingASequence) {
  Screen s(20, 2);
  s.Write("\x1b[1\x1b]0;t\x07" "ab");
  EXPECT_EQ(s.Rows()[0], "ab");
  s.Write("\x1b\x1b_x\x07" "cd");
  EXPECT_EQ(s.Rows()[0], "abcd");
}

TEST(Screen, SplitWritesStayWhole) {
  Screen s(20, 2);
  s.Write("a\xE4");
  s.Write("\xB8\xAD" "b\x1b");
  s.Write("^hidden\x1b");
  s.Write("\\c");
  EXPECT_EQ(s.Rows()[0], "a\u4E2Dbc");
}

// The library's own screen layer, fed the same bytes: the reference that the
// screen's grid must match cell for cell (character, blink, reverse) and in
// the cursor, through scrolls, margins, erases, the alternate screen and
// resizes.
class LibraryScreen {
 public:
  LibraryScreen(int cols, int rows) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, [](const char*, size_t, void*) {}, nullptr);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~LibraryScreen() { vterm_free(vt_); }
  void Write(std::string_view s) { vterm_input_write(vt_, s.data(), s.size()); }
  void Resize(int cols, int rows) { vterm_set_size(vt_, rows, cols); }
  Cell At(int row, int col) const {
    VTermScreenCell c;
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
    return Cell{c.chars[0], c.attrs.blink != 0, c.attrs.reverse != 0};
  }
  CursorPos Cursor() const {
    VTermPos p;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return CursorPos{p.row, p.col};
  }

 private:
  VTerm* vt_;
  VTermScreen* screen_;
};

// What differs between the screen and the library's screen layer; empty
// when they agree.
std::string Differs(const Screen& s, const LibraryScreen& ref, int cols, int rows) {
  Screen::Reader r(s);
  if (r.Size().cols != cols || r.Size().rows != rows) return "size";
  CursorPos c = r.Cursor(), rc = ref.Cursor();
  if (c.row != rc.row || c.col != rc.col) {
    return "cursor " + std::to_string(c.row) + "," + std::to_string(c.col) + " want " + std::to_string(rc.row) +
           "," + std::to_string(rc.col);
  }
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < cols; ++col) {
      Cell a = r.CellAt(row, col), b = ref.At(row, col);
      if (a.ch != b.ch || a.blink != b.blink || a.reverse != b.reverse) {
        return "cell " + std::to_string(row) + "," + std::to_string(col) + ": " + std::to_string(a.ch) + "/" +
               std::to_string(a.blink) + std::to_string(a.reverse) + " want " + std::to_string(b.ch) + "/" +
               std::to_string(b.blink) + std::to_string(b.reverse);
      }
    }
  }
  return "";
}

TEST(Screen, DrawsWhatTheLibrarysScreenLayerDraws) {
  std::mt19937 rng(67);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::vector<std::string> fixed = {
      "\r", "\n", "\r\n", "\t", "\b", "\x1b" "D", "\x1b" "E", "\x1b" "M", "\x1b" "7", "\x1b" "8", "\x1b#8", "\x1b#6",
      "\x1b#5", "\x1b(0", "\x1b(B", "\x1b[?1049h", "\x1b[?1049l", "\x1b[?1047h", "\x1b[?1047l", "\x1b[?5h",
      "\x1b[?5l", "\x1b[?6h", "\x1b[?6l", "\x1b[?7h", "\x1b[?7l", "\x1b[?69h", "\x1b[?69l", "\x1b[r", "\x1b[s",
      "\x1b[7m", "\x1b[27m", "\x1b[5m", "\x1b[25m", "\x1b[0m", "\x1b[1;7;5m", "\x1b[1\"q", "\x1b[0\"q", "\x1b[2\"q",
      "\x1b[?J", "\x1b[?1J", "\x1b[?2J", "\x1b[?K", "\x1b[?1K", "\x1b[?2K", "\x1b" "c", "\x1b[4h", "\x1b[4l",
  };
  const std::string csi = "ABCDEFGHJKLMPSTX@`adefr";
  for (int round = 0; round < 60; ++round) {
    int cols = pick(1, 30), rows = pick(1, 12);
    Screen s(static_cast<uint16_t>(cols), static_cast<uint16_t>(rows));
    LibraryScreen ref(cols, rows);
    std::string trail;  // the last operations, for the failure message
    for (int op = 0; op < 400; ++op) {
      std::string bytes;
      switch (pick(0, 6)) {
        case 0:
        case 1:
          for (int n = pick(1, cols * 2); n > 0; --n) bytes.push_back(static_cast<char>(pick(0x20, 0x7E)));
          break;
        case 2:
          bytes = fixed[static_cast<size_t>(pick(0, static_cast<int>(fixed.size()) - 1))];
          break;
        case 3: {
          char f = csi[static_cast<size_t>(pick(0, static_cast<int>(csi.size()) - 1))];
          bytes = "\x1b[" + std::to_string(pick(0, rows + 2));
          if (f == 'H' || f == 'r' || f == 'f' || pick(0, 3) == 0) bytes += ";" + std::to_string(pick(0, cols + 2));
          bytes.push_back(f);
          break;
        }
        case 4:
          bytes = "\x1b[" + std::to_string(pick(1, cols)) + ";" + std::to_string(pick(1, cols)) + "s";
          break;
        case 6:
          // A long run of plain lines in one write, as a program's output
          // comes: lines of any length (wrapping ones too), mostly ended by
          // CR LF, some by a bare LF or CR.
          for (int lines = pick(1, 80); lines > 0; --lines) {
            for (int k = pick(0, cols + 5); k > 0; --k) bytes.push_back(static_cast<char>(pick(0x20, 0x7E)));
            const int end = pick(0, 9);
            bytes += end == 0 ? "\n" : end == 1 ? "\r" : "\r\n";
          }
          for (int k = pick(0, cols); k > 0; --k) bytes.push_back(static_cast<char>(pick(0x20, 0x7E)));
          break;
        case 5: {
          if (pick(0, 4) != 0) {
            bytes = "\r\n";
            break;
          }
          // The library's screen layer crashes when a resize leaves a left
          // margin beyond the new width, or pushes the cursor above the top
          // (written rows below the cursor): the margins are reset and the
          // rows below the cursor erased first.
          const std::string reset = "\x1b[?69h\x1b[s\x1b[?69l\x1b" "7\x1b[r\x1b" "8\x1b[J";
          s.Write(reset);
          ref.Write(reset);
          cols = pick(1, 30);
          rows = pick(1, 12);
          s.Resize(static_cast<uint16_t>(cols), static_cast<uint16_t>(rows));
          ref.Resize(cols, rows);
          trail += " resize " + std::to_string(cols) + "x" + std::to_string(rows);
          break;
        }
      }
      if (!bytes.empty()) {
        s.Write(bytes);
        ref.Write(bytes);
        std::string shown = bytes;
        for (char& ch : shown) {
          if (ch == '\x1b') ch = '^';
        }
        trail += " [" + shown + "]";
      }
      if (trail.size() > 300) trail.erase(0, trail.size() - 300);
      std::string d = Differs(s, ref, cols, rows);
      ASSERT_EQ(d, "") << "round " << round << " op " << op << " " << cols << "x" << rows << ":" << trail;
    }
  }
}

TEST(Screen, ScrollingKeepsTheLastLines) {
  // Many more lines than the screen holds, with a scroll region in the middle
  // of the run: the screen shows the last ones and keeps the rows outside
  // the region.
  Fed t(10, 4);
  for (int i = 0; i < 1000; ++i) t.Out(std::to_string(i) + "\r\n");
  EXPECT_EQ(t.Rows(), (std::vector<std::string>{"997", "998", "999", ""}));
  t.Out("\x1b[1;1Htop\x1b[2;3r\x1b[3;1H");
  for (int i = 0; i < 500; ++i) t.Out("\r\n" + std::to_string(i));
  t.Out("\x1b[r");
  EXPECT_EQ(t.Rows(), (std::vector<std::string>{"top", "498", "499", ""}));
}

TEST(Screen, FewerRowsKeepTheCursorOnTheScreen) {
  // Written rows below the cursor and fewer rows: the rows above the cursor
  // may go, the cursor never leaves the screen (the library's own screen
  // layer moved it above the top and crashed at the next character).
  struct Case {
    const char* name;
    std::string out;  // into a 10x6 screen
    int rows;         // then this many rows
    std::vector<std::string> want;
    int cursor_row;
  };
  const Case cases[] = {
      {"cursor at the top, text at the bottom", "\x1b[6;1Hbottom\x1b[1;1Htop", 2, {"top", ""}, 0},
      {"cursor in the middle", "one\r\ntwo\r\nthree\x1b[6;1Hbottom\x1b[2;1H", 3, {"two", "three", ""}, 0},
      {"cursor at the bottom", "one\r\ntwo\x1b[6;1Hbottom", 2, {"", "bottom"}, 1},
      {"blank rows below the cursor go first", "one\r\ntwo", 2, {"one", "two"}, 1},
  };
  for (const Case& c : cases) {
    Fed t(10, 6);
    t.Out(c.out);
    t.screen->Resize(10, static_cast<uint16_t>(c.rows));
    EXPECT_EQ(t.Rows(), c.want) << c.name;
    EXPECT_EQ(t.screen->Cursor().row, c.cursor_row) << c.name;
    t.Out("x");  // drawn where the cursor stands
    EXPECT_EQ(t.Rows()[static_cast<size_t>(c.cursor_row)].find('x') != std::string::npos, true) << c.name;
  }
}

TEST(Screen, Resize) {
  auto s = newScreen(10, 4);
  s->Write("0123456789");
  s->Resize(4, 2);
  EXPECT_EQ(s->Size().cols, 4);
  EXPECT_EQ(s->Size().rows, 2);
  s->Resize(0, 0);
  EXPECT_EQ(s->Size().cols, 1);
  EXPECT_EQ(s->Size().rows, 1);
}

}  // namespace
}  // namespace keplo::vtfeed
