// Small file helpers of the library; errors carry the errno as a
// SystemError so that orvo::errors::IsNotExist and friends work.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace telemetryclient::common {

// "<op> <path>: <system text>" keeping the errno in the chain.
orvo::Err PathError(std::string_view op, const std::string& path, int code);

// Creates `path` and its missing parents with `mode`; an existing
// directory is success.
orvo::Err MkdirAll(const std::string& path, mode_t mode);

orvo::Result<std::string> ReadWholeFile(const std::string& path);

// What an entry the library runs or writes into must be so that only this
// user (or root) can change it.
struct OwnEntryRule {
  bool dir = false;           // a directory, else a regular file
  bool follow_link = false;   // a symbolic link is followed rather than refused
  bool check_writers = true;  // writable by its group or by others is refused
};
// Null when `path` keeps `rule`; else why not: the lstat (stat when links
// are followed) failure, a link, another kind of entry, a foreign owner, or
// other writers.
orvo::Err CheckOwnEntry(const std::string& path, OwnEntryRule rule);

// Writes `data` to a new temporary file in `dir` (name "<prefix><random>"),
// flushed to disk, with exactly `mode`; returns its path. The file is
// removed again on failure.
orvo::Result<std::string> WriteTempFile(const std::string& dir, const std::string& prefix,
                                        std::string_view data, mode_t mode);

}  // namespace telemetryclient::common
