// A downloaded file whose SHA-256 is not the one announced for it.
#pragma once

#include <string>
#include <utility>

#include "errors/errors.h"

namespace orvo::errors {

// The message is the caller's; the digests (hexadecimal) are for advice.
class DigestMismatchError : public Error {
 public:
  DigestMismatchError(std::string message, std::string expected, std::string received)
      : message_(std::move(message)),
        expected_(std::move(expected)),
        received_(std::move(received)) {}
  std::string Message() const override { return message_; }
  const std::string& Expected() const { return expected_; }
  const std::string& Received() const { return received_; }

 private:
  std::string message_;
  std::string expected_;
  std::string received_;
};

}  // namespace orvo::errors
