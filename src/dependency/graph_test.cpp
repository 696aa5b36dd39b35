/*
 * Checks Graph on small hand-built edge lists and BuildInstalledGraph on an in-memory registry.
 * Build gives each edge the same range, so tests that care about ranges call AddEdge themselves.
 * Where order is part of the contract the expectations use ElementsAre or plain equality, while
 * ConnectedSubgraph results are compared without regard to order.
 */
#include "dependency/graph.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvo::dependency {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using Names = std::vector<std::string>;
using EdgeList = std::vector<std::pair<std::string, std::string>>;

Graph Build(const Names& nodes, const EdgeList& edges) {
  Graph g;
  for (const auto& n : nodes) g.AddNode(n);
  for (const auto& [from, to] : edges) g.AddEdge(from, to, "^1.0.0");
  return g;
}

TEST(GraphTest, EmptyGraphAnswersEmpty) {
  Graph g;
  EXPECT_THAT(g.Nodes(), IsEmpty());
  EXPECT_THAT(g.Edges(), IsEmpty());
  EXPECT_FALSE(g.DetectCycle());
  auto order = g.TopoOrder();
  ASSERT_TRUE(order);
  EXPECT_THAT(*order, IsEmpty());
  EXPECT_THAT(g.ConnectedSubgraph("a"), IsEmpty());
  EXPECT_THAT(g.Dependencies("a"), IsEmpty());
  EXPECT_THAT(g.Dependents("a"), IsEmpty());
}

TEST(GraphTest, QueriesAnswerInByteOrder) {
  Graph g;
  g.AddEdge("zeta", "lib", "^1.0.0");
  g.AddEdge("Alpha", "lib", ">=2.0.0");
  g.AddEdge("zeta", "base", "");
  // Upper-case letters have lower byte values than lower-case ones, so Alpha comes first although
  // zeta was added before it.
  EXPECT_THAT(g.Nodes(), ElementsAre("Alpha", "base", "lib", "zeta"));
  EXPECT_THAT(g.Dependents("lib"), ElementsAre("Alpha", "zeta"));
  EXPECT_THAT(g.Dependencies("zeta"), ElementsAre("base", "lib"));
  EXPECT_THAT(g.Edges(), ElementsAre(Edge{"Alpha", "lib", ">=2.0.0"}, Edge{"zeta", "base", ""},
                                     Edge{"zeta", "lib", "^1.0.0"}));
  // zeta declares base with an empty range, which must differ from having no edge, as in the
  // reversed pair below.
  EXPECT_EQ(g.DependencyVersionSpec("zeta", "base"), std::optional<std::string>(""));
  EXPECT_EQ(g.DependencyVersionSpec("lib", "zeta"), std::nullopt);
}

TEST(GraphTest, SecondEdgeForAPairReplacesTheRange) {
  Graph g;
  g.AddEdge("a", "b", "^1.0.0");
  g.AddEdge("a", "b", "^2.0.0");
  EXPECT_THAT(g.Edges(), ElementsAre(Edge{"a", "b", "^2.0.0"}));
  EXPECT_THAT(g.Dependents("b"), ElementsAre("a"));
}

TEST(GraphTest, TopoOrderPutsDependenciesFirstAndKeepsTheWalkOrder) {
  struct Case {
    const char* what;
    Names nodes;
    EdgeList edges;
    Names want;
  };
  // The diamond, traced: a opens b, b opens d, d and b finish, then c finds d visited and
  // finishes, and a comes last. In the first case c moves ahead of a, while b, with no edges,
  // keeps its turn after a.
  const Case cases[] = {
      {"only a depends on c", {"a", "b", "c"}, {{"a", "c"}}, {"c", "a", "b"}},
      {"only b depends on a", {"a", "b", "c"}, {{"b", "a"}}, {"a", "b", "c"}},
      {"shared dependency before both dependants",
       {},
       {{"app", "lib"}, {"tool", "lib"}},
       {"lib", "app", "tool"}},
      {"diamond", {}, {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}, {"d", "b", "c", "a"}},
  };
  for (const auto& c : cases) {
    auto order = Build(c.nodes, c.edges).TopoOrder();
    ASSERT_TRUE(order) << c.what;
    EXPECT_EQ(*order, c.want) << c.what;
  }
}

TEST(GraphTest, CyclesAreFoundFromTheFirstNameAndRefuseAnOrder) {
  struct Case {
    EdgeList edges;
    Names cycle;
    const char* message;
  };
  // The first case lists its edges from b, yet the cycle starts at a, because the walk takes roots
  // in name order and not in insertion order.
  const Case cases[] = {
      {{{"b", "c"}, {"c", "a"}, {"a", "b"}},
       {"a", "b", "c", "a"},
       "dependency cycle detected: a \u2192 b \u2192 c \u2192 a"},
      {{{"a", "a"}}, {"a", "a"}, "dependency cycle detected: a \u2192 a"},
      // The cycle starts where the walk met it, not at the root of the walk.
      {{{"a", "b"}, {"b", "c"}, {"c", "b"}}, {"b", "c", "b"}, nullptr},
  };
  for (const auto& c : cases) {
    Graph g = Build({}, c.edges);
    EXPECT_EQ(g.DetectCycle(), c.cycle);
    auto order = g.TopoOrder();
    ASSERT_FALSE(order);
    auto* cycle = errors::As<CycleError>(order.error());
    ASSERT_NE(cycle, nullptr);
    EXPECT_EQ(cycle->cycle, c.cycle);
    if (c.message) {
      EXPECT_EQ(order.error()->Message(), c.message);
    }
  }
}

