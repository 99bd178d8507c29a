// Screen: a tile's VT100/xterm screen model, the grid of cells that the
// terminal's output draws, read back as text rows with style bytes.
//
// The model is libvterm's parser and state layer, hidden behind this
// interface, drawing into a grid of cells of its own (screen.cpp). What the
// library does: parse control sequences, keep the cursor, pen, modes, scroll
// regions, margins, autowrap, character sets, and call back to draw, erase,
// move and scroll. The grid keeps one code point per cell with blink and
// reverse, a primary and an alternate buffer, and scrolls a full-width region
// by turning a table of rows (no cells move), so that a line of output costs
// the line, not the screen. What this wrapper does on top:
//   - every code point takes exactly one cell and nothing combines: the
//     library's own width and combining rules are bypassed (each non-ASCII
//     character is handed over as code point 0x200000 + c, which the library
//     treats as one plain cell, and read back as c), because the width
//     decisions belong to the Feeder (vtfeed/feeder.h);
//   - string sequences (OSC, DCS, PM, APC, ESC k) never reach the library, so
//     their contents are never drawn on the grid;
//   - the library answers no terminal query: what it would write back to the
//     program is discarded; the hub answers the queries itself
//     (vtfeed/termqueries.h);
//   - no scrollback is kept (the tile keeps its own byte scrollback);
//   - a long run of plain text lines is drawn without the lines that would
//     only scroll through the screen before the run ends (screen.cpp, Text):
//     what the screen shows afterwards is the same.
//
// Thread-safety: one mutex guards the model. Write and Resize take it; reads
// take it for their whole duration through a Screen::Reader (or the
// convenience calls Rows, StyledRows, Cursor, Size, which do so themselves).
// A screen is shared (std::shared_ptr): the tile drops it at the process's
// exit while page calls may still hold it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vtfeed/feeder.h"

namespace keplo::vtfeed {

// One cell as the model holds it.
struct Cell {
  char32_t ch = 0;       // 0 for a cell never written (read as a blank)
  bool blink = false;    // carries faint (see the Feeder)
  bool reverse = false;  // reverse video
};

// A size in cells.
struct ScreenSize {
  int cols = 0;
  int rows = 0;
};

// The cursor, counted from 0 as the model counts.
struct CursorPos {
  int row = 0;
  int col = 0;
};

// Screen rows, top row first, each right-trimmed of blanks, and when asked
// one style byte per character (code point) of each row (vtfeed/styles.h).
struct StyledRows {
  std::vector<std::string> rows;
  std::vector<std::string> styles;  // empty when styles were not asked for
};

class Screen final : public Writer {
 public:
  // Reads the screen under its lock, held from construction to destruction.
  class Reader {
   public:
    explicit Reader(const Screen& s);
    ScreenSize Size() const;
    // The cell at (row, col), both from 0; a cell outside the grid is blank.
    Cell CellAt(int row, int col) const;
    CursorPos Cursor() const;

   private:
    const Screen& s_;
    std::unique_lock<std::mutex> lock_;
  };

  // Use newScreen.
  Screen(uint16_t cols, uint16_t rows);
  ~Screen() override;
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Feeds terminal output (normally the Feeder's) into the model.
  void Write(std::string_view bytes) override;
  // Changes the grid's size (a side of 0 counts as 1).
  void Resize(uint16_t cols, uint16_t rows);

  // Convenience reads, each under the lock.
  ScreenSize Size() const;
  CursorPos Cursor() const;
  std::vector<std::string> Rows() const;
  StyledRows Styled() const;

 private:
  struct Model;
  mutable std::mutex mu_;
  std::unique_ptr<Model> m_;  // guarded by mu_
};

// A new screen of cols x rows cells (a side of 0 counts as 1).
std::shared_ptr<Screen> newScreen(uint16_t cols, uint16_t rows);

// Every row of the screen as text, the markers of the Feeder undone (U+FDD0
// skipped, U+FDD1 read as U+FE0F, a never-written cell as a blank), trailing
// blanks trimmed, and with styles one style byte per character taken.
StyledRows rowsStyled(const Screen::Reader& screen, bool with_styles);

}  // namespace keplo::vtfeed
