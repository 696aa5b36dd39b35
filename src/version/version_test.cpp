/*
 * Checks the version parsers and the lookup of the tool's own version, mainly through tables that
 * print the offending input on failure. The lookup tests touch two pieces of process-wide state,
 * the override variable and GetBinaryVersion. BinaryVersionTest clears the first around each of
 * its tests, and ScopedBinaryVersion puts back the second when its scope ends.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvo::version {
namespace {

TEST(ParseVersionTest, Table) {
  struct Case {
    const char* text;
    const char* default_channel;
    const char* channel;  // null: refused
    // The expected version, or the refusal reason when channel is null.
    const char* version_or_reason;
  } cases[] = {
      {"beta@1.2.3", "main", "beta", "1.2.3"},
      {"beta@1.2.3", "", "beta", "1.2.3"},
      {"1.2.3", "main", "main", "1.2.3"},
      {"a@b@c", "", "a", "b@c"},
      {" x @ 1 ", "", " x ", " 1 "},
      {"", "main", nullptr, "version string cannot be empty"},
      {"1.2.3", "", nullptr,
       "must specify channel (format: channel@version) when no default channel is provided"},
      {"@1.2.3", "main", nullptr, "invalid version format (expected channel@version)"},
      {"main@", "main", nullptr, "invalid version format (expected channel@version)"},
      {"main@@1", "main", nullptr, "invalid version format (expected channel@version)"},
      {"main@1@@2", "main", nullptr, "invalid version format (expected channel@version)"},
  };
  for (const auto& c : cases) {
    auto r = ParseVersion(c.text, c.default_channel);
    if (c.channel) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->channel, c.channel) << c.text;
      EXPECT_EQ(r->version, c.version_or_reason) << c.text;
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    const auto* ve = errors::As<errors::ValidationError>(r.error());
    ASSERT_NE(ve, nullptr) << c.text;
    EXPECT_EQ(ve->field, "version");
    EXPECT_EQ(ve->value, c.text);
    EXPECT_EQ(ve->reason, c.version_or_reason);
  }
  EXPECT_EQ(
      errors::Text(ParseVersion("@x", "").error()),
      "validation failed for version='@x': invalid version format (expected channel@version)");
}

TEST(ParseVersionTest, NormalizeAndFormat) {
  EXPECT_EQ(NormalizeVersion("1.0", "main").value(), "main@1.0");
  EXPECT_EQ(NormalizeVersion("beta@1.0", "main").value(), "beta@1.0");
  EXPECT_FALSE(NormalizeVersion("", "main"));
  EXPECT_EQ(FormatVersion("", "1.0"), "1.0");
  EXPECT_EQ(FormatVersion("c", "1.0"), "c@1.0");
}

TEST(CompareSemverTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    // Only the sign of the result counts. Two empty texts give -1, since CompareSemver tests its
    // first argument for emptiness first.
    int sign;
  } cases[] = {
      {"", "", -1},
      {"", "0.0.1", -1},
      {"0.0.1", "", 1},
      {"1.2", "1.2.0", 0},
      {"v1.2.3", "1.2.3", 0},
      {"1", "1.0.0", 0},
      {"1.2.3-beta", "1.2.3", -1},
      {"1.2.3+build", "1.2.3", 0},
      {"1.10.0", "1.9.9", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"2.0.0", "10.0.0", -1},
  };
  for (const auto& c : cases) {
    auto r = CompareSemver(c.a, c.b);
    ASSERT_TRUE(r) << c.a << " vs " << c.b;
    int sign = *r < 0 ? -1 : (*r > 0 ? 1 : 0);
    EXPECT_EQ(sign, c.sign) << c.a << " vs " << c.b;
  }
  for (const char* bad : {"latest", "1.2.3.4", "1..2", "1.2.3-", "1.2.3-a..b", "x1.0", "1.2 "}) {
    EXPECT_FALSE(CompareSemver(bad, "1.0.0")) << bad;
  }
  // The first argument is parsed first.
  EXPECT_FALSE(CompareSemver("bad", "worse"));
  // A valid first text shows that the second is parsed as well.
  EXPECT_FALSE(CompareSemver("1.0.0", "worse"));
}

class BinaryVersionTest : public ::testing::Test {
 protected:
  // A value inherited from the environment would replace the embedded version and break the
  // expectations.
  void SetUp() override { ::unsetenv(ORVO_CLI_VERSION_OVERRIDE_ENV); }
  void TearDown() override { ::unsetenv(ORVO_CLI_VERSION_OVERRIDE_ENV); }
};

TEST_F(BinaryVersionTest, EmbeddedAndOverride) {
  // Depends on ORVO_EMBEDDED_VERSION having its default from version.cpp; a build that defines
  // another text fails here.
  EXPECT_EQ(EmbeddedVersionText(), "1.4.2\n");
  EXPECT_EQ(GetBinaryVersion().value(), "1.4.2");

  ::setenv(ORVO_CLI_VERSION_OVERRIDE_ENV, "  2.0.0 \n", 1);
  EXPECT_EQ(GetVersionManagerVersion().value(), "2.0.0");  // read at every call

  ::setenv(ORVO_CLI_VERSION_OVERRIDE_ENV, "", 1);
  EXPECT_EQ(GetVersionManagerVersion().value(), "1.4.2");

  ::setenv(ORVO_CLI_VERSION_OVERRIDE_ENV, " \t ", 1);
  auto r = GetVersionManagerVersion();
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::Text(r.error()),
            "failed to get the binary version: version field is empty in embedded schema");
  // Wrapping must keep the original error reachable; the null check ends the test before the next
  // line dereferences it.
  ASSERT_NE(r.error()->Unwrap(), nullptr);
  EXPECT_EQ(r.error()->Unwrap()->Message(), "version field is empty in embedded schema");
}

TEST_F(BinaryVersionTest, ReplaceableLookup) {
  {
    // Succeeds with an empty text, which DefaultGetBinaryVersion never does, to reach the last
    // check in GetVersionManagerVersion.
    ScopedBinaryVersion scoped([]() -> Result<std::string> { return std::string(); });
    auto r = GetVersionManagerVersion();
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::Text(r.error()), "version information not found in binary");
  }
  // The scope has ended, so the default lookup is back.
  EXPECT_EQ(GetVersionManagerVersion().value(), "1.4.2");
}

}  // namespace
}  // namespace orvo::version
