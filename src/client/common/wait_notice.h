// The line that tells the person at the terminal what a request has been
// waiting for (the transport's wait notice), shown where a progress bar
// would be drawn.
#pragma once

#include <string>

namespace orvo::client::common {

// Writes `text` as a line of its own when a progress bar may be shown now
// (ShouldShowProgressBar: a terminal, human mode, not CI, not
// non-interactive); with `mid_body`, first ends the line a download's bar
// may hold (none does on a terminal without cursor control). A text already shown in this run is
// not shown again, so the retries of one wait add no lines.
void ShowWaitNotice(const std::string& text, bool mid_body);

}  // namespace orvo::client::common
