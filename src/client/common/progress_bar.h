// A one-line text progress bar on standard output for long transfers, and the
// progress callback that forwards every record to the machine-readable
// progress output and redraws the bar. The bar is for a person at a terminal
// only: never in JSON mode, without a terminal on standard output, on CI
// runners or in non-interactive mode.
//
// The line always fits the terminal's width (one column short of it, so that
// no terminal wraps it): the bar narrows first, then the speed goes, then the
// time left, then the label is cut and dropped, and last the bar itself. On a
// terminal without cursor control (TERM=dumb) each drawing is a line of its
// own, one per tenth of the transfer.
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
  // Redraw memory: columns of the last line (unpadded) and the terminal lines
  // it took (0 after a finished bar).
  int64_t last_output_len = 0;
  int64_t last_lines_count = 0;
  // Without cursor control: the last tenth (0 to 10) a line was written for.
  int64_t last_tenth_written = -1;
};

ProgressBarConfig DefaultProgressBarConfig();

// Whether a bar may be drawn now (the environment is read at every call).
bool ShouldShowProgressBar();

// Whether the terminal takes no cursor control (TERM=dumb): a bar is then
// drawn as whole lines.
bool WithoutCursorControl();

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

// The bar of a transfer whose bytes its caller counts (a component package
// download): the same line as a package download's, with its speed and time
// left, drawn when a bar may be shown and the percentage moved, and nothing
// when the size is not announced. It sends no progress records.
class TransferBar {
 public:
  TransferBar(std::string message, int64_t announced_size);
  ~TransferBar() { End(); }
  TransferBar(const TransferBar&) = delete;
  TransferBar& operator=(const TransferBar&) = delete;

  // `received` bytes have arrived so far (0 at the start).
  void Update(int64_t received);
  // Ends a line left unfinished (a transfer that failed short of 100 %).
  void End() { EndProgressBarLine(&config_); }

 private:
  ProgressBarConfig config_;
  models::DownloadProgress progress_;
  double last_percent_ = -1;
};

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
