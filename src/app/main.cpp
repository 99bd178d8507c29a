// The keplo executable. The first argument picks the mode: the helper tools
// that agents run (hook, hooks, statusline, mcp), the development server, or
// the window application.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agents/hookscli/hookscli.h"
#include "app/adapters.h"
#include "app/hooks.h"
#include "base/env.h"
#include "base/signals.h"
#include "dbx/dbx.h"
#include "dbx/pg/pg.h"
#include "devserver/devserver.h"
#include "hookcmd/hookcmd.h"
#include "mcpserver/mcpserver.h"
#include "statusline/statusline.h"
#include "windowapp/app.h"

namespace {

constexpr std::string_view kUsage =
    "usage: keplo [command] [arguments]\n"
    "\n"
    "Without a command, keplo opens its window. Commands:\n"
    "  hook        forward one agent event to the running application\n"
    "  hooks       install, uninstall or show the hook entries (install|uninstall|status)\n"
    "  statusline  relay an agent's status line and rate limits\n"
    "  mcp         serve the database tools to an agent over standard input and output\n"
    "  devserver   serve the application to a browser over a WebSocket\n";

int Usage(FILE* out, int code) {
  std::fwrite(kUsage.data(), 1, kUsage.size(), out);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe must give EPIPE, never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::string_view mode = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (mode == "-h" || mode == "--help" || mode == "help") return Usage(stdout, 0);
  if (mode == "hook") {
    // An agent waits for this on every tool call: nothing else of the
    // application starts, and the process leaves through _exit, without
    // running the destructors of static objects it never used (the command
    // writes its output straight to the descriptor).
    keplo::app::RegisterAdapters();
    std::vector<std::string> args(argv + 2, argv + argc);
    int code = keplo::hookcmd::Run(args, STDIN_FILENO, STDOUT_FILENO, keplo::Environ());
    std::fflush(nullptr);
    ::_exit(code & 0xff);
  }
  if (mode == "statusline") {
    // The agent's status-line refresh: the relay's reader may still be
    // waiting on standard input, so the process leaves through _exit.
    std::vector<std::string> args(argv + 2, argv + argc);
    int code = keplo::statusline::RunWith(args, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, keplo::Environ());
    std::fflush(nullptr);
    ::_exit(code & 0xff);
  }
  if (mode == "hooks") {
    std::vector<std::string> args(argv + 2, argv + argc);
    return keplo::agents::hookscli::Run(args, STDOUT_FILENO, STDERR_FILENO,
                                        {.Open = keplo::app::OpenHookRecords});
  }
  // libpq reads some settings only from the environment; a saved connection
  // names its own, so those are dropped before any thread starts.
  keplo::dbx::pg::ScrubEnvironment();
  // The database engines every mode below may open connections with.
  if (keplo::Error err = keplo::dbx::register_builtin_engines(keplo::dbx::DefaultRegistry())) {
    std::string text = "keplo: " + err.message() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  if (mode == "mcp") {
    // An agent's database tools: nothing else of the application starts.
    keplo::mcpserver::SetVersion(KEPLO_VERSION);
    std::vector<std::string> args(argv + 2, argv + argc);
    return keplo::mcpserver::Run(args, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
  }
  if (mode == "devserver") {
    std::vector<std::string> args(argv + 2, argv + argc);
    auto [ctx, stop] = keplo::NotifyContext(keplo::Background(), {SIGINT, SIGTERM});
    keplo::Error err = keplo::devserver::Run(ctx, args, STDOUT_FILENO, STDERR_FILENO);
    // The signals have their default effect again before anything is written.
    stop();
    if (err) {
      // Most of its errors name the sub-command already.
      std::string text = err.message();
      if (!text.starts_with("devserver: ")) text = "devserver: " + text;
      text += "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
      return 1;
    }
    return 0;
  }
  // Anything else, or nothing: the window application (the arguments may
  // carry a keplo:// link).
  return keplo::windowapp::Main(std::vector<std::string>(argv + 1, argv + argc));
}
