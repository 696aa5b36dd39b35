// Small file helpers of the library; errors carry the errno as a
// SystemError so that orvo::errors::IsNotExist and friends work.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "errors/errors.h"
#include "fileops/staging.h"

namespace telemetryclient::common {

// "<op> <path>: <system text>" keeping the errno in the chain.
orvo::Err PathError(std::string_view op, const std::string& path, int code);

// Creates `path` and its missing parents with `mode`; an existing
// directory is success.
orvo::Err MkdirAll(const std::string& path, mode_t mode);

orvo::Result<std::string> ReadWholeFile(const std::string& path);

// Writes `data` to a new temporary file in `dir`, flushed to disk, with
// exactly `mode`, for the caller to rename or link into place. Its name is
// a staging entry's, "<prefix><pid>-<16 hex digits>" (fileops::MakeStagingFile),
// and the file stays locked until the returned entry lets go, so that what a
// killed write left is told from a live one: before it makes its own, the
// write removes such files of `prefix` that no live write holds
// (fileops::RemoveStaleStaging). The file is removed again on failure.
orvo::Result<orvo::fileops::StagingEntry> WriteTempFile(const std::string& dir,
                                                        const std::string& prefix,
                                                        std::string_view data, mode_t mode);

}  // namespace telemetryclient::common
