// Shell integration of plain terminals: small scripts for zsh, bash, fish and
// PowerShell that make the shell report its folder, its prompt and each
// command line as invisible escape sequences, the changes to a shell's
// command line and environment that load the script after the user's own
// start-up files (without touching them), and the parser that reads the
// reports back out of the terminal output.
//
// Reports understood (OSC sequences, ESC "]" ... ended by BEL or ESC "\"):
//   7;file://host/path            the shell's folder
//   133;A / 133;B / 133;C         prompt start, prompt end, command start
//   133;D[;code]                  command end, with its exit code when given
//   633;A..D                      the same as 133
//   633;E;line                    the command line about to run (escaped)
//   633;P;Cwd=path                the shell's folder (escaped)
// Escaped texts use "\\" for a backslash and "\xHH" for a byte.
//
// The scripts are embedded in the executable; Prepare writes them into a
// folder of the data folder once per run.
//
// Thread-safety: Prepare, Shell, Inject and the helpers have no shared state
// and may run on any thread. A Parser belongs to one terminal's output task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keplo::shellint {

// What a report says.
enum class Kind : int {
  KindCwd = 1,           // the shell's folder; Text is the path
  KindPromptStart = 2,   // a prompt begins
  KindPromptEnd = 3,     // the prompt ends, input begins
  KindCommandLine = 4,   // the command line about to run; Text is the line
  KindCommandStart = 5,  // the command starts running
  KindCommandEnd = 6,    // the command ended; Exit when its code could be read
};
inline constexpr Kind KindCwd = Kind::KindCwd;
inline constexpr Kind KindPromptStart = Kind::KindPromptStart;
inline constexpr Kind KindPromptEnd = Kind::KindPromptEnd;
inline constexpr Kind KindCommandLine = Kind::KindCommandLine;
inline constexpr Kind KindCommandStart = Kind::KindCommandStart;
inline constexpr Kind KindCommandEnd = Kind::KindCommandEnd;

// One report.
struct Event {
  shellint::Kind Kind = KindCwd;
  std::string Text;
  std::optional<int> Exit;  // KindCommandEnd only, when the code was readable

  bool operator==(const Event &) const = default;
};

// Writes the integration scripts below folder (created 0700 where missing;
// files 0600). A file that already holds exactly the script is left alone.
// Errors: "shellint: %q is not absolute", "shellint: %w".
Error Prepare(std::string_view folder);

// The supported shell a program path names: "zsh", "bash", "fish", "pwsh" or
// "powershell" (case and a ".exe" ending ignored, "\" read as "/"); empty
// for any other program.
std::string Shell(std::string_view path);

// A shell's command line and environment with the integration script loaded.
struct Injected {
  std::vector<std::string> args;
  std::vector<std::string> env;
  bool injected = false;  // false: args and env are the ones given
};

// The arguments and environment with which shell loads its script from
// folder (the one given to Prepare). Nothing changes when the environment
// has KEPLO_SHELL_INTEGRATION=0, the shell is not supported, or its
// arguments already decide its start-up (a command, another start-up file,
// no start-up files). Never fails.
Injected Inject(std::string_view shell, const std::vector<std::string> &args, const std::vector<std::string> &env,
                std::string_view folder);

// Reads the reports out of one terminal's output. The bytes are only read;
// an unfinished sequence is carried to the next Feed. Payloads above 4096
// bytes are dropped whole; malformed ones give nothing.
class Parser {
 public:
  // The reports completed in data, in order.
  std::vector<Event> Feed(std::string_view data);

 private:
  enum state { ground, escape, osc, oscEsc, skip, skipEsc };
  state st_ = ground;
  std::string buf_;  // the payload of the sequence being read
};

// ---- Helpers (exposed for the tests)

// The value of the last KEY=VALUE entry for key; entries without "=" are
// skipped; none gives empty.
std::string lookup(const std::vector<std::string> &env, std::string_view key);
// The entries whose name (before the first "=", or the whole entry) is not
// among keys, in order.
std::vector<std::string> without(const std::vector<std::string> &env, const std::vector<std::string_view> &keys);
// The text in fish's single quotes ("\" and "'" escaped with "\").
std::string quoteSingle(std::string_view text);
// The path of a report's folder: a text beginning with "/" as it is, else a
// file: URL's decoded path (a drive letter's leading "/" removed, as in
// /C:/x); false for anything else.
std::optional<std::string> fileURLPath(std::string_view text);
// "\\" → "\", "\xHH" → that byte; any other backslash stays.
std::string unescape633(std::string_view text);

}  // namespace keplo::shellint
