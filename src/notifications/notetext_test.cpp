#include "notifications/notetext.h"

#include <gtest/gtest.h>

#include <thread>

namespace keplo::notifications {
namespace {

TEST(NoteTextCs, Table) {
  struct Case {
    const char* en;
    const char* cs;
  };
  const Case cases[] = {
      {"Needs your approval", "Čeká na vaše schválení"},
      // Nested limit labels: the label is translated on its own.
      {"Weekly limit at 93 %", "Týdenní limit: dosaženo 93 %"},
      {"Weekly (Opus) limit at 91 %", "Týdenní limit (Opus): dosaženo 91 %"},
      {"5-hour session limit at 80 %", "Limit 5hodinového okna: dosaženo 80 %"},
      // Plurals: one, few, and other for 0 and 5 ("many" is never chosen).
      {"≈ 1 turn left", "zbývá ≈ 1 tah"},
      {"≈ 3 turns left", "zbývají ≈ 3 tahy"},
      {"≈ 5 turns left", "zbývá ≈ 5 tahů"},
      {"≈ 0 turns left", "zbývá ≈ 0 tahů"},
      {"1 session is asleep", "1 konverzace spí"},
      {"7 sessions are asleep", "7 konverzací spí"},
      // The captured sessions value is translated too.
      {"With another session · 2 files", "Spolu s jiná konverzace · 2 soubory"},
      {"With another session · 1 file", "Spolu s jiná konverzace · 1 soubor"},
      // The code-review form.
      {"Code review ready · 1 finding", "Revize kódu je hotová · 1 nález"},
      {"Code review ready · 3 findings (1 blocker, 2 major)", "Revize kódu je hotová · 3 nálezy (1 blokující, 2 závažných)"},
      {"Code review ready · 12 findings (5 blockers, 2 minor)",
       "Revize kódu je hotová · 12 nálezů (5 blokujících, 2 minor)"},
      // Numbers and tool names.
      {"Ended with exit code -1", "Skončilo s návratovým kódem -1"},
      {"Wants to use mcp__db.query", "Chce použít mcp__db.query"},
      {"Wants to use a/b", "Wants to use a/b"},
      {"At 9:05", "V 9:05"},
      {"At 9:5", "At 9:5"},
      {"12.5k of 100k tokens this month. Nothing is blocked.", "Tento měsíc 12.5k z 100k tokenů. Nic se neblokuje."},
      // The lazy target stops before the counts (with U+2212).
      {"Wants to edit index.ts (+3 −1)", "Chce upravit index.ts (+3 −1)"},
      {"Wants to edit index.ts", "Chce upravit index.ts"},
      {"Wants to edit index.ts (+3 -1)", "Chce upravit index.ts (+3 -1)"},
      // Values are put back once: a captured "{tool}" is not replaced again.
      {"Wants to run: {count} {target}", "Chce spustit: {count} {target}"},
      // Line breaks are matched by ".".
      {"Wants to run: ls\nrm", "Chce spustit: ls\nrm"},
      // No rule: unchanged.
      {"The agent said hello", "The agent said hello"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(noteTextCs(c.en), c.cs) << c.en;
  }
}

TEST(NoteTextCs, PluralAndFill) {
  EXPECT_EQ(pluralCs("{count} findings", 4), "4 nálezy");
  EXPECT_EQ(pluralCs("{count} blockers", 1), "1 blokující");
  EXPECT_EQ(pluralCs("no such rule", 6), "6");
  // A placeholder that captured nothing stays in braces.
  EXPECT_EQ(fillTemplate("Spolu s {sessions} · {count} soubory", {{"count", "2"}}), "Spolu s {sessions} · 2 soubory");
  EXPECT_EQ(fillTemplate("{a}{b}", {{"a", "{b}"}, {"b", "x"}}), "{b}x");
}

// The table is compiled once, safely, by whichever thread comes first.
TEST(NoteTextCs, ConcurrentFirstUse) {
  std::vector<std::jthread> threads;
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] { got[i] = noteTextCs("Finished its turn"); });
  }
  threads.clear();
  for (const std::string& s : got) EXPECT_EQ(s, "Tah dokončen");
}

}  // namespace
}  // namespace keplo::notifications
