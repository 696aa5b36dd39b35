// A one-line text progress bar on standard output for long transfers, and the
// progress callback that forwards every record to the machine-readable
// progress output and redraws the bar. The bar is for a person at a terminal
// only: never in JSON mode, without a terminal on standard output, on CI
// runners or in non-interactive mode.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/progress.h"

namespace orvo::client::common {

struct ProgressBarConfig {
  int64_t width = 31;  // cells between the brackets
  std::string filled_char = "=";
  std::string empty_char = " ";
  bool show_speed = true;
  bool show_eta = true;
  bool show_percent = true;
  // Phases the callback draws for; empty means every phase.
  std::vector<models::ProgressPhase> filter_phases{models::kPhaseDownload};
  std::string message;  // label before the bar
  // Redraw memory: bytes of the last line (unpadded) and the terminal lines
  // it took (0 after a finished bar).
  int64_t last_output_len = 0;
  int64_t last_lines_count = 0;
};

ProgressBarConfig DefaultProgressBarConfig();

// Whether a bar may be drawn now (the environment is read at every call).
bool ShouldShowProgressBar();

// Passes every record to ReportProgress, then draws it when a bar may be
// shown, its phase passes the filter and its percentage changed. A null
// config means a new default one.
models::ProgressCallback NewProgressBarCallback(
    std::shared_ptr<ProgressBarConfig> config = nullptr);

// Draws one record (a null config draws with a fresh default record).
void RenderProgressBar(const models::ProgressUpdate& update, ProgressBarConfig* config = nullptr);

// Ends the line of a bar that was drawn and never reached 100 % (a transfer
// that failed or was interrupted), so that what the tool writes next starts
// on a line of its own. Nothing when no unfinished bar is on screen.
void EndProgressBarLine(ProgressBarConfig* config);

// ---- terminal seam (tests) ----
struct Terminal {
  std::function<bool()> is_terminal;            // standard output is a terminal
  std::function<int()> width;                   // columns; <= 0 when unknown
  std::function<void(std::string_view)> write;  // to standard output
};
// The terminal of standard output.
Terminal RealTerminal();
class ScopedTerminalForTesting {
 public:
  explicit ScopedTerminalForTesting(Terminal terminal);
  ~ScopedTerminalForTesting();
  ScopedTerminalForTesting(const ScopedTerminalForTesting&) = delete;
  ScopedTerminalForTesting& operator=(const ScopedTerminalForTesting&) = delete;

 private:
  Terminal previous_;
};

}  // namespace orvo::client::common
