#include "cli/component/install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "versioning/versioning.h"

namespace orvo::cli::component {
namespace {

// Each form against picks on each side of each of its bounds, prereleases
// at the bounds included: a range of the grammar ends below the first
// prerelease of its upper bound, a "<X.Y.Z" written out ends at X.Y.Z.
TEST(OutsideBoundsTest, PrereleasesAtEachBoundOfEachForm) {
  struct Case {
    std::string expression;
    std::vector<std::string> inside;
    std::vector<std::string> outside;
  } cases[] = {
      {"^1.2.3",
       {"1.2.3", "1.2.4-beta.1", "1.9.9", "1.99.0-rc.1"},
       {"1.2.2", "1.2.3-rc.1", "2.0.0-0", "2.0.0-beta.2", "2.0.0"}},
      {"^0.2.3", {"0.2.3", "0.2.9"}, {"0.2.3-beta.1", "0.3.0-beta.1", "0.3.0"}},
      {"^0.0.3", {"0.0.3"}, {"0.0.3-rc.1", "0.0.4-0", "0.0.4"}},
      {"^1.2.3-beta.1", {"1.2.3-beta.1", "1.2.3-beta.2", "1.2.3"}, {"1.2.3-alpha", "2.0.0-alpha"}},
      {"^2.0.0-0", {"2.0.0-0", "2.0.0-beta.2", "2.5.0"}, {"1.9.9", "3.0.0-0", "3.0.0-beta.1"}},
      {"~1.2.3", {"1.2.3", "1.2.9", "1.2.10-rc.1"}, {"1.2.3-beta.1", "1.3.0-beta.1", "1.3.0"}},
      {"~1.9.0", {"1.9.0", "1.9.5"}, {"1.10.0-beta.1", "1.10.0"}},
      {"1.x", {"1.0.0", "1.99.0", "1.5.0-rc.1"}, {"1.0.0-rc.1", "2.0.0-beta.2", "2.0.0"}},
      {"1.2.x", {"1.2.0", "1.2.9"}, {"1.2.0-beta", "1.3.0-0", "1.3.0"}},
      {"1", {"1.0.0", "1.9.9"}, {"2.0.0-alpha.1", "2.0.0"}},
      {"<=2.0.0", {"0.1.0", "2.0.0-beta.1", "2.0.0"}, {"2.0.1-0", "2.0.1-beta.1", "2.0.1"}},
      {"=2.0.0", {"2.0.0"}, {"2.0.0-beta.1", "2.0.1-beta.1", "2.0.1"}},
      {"2.0.0", {"2.0.0"}, {"2.0.0-beta.1", "2.0.1-beta.1", "2.0.1"}},
      {"2.0.0-beta.1", {"2.0.0-beta.1", "2.0.0-beta.2", "2.0.0"}, {"2.0.0-alpha", "2.0.1-rc.1"}},
      {">=1.0.0 <=2.0.0", {"1.0.0", "2.0.0"}, {"1.0.0-rc.1", "2.0.1-beta.1"}},
      // Written out, "<" keeps its plain reading: X.Y.Z-pre lies below X.Y.Z.
      {"<2.0.0", {"1.0.0", "2.0.0-beta.2"}, {"2.0.0"}},
      {">1.0.0 <2.0.0", {"1.0.1", "2.0.0-beta.2"}, {"1.0.0", "2.0.0"}},
      // The tighter of two parts at the same bound wins.
      {"<2.0.1 <=2.0.0", {"2.0.0"}, {"2.0.1-beta.1"}},
      {"<=2.0.0 <2.0.1", {"2.0.0"}, {"2.0.1-beta.1"}},
      {">=1.0.0", {"1.0.0", "99.0.0-beta"}, {"1.0.0-beta"}},
      {"*", {"0.0.0", "9.0.0-rc.1"}, {}},
  };
  for (const auto& c : cases) {
    auto range = versioning::ParseVersionSpec(c.expression);
    ASSERT_TRUE(range.has_value()) << c.expression;
    for (const auto& v : c.inside)
      EXPECT_FALSE(OutsideBounds(*range, v)) << c.expression << " " << v;
    for (const auto& v : c.outside)
      EXPECT_TRUE(OutsideBounds(*range, v)) << c.expression << " " << v;
  }
}

}  // namespace
}  // namespace orvo::cli::component
