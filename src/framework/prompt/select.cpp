#include "framework/prompt/select.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/io.h"
#include "framework/prompt/raw_mode.h"

namespace orvo::framework::prompt {

const Err ErrNotInteractive = errors::Sentinel("not an interactive terminal");
const Err ErrAborted = errors::Sentinel("selection aborted");

std::optional<unsigned char> FdReader::ReadByte() {
  unsigned char c = 0;
  for (;;) {
    if (resume_fd_ >= 0) {
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {resume_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (::read(resume_fd_, buf, sizeof buf) > 0) {
        }
        if (on_resumed) on_resumed();
        continue;
      }
      // Anything else on the terminal (data, a hang-up, an error) is for
      // the read to report.
    }
    ssize_t n = ::read(fd_, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

// A list that cannot be drawn is still answered by the keys read; the choice
// is the outcome.
void FdWriter::Write(std::string_view text) { (void)base::WriteAll(fd_, text); }

std::string CursorUp(int n) { return fmt::format("\033[{}A", n); }

Key ReadKey(ByteReader& in) {
  auto c = in.ReadByte();
  if (!c) return Key::kEOF;
  switch (*c) {
    case 3:
      return Key::kInterrupt;
    case 10:
    case 13:
      return Key::kEnter;
    case 27: {
      // Both bytes of the sequence are read before deciding, so a foreign
      // sequence is swallowed whole rather than leaking bytes as keys.
      auto first = in.ReadByte();
      if (!first) return Key::kUnknown;
      auto second = in.ReadByte();
      if (!second || *first != '[') return Key::kUnknown;
      if (*second == 'A') return Key::kUp;
      if (*second == 'B') return Key::kDown;
      return Key::kUnknown;
    }
    default:
      return Key::kUnknown;
  }
}

std::string FormatLine(std::string_view item, int index, int selected) {
  if (index == selected) {
    return fmt::format("\u25b8 {}{}{}", kHighlight, item, kReset);
  }
  return fmt::format("  {}", item);
}

namespace {

// One selection's state. Each draw, clear and finish is one write, so the
// block never shows half-drawn.
class Selector {
 public:
  Selector(std::string_view label, const std::vector<std::string>& items, TextWriter& out)
      : label_(label), items_(items), out_(out) {}

  int Lines() const { return static_cast<int>(items_.size()) + 1; }

  void Draw() {
    std::string s;
    if (drawn_) s += CursorUp(Lines());
    s += kClearLine;
    s += label_;
    s += "\r\n";
    for (size_t i = 0; i < items_.size(); ++i) {
      s += kClearLine;
      s += FormatLine(items_[i], static_cast<int>(i), selected_);
      s += "\r\n";
    }
    out_.Write(s);
    drawn_ = true;
  }

  // Draws the block afresh where the cursor stands, the mark kept: what
  // was drawn before may be gone or scrolled away.
  void Redraw() {
    drawn_ = false;
    Draw();
  }

  void Clear() { out_.Write(ClearText()); }

  void Finish() {
    std::string s = ClearText();
    s += label_;
    s += ' ';
    s += items_[static_cast<size_t>(selected_)];
    s += "\r\n";
    out_.Write(s);
  }

  void Up() {
    int n = static_cast<int>(items_.size());
    selected_ = (selected_ + n - 1) % n;
  }
  void Down() { selected_ = (selected_ + 1) % static_cast<int>(items_.size()); }
  int Selected() const { return selected_; }

 private:
  std::string ClearText() const {
    std::string s = CursorUp(Lines());
    for (int i = 0; i < Lines(); ++i) {
      s += kClearLine;
      s += "\r\n";
    }
    s += CursorUp(Lines());
    return s;
  }

  std::string label_;
  const std::vector<std::string>& items_;
  TextWriter& out_;
  int selected_ = 0;
  bool drawn_ = false;
};

}  // namespace

Result<int> RunSelect(std::string_view label, const std::vector<std::string>& items, ByteReader& in,
                      TextWriter& out) {
  if (items.empty()) return errors::Fail(errors::New("no items to select"));
  Selector sel(label, items, out);
  sel.Draw();
  in.on_resumed = [&sel] { sel.Redraw(); };
  struct Unhook {
    ByteReader& in;
    ~Unhook() { in.on_resumed = nullptr; }
  } unhook{in};
  for (;;) {
    switch (ReadKey(in)) {
      case Key::kUp:
        sel.Up();
        sel.Draw();
        break;
      case Key::kDown:
        sel.Down();
        sel.Draw();
        break;
      case Key::kEnter:
      case Key::kEOF:
        sel.Finish();
        return sel.Selected();
      case Key::kInterrupt:
        sel.Clear();
        return errors::Fail(ErrAborted);
      case Key::kUnknown:
        break;
    }
  }
}

Result<int> Select(std::string_view label, const std::vector<std::string>& items) {
  if (items.empty()) return errors::Fail(errors::New("no items to select"));
  if (::isatty(STDIN_FILENO) != 1) return errors::Fail(ErrNotInteractive);
  auto raw = RawMode::Enter(STDIN_FILENO, STDOUT_FILENO);
  if (!raw) return errors::Fail(errors::Wrap(raw.error(), "failed to set raw mode"));
  FdWriter out(STDOUT_FILENO);
  out.Write(kHideCursor);
  FdReader in(STDIN_FILENO, (*raw)->ResumeFd());
  Result<int> chosen = RunSelect(label, items, in, out);
  (*raw)->Restore();
  return chosen;
}

}  // namespace orvo::framework::prompt
