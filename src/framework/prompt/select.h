// The arrow-key selection list: draws a label and the items, marks the
// current item (up and down move the mark, wrapping at both ends) and
// returns the index chosen with Enter.
//
// The key loop (RunSelect) works over any byte reader and text writer;
// Select runs it on standard input and output with the terminal in raw mode
// and the cursor hidden, and gives both back on every way out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace orvo::framework::prompt {

// "not an interactive terminal": standard input is no terminal.
extern const Err ErrNotInteractive;
// "selection aborted": Ctrl-C ended the selection.
extern const Err ErrAborted;

// What one key press means.
enum class Key {
  kUp = 0,         // ESC [ A
  kDown = 1,       // ESC [ B
  kEnter = 2,      // CR or LF
  kInterrupt = 3,  // Ctrl-C (byte 3)
  kEOF = 4,        // the read failed, end of input included
  kUnknown = 5,    // anything else
};

// Terminal sequences, written whatever the colour settings are.
inline constexpr std::string_view kHideCursor = "\033[?25l";
inline constexpr std::string_view kShowCursor = "\033[?25h";
inline constexpr std::string_view kClearLine = "\r\033[K";
inline constexpr std::string_view kHighlight = "\033[36;1m";
inline constexpr std::string_view kReset = "\033[0m";

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // The next byte, or nothing when the read fails (end of input included).
  virtual std::optional<unsigned char> ReadByte() = 0;

  // Set by the key loop: draws its list anew. A reader that learns, while
  // it waits, that the terminal was handed away and taken back (a stop and
  // a continue) calls it, then reads on.
  std::function<void()> on_resumed;
};

class TextWriter {
 public:
  virtual ~TextWriter() = default;
  virtual void Write(std::string_view text) = 0;
};

// Reads a descriptor one byte at a time (a read interrupted by a signal is
// retried). With `resume_fd` (RawMode::ResumeFd), waits on both and calls
// on_resumed each time that one becomes readable.
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd, int resume_fd = -1) : fd_(fd), resume_fd_(resume_fd) {}
  std::optional<unsigned char> ReadByte() override;

 private:
  int fd_;
  int resume_fd_;
};

// Writes each text with one write on a descriptor.
class FdWriter : public TextWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view text) override;

 private:
  int fd_;
};

// "\033[<n>A".
std::string CursorUp(int n);

Key ReadKey(ByteReader& in);

// The drawn text of one item: "▸ " and the highlighted item when it is the
// selected one, else two blanks and the item.
std::string FormatLine(std::string_view item, int index, int selected);

// The key loop. Enter and end of input choose the marked item (the block is
// replaced by "<label> <item>"); Ctrl-C erases the block and fails with
// ErrAborted.
Result<int> RunSelect(std::string_view label, const std::vector<std::string>& items, ByteReader& in,
                      TextWriter& out);

// RunSelect on standard input and standard output. Fails with "no items to
// select" for an empty list, ErrNotInteractive when standard input is no
// terminal and "failed to set raw mode: %w" when the terminal refuses.
Result<int> Select(std::string_view label, const std::vector<std::string>& items);

}  // namespace orvo::framework::prompt
