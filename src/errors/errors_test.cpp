/*
 * Checks the exact texts of the typed errors and the lookups over chains of causes. The texts are
 * compared from a table; the chain tests nest errors by hand and then search them by identity,
 * errno, exit code and type. Comparing two Err values compares pointers, so equality here means
 * the same object.
 */
#include "errors/errors.h"

#include <gtest/gtest.h>

namespace orvo::errors {
namespace {

TEST(TypedErrors, MessagesWithAndWithoutCause) {
  Err cause = New("disk full");
  // Lock and configuration errors appear with and without a cause because their text changes
  // shape. The not-found row has a cause that must not show in its text.
  struct Case {
    Err err;
    const char* want;
  } cases[] = {
      {NewFileOperationError("write", "/a", cause),
       "file operation 'write' failed for path '/a': disk full"},
      {NewLockError("/a", "acquire", "held", cause),
       "lock acquire failed for '/a': held (disk full)"},
      {NewLockError("/a", "acquire", "held", nullptr), "lock acquire failed for '/a': held"},
      {NewPermissionError("/a", "write", cause), "permission denied for write on '/a': disk full"},
      {NewNotFoundError("file", "/a", cause), "file not found: /a"},
      {NewTimeoutError("lock", "context timeout", cause),
       "timeout during lock after context timeout: disk full"},
      {NewValidationError("version", "x", "bad"), "validation failed for version='x': bad"},
      {NewConfigurationError("config", "broken", cause),
       "configuration error in config: broken (disk full)"},
      {NewConfigurationError("config", "broken", nullptr), "configuration error in config: broken"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err->Message(), c.want);
}

TEST(TypedErrors, ChainsAndCarrier) {
  Err cause = FromErrno(ENOENT);
  Err nf = NewNotFoundError("file", "/x", cause);
  // The not-found link holds no errno itself; the answer comes from the ENOENT link below it.
  EXPECT_TRUE(IsNotExist(nf));
  EXPECT_EQ(nf->Unwrap(), cause);
  EXPECT_EQ(NewValidationError("a", "b", "c")->Unwrap(), nullptr);

  Err carrier = NewCommandError(3);
  EXPECT_EQ(carrier->Message(), "");
  EXPECT_EQ(carrier->Unwrap(), nullptr);
  Err wrapped = Wrap(Wrap(carrier, "inner"), "outer");
  ASSERT_NE(FindCommandError(wrapped), nullptr);
  EXPECT_EQ(FindCommandError(wrapped)->ErrorCode(), 3);
  // The carrier's own message is empty, so the text ends with the separator of the inner prefix.
  EXPECT_EQ(wrapped->Message(), "outer: inner: ");

  Err lock = Wrap(ErrLockAlreadyHeld, "acquire");
  EXPECT_TRUE(Is(lock, ErrLockAlreadyHeld));
  EXPECT_FALSE(Is(lock, ErrNoVersionConfigured));
  EXPECT_NE(As<WrappedError>(lock), nullptr);
  EXPECT_EQ(Wrap(nullptr, "x"), nullptr);
}

// "...: %w: %w" keeps both causes: lookups find the second branch too, also
// below further wrapping, and the first branch is searched before it.
TEST(TypedErrors, TwoCausesAreBothInTheChain) {
  Err sentinel = New("network failure");
  Err transport = FromErrno(ECONNREFUSED);
  Err both = WithCauses("connect: refused: network failure", transport, sentinel);
  Err outer = Wrap(Wrap(both, "inner"), "outer");
  // Only the two Wrap() links add a prefix. The link with two causes prints the caller's text and
  // adds neither cause's own.
  EXPECT_EQ(outer->Message(), "outer: inner: connect: refused: network failure");
  EXPECT_TRUE(Is(outer, sentinel));
  EXPECT_TRUE(IsErrno(outer, ECONNREFUSED));
  EXPECT_FALSE(Is(outer, ErrLockAlreadyHeld));

  // The exit code sits only in the second branch, so a lookup that followed Unwrap() alone would
  // miss it.
  Err carrier_second = WithCauses("x", New("a"), NewCommandError(4));
  ASSERT_NE(FindCommandError(Wrap(carrier_second, "w")), nullptr);
  EXPECT_EQ(FindCommandError(carrier_second)->ErrorCode(), 4);
  // Each chain below holds just one of these, so the path shows which object was found.
  Err first = NewNotFoundError("file", "/a", nullptr);
  Err second = NewNotFoundError("file", "/b", nullptr);
  // Found in either branch, however deep.
  EXPECT_EQ(As<NotFoundError>(WithCauses("m", Wrap(Wrap(first, "a"), "b"), New("x")))->path, "/a");
  EXPECT_EQ(As<NotFoundError>(WithCauses("m", New("plain"), Wrap(second, "c")))->path, "/b");
}

}  // namespace
}  // namespace orvo::errors
