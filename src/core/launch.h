// Session launch: the records and pure rules behind the hub's start of an
// agent session in a tile (launch.cpp holds the Core methods: StartSession,
// startSessionAt, launch, the project and model look-ups, ListModels,
// ListProjects, AddProject).
//
// A launch runs on its caller's thread and holds no lock of its own; the
// session service, the tile map and the attachments guard their own state.
// When a launch has a first prompt, ultracode or late controls, one counted
// background task per tile applies them and delivers the prompt; the tile's
// firstPrompt hand-off (a close-once event) tells other prompt paths when
// that task is done.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/contract/launch.h"
#include "core/projects/facts.h"
#include "store/projects.h"
#include "store/session.h"

namespace keplo::agents {
struct ModelList;
}

namespace keplo::core {

// A close-once event with any number of waiters: the first-prompt hand-off
// of a tile. Thread-safe.
class handoff {
 public:
  // Closes the event (later calls do nothing) and wakes every waiter.
  void Close();
  bool Closed() const;
  // Waits until the event is closed (true), ctx ends or timeout passes
  // (false).
  bool Wait(const Context& ctx, Duration timeout) const;

 private:
  mutable std::mutex mu_;  // guards closed_
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// The builder of a launch's command line.
using commandBuilder = std::function<Result<agents::Command>(const agents::Adapter&, const agents::LaunchParams&)>;

// What every launch path hands to Core::launch.
struct launchSpec {
  std::string agent;
  store::Project project;  // Path is the folder the agent starts in
  std::string fenrowID;
  std::string model;
  std::string account;
  std::string effort, permissionMode;
  bool ultracode = false;
  store::Session resume;  // no ID: a new or forked session
  std::string prompt;
  std::string forkedFrom;
  bool noPreassign = false;
  std::string note;  // resumed and forked sessions only
  std::vector<std::string> addDirs;
  commandBuilder build;
  bool quiet = false;
  bool adopt = false;  // a take-over: the resumed row becomes the application's own
};

// How the fenrow's instructions reach a new session.
struct instructionPlan {
  std::string Method;  // "message", "flag", or empty: nothing to deliver
  std::string Hash;
  std::vector<std::string> Args;  // "flag"
  std::string Text;               // the instructions ("message")
  std::string Note;
};

// The controls a launch check accepted.
struct acceptedControls {
  std::string effort;
  std::string permissionMode;
  bool ultracode = false;

  friend bool operator==(const acceptedControls&, const acceptedControls&) = default;
};

// Checks the requested controls against what the agent offers at launch:
// invalid_argument "%s takes no effort %q", "%s has no permission mode %q",
// "%s has no ultracode". Empty and absent values pass and are not carried;
// ultracode false is accepted and not carried.
Result<acceptedControls> checkLaunchControls(const agents::Adapter& a, const projects::launchControls& c);

// The environment of an agent's process: base, then the command's entries,
// then the data-folder variable (when not empty); every TERM= and COLORTERM=
// entry dropped, then "TERM=xterm-256color" and "COLORTERM=truecolor"
// appended. Order is kept, so a later entry of a variable wins at exec.
std::vector<std::string> agentEnv(const std::vector<std::string>& base, const std::vector<std::string>& command_env,
                                  std::string_view data_folder_var);

// The environment with the agent account's variable set: CLAUDE_CONFIG_DIR
// for "claude", CODEX_HOME for "codex", to the cleaned folder, earlier
// entries of that variable removed and the new one last. Other agents and an
// empty folder leave the list as it is.
std::vector<std::string> withAccount(std::vector<std::string> env, std::string_view agent, std::string_view account);

// The non-empty parts joined by one blank line: the instructions under
// "Instructions for this fenrow:" (trailing line feeds removed), the note,
// the prompt.
std::string instructionsMessage(std::string_view instructions, std::string_view note, std::string_view prompt);

// The page's model list from the cached one: options in order (never null,
// efforts never null), the group from the adapter's ModelGrouper, source
// "none" when empty, fetchedAt left out when unknown; billing not passed on.
contract::ModelList modelListView(const agents::Adapter& a, std::string_view agent, const agents::ModelList& list);

// The note a new session gets when the page's language is Czech.
inline constexpr std::string_view kCzechNote =
    "Talk to the user in Czech. Keep code, code comments, commit messages and file contents in English unless the "
    "user asks otherwise.";

// The size of an agent tile's terminal.
inline constexpr uint16_t kAgentCols = 120;
inline constexpr uint16_t kAgentRows = 50;

}  // namespace keplo::core
