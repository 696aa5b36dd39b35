#include "client/common/progress_bar.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "base/io.h"
#include "logging/logger.h"
#include "logging/status.h"
#include "tools/tools.h"

namespace orvo::client::common {
namespace {

std::mutex& TerminalMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
Terminal& TerminalSlot() {
  static auto* t = new Terminal(RealTerminal());
  return *t;
}
Terminal CurrentTerminal() {
  std::lock_guard lock(TerminalMu());
  return TerminalSlot();
}

bool EnvIs(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && value == v;
}

// The Boolean texts that count as true.
bool EnvTrue(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

}  // namespace

Terminal RealTerminal() {
  Terminal t;
  t.is_terminal = [] { return ::isatty(1) == 1; };
  t.width = [] {
    struct winsize ws {};
    if (::ioctl(1, TIOCGWINSZ, &ws) != 0) return 0;
    return static_cast<int>(ws.ws_col);
  };
  // A progress bar is advisory: one that cannot be drawn fails no download.
  t.write = [](std::string_view s) { (void)base::WriteAll(1, s); };
  return t;
}

ScopedTerminalForTesting::ScopedTerminalForTesting(Terminal terminal) {
  std::lock_guard lock(TerminalMu());
  previous_ = TerminalSlot();
  TerminalSlot() = std::move(terminal);
}
ScopedTerminalForTesting::~ScopedTerminalForTesting() {
  std::lock_guard lock(TerminalMu());
  TerminalSlot() = previous_;
}

ProgressBarConfig DefaultProgressBarConfig() { return ProgressBarConfig{}; }

bool ShouldShowProgressBar() {
  auto logger = logging::GlobalLogger();
  if (logger && logger->GetOutputMode() == logging::kModeJSON) return false;
  if (!CurrentTerminal().is_terminal()) return false;
  if (EnvIs("CI", "true")) return false;
  if (EnvIs("GITHUB_ACTIONS", "true")) return false;
  if (EnvTrue("NONINTERACTIVE")) return false;
  return true;
}

models::ProgressCallback NewProgressBarCallback(std::shared_ptr<ProgressBarConfig> config) {
  if (!config) config = std::make_shared<ProgressBarConfig>();
  auto last_percent = std::make_shared<double>(-1);
  return [config, last_percent](models::ProgressUpdate update) {
    logging::ReportProgress(update);
    if (!ShouldShowProgressBar()) return;
    if (!config->filter_phases.empty()) {
      bool wanted = false;
      for (const auto& p : config->filter_phases) wanted = wanted || p == update.phase;
      if (!wanted) return;
    }
    if (tools::FloatEqual(update.progress_percent, *last_percent)) return;
    *last_percent = update.progress_percent;
    RenderProgressBar(update, config.get());
  };
}

void RenderProgressBar(const models::ProgressUpdate& update, ProgressBarConfig* config) {
  ProgressBarConfig fresh;
  ProgressBarConfig& c = config ? *config : fresh;
  Terminal term = CurrentTerminal();

  int64_t width = std::max<int64_t>(0, c.width);
  double cells = static_cast<double>(width) * update.progress_percent / 100.0;
  int64_t filled = static_cast<int64_t>(std::trunc(cells));
  filled = std::clamp<int64_t>(filled, 0, width);
  std::string bar;
  for (int64_t i = 0; i < width; ++i) bar += i < filled ? c.filled_char : c.empty_char;

  std::string line;
  if (!c.message.empty()) line += fmt::format("{}: ", c.message);
  line += fmt::format("[{}]", bar);
  if (c.show_percent) line += fmt::format(" {:.1f}%", update.progress_percent);
  if (c.show_speed && !update.speed.empty()) line += fmt::format(" - {}", update.speed);
  if (c.show_eta && !update.eta.empty()) line += fmt::format(" - ETA: {}", update.eta);

  int64_t term_width = term.width ? term.width() : 0;
  if (term_width <= 0) term_width = 80;
  int64_t len = static_cast<int64_t>(line.size());
  int64_t lines = std::max<int64_t>(1, (len + term_width - 1) / term_width);

  // Erase the previous drawing and return to its first line.
  std::string out;
  if (c.last_lines_count < 2) {
    out += "\r";
  } else {
    for (int64_t i = 0; i < c.last_lines_count; ++i) {
      if (i > 0) out += "\x1b[F";
      out += "\r\x1b[K";
    }
  }
  c.last_lines_count = lines;
  std::string padded = line;
  if (c.last_output_len > len)
    padded += std::string(static_cast<size_t>(c.last_output_len - len), ' ');
  c.last_output_len = len;
  out += padded;
  if (update.progress_percent >= 100) {
    out += "\n";
    c.last_lines_count = 0;
  }
  term.write(out);
}

void EndProgressBarLine(ProgressBarConfig* config) {
  if (!config || config->last_lines_count == 0) return;
  CurrentTerminal().write("\n");
  config->last_lines_count = 0;
  config->last_output_len = 0;
}

}  // namespace orvo::client::common
