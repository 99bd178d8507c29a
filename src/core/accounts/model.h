// The agent-account model: which agents have accounts, how an account's
// folder is named, cleaned and compared, how ids are made, and how a process
// environment is pointed at an account.
//
// An account key is the cleaned folder of a stored account, or the empty
// text for the agent's default account. Keys are compared byte for byte;
// every cleaning goes through path::Clean.
//
// Thread-safety: pure functions (resolveRoot and sameRoot read the file
// system).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keplo::core::accounts {

// The agents with accounts, in their fixed order.
inline constexpr std::string_view kAccountAgents[] = {"claude", "codex"};
bool HasAccounts(std::string_view agent);
// The variable that points the agent at an account folder; "" for agents
// without accounts.
std::string_view AccountVar(std::string_view agent);

// The default folder of an agent, given a lookup of the agents' environment
// and the home folder; "" for agents without accounts.
std::string DefaultRoot(std::string_view agent, const std::function<std::string(std::string_view)>& getenv,
                        std::string_view home);

// The folder's real path as far as it resolves: the whole path, else its
// parent joined with the last element, else the cleaned path.
std::string ResolveRoot(std::string_view folder);

// Whether the file system folds letter case when it compares names. macOS
// file systems do, Linux ones do not.
#ifdef __APPLE__
inline constexpr bool kFoldsCase = true;
#else
inline constexpr bool kFoldsCase = false;
#endif

// Whether both folders name the same folder: resolved through links, then
// compared exactly, or with simple case folding where the file system folds
// case (fold_case).
bool SameRoot(std::string_view a, std::string_view b, bool fold_case = kFoldsCase);

// The slug of an account name: lower case, letters a to z and digits kept,
// each run of anything else one "-" (none at either end).
std::string AccountSlug(std::string_view name);

// The first free id of agent:slug, agent:slug-2, agent:slug-3, ...
std::string NextAccountID(std::string_view agent, std::string_view slug,
                          const std::function<bool(std::string_view id)>& taken);

// The number of characters (code points) of a text; invalid bytes count one
// each.
size_t CodePoints(std::string_view s);

// The environment pointed at the account: every entry of the agent's
// variable removed, then the variable set to the cleaned folder at the end.
// Agents without accounts and the empty folder leave the list unchanged.
std::vector<std::string> WithAccount(std::span<const std::string> env, std::string_view agent,
                                     std::string_view folder);

// The base list without the variables that the overrides name, then the
// overrides in their order.
std::vector<std::string> OverrideEnv(std::span<const std::string> base, std::span<const std::string> overrides);

}  // namespace keplo::core::accounts
