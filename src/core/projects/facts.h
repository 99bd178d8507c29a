// The pure rules of projects: the noise mark of project views, the relation
// between a main repository's project and the projects of its linked
// worktrees (its family), the facts that views of many projects share, and
// the rules by which a session start takes a project's defaults. The reads
// of the store over these are projects::Service's (service.h).
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "base/env.h"
#include "core/contract/projects.h"
#include "store/projectsettings.h"
#include "store/projects.h"

namespace keplo::core::projects {

// The folders whose discovered projects are noise: the user's home folder
// (matched exactly) and the temporary roots (matched with everything below).
struct projectNoise {
  std::vector<std::string> homes;
  std::vector<std::string> tmpRoots;

  // Never for a manual project or an empty path; yes for a worktree an agent
  // made under "/.claude/worktrees/", a home folder itself, and a temporary
  // root or anything below one.
  bool hidden(std::string_view path, std::string_view source) const;
};

// The noise folders of this machine: home (with its resolved form), TMPDIR
// (else "/tmp", with its resolved form), "/tmp", "/private/tmp",
// "/var/folders", "/private/var/folders". Reads the file system each call.
projectNoise currentNoise(std::string_view home, const GetenvFunc& getenv);

// The base view of a project row: id, path, display name, source, file-index
// flag, trust, last activity (absent when zero) and the noise mark as hidden.
contract::ProjectView projectView(const projectNoise& noise, const store::Project& p);

// Which projects are linked worktrees of which main project.
struct worktreeProjects {
  std::map<std::string, std::string, std::less<>> mainOf;               // worktree id -> main id
  std::map<std::string, std::vector<std::string>, std::less<>> family;  // main id -> worktree ids, list order
  std::set<std::string, std::less<>> worktrees;                         // ids of worktree projects
  std::map<std::string, store::Project, std::less<>> byID;
};

// What the views of many projects share, loaded once per listing.
struct projectFacts {
  projectNoise noise;
  std::string isolatedBase;  // the base folder of the app's isolated worktrees
  worktreeProjects wt;
  std::map<std::string, store::ProjectStats> stats;
  std::map<std::string, store::ProjectDefaults> defaults;
  std::set<std::string, std::less<>> liveFenrows;  // ids of fenrows not archived

  // The page view of one project of the listing. Reads only the folder's git
  // files (Describe); no store access, no git process.
  contract::ProjectView view(const store::Project& p) const;
};

// The page form of stored defaults: empty texts are null; the default fenrow
// only while it is live; a present copy list copied (possibly empty).
contract::ProjectDefaults defaultsView(const std::set<std::string, std::less<>>& live_fenrows,
                                       const store::ProjectDefaults& d);

// The launch controls a session start asks for; absent: not asked.
struct launchControls {
  std::optional<std::string> effort;
  std::optional<std::string> permissionMode;
  std::optional<bool> ultracode;

  friend bool operator==(const launchControls&, const launchControls&) = default;
};

// Fills the controls not asked for from the stored defaults, as far as the
// agent offers them; nothing when the stored default agent is another one.
launchControls withProjectDefaults(const agents::Adapter& a, launchControls requested,
                                   const store::ProjectDefaults& d);

// The pinnable runtimes ("php", "node", "python", "go") and their versions.
// invalid_argument "unknown runtime %q" or "%s version %q"; an empty version
// is accepted (it drops the pin).
Error checkRuntimeVersion(std::string_view runtime, std::string_view version);

}  // namespace keplo::core::projects
