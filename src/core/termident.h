// The identity of a plain shell terminal: its folder, the command that runs
// now and since when, and the last finished command with its exit code and
// duration, kept from the reports of the shell's integration (shellint).
//
// Thread-safety: none of its own. A tile's termIdent is guarded by the
// tile's mu: the output pump applies events under it, terminalView fills
// views under it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "core/contract/terminals.h"
#include "shellint/shellint.h"

namespace keplo::core {

struct termIdent {
  shellint::Parser parser;                        // reads the terminal's output
  bool integration = false;                       // the shell reported at least once
  std::string cwd;                                // the shell's folder; starts as the opening folder
  std::string line;                               // the masked command line reported last, not yet started
  std::string command;                            // the command that runs now; empty: none
  Time started;                                   // when command started; zero: none runs
  std::optional<contract::TerminalCommand> last;  // the last finished command

  // Folds one output batch's reports into the identity; whether anything
  // the page shows changed.
  bool apply(const std::vector<shellint::Event> &events, Time now);
  // Closes the running command (none: false) with its exit code, if any.
  bool finish(std::optional<int> exit, Time now);
  // Writes the identity's fields into a view.
  void fill(contract::TerminalView &v) const;
};

// A command line as it may be shown: its first line, secrets masked, white
// space trimmed, at most 200 code points (199 and "…" when longer).
std::string maskCommand(std::string_view line);

}  // namespace keplo::core
