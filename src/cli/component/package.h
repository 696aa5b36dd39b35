// The file work of every component install: fetching a package from the
// address the server handed out, and checking its SHA-256 digest. Nothing
// here draws progress (the caller may follow the bytes) or logs. Extraction is
// tools::ExtractComponentPackage.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "errors/errors.h"
#include "fileops/context.h"
#include "fileops/file.h"

namespace orvo::cli::component {

// GETs `url` into the open `file` (one attempt, two hours for the whole
// exchange, redirects followed) and returns the SHA-256 digest of what was
// written, in lower-case hex. The address is a ready-made download link: the
// request carries no headers of its own (no token, version header, Accept,
// Content-Type or User-Agent), whatever its host. Only status 200 is
// accepted. With `announced_size` above 0 the transfer stops as soon as the
// body grows past it. `ctx` ends the transfer early (an interrupt). Errors:
// "build download request: ...", "download: ...", "download returned HTTP
// <status>", "write download: ...". Whatever arrived before a failure of
// the transfer stays in the file. The bytes take the one download road
// (transport/download.h), hashed on a thread of their own. `on_received`,
// when set, hears the bytes received so far after each piece.
Result<std::string> DownloadFile(const fileops::Context& ctx, const std::string& url,
                                 fileops::File& file, int64_t announced_size = 0,
                                 const std::function<void(int64_t)>& on_received = {});

// Compares a digest with the expected hex text in any case: "SHA256
// mismatch: expected <expected as given>, got <actual>".
Err MatchSHA256(const std::string& actual_hex, const std::string& expected_hex);

}  // namespace orvo::cli::component
