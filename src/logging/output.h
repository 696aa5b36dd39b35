// The result writer (standard output or the --output-fd descriptor) and the
// path for human-only lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace orvo::logging {

// Routes results to the inherited descriptor `fd` (nothing for fd <= 0).
// A descriptor that is not open gives "output file descriptor %d is not open:
// %w" (the cause names the descriptor "output-fd-<n>"); the root pre-run wraps
// that in "invalid --output-fd: %w". The descriptor is never closed and stays
// inheritable. Log records stay on standard error.
Err InitializeOutputFD(int fd);
// The descriptor results are written to: the --output-fd one, else 1.
int ResultFD();
// Back to standard output (tests).
void ResetOutputFD();

// Writes a complete result text (already encoded, newline included) to the
// result writer as one write. The first failed write is kept for
// ResultWriteFailure, so the process can end non-zero. False when this
// write failed.
bool WriteResult(std::string_view text);
// WriteResult to a fixed descriptor, for output that goes to standard output
// whatever --output-fd says (help pages, a completion script, the text of a
// link report); a failed write is kept the same way.
bool WriteResultTo(int fd, std::string_view text);

// The size up to which a result is written with one write. A result text
// larger than that (a dependency tree thousands of levels deep, whose text
// grows with the square of its depth) is produced and written in pieces of
// about this size, one after the other, so it is never held whole.
inline constexpr size_t kResultPieceSize = size_t{1} << 20;

// A human result text produced piece by piece: Add gathers the pieces and
// writes them once kResultPieceSize bytes wait, so a text below that size is
// still one write; End adds the final newline and writes what is left.
class ResultTextStream {
 public:
  // False once a write failed: the rest need not be produced.
  bool Add(std::string_view piece);
  void End();

 private:
  std::string pending_;
  bool failed_ = false;
};

// The first result write that failed in this process, or nothing.
struct ResultWriteFailure {
  int fd = -1;
  int errnum = 0;  // EPIPE: the reader went away
};
std::optional<ResultWriteFailure> FirstResultWriteFailure();
// The message for a failed result write: "failed to write the result to
// standard output: No space left on device".
std::string ResultWriteFailureMessage(const ResultWriteFailure& failure);

// Human-only lines (warnings, "Installing component... ", clean-up notes, an
// installer's own chatter): standard output in human mode, standard error in
// JSON mode, so that standard output carries exactly one JSON document per
// result. Never the --output-fd descriptor. HumanLine adds "\n"; HumanWrite
// writes the text as given. In JSON mode both escape control characters but
// line feed and tab (outside text reaches them unescaped there). The mode is
// IsJSONMode() of the global logger; before the options are parsed the
// start-up initialises it from a look for --json among the arguments.
void HumanLine(std::string_view text);
void HumanWrite(std::string_view text);
// The descriptor HumanLine would use now (1 or 2).
int HumanFD();

// A child's output that the tool reads and passes on to its own descriptor
// `fd`, written as it was read: the child's own stream, unescaped in either
// mode, as it would be had the child the descriptor itself. A reader that
// went away fails nothing.
void PassOnChildOutput(int fd, std::string_view bytes);

// One line for standard error in human mode whatever the mode of the result
// (the per-item failures of a command that goes on past them); "\n" added.
void ErrorLine(std::string_view text);

}  // namespace orvo::logging
