#include "client/common/progress_bar.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "base/io.h"
#include "base/time.h"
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

// The bar keeps at least this many cells while fields are dropped to make
// room (fewer when it is configured narrower).
constexpr int64_t kMinCells = 10;
// A label cut to fit keeps at least this many columns, "..." included.
constexpr int64_t kMinLabel = 8;
// Room kept for the texts that change at every drawing ("100.0%", "1023.9
// KB/s", "59m 59s"), so that the bar keeps its length while they grow and
// shrink.
constexpr int64_t kPercentRoom = 6;
constexpr int64_t kSpeedRoom = 11;
constexpr int64_t kEtaRoom = 7;

// Columns a text takes on the terminal: one per character.
int64_t Columns(std::string_view s) {
  int64_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

// The first `columns` columns of `s`, never cutting a character in two.
std::string FirstColumns(std::string_view s, int64_t columns) {
  size_t end = 0;
  for (int64_t n = 0; end < s.size(); ++end) {
    if ((static_cast<unsigned char>(s[end]) & 0xc0) != 0x80 && n++ == columns) break;
  }
  return std::string(s.substr(0, end));
}

// The parts of one drawing, before they are fitted.
struct Parts {
  std::string label;    // the configured message; empty for none
  std::string percent;  // "50.0%"; empty when not shown
  std::string speed;    // empty when not shown
  std::string eta;      // empty when not shown
};

// The columns a field the bar shows takes with what stands before it,
// counting at least `room` for its text, also in a record that has none (the
// first one has no time left yet): the bar keeps its length from the first
// drawing on.
int64_t Room(bool shown, const std::string& text, std::string_view before, int64_t room) {
  if (!shown) return 0;
  return Columns(before) + std::max(room, Columns(text));
}

std::string Assemble(const ProgressBarConfig& c, double percent, const std::string& label,
                     int64_t cells, bool with_bar, const Parts& p, bool speed, bool eta) {
  std::string line;
  if (!label.empty()) line += fmt::format("{}: ", label);
  if (with_bar) {
    const double exact = static_cast<double>(cells) * percent / 100.0;
    const int64_t filled = std::clamp<int64_t>(static_cast<int64_t>(std::trunc(exact)), 0, cells);
    line += "[";
    for (int64_t i = 0; i < cells; ++i) line += i < filled ? c.filled_char : c.empty_char;
    line += "]";
  }
  if (!p.percent.empty()) line += (line.empty() ? "" : " ") + p.percent;
  if (speed && !p.speed.empty()) line += fmt::format(" - {}", p.speed);
  if (eta && !p.eta.empty()) line += fmt::format(" - ETA: {}", p.eta);
  return line;
}

// The line of one drawing in at most `columns` columns.
std::string FitLine(const ProgressBarConfig& c, const models::ProgressUpdate& update,
                    int64_t columns) {
  Parts p;
  p.label = c.message;
  if (c.show_percent) p.percent = fmt::format("{:.1f}%", update.progress_percent);
  if (c.show_speed) p.speed = update.speed;
  if (c.show_eta) p.eta = update.eta;
  const double percent = update.progress_percent;
  const int64_t cells = std::max<int64_t>(0, c.width);
  const int64_t min_cells = std::min(kMinCells, cells);
  const int64_t percent_room = Room(c.show_percent, p.percent, " ", kPercentRoom);
  const int64_t label_room = p.label.empty() ? 0 : Columns(p.label) + 2;

  // Everything, without the speed, without the time left too: the first
  // that leaves the bar its least cells, with the bar as long as it may be.
  const struct { bool speed, eta; } tries[] = {{true, true}, {false, true}, {false, false}};
  for (const auto& t : tries) {
    const int64_t fixed = label_room + 2 + percent_room +
                          (t.speed ? Room(c.show_speed, p.speed, " - ", kSpeedRoom) : 0) +
                          (t.eta ? Room(c.show_eta, p.eta, " - ETA: ", kEtaRoom) : 0);
    if (columns - fixed >= min_cells) {
      return Assemble(c, percent, p.label, std::min(cells, columns - fixed), true, p, t.speed,
                      t.eta);
    }
  }
  // The label cut, then none.
  const int64_t bar_room = 2 + min_cells + percent_room;
  if (!p.label.empty() && columns - bar_room - 2 >= kMinLabel) {
    const std::string cut = FirstColumns(p.label, columns - bar_room - 2 - 3) + "...";
    return Assemble(c, percent, cut, min_cells, true, p, false, false);
  }
  if (columns >= bar_room) {
    return Assemble(c, percent, "", std::min(cells, columns - 2 - percent_room), true, p, false,
                    false);
  }
  // The percentage alone (or the bar, when none is shown), cut to the width.
  const std::string last =
      p.percent.empty() ? Assemble(c, percent, "", min_cells, true, p, false, false) : p.percent;
  return FirstColumns(last, columns);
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

bool WithoutCursorControl() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::string_view(term) == "dumb";
}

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

  int64_t term_width = term.width ? term.width() : 0;
  if (term_width <= 0) term_width = 80;
  // One column short of the width: a line that fills the last column makes
  // some terminals wrap before the next carriage return.
  const std::string line = FitLine(c, update, std::max<int64_t>(1, term_width - 1));
  const int64_t len = Columns(line);

  if (WithoutCursorControl()) {
    // Neither a carriage return nor an erase: whole lines, the first drawing
    // and then one for each tenth reached.
    // Cut toward zero, as the cells are; a negative percentage counts as 0.
    const int64_t tenth =
        std::clamp<int64_t>(static_cast<int64_t>(std::trunc(update.progress_percent / 10)), 0, 10);
    if (tenth <= c.last_tenth_written) return;
    c.last_tenth_written = tenth;
    c.last_lines_count = 0;
    c.last_output_len = 0;
    term.write(line + "\n");
    return;
  }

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
  // Blanks over what the previous line left, within the width.
  const int64_t cover = std::min(c.last_output_len, term_width - 1);
  if (cover > len) padded += std::string(static_cast<size_t>(cover - len), ' ');
  c.last_output_len = len;
  out += padded;
  if (update.progress_percent >= 100) {
    out += "\n";
    c.last_lines_count = 0;
  }
  term.write(out);
}

