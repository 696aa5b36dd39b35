// The file work of every component install: fetching a package from the
// address the server handed out, and checking its SHA-256 digest. Nothing
// here draws progress or logs. Extraction is tools::ExtractComponentPackage.
#pragma once

#include <string>

#include "errors/errors.h"
#include "fileops/file.h"

namespace orvo::cli::component {

// GETs `url` into the open `file` (one attempt, two hours for the whole
// exchange, redirects followed) and returns the SHA-256 digest of what was
// written, in lower-case hex. The address is a ready-made download link: no
// token and no version header go with it, whatever its host. Only status
// 200 is accepted. Errors: "build download request: ...", "download: ...",
// "download returned HTTP <status>", "write download: ...". Whatever
// arrived before a failure stays in the file.
Result<std::string> DownloadFile(const std::string& url, fileops::File& file);

// Compares a digest with the expected hex text in any case: "SHA256
// mismatch: expected <expected as given>, got <actual>".
Err MatchSHA256(const std::string& actual_hex, const std::string& expected_hex);

}  // namespace orvo::cli::component
