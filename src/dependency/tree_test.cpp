// The dependants forest built from small registries, and its text.
#include "dependency/tree.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvo::dependency {
namespace {

// name -> (version -> dependency names); every version in channel "main".
using Spec = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

config::ComponentsConfig Registry(const Spec& spec) {
  config::ComponentsConfig reg;
  for (const auto& [name, versions] : spec) {
    config::Channel ch;
    for (const auto& [v, deps] : versions) {
      config::InstalledVersion rec;
      rec.version = v;
      // The range is only a filler: the forest is built from the dependency names alone.
      for (const auto& d : deps) rec.dependencies.push_back({d, "*"});
      ch.versions[v] = rec;
    }
    config::InstalledComponent comp;
    comp.channels["main"] = ch;
    reg.installed_components[name] = comp;
  }
  return reg;
}

// Compares versions as plain text, which is enough for the ones used here but would put "10.0.0"
// below "9.0.0". The list must not be empty, since the result of max_element is dereferenced;
// BuildDependencyTree calls its chooser only when it has versions to offer.
std::string Highest(const std::vector<std::string>& versions, const std::string&) {
  return *std::max_element(versions.begin(), versions.end());
}

std::string Render(const Spec& spec, const std::map<std::string, std::string>& active,
                   int depth = 0) {
  // No tracks are passed, and a depth of 0 means no limit.
  auto reg = Registry(spec);
  return RenderTree(BuildDependencyTree(&reg, active, {}, Highest), depth);
}

TEST(TreeTest, ComponentNamedTwiceIsMarkedShared) {
  // b and c both depend on a; d depends on b and c and so shows twice.
  Spec spec = {{"a", {{"1.0.0", {}}}},
               {"b", {{"1.0.0", {"a"}}}},
               {"c", {{"2.0.0", {"a"}}}},
               {"d", {{"3.0.0", {"b", "c"}}}}};
  // Two entries name a, so it carries the mark. Nothing names d, so it has none despite its two
  // places. The legend ends without a line break.
  EXPECT_EQ(Render(spec, {{"a", "1.0.0"}}),
            "a 1.0.0 (active)  (*)\n"
            "    ├── b 1.0.0\n"
            "    │   └── d 3.0.0\n"
            "    └── c 2.0.0\n"
            "        └── d 3.0.0\n"
            "\n(*) = shared dependency (depends on multiple parents)");
}

TEST(TreeTest, DepthLimitCountsHiddenDependants) {
  Spec chain = {{"a", {{"1.0.0", {}}}}, {"b", {{"1.0.0", {"a"}}}}, {"c", {{"1.0.0", {"b"}}}}};
  // The dependants of a root are already indented by four characters, because the root counts as a
  // last sibling.
  const std::string full = "a 1.0.0\n    └── b 1.0.0\n        └── c 1.0.0\n";
  struct Case {
    int depth;
    std::string want;
  } cases[] = {
      {0, full},
      {-3, full},
      {1, "a 1.0.0\n    └── b 1.0.0\n        (+1 dependent(s))\n"},
      {2, full},
  };
  // At depth 1, b is still written and its dependant c becomes a count. At depth 2, c stands on
  // the limit but has no dependants, so no count line follows.
  for (const Case& c : cases) EXPECT_EQ(Render(chain, {}, c.depth), c.want) << c.depth;
}

TEST(TreeTest, WhoAppearsWhere) {
  struct Case {
    const char* what;
    Spec spec;
    std::map<std::string, std::string> active;
    std::string want;
  } cases[] = {
      {"mutual dependants give no roots",
       {{"a", {{"1.0.0", {"b"}}}}, {"b", {{"1.0.0", {"a"}}}}},
       {},
       ""},
      {"a dependency that is not installed hides its dependant",
       {{"a", {{"1.0.0", {}}}},
        {"x", {{"1.0.0", {"missing"}}}},
        {"y", {{"1.0.0", {"a", "missing"}}}}},
       {},
       "a 1.0.0\n    └── y 1.0.0\n"},
      {"an active version without a record is a root",
       {{"a", {{"1.0.0", {"b"}}}}, {"b", {{"1.0.0", {}}}}},
       {{"a", "9.9.9"}},
       "a 9.9.9 (active)\n\nb 1.0.0\n"},
      {"without an active version the chosen version is shown",
       {{"a", {{"1.0.0", {}}, {"2.0.0", {}}}}},
       {},
       "a 2.0.0\n"},
      {"roots come in byte order",
       {{"b", {{"1.0.0", {}}}}, {"B", {{"1.0.0", {}}}}, {"a", {{"1.0.0", {}}}}},
       {},
       "B 1.0.0\n\na 1.0.0\n\nb 1.0.0\n"},
  };
  // Only components without declared dependencies start a tree. Hence a mutual pair gives no text,
  // and x, whose sole dependency is not shown, appears nowhere, while y still stands below a. At
  // 9.9.9 there is no record of a, so its dependency on b is unknown and both become roots.
  for (const Case& c : cases) EXPECT_EQ(Render(c.spec, c.active), c.want) << c.what;
}

TEST(TreeTest, NodesCarryTrackActiveAndShared) {
  auto reg = Registry({{"a", {{"1.0.0", {}}}}, {"b", {{"1.0.0-beta.1", {"a"}}}}});
  auto forest = BuildDependencyTree(&reg, {{"b", "1.0.0-beta.1"}}, {{"b", "beta"}}, Highest);
  ASSERT_EQ(forest.roots.size(), 1u);
  const TreeNode& a = forest.nodes[forest.roots[0]];
  EXPECT_EQ(a.track, "");
  // a is shown at the version Highest picked; being shown does not make it active.
  EXPECT_FALSE(a.is_current);
  ASSERT_EQ(a.dependents.size(), 1u);
  const TreeNode& b = forest.nodes[a.dependents[0]];
  EXPECT_EQ(b.track, "beta");
  EXPECT_TRUE(b.is_current);
  EXPECT_FALSE(b.is_shared);
  // A null registry gives an empty forest.
  EXPECT_TRUE(BuildDependencyTree(nullptr, {}, {}, Highest).roots.empty());
}

}  // namespace
}  // namespace orvo::dependency
