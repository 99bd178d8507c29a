// The language-server registry: the one table of the language servers Keplo
// offers, with how each is obtained, started and limited.
//
// The registry is a JSON document built into the executable (registry/ beside
// this file). Embedded() reads it once, checks every entry against the rules
// of validate() and checks the embedded npm lock folders against it; a
// registry with any violation is refused whole, every violation listed.
//
// Thread-safety: a Registry never changes once built; every lookup returns
// copies, so one Registry is shared by every thread without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/record.h"

namespace keplo::lsp {

class NpmFiles;

// The eight target names, in their fixed order.
inline constexpr std::string_view kTargets[] = {
    "darwin_arm64", "darwin_x64",  "linux_x64_gnu", "linux_x64_musl",
    "linux_arm64_gnu", "linux_arm64_musl", "win_x64", "win_arm64",
};

// Sources: how a server is obtained.
inline constexpr std::string_view kSourceDownload = "download";
inline constexpr std::string_view kSourceNpm = "npm";
inline constexpr std::string_view kSourceGo = "go";
inline constexpr std::string_view kSourceNode = "node";

// The download of one target.
struct Asset {
  std::string URL;       // https address
  std::string SHA256;    // 64 lower-case hex digits
  int64_t Size = 0;      // exact download size in bytes
  std::string Archive;   // "tar.gz", "gz", "zip" or "none"
  std::string Binary;    // the program inside the unpacked download, relative, with "/"
  int64_t Unpacked = 0;  // total unpacked size in bytes

  // The first failed asset rule, or success.
  Error validate() const;
};
KEPLO_RECORD(Asset, (), (URL, SHA256, Size, Archive, Binary, Unpacked));

// What an npm server installs.
struct NpmInstall {
  std::string Package;   // npm package name
  std::string Lock;      // embedded lock folder; entries sharing it share one install
  std::string Entry;     // the server's script under the install folder (node_modules/...)
  int64_t Size = 0;      // bytes npm downloads
  int64_t Unpacked = 0;  // bytes on disk after the install
};
KEPLO_RECORD(NpmInstall, (), (Package, Lock, Entry, Size, Unpacked));

// How a server that runs project code runs in a project that is not trusted.
// Its texts may name the placeholders ${root}, ${safe} and ${install}.
struct SafeMode {
  json::Map<std::string, json::RawJson> Settings;
  json::RawJson InitializationOptions;
  json::Map<std::string, std::string> Env;
  json::Map<std::string, std::string> ConfigFiles;

  // Returns true iff the initialization options, a settings value, an env
  // value or a config file's content names "${install}".
  bool NeedsInstall() const;
};
KEPLO_RECORD(SafeMode, (), (Settings, InitializationOptions, Env, ConfigFiles));

// A runtime that must be present.
struct Requirement {
  std::string Runtime;  // "node" or "php"
  std::string Min;      // one to three dot-separated numbers
};
KEPLO_RECORD(Requirement, (), (Runtime, Min));

// How projects nested in the root are announced to the server.
struct ChildDiscovery {
  json::List<std::string> RootManifests;
  std::string ChildManifest;
  std::string Option;  // dotted path in the initialization options
};
KEPLO_RECORD(ChildDiscovery, (), (RootManifests, ChildManifest, Option));

// Another server for the same languages that users install themselves.
struct Alternative {
  std::string Name;
  std::string Binary;
  std::string Homepage;
  std::string Install;
};
KEPLO_RECORD(Alternative, (), (Name, Binary, Homepage, Install));

// One registry entry. Fields are read from the JSON keys of the same name
// (matched without regard to case: `ID` from "id"); absent optional members
// read as empty. Raw members keep their original text.
struct Server {
  std::string ID;
  std::string Name;
  std::string Label;
  json::List<std::string> Languages;
  json::Map<std::string, std::string> LanguageIDs;
  std::string Licence;
  std::string Homepage;
  std::string Version;
  std::string Source;
  std::string Host;
  json::List<std::string> Args;
  std::string ClientProcessIDFlag;
  json::RawJson InitializationOptions;
  json::Map<std::string, std::string> Env;
  json::Map<std::string, std::string> ConfigFiles;
  std::string ConfigEnv;
  std::string ConfigEnvWindows;
  std::string PHPVersionFile;
  std::string ProjectCode;
  bool RunsProjectCode = false;
  std::optional<lsp::SafeMode> SafeMode;
  bool Formats = false;
  std::string Toolchain;
  std::string Module;
  int64_t BuiltSize = 0;
  json::Map<std::string, Asset> Targets;
  json::Map<std::string, std::string> Unsupported;
  std::optional<lsp::Alternative> Alternative;
  json::Map<std::string, json::RawJson> Settings;
  int64_t MemoryLimitMB = 0;
  int64_t Priority = 0;
  std::optional<Requirement> Requires;
  std::optional<NpmInstall> Npm;
  std::string Schemas;
  bool PushSettings = false;
  json::List<std::string> NotifyAfterInit;
  std::string TypeAcquisition;
  std::optional<lsp::ChildDiscovery> ChildDiscovery;

