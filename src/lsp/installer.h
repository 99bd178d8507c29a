// The language-server installer: everything that lies on disk for language
// servers under one folder (the data folder's "lsp"): the record file
// state.json, one folder per server with its installed versions, the user's
// own executables, configuration and safe-mode folders, the npm installs; and
// the commands that start servers with the Node.js and PHP runtimes they need.
//
// Thread-safety: every method may be called from any thread. One mutex guards
// the records and the installer's maps; it is held only for their reads and
// writes (and while Remove and Started delete folders). Version probes run
// without it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "lsp/registry.h"

namespace keplo::lsp {

class NpmFiles;

extern const Error ErrUnknownServer;      // "lsp: unknown language server"
extern const Error ErrNotInstalled;       // "lsp: not installed"
extern const Error ErrAlreadyInstalling;  // "lsp: already installing"
extern const Error ErrMissingProgram;     // "lsp: a required program is missing"
extern const Error ErrNeedsNode;          // "lsp: needs Node.js"
extern const Error ErrNotAvailable;       // "lsp: not available on this platform"
extern const Error ErrUnsafeArchive;      // "lsp: unsafe archive"
extern const Error ErrChecksum;           // "lsp: checksum mismatch"
extern const Error ErrNotExecutable;      // "lsp: not an executable file"

// The lowest major version of a Node.js taken from the PATH.
inline constexpr int kMinPathNodeMajor = 20;

// One server's record in state.json; every empty field is left out.
struct Installed {
  std::string Version;        // the registry version installed
  std::string Dir;            // its folder, relative to the installer's folder
  std::string Binary;         // the program (npm: the entry script), relative
  int64_t Bytes = 0;          // bytes of the install
  std::string Previous;       // folder of the replaced copy, removed by Started
  Time At;                    // when the install finished; zero: none
  std::string Custom;         // the user's own executable (node: the PATH Node.js chosen)
  std::string CustomVersion;  // node only: that Node.js's version when chosen
};

struct Progress {
  int64_t Done = 0;
  int64_t Total = 0;  // -1 while unknown
};

struct Status {
  bool Installing = false;
  lsp::Progress Progress;
  std::string Err;  // the last failed install's text
};

// How a server is started.
struct Command {
  std::string Path;
  std::vector<std::string> Args;
  bool Custom = false;   // the user's own executable
  std::string Version;   // the installed version; empty for a custom one
  std::string Dir;       // full path of the installed copy's folder; empty for a custom one
};

struct NodeRuntime {
  std::string Path;  // empty: none
  std::string Version;
  bool Managed = false;  // the application's own download
};

struct PHPRuntime {
  std::string Path;  // empty: none on the PATH
  std::string Version;
  std::string Err;  // why the version is unknown

  // Whether this php meets the server's requirement (true for a server that
  // needs no php).
  bool Fits(const Server& srv) const;
  // The sentence telling why it does not fit a server that needs php.
  std::string Reason(const Server& srv) const;
};

// Finds a program on an environment's PATH; empty when there is none.
using LookPathFunc = std::function<std::string(const std::vector<std::string>& env, std::string_view name)>;
// Runs a program to learn its version: its standard output or the run's error.
using VersionProbe = std::function<Result<std::string>(const Context& ctx, const std::string& path)>;

// Install progress: bytes (or steps) done and the total, -1 while unknown.
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

struct InstallerOptions {
  std::string Dir;
  std::shared_ptr<const lsp::Registry> Registry;
  std::string Target;  // this machine's key into a server's targets
  std::function<std::vector<std::string>()> Env;  // empty: the process environment
  LookPathFunc LookPath;  // empty: no program is ever found
  LogFunc Logf;
  VersionProbe NodeVersion;  // empty: run "node --version"
  VersionProbe PHPVersion;   // empty: run php for PHP_VERSION
  std::shared_ptr<const NpmFiles> Npm;  // empty: the embedded lock folders
  // An authority file trusted for downloads instead of the system's (tests).
  std::string CAFile;
};

// The target key of this machine: "linux_x64_gnu" or "linux_arm64_gnu"
// (empty for another processor); "_musl" instead of "_gnu" on a musl system.
std::string HostTarget();

class Installer {
 public:
  explicit Installer(InstallerOptions opts);

  const std::string& Dir() const { return opts_.Dir; }
  const lsp::Registry& Registry() const { return *opts_.Registry; }
  const std::string& Target() const { return opts_.Target; }

  // A copy of the server's record and whether it exists.
  std::pair<Installed, bool> Record(std::string_view id);
  lsp::Status Status(std::string_view id);
  // Cancels the server's running install, if any.
  void Cancel(std::string_view id);
  // The server answered its initialization: removes the folder of the
  // version the last install replaced, unless another record shares it.
  void Started(std::string_view id);
  Error Remove(std::string_view id);
  // Records the user's own executable (an absolute path to an executable file).
  Error SetCustom(std::string_view id, std::string_view path);
  // Bytes of the server's files on disk (regular files only).
  int64_t Size(std::string_view id);
  // Why the server cannot be installed on this target; empty when it can.
  std::string Unsupported(const Server& srv) const;

