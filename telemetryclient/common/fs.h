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

// Writes `data` to a new temporary file in `dir` (name "<prefix><random>"),
// flushed to disk, with exactly `mode`; returns its path. The file is
// removed again on failure.
orvo::Result<std::string> WriteTempFile(const std::string& dir, const std::string& prefix,
                                        std::string_view data, mode_t mode);

}  // namespace telemetryclient::common
