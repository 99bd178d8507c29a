// The operating system's version in a form safe for logs and reports.
// Linux has no single product version setting; /etc/os-release's VERSION_ID
// (or, without it, PRETTY_NAME) stands in. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace keplo::osinfo {

// The cleaned version of the system (empty when unknown): Clean of the
// os-release file's VERSION_ID, else PRETTY_NAME.
std::string Version();
// The same, read from the given os-release file (tests).
std::string VersionFrom(const std::string& os_release_path);

// Cleans a raw version value: trailing zero bytes dropped, white space cut at
// both ends, every character below 32 or equal to 127 dropped, at most 64
// bytes kept.
std::string Clean(std::string_view raw);

// The value of one key of an os-release text (quotes removed), or empty.
std::string OsReleaseValue(std::string_view text, std::string_view key);

}  // namespace keplo::osinfo