TEST(GraphTest, LongChainsNeedNoDeepCallStack) {
  Graph g;
  const int n = 200000;
  // Zero-padding makes byte order equal numeric order, so the walk starts at n0000000 and has the
  // whole chain of 200001 nodes on its stack before one finishes.
  for (int i = 0; i < n; ++i) g.AddEdge(fmt::format("n{:07}", i), fmt::format("n{:07}", i + 1), "");
  auto order = g.TopoOrder();
  ASSERT_TRUE(order);
  EXPECT_EQ(order->front(), fmt::format("n{:07}", n));
  EXPECT_EQ(order->back(), "n0000000");
  g.AddEdge(fmt::format("n{:07}", n), "n0000000", "");
  auto cycle = g.DetectCycle();
  ASSERT_TRUE(cycle);
  // The closing edge makes all 200001 nodes one cycle, and the repeated first name brings the
  // length to 200002, which is n + 2.
  EXPECT_EQ(cycle->size(), static_cast<size_t>(n + 2));
}

TEST(GraphTest, ConnectedSubgraphFollowsEdgesBothWays) {
  Graph g = Build({"lonely"}, {{"app", "lib"}, {"tool", "lib"}, {"lib", "base"}, {"x", "y"}});
  // From base the walk goes against the edges to lib, then to app and tool; x and y share no edge
  // with them and stay out.
  EXPECT_THAT(g.ConnectedSubgraph("base"), UnorderedElementsAre("app", "base", "lib", "tool"));
  EXPECT_THAT(g.ConnectedSubgraph("lonely"), UnorderedElementsAre("lonely"));
  EXPECT_THAT(g.ConnectedSubgraph("missing"), IsEmpty());
}

config::InstalledVersion Version(const std::string& v, std::vector<models::Dependency> deps = {}) {
  config::InstalledVersion r;
  r.version = v;
  r.dependencies = std::move(deps);
  return r;
}

TEST(BuildInstalledGraphTest, UsesOnlyTheActiveVersionInTheChannel) {
  config::ComponentsConfig reg;
  // Version 2.0.0 lists lib twice, so the later range ^1.2.0 is the one expected; old belongs to
  // version 1.0.0, which is not active, and must not appear as a node.
  auto& app = reg.installed_components["app"].emplace();
  app.channels["main"].emplace().versions["2.0.0"] =
      Version("2.0.0", {{"lib", "^1.0.0"}, {"ghost", ""}, {"lib", "^1.2.0"}});
  app.channels["main"]->versions["1.0.0"] = Version("1.0.0", {{"old", "^0.1.0"}});
  app.channels["main"]->versions["broken"] = std::nullopt;
  auto& tool = reg.installed_components["tool"].emplace();
  tool.channels["beta"].emplace().versions["3.0.0"] = Version("3.0.0", {{"lib", "^1.0.0"}});
  tool.channels["main"] = std::nullopt;
  reg.installed_components["lib"].emplace().channels["main"].emplace().versions["1.2.0"] =
      Version("1.2.0");
  reg.installed_components["nulled"] = std::nullopt;
  reg.installed_components["inactive"].emplace().channels["main"].emplace().versions["1.0.0"] =
      Version("1.0.0", {{"lib", ""}});

  Graph g =
      BuildInstalledGraph(&reg, {{"app", "2.0.0"}, {"tool", "3.0.0"}, {"lib", "1.2.0"}}, "main");
  // "ghost" is declared but not installed; "nulled" is not a node; "tool"'s
  // active version lies only in another channel; "inactive" has none.
  EXPECT_THAT(g.Nodes(), ElementsAre("app", "ghost", "inactive", "lib", "tool"));
  EXPECT_THAT(g.Edges(), ElementsAre(Edge{"app", "ghost", ""}, Edge{"app", "lib", "^1.2.0"}));
  // tool is missing here although it declares lib: that record is in beta, so the main graph has
  // no edge between them.
  EXPECT_THAT(g.ConnectedSubgraph("app"), UnorderedElementsAre("app", "ghost", "lib"));

  EXPECT_THAT(BuildInstalledGraph(nullptr, {{"app", "2.0.0"}}, "main").Nodes(), IsEmpty());
  EXPECT_THAT(BuildInstalledGraph(&reg, {}, "main").Edges(), IsEmpty());
}

TEST(BuildInstalledGraphTest, SelfDependencyIsACycle) {
  config::ComponentsConfig reg;
  reg.installed_components["a"].emplace().channels["main"].emplace().versions["1.0.0"] =
      Version("1.0.0", {{"a", "^1.0.0"}});
  // The edge from a to itself is met while a is still in progress, so the path found is just a and
  // its repeat.
  auto order = BuildInstalledGraph(&reg, {{"a", "1.0.0"}}, "main").TopoOrder();
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error()->Message(), "dependency cycle detected: a \u2192 a");
}

}  // namespace
}  // namespace orvo::dependency
