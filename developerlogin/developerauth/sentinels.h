// The fixed errors of the login library that callers look for in an error's
// chain (errors::Is).
#pragma once

#include <string_view>

#include "errors/errors.h"

namespace developerlogin::developerauth {

using orvo::Err;
using orvo::Result;

extern const Err ErrNetworkFailure;
extern const Err ErrResponseParsingFailed;
extern const Err ErrAuthenticationFailed;
extern const Err ErrUnexpectedFailure;
extern const Err ErrExpiredDeviceCode;
extern const Err ErrCanceledOperation;
extern const Err ErrInvalidInput;
// Raised by the token store.
extern const Err ErrKeyringGetFailed;
extern const Err ErrKeyringSetFailed;
extern const Err ErrKeyringDeleteFailed;
extern const Err ErrCredentialsParsingFailed;
extern const Err ErrKeyringServiceNameFailed;

// "<text>: <cause>: <sentinel>", keeping both in the chain so errors::Is finds
// either.
Err Wrap2(std::string_view text, const Err& cause, const Err& sentinel);

}  // namespace developerlogin::developerauth
