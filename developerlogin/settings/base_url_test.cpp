#include "developerlogin/settings/base_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace developerlogin::settings {
namespace {

constexpr const char* kVar = "ORVO_TEST_SERVICE_BASE_URL";

class ScopedEnv {
 public:
  explicit ScopedEnv(const char* value) {
    if (value)
      ::setenv(kVar, value, 1);
    else
      ::unsetenv(kVar);
  }
  ~ScopedEnv() { ::unsetenv(kVar); }
};

TEST(ResolveBaseURLTest, HttpsAnywhereHttpOnlyOnLoopback) {
  struct Case {
    const char* env;
    const char* want;  // nullptr: refused
  } cases[] = {
      {nullptr, "https://built.in/base"},
      {"", "https://built.in/base"},
      {"https://staging.example/prefix/", "https://staging.example/prefix"},
      {"http://127.0.0.1:8080/p", "http://127.0.0.1:8080/p"},
      {"http://127.200.3.4:1", "http://127.200.3.4:1"},
      {"http://localhost:9", "http://localhost:9"},
      {"http://[::1]:9/x", "http://[::1]:9/x"},
      {"http://staging.example", nullptr},
      {"http://128.0.0.1", nullptr},
      {"http://127.0.0.1.evil.example", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"https://user:secret@host.example", nullptr},
      {"https://host.example/?q=1", nullptr},
      {"https://", nullptr},
      {"/just/a/path", nullptr},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.env);
    auto got = ResolveBaseURL(kVar, "https://built.in/base/");
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.env;
      // The message names the variable, never its value.
      EXPECT_THAT(orvo::errors::Text(got.error()), ::testing::HasSubstr(kVar));
      EXPECT_THAT(orvo::errors::Text(got.error()), ::testing::Not(::testing::HasSubstr("secret")));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.env << ": " << orvo::errors::Text(got.error());
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace developerlogin::settings
