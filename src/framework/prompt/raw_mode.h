// Raw mode of a terminal, held while the selection list reads keys.
//
// The terminal is given back (cursor shown, previous termios restored) by
// Restore(), by the destructor, and also when SIGINT, SIGTERM or SIGHUP ends
// the process meanwhile: their handlers restore, then re-raise the signal
// with its default action, so the exit status stays the signal's. A signal
// that was ignored when raw mode began keeps being ignored. These are the
// only signal handlers of the tool, installed only while raw mode lasts.
//
// A stop (SIGTSTP, as a shell's job control or `kill -TSTP` sends it) gives
// the terminal back the same way before the process stops; when it is
// continued (SIGCONT) in the terminal's foreground, raw mode and the hidden
// cursor are taken again and ResumeFd() tells the key loop to draw its list
// anew. Continued in the background, the terminal is left alone until
// a later continue finds the process in the foreground.
#pragma once

#include <memory>

#include "errors/errors.h"

namespace orvo::framework::prompt {

class RawMode {
 public:
  // Puts the terminal on `tty_fd` into raw mode; the show-cursor sequence
  // goes to `out_fd` when it is given back. One RawMode at a time.
  static Result<std::unique_ptr<RawMode>> Enter(int tty_fd, int out_fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // Shows the cursor, then restores the terminal's previous state; later
  // calls do nothing.
  void Restore();

  // A descriptor that becomes readable each time raw mode was taken again
  // on a continue (what was drawn may have been overwritten by the shell
  // meanwhile): poll it beside the terminal, read it empty, draw anew. -1
  // when there is none.
  int ResumeFd() const;

 private:
  RawMode() = default;
  bool active_ = false;
};

}  // namespace orvo::framework::prompt