  // The LSP language identifier of an editor language: its languageIds entry
  // when present, else the language itself.
  std::string LanguageID(std::string_view language) const;
  // The server's own memory limit in bytes; 0 means the manager's default.
  uint64_t MemoryLimit() const;
  // Returns true iff the server requires Node.js (respectively PHP).
  bool NeedsNode() const;
  bool NeedsPHP() const;
  // Whether the server may start in a project that is not trusted: always
  // when it runs no project code; never when it does and has no safe mode;
  // otherwise only with the installed program (custom = the user's own).
  bool HasSafeMode(bool custom) const;
};
KEPLO_RECORD(Server, (),
             (ID, Name, Label, Languages, LanguageIDs, Licence, Homepage, Version, Source, Host, Args,
              ClientProcessIDFlag, InitializationOptions, Env, ConfigFiles, ConfigEnv, ConfigEnvWindows,
              PHPVersionFile, ProjectCode, RunsProjectCode, SafeMode, Formats, Toolchain, Module, BuiltSize,
              Targets, Unsupported, Alternative, Settings, MemoryLimitMB, Priority, Requires, Npm, Schemas,
              PushSettings, NotifyAfterInit, TypeAcquisition, ChildDiscovery));

// The registry: its entries in order; the order breaks every lookup's ties.
struct Registry {
  json::List<lsp::Server> Servers;

  // Every rule of the registry check; all violations joined, one per line,
  // in the order found.
  Error validate() const;

  // The first entry whose id equals id exactly; an empty entry and false
  // when none.
  std::pair<lsp::Server, bool> Server(std::string_view id) const;
  // The entries serving an editor language (exact, case-sensitive), in
  // registry order, then stably by priority, higher first.
  std::vector<lsp::Server> ServersFor(std::string_view language) const;
  // The first of ServersFor.
  std::pair<lsp::Server, bool> ForLanguage(std::string_view language) const;
  // The entry with id "node".
  std::pair<lsp::Server, bool> Node() const;
};
KEPLO_RECORD(Registry, (), (Servers));

// Decodes a registry document and checks it. A decoding failure gives
// "lsp: registry: <decoder error>"; a rule violation gives validate's error.
Result<Registry> Parse(std::string_view data);

// Parses the embedded registry and checks the embedded npm lock folders
// against it; either error gives no registry.
Result<Registry> Embedded();

// The placeholders ("${...}") a text names, in order; ok turns false, and the
// search stops, at the first that is not ${root}, ${safe} or ${install}.
struct Placeholders {
  std::vector<std::string> names;
  bool ok = true;
};
Placeholders placeholders(std::string_view text);

// Checks that a path is relative, uses "/" and stays inside its folder:
// "must be a relative slash path" or "must be clean and stay inside".
Error checkRel(std::string_view path);

}  // namespace keplo::lsp
