#include "validation/validation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/paths.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "tests/support/temp_dir_test.h"
#include "tests/support/unprivileged.h"

namespace orvo::validation {
namespace {

TEST(ValidateSDKPathTest, RulesInOrder) {
  struct Case {
    std::string path, reason;  // empty reason: valid
  } cases[] = {
      {"/home/dev/sdk/v1.2 beta", ""},
      {"/opt/sdk\twith-tab", ""},
      {"/opt/\x7f/sdk", ""},
      {"/opt/\xff\xfe/$HOME/'q'\\", ""},  // undecodable bytes, $, quotes, backslash pass
      {"", "SDK path cannot be empty"},
      {"/opt/sdk;rm -rf /",
       "SDK path contains invalid character ';'. Path should only contain "
       "alphanumeric characters, hyphens, underscores, slashes, dots, and "
       "spaces"},
      // "*" comes before "?" in the list, whatever their positions.
      {"/opt/?/*",
       "SDK path contains invalid character '*'. Path should only contain "
       "alphanumeric characters, hyphens, underscores, slashes, dots, and spaces"},
      {"/opt/a\nb", "SDK path contains invalid control character (code: 10)"},
      {"/opt/\x1b[31m;x", "SDK path contains control characters or ANSI escape sequences"},
  };
  for (const auto& c : cases) {
    Err e = ValidateSDKPath(c.path);
    if (c.reason.empty()) {
      EXPECT_EQ(e, nullptr) << c.path << ": " << errors::Text(e);
      continue;
    }
    auto* ve = errors::As<errors::ValidationError>(e);
    ASSERT_NE(ve, nullptr) << c.path;
    EXPECT_EQ(ve->field, "sdkPath");
    EXPECT_EQ(ve->value, c.path);
    EXPECT_EQ(ve->reason, c.reason);
  }
}

TEST(ValidateSDKPathTest, EveryRefusedCharacterIsNamed) {
  for (char c : std::string(";|&`<>(){}[]!*?")) {
    Err e = ValidateSDKPath(std::string("/a") + c);
    auto* ve = errors::As<errors::ValidationError>(e);
    ASSERT_NE(ve, nullptr) << c;
    EXPECT_NE(ve->reason.find(std::string("'") + c + "'"), std::string::npos) << ve->reason;
  }
}

TEST(SanitizeInputTest, StripsEscapesNulAndSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \x1b[1;32m1.2.3\x1b[0m \n", "1.2.3"},
      {std::string("ma\0in@1.0.0", 11), "main@1.0.0"},
      {"\x1b"
       "1.0.0",
       "1.0.0"},
      {"\xe2\x80\x83"
       "1.0.0\xc2\xa0",
       "1.0.0"},  // Unicode em space and no-break space
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeInput(c.in), c.want) << c.in;
}

TEST(ValidateVersionTest, SemverAndChannelForms) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"1.2.3", ""},
      {"0.0.0", ""},
      {"my_chan-1@1.2.3-rc.1+build.5", ""},
      {"1.0.0-alpha.beta-2", ""},
      {"v1.2.3", "invalid semver format: v1.2.3"},
      {"1.2", "invalid semver format: 1.2"},
      {"01.2.3", "invalid semver format: 01.2.3"},
      {"1.2.3-01", "invalid semver format: 1.2.3-01"},
      // The input is shown escaped: it cannot add a line to the error.
      {"1.2.3\n", "invalid semver format: 1.2.3\\x0a"},
      {"\xd9\xa1.2.3", "invalid semver format: \xd9\xa1.2.3"},  // non-ASCII digit
      {"a@b@1.2.3", "invalid channel format, expected single '@' separator: a@b@1.2.3"},
      {"@1.2.3", "invalid channel name (must be alphanumeric, underscore, or hyphen): "},
      {"ma.in@1.2.3", "invalid channel name (must be alphanumeric, underscore, or hyphen): ma.in"},
      {"main@1.2", "invalid semver format in channel version: 1.2"},
  };
  for (const auto& c : cases) {
    Err e = ValidateVersion(c.in);
    EXPECT_EQ(errors::Text(e), c.error.empty() ? "<nil>" : c.error) << c.in;
  }
  EXPECT_EQ(ValidateAndSanitizeVersion(" \x1b[1mmain@1.2.3\x1b[0m\n").value_or(""), "main@1.2.3");
  EXPECT_FALSE(ValidateAndSanitizeVersion("1.2"));
}

class ValidationFsTest : public test_support::TempDirTest {
 protected:
  ValidationFsTest() : TempDirTest("orvo-validation") {}
};