TransferBar::TransferBar(std::string message, int64_t announced_size) {
  config_.message = std::move(message);
  progress_.bytes_total = announced_size;
  progress_.start_time = base::Time::Now();
}

void TransferBar::Update(int64_t received) {
  if (progress_.bytes_total <= 0 || !ShouldShowProgressBar()) return;
  // The figures of a package download's records: whole bytes per second
  // since the start, the time left at that speed.
  progress_.bytes_transferred = received;
  progress_.last_update = base::Time::Now();
  const double secs =
      std::chrono::duration<double>(progress_.last_update.Sub(progress_.start_time)).count();
  if (secs > 0) progress_.speed = static_cast<int64_t>(static_cast<double>(received) / secs);
  auto [percent, left] = progress_.CalculateProgress();
  if (tools::FloatEqual(percent, last_percent_)) return;
  last_percent_ = percent;
  models::ProgressUpdate update;
  update.phase = models::kPhaseDownload;
  update.progress_percent = percent;
  update.bytes_transferred = received;
  update.bytes_total = progress_.bytes_total;
  update.speed = progress_.FormatSpeed();
  update.eta = models::FormatETA(left);
  RenderProgressBar(update, &config_);
}

void EndProgressBarLine(ProgressBarConfig* config) {
  if (!config || config->last_lines_count == 0) return;
  CurrentTerminal().write("\n");
  config->last_lines_count = 0;
  config->last_output_len = 0;
}

}  // namespace orvo::client::common
