// The single-write output path and the one way the process ends.
#pragma once

#include <string_view>

#include "errors/errors.h"

namespace orvo::base {

// Writes all of `data` to `fd`, as one write() call whenever the kernel
// takes it whole, so records from different writers never interleave.
Err WriteAll(int fd, std::string_view data);

// Ends the process at once with code mod 256. Detached threads are
// abandoned; no static destructors run.
[[noreturn]] void ExitProcess(int64_t code);

}  // namespace orvo::base