TEST_F(ValidationFsTest, PathWritable) {
  EXPECT_EQ(errors::Text(ValidatePathWritable("")), "path cannot be empty");
  EXPECT_EQ(ValidatePathWritable(dir_), nullptr);
  auto entries = fileops::DefaultFS().ReadDir(dir_);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty()) << "probe file left behind";
  {
    ScopedNamedWriteProbeForTesting named;
    EXPECT_EQ(ValidatePathWritable(dir_), nullptr);
    entries = fileops::DefaultFS().ReadDir(dir_);
    ASSERT_TRUE(entries);
    EXPECT_TRUE(entries->empty()) << "named probe file left behind";
  }

  ASSERT_EQ(fileops::WriteFile(P("file"), "", 0644), nullptr);
  EXPECT_EQ(errors::Text(ValidatePathWritable(P("file"))),
            "path exists but is not a directory: " + P("file"));
  EXPECT_EQ(errors::Text(ValidatePathWritable(P("file/a/b"))),
            "parent path component is not a directory: " + P("file"));

  ASSERT_EQ(ValidatePathWritable(P("new/x/y")), nullptr);
  for (const char* d : {"new", "new/x", "new/x/y"}) {
    struct stat st;
    ASSERT_EQ(::stat(P(d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
  }

  // A directory its mode closes to writers, as a user that mode binds (root
  // writes anywhere).
  ASSERT_EQ(fileops::MkdirAll(P("ro"), 0555), nullptr);
  ASSERT_NO_FATAL_FAILURE(test_support::GiveToUnprivilegedUser(dir_));
  // The named probe too, as on a file system without unnamed files.
  const auto run = test_support::RunUnprivileged([&] {
    std::string said = errors::Text(ValidatePathWritable(P("ro"))) + "\n" +
                       errors::Text(ValidatePathWritable(P("ro/sub")));
    ScopedNamedWriteProbeForTesting named;
    return said + "\n" + errors::Text(ValidatePathWritable(P("ro"))) + "\n" +
           errors::Text(ValidatePathWritable(P("new")));
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.result, "path exists but is not writable: " + P("ro") +
                            "\ncannot create directory (parent not writable or permission "
                            "denied): " +
                            P("ro/sub") + "\npath exists but is not writable: " + P("ro") +
                            "\n<nil>");
}

// Root probing a directory everyone may write, where another user planted
// a link to a file of root's at the name the named probe tries first: the
// directory is writable, the file the link leads to is left as it was, and
// the link stays (only what the probe made goes). Both roads: the unnamed
// file, and the named one of a file system without them, which takes
// another name.
TEST_F(ValidationFsTest, PathWritableFollowsNoPlantedLink) {
  if (!test_support::IsRoot()) GTEST_SKIP() << "a file of root's under another user's link";
  const std::string shared = P("shared"), target = P("roots-file");
  ASSERT_EQ(fileops::MkdirAll(shared, 0777), nullptr);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(fileops::WriteFile(target, "root's own", 0600), nullptr);
  const uint64_t random_parts[] = {0x0123456789abcdef, 0xfedcba9876543210};
  const std::string planted =
      fmt::format("{}/.write-test-{}-{:016x}", shared, ::getpid(), random_parts[0]);
  const auto plant = test_support::RunUnprivileged([&]() -> std::string {
    return ::symlink(target.c_str(), planted.c_str()) == 0 ? "" : std::strerror(errno);
  });
  if (!plant.ran) GTEST_SKIP() << plant.why;
  ASSERT_EQ(plant.result, "");
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "the named probe" : "the unnamed probe");
    size_t tried = 0;
    std::optional<ScopedNamedWriteProbeForTesting> force;
    if (named) {
      force.emplace(NamedWriteProbeHooks{
          .random_part = [&] { return random_parts[std::min<size_t>(tried++, 1)]; }});
    }
    EXPECT_EQ(ValidatePathWritable(shared), nullptr);
    // The named probe met the planted name, then took another.
    EXPECT_EQ(tried, named ? 2u : 0u);
    EXPECT_EQ(fileops::ReadFile(target).value_or("?"), "root's own");
    struct stat st {};
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    auto entries = fileops::DefaultFS().ReadDir(shared);
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 1u) << "probe file left behind";
  }
}

// The named probe removes its file by name only while the name leads to
// the file it made: a file someone moved to that name meanwhile stays.
TEST_F(ValidationFsTest, PathWritableRemovesOnlyTheFileItMade) {
  ASSERT_EQ(fileops::WriteFile(P("moved-in"), "someone's", 0644), nullptr);
  std::string probe;
  ScopedNamedWriteProbeForTesting named({.made = [&](const std::string& name) {
    probe = name;
    EXPECT_EQ(::rename(P("moved-in").c_str(), P(name).c_str()), 0) << std::strerror(errno);
  }});
  EXPECT_EQ(ValidatePathWritable(dir_), nullptr);
  ASSERT_FALSE(probe.empty());
  EXPECT_EQ(fileops::ReadFile(P(probe)).value_or("removed"), "someone's");
}

TEST_F(ValidationFsTest, Binary) {
  ASSERT_EQ(fileops::WriteFile(P("plain"), "", 0644), nullptr);
  ASSERT_EQ(fileops::WriteFile(P("owner"), "", 0700), nullptr);
  ASSERT_EQ(fileops::WriteFile(P("others"), "", 0701), nullptr);
  ::chmod(P("others").c_str(), 0701);
  ASSERT_EQ(::symlink(P("gone").c_str(), P("dangling").c_str()), 0);
  ASSERT_EQ(::symlink(P("owner").c_str(), P("good-link").c_str()), 0);
  struct Case {
    std::string path, error;
  } cases[] = {
      {"", "binary path is empty"},
      {P("missing"), "binary not found at path: " + P("missing")},
      {P("dangling"), "binary symlink exists but target not found at path: " + P("dangling")},
      {P("plain"), "binary at " + P("plain") + " is not executable"},
      {P("owner"), ""},
      {P("others"), ""},
      {P("good-link"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errors::Text(ValidateBinary(c.path)), c.error.empty() ? "<nil>" : c.error) << c.path;
  }
}

}  // namespace
}  // namespace orvo::validation
