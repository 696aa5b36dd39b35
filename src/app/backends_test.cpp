#include "app/backends.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvo::app {
namespace {

TEST(RegisterTest, TheFourStandardBackends) {
  client::ResetRegistryForTesting();
  RegisterStandardBackends();
  EXPECT_EQ(client::GetRegisteredBackends(),
            (std::vector<std::string>{"http", "localfile", "mock", "simulator"}));
  auto mock = client::NewRemoteClient("mock", std::nullopt);
  ASSERT_TRUE(mock);
  auto http = client::NewRemoteClient("http", base::Json::parse(R"({"timeout":-1})"));
  ASSERT_FALSE(http);
  EXPECT_EQ(errors::Text(http.error()), "validation failed for timeout='-1': cannot be negative");
  client::ResetRegistryForTesting();
}

}  // namespace
}  // namespace orvo::app
