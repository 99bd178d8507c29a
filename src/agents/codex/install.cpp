#include "agents/codex/install.h"

#include "agents/codex/adapter.h"

#include <utility>

#include "agents/hookinstall/quote.h"
#include "base/paths.h"
#include "json/writer.h"

namespace keplo::agents::codex {

namespace {

struct Event {
  std::string_view name;
  int timeout;
  bool async;
};
constexpr Event kEvents[] = {
    {"SessionStart", 5, true},      {"UserPromptSubmit", 5, true}, {"PreToolUse", 5, true},
    {"PostToolUse", 5, true},       {"PermissionRequest", 5, true}, {"Stop", 5, true},
    {"Interrupt", 3, true},         {"SessionEnd", 3, false},
};

}  // namespace

std::string hookPath(const hookinstall::Env& env) {
  return path::Join({env.Dir("CODEX_HOME", {".codex"}), "hooks.json"});
}

std::string entryFor(std::string_view exe, std::string_view event, const std::vector<std::string>& extra, int timeout,
                     bool async) {
  std::vector<std::string> args = {"hook", "--agent", std::string(kID), "--event", std::string(event)};
  args.insert(args.end(), extra.begin(), extra.end());
  std::string out = R"({"type":"command","command":)";
  json::AppendString(out, hookinstall::POSIXCommand(exe, args));
  out += R"(,"commandWindows":)";
  json::AppendString(out, hookinstall::WindowsCommand(exe, args));
  out += R"(,"timeout":)";
  json::AppendInt(out, timeout);
  if (async) out += R"(,"async":true)";
  out += "}";
  return out;
}

std::vector<hookinstall::Entry> hookEntries(std::string_view exe) {
  std::vector<hookinstall::Entry> out;
  for (const Event& e : kEvents) {
    out.push_back({std::string(e.name),
                   R"({"matcher":"*","hooks":[)" + entryFor(exe, e.name, {}, e.timeout, e.async) + "]}"});
  }
  return out;
}

std::vector<hookinstall::Entry> approvalEntries(std::string_view exe) {
  return {{"PermissionRequest",
           R"({"matcher":"*","hooks":[)" + entryFor(exe, "PermissionRequest", {std::string(kAwaitDecision)}, 70, false) +
               "]}"}};
}

hookinstall::Spec hooksSpec() {
  return hookinstall::Spec{
      .Agent = std::string(kID),
      .Path = hookPath,
      .Root = "hooks",
      .Entries = [](std::string_view exe, std::string_view) { return hookEntries(exe); },
      .WithoutArg = std::string(kAwaitDecision),
  };
}

hookinstall::Spec approvalsSpec() {
  return hookinstall::Spec{
      .Agent = std::string(kID),
      .Path = hookPath,
      .Root = "hooks",
      .Entries = [](std::string_view exe, std::string_view) { return approvalEntries(exe); },
      .WithArg = std::string(kAwaitDecision),
      .Record = "codex.approvals",
  };
}

std::shared_ptr<hookinstall::Installer> Installer(const hookinstall::Options& o) {
  return hookinstall::New(hooksSpec(), o);
}

std::shared_ptr<HookInstaller> Adapter::Hooks() const { return hookinstall::New(hooksSpec(), HookOptions); }

std::shared_ptr<HookInstaller> Adapter::Approvals() const { return hookinstall::New(approvalsSpec(), HookOptions); }

}  // namespace keplo::agents::codex
