#include "developerlogin/developerauth/sentinels.h"

#include <fmt/format.h>

namespace developerlogin::developerauth {

using orvo::errors::New;

const Err ErrNetworkFailure = New("network connectivity issues during authentication requests");
const Err ErrResponseParsingFailed = New("failed to parse authentication response from Zelt");
const Err ErrAuthenticationFailed = New("authentication failed - invalid or revoked credentials");
const Err ErrUnexpectedFailure = New("unexpected or unhandled errors during authentication");
const Err ErrExpiredDeviceCode = New("device authorization code has expired");
const Err ErrCanceledOperation = New("operation was cancelled by context");
const Err ErrInvalidInput = New("invalid input parameters provided to authentication operations");
const Err ErrKeyringGetFailed = New("failed to retrieve token from OS password management system");
const Err ErrKeyringSetFailed = New("failed to store token in OS password management system");
const Err ErrKeyringDeleteFailed = New("failed to delete token from OS password management system");
const Err ErrCredentialsParsingFailed = New("failed to parse credentials file content");
const Err ErrKeyringServiceNameFailed = New("failed to derive keyring service name");

Err Wrap2(std::string_view text, const Err& cause, const Err& sentinel) {
  return orvo::errors::WithCauses(
      fmt::format("{}: {}: {}", text, orvo::errors::Text(cause), orvo::errors::Text(sentinel)), cause,
      sentinel);
}

}  // namespace developerlogin::developerauth
