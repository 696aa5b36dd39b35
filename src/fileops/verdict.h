// What a proof answers about one entry: it holds, it is refused with what
// was found, or it could not look, with the cause. The rows of the table of
// what the tool may delete, run or trust (fileops/rows.h) and the checks
// they are composed of answer so, so that a caller that acts differently on
// a refusal and on a look that failed (another message, another exit)
// reads the outcome instead of guessing it from an error's text or from
// what else it was handed back.
#pragma once

#include <string>

#include "errors/errors.h"

namespace orvo::fileops {

class [[nodiscard]] Verdict {
 public:
  enum class Outcome { kHolds, kRefused, kCouldNotLook };

  static Verdict Holds() { return Verdict(Outcome::kHolds, nullptr); }
  // Refused: `found` is what was found, as a caller shows it ("/x is a
  // symbolic link"). `reason`, when given, is a sentinel the refusal
  // unwraps to, for a caller that acts on one reason of several (a live
  // holder is waited for, what is not there is looked at again).
  static Verdict Refused(std::string found, Err reason = nullptr);
  // Could not look: `cause` is the look that failed (an lstat's PathError).
  // A check that cannot look never passes.
  static Verdict CouldNotLook(Err cause);

  Outcome outcome() const { return outcome_; }
  bool holds() const { return outcome_ == Outcome::kHolds; }
  bool refused() const { return outcome_ == Outcome::kRefused; }
  bool could_not_look() const { return outcome_ == Outcome::kCouldNotLook; }
  // Refused for `reason` (a sentinel given to Refused).
  bool RefusedFor(const Err& reason) const;

  // Null when it holds; else the refusal (its text what was found) or the
  // failed look's error.
  const Err& Why() const { return why_; }
  // Why() for a caller that hands the verdict on as an error: the same
  // text, and the same chain (the refusal's reason, the failed look's
  // cause), with the outcome kept beside it, so that whoever reports it
  // still tells a refusal (ErrRefused) from a look that failed
  // (ErrCouldNotLook, LookFailed). Null when it holds.
  Err Error() const;
  // Why()'s text; "" when it holds.
  std::string Text() const;

 private:
  Verdict(Outcome outcome, Err why) : outcome_(outcome), why_(std::move(why)) {}

  Outcome outcome_;
  Err why_;
};

// The refusal of a deletion row when nothing is at the entry's name: there
// is nothing to delete (only "nothing is there" is an answer of a look
// that fails).
extern const Err ErrNotThere;

// What Verdict::Error() keeps beside the chain: the outcome.
extern const Err ErrRefused;
extern const Err ErrCouldNotLook;
// Whether `err` is a verdict's error (Verdict::Error) whose look failed,
// wherever it lies in the chain.
bool LookFailed(const Err& err);

}  // namespace orvo::fileops
