/*
 * Builds the three-way answer of a look and turns it into an error whose chain keeps both the
 * cause and the outcome, which LookFailed reads back.
 */
#include "fileops/verdict.h"

namespace orvo::fileops {

const Err ErrNotThere = errors::Sentinel("nothing is there");
const Err ErrRefused = errors::Sentinel("refused");
const Err ErrCouldNotLook = errors::Sentinel("could not look");

bool LookFailed(const Err& err) { return errors::Is(err, ErrCouldNotLook); }

Verdict Verdict::Refused(std::string found, Err reason) {
  Err why = reason ? errors::WithCause(std::move(found), std::move(reason))
                   : errors::New(std::move(found));
  return Verdict(Outcome::kRefused, std::move(why));
}

Verdict Verdict::CouldNotLook(Err cause) {
  return Verdict(Outcome::kCouldNotLook,
                 cause ? std::move(cause) : errors::New("the look failed for no known reason"));
}

bool Verdict::RefusedFor(const Err& reason) const { return refused() && errors::Is(why_, reason); }

Err Verdict::Error() const {
  if (holds()) return nullptr;
  return errors::WithCauses(errors::Text(why_), why_, refused() ? ErrRefused : ErrCouldNotLook);
}

std::string Verdict::Text() const { return why_ ? errors::Text(why_) : std::string(); }

}  // namespace orvo::fileops
