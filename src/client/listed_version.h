// Which versions a server's list may offer. Every list of versions the tool
// reads (the version-2 lists of components, the package interface's lists
// of SDK releases) is read entry by entry with this one rule: an entry it
// could never install is left out, and the other entries stand.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::client {

// Why a version text is no version: empty, or refused by the version
// grammar; nothing when it reads. The default channel only lets a bare
// version through; which one it is plays no part.
std::optional<std::string> NoVersionReason(std::string_view text);

// Why a listed version cannot be offered: no version (NoVersionReason);
// not one directory name ("", ".", "..", "/" or a NUL byte in it), which
// its install directory must be; or holding ":", which would split that
// directory's bin/ and lib/ on a child's PATH. Nothing when it can be.
std::optional<std::string> UnlistableReason(std::string_view text);

// Leaves out of `entries` (records with a `version`) those UnlistableReason
// refuses, each with a Debug line "<prefix><server> listed version %q for
// <package>: <reason>; the entry is left out".
template <class Entry>
void DropUnlistable(std::vector<Entry>& entries, std::string_view prefix, std::string_view server,
                    std::string_view package);

// ---- implementation ----

void LogUnlistable(std::string_view prefix, std::string_view server, std::string_view package,
                   std::string_view version, std::string_view reason);

template <class Entry>
void DropUnlistable(std::vector<Entry>& entries, std::string_view prefix, std::string_view server,
                    std::string_view package) {
  std::erase_if(entries, [&](const Entry& listed) {
    auto reason = UnlistableReason(listed.version);
    if (!reason) return false;
    LogUnlistable(prefix, server, package, listed.version, *reason);
    return true;
  });
}

}  // namespace orvo::client
