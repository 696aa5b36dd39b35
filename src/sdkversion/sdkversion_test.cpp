/*
 * Checks which source supplies the SDK version and which failures end the search. The tests call
 * ResolveSDKVersion on the fixture's configuration manager, with a lambda or null as the
 * requirements provider, and add installed versions or a default step by step.
 */
#include "sdkversion/sdkversion.h"

#include <gtest/gtest.h>

#include "components/registry.h"
#include "tests/support/components_test.h"

namespace orvo::sdkversion {
namespace {

class ResolveSDKVersionTest : public test_support::ComponentsTest {
 protected:
  void InstallSDK(const std::string& version) {
    ASSERT_EQ(cm_->MarkComponentVersionInstalled(*components::GetComponent("orvo-sdk"), version,
                                                 root_ + "/" + version),
              nullptr);
  }
};

// An empty string acts like a project without a requirements file: resolution moves on to the next
// source.
RequirementsProvider Pinned(std::string v) {
  return [v] { return Result<std::string>(v); };
}

TEST_F(ResolveSDKVersionTest, FirstSourceThatYieldsWins) {
  // Nothing configured or installed.
  auto none = ResolveSDKVersion(*cm_, nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), errors::ErrNoVersionConfigured));

  // The most recently installed SDK, not the highest.
  InstallSDK("main@2.0.0");
  InstallSDK("main@1.0.0");
  EXPECT_EQ(ResolveSDKVersion(*cm_, Pinned("")).value(), "main@1.0.0");

  ASSERT_EQ(cm_->SetDefaultVersion("1.5.0"), nullptr);
  // The default was set bare and comes back with the "main" channel. It wins over both installed
  // versions without being installed itself.
  EXPECT_EQ(ResolveSDKVersion(*cm_, Pinned("")).value(), "main@1.5.0");

  // The pin is returned as written (bare), even when not installed.
  EXPECT_EQ(ResolveSDKVersion(*cm_, Pinned("9.9.9")).value(), "9.9.9");
}

TEST_F(ResolveSDKVersionTest, ARequirementsErrorEndsTheResolution) {
  // With an SDK installed, a fallback would succeed, so the error below shows that none is tried.
  InstallSDK("main@1.0.0");
  auto got = ResolveSDKVersion(*cm_, [] {
    return Result<std::string>(errors::Fail(errors::New("orvoSdkVersion is missing")));
  });
  ASSERT_FALSE(got);
  const auto* ce = errors::As<errors::ConfigurationError>(got.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->component, "requirements file");
  EXPECT_EQ(ce->issue, "failed to read requirements file");
  EXPECT_EQ(errors::Text(ce->err), "orvoSdkVersion is missing");
}

TEST_F(ResolveSDKVersionTest, UnreadableStateIsAConfigurationError) {
  test_support::WriteText(ConfigPath(), "{broken");
  // The empty pin lets resolution get as far as the configuration.
  auto got = ResolveSDKVersion(*cm_, Pinned(""));
  ASSERT_FALSE(got);
  const auto* ce = errors::As<errors::ConfigurationError>(got.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->component, "config");
  EXPECT_EQ(ce->issue, "failed to load configuration");
  // The failed load must leave the user's file as it was.
  EXPECT_EQ(test_support::ReadText(ConfigPath()), "{broken");
}

}  // namespace
}  // namespace orvo::sdkversion
