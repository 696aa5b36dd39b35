/*
 * Defines one shared error value per kind of login or token-storage failure, plus a helper that
 * ties such a value to the concrete error behind it.
 */
#include "developerlogin/developerauth/sentinels.h"

#include <fmt/format.h>

namespace developerlogin::developerauth {

using orvo::errors::Sentinel;

// A namespace-scope const is file-local by default; the extern declarations in the included header
// give these external linkage, so each definition must keep a matching declaration there.
const Err ErrNetworkFailure =
    Sentinel("network connectivity issues during authentication requests");
const Err ErrResponseParsingFailed = Sentinel("failed to parse authentication response from Zelt");
const Err ErrAuthenticationFailed =
    Sentinel("authentication failed - invalid or revoked credentials");
const Err ErrUnexpectedFailure = Sentinel("unexpected or unhandled errors during authentication");
const Err ErrExpiredDeviceCode = Sentinel("device authorization code has expired");
const Err ErrCanceledOperation = Sentinel("operation was cancelled by context");
const Err ErrInvalidInput =
    Sentinel("invalid input parameters provided to authentication operations");
const Err ErrKeyringGetFailed =
    Sentinel("failed to retrieve token from OS password management system");
const Err ErrKeyringSetFailed = Sentinel("failed to store token in OS password management system");
const Err ErrKeyringDeleteFailed =
    Sentinel("failed to delete token from OS password management system");
const Err ErrCredentialsParsingFailed = Sentinel("failed to parse credentials file content");
const Err ErrKeyringServiceNameFailed = Sentinel("failed to derive keyring service name");

Err Wrap2(std::string_view text, const Err& cause, const Err& sentinel) {
  // The message is built here, while the causes are passed separately for matching. With text
  // "poll", cause "timeout" and ErrExpiredDeviceCode it reads "poll: timeout: device authorization
  // code has expired".
  return orvo::errors::WithCauses(
      fmt::format("{}: {}: {}", text, orvo::errors::Text(cause), orvo::errors::Text(sentinel)),
      cause, sentinel);
}

}  // namespace developerlogin::developerauth