  // The server's configuration folder with its files written afresh (empty
  // when it has none); a PHP version "N.N" gets a folder of its own.
  Result<std::string> ConfigDir(const Server& srv, std::string_view php_version) const;
  // The folder of the server's safe-mode files in one project (not created).
  std::string SafeDir(const Server& srv, std::string_view root) const;
  // Writes the safe mode's configuration files into dir, placeholders
  // replaced by JSON-escaped values.
  Error WriteSafeFiles(const Server& srv, std::string_view dir,
                       const std::map<std::string, std::string>& vars) const;

  // The command that starts the server.
  Result<Command> Resolve(std::string_view id);
  // The Node.js servers run on: the chosen PATH one while its file exists,
  // else the managed one, else none.
  NodeRuntime Node();
  // "node" on the installer's PATH, or empty.
  std::string FindNode() const;
  // Adopts the PATH Node.js when it is at least 20 and at least min.
  Result<NodeRuntime> UseNodeFromPath(const Context& ctx, std::string_view min);
  bool NodeFits(const NodeRuntime& rt, const Server& srv) const;
  // The php on the PATH with its version, probed once per file state.
  PHPRuntime PHP(const Context& ctx);
  // The server's build toolchain on the PATH, or empty.
  std::string Toolchain(const Server& srv) const;
  // The server's alternative program on the PATH or in the usual npm and
  // local folders, or empty.
  std::string FindAlternative(const Server& srv) const;

  // Puts the server on disk by its source (see install.cpp); blocks until
  // the install ends. progress may be empty.
  Error Install(const Context& ctx, std::string_view id, ProgressFunc progress);

  // Test seams for the install in progress (set and cleared by installs).
  void setInstallingForTest(std::string_view id, std::function<void()> cancel);
  void setLastErrorForTest(std::string_view id, std::string err);

 private:
  struct phpProbe {
    int64_t size = 0;
    Time modTime;
    std::string version;
    std::string err;
  };
  std::vector<std::string> env() const;
  std::map<std::string, Installed>& loadLocked();
  Error saveLocked();
  bool sharedLocked(std::string_view id, std::string_view dir);
  struct Road {
    std::string binary;  // relative to the staging folder
    int64_t bytes = 0;
  };
  Result<Road> installDownload(const Context& ctx, const std::string& staging, bool links,
                               const ProgressFunc& progress, const Asset& asset);
  Error download(const Context& ctx, int fd, const ProgressFunc& progress, const Asset& asset);
  Result<Road> installGo(const Context& ctx, const std::string& staging, const ProgressFunc& progress,
                         const Server& srv);
  // The npm road: `npm ci` from the embedded lock folder into a folder
  // shared by the servers of one lock (npm.cpp).
  Error installNpm(const Context& ctx, const ProgressFunc& progress, const Server& srv);
  Error npmCI(const Context& ctx, const NodeRuntime& node, const ProgressFunc& progress, const Server& srv,
              const std::string& target);
  struct NpmProgram {
    std::string program;
    std::vector<std::string> args;
  };
  Result<NpmProgram> npmCommand(const std::string& node) const;
  std::shared_ptr<std::mutex> lockFor(const std::string& lock);

  InstallerOptions opts_;
  std::mutex mu_;
  std::optional<std::map<std::string, Installed>> state_;
  std::map<std::string, std::function<void()>, std::less<>> installing_;
  std::map<std::string, lsp::Progress, std::less<>> progress_;
  std::map<std::string, std::string, std::less<>> lastErr_;
  std::map<std::string, phpProbe> phpSeen_;
  std::map<std::string, std::shared_ptr<std::mutex>> npmLocks_;  // one per npm lock name, under mu_
};

// How a build (go install, npm ci) ended: the exit code and the last
// 8,192 bytes of its error output; err when it could not start or the
// context ended (then the whole process group was killed).
struct BuildRun {
  int code = -1;
  std::string stderrTail;
  Error err;
  bool started = false;
};
BuildRun runBuild(const Context& ctx, std::vector<std::string> args, std::vector<std::string> env,
                  const std::string& dir);

// The state file's text for a set of records (sorted ids, empty fields left
// out) and its lenient reading.
std::string encodeState(const std::map<std::string, Installed>& servers);
Result<std::map<std::string, Installed>> decodeState(std::string_view text);

// The sum of the sizes of the regular files below dir (0 when missing).
int64_t dirBytes(std::string_view dir);
// The text with each placeholder replaced by its value escaped as inside a
// JSON string (expandEscaped) or as it is (expandRaw).
std::string expandEscaped(std::string_view text, const std::map<std::string, std::string>& vars);
std::string expandRaw(std::string_view text, const std::map<std::string, std::string>& vars);

// The arguments the user's own executable gets.
std::vector<std::string> customArgs(std::string_view path, const Server& srv);
// "v22.1.0" -> "22.1.0", 22, true.
struct NodeVersion {
  std::string version;
  int major = 0;
  bool ok = false;
};
NodeVersion ParseNodeVersion(std::string_view out);
// Whether version a is at least b (one to three numbers each); false when
// either is not a version.
bool versionAtLeast(std::string_view a, std::string_view b);
// Folders where npm-installed programs may live, in search order.
std::vector<std::string> npmBinDirs(const std::vector<std::string>& env);
// The version probes' default: node --version, php -n -r "echo PHP_VERSION;".
Result<std::string> runNodeVersion(const Context& ctx, const std::string& path);
Result<std::string> runPHPVersion(const Context& ctx, const std::string& path);

}  // namespace keplo::lsp
