#include "agents/copilot/install.h"

#include "agents/hookinstall/quote.h"
#include "base/paths.h"
#include "json/writer.h"

namespace keplo::agents::copilot {

std::string hookPath(const hookinstall::Env& env) {
  return path::Join({env.Dir("COPILOT_HOME", {".copilot"}), "hooks", "keplo.json"});
}

std::string handler(std::string_view exe, const std::vector<std::string>& args, int timeout_sec) {
  std::string out = R"({"type":"command","bash":)";
  json::AppendString(out, hookinstall::POSIXCommand(exe, args));
  out += R"(,"powershell":)";
  json::AppendString(out, hookinstall::PowerShellCommand(exe, args));
  out += R"(,"timeoutSec":)";
  json::AppendInt(out, timeout_sec);
  out += "}";
  return out;
}

std::vector<hookinstall::Entry> hookEntries(std::string_view exe) {
  std::vector<hookinstall::Entry> out;
  for (std::string_view event : kHookEvents) {
    out.push_back({std::string(event),
                   handler(exe, {"hook", "--agent", std::string(kID), "--event", std::string(event)}, 5)});
  }
  return out;
}

hookinstall::Spec hooksSpec() {
  return hookinstall::Spec{
      .Agent = std::string(kID),
      .Path = hookPath,
      .Root = "hooks",
      .Scaffold = {{"version", "1"}},
      .Entries = [](std::string_view exe, std::string_view) { return hookEntries(exe); },
  };
}

std::string approvalsPath(const hookinstall::Env& env) {
  return path::Join({env.Dir("COPILOT_HOME", {".copilot"}), "hooks", "keplo-approvals.json"});
}

std::vector<hookinstall::Entry> approvalEntries(std::string_view exe) {
  return {{"permissionRequest",
           handler(exe, {"hook", "--agent", std::string(kID), "--event", "permissionRequest", "--await-decision"},
                   70)}};
}

hookinstall::Spec approvalsSpec() {
  return hookinstall::Spec{
      .Agent = std::string(kID),
      .Path = approvalsPath,
      .Root = "hooks",
      .Scaffold = {{"version", "1"}},
      .Entries = [](std::string_view exe, std::string_view) { return approvalEntries(exe); },
      .WithArg = "--await-decision",
      .Record = "copilot.approvals",
  };
}

std::shared_ptr<hookinstall::Installer> Installer(const hookinstall::Options& o) {
  return hookinstall::New(hooksSpec(), o);
}

}  // namespace keplo::agents::copilot
