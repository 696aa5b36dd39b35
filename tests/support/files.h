// Small file helpers for tests.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace orvo::test_support {

// The whole file ("" when it cannot be read).
std::string ReadText(const std::string& path);
// Writes the file anew, creating missing parent folders; `mode`, when given,
// is applied afterwards.
void WriteText(const std::string& path, const std::string& text,
               std::optional<mode_t> mode = std::nullopt);
// Writes a "#!/bin/sh" script with the body, executable.
void WriteScript(const std::string& path, const std::string& body);
// Whether anything (a dangling link included) stands at the path.
bool Exists(const std::string& path);
// The permission bits, 0 when the path does not exist.
mode_t ModeOf(const std::string& path);
// A new, empty folder under the temporary folder, its name starting with `label`.
std::string MakeTempDir(const std::string& label = "orvo-test");
// Removes the tree, making read-only folders in it writable first.
void RemoveTree(const std::string& path);
// Every entry below `root`, by its path relative to `root`: its mode, and a
// file's bytes or a link's target. What must survive a refused removal or a
// move unchanged, byte for byte.
std::map<std::string, std::string> TreeSnapshot(const std::string& root);

}  // namespace orvo::test_support
