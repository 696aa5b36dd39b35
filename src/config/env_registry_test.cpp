/*
 * Checks the registry against the real process environment, which each test that depends on a
 * variable first sets up through an EnvGuard. The tests cover the default records, boolean
 * parsing, hints, errors and exact name matching, mostly through the shared default registry. Only
 * the last one registers records, and it does so in a registry of its own, so the shared one keeps
 * its five.
 */
#include "config/env_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace orvo::config {
namespace {

using test_support::EnvGuard;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(EnvRegistryTest, DefaultRegistryHoldsTheFiveVariables) {
  std::vector<std::string> names;
  for (const auto& v : DefaultRegistry().Vars()) names.push_back(v.name);
  // ElementsAre also checks the order, which is the map's sorting by name.
  EXPECT_THAT(names, ElementsAre("NONINTERACTIVE", "ORVO_CONFIG_FILE", "ORVO_CREDENTIALS_DIR",
                                 "ORVO_PROFILES_DIR", "SKIP_OVD_INSTALL"));
  EXPECT_EQ(NonInteractive().type, EnvVarType::kBoolean);
  EXPECT_STREQ(TavrinConfigFile().description, "Custom path to the Tavrin configuration file");
}

TEST(EnvRegistryTest, BooleanWords) {
  struct Case {
    const char* text;
    bool value;
    bool ok;
  };
  // The last two rows are set but not boolean words, so they expect the default, false, together
  // with an error.
  const Case cases[] = {{"1", true, true},      {"t", true, true},     {"T", true, true},
                        {"TRUE", true, true},   {"true", true, true},  {"True", true, true},
                        {"0", false, true},     {"f", false, true},    {"FALSE", false, true},
                        {"False", false, true}, {"yes", false, false}, {"tRUE", false, false}};
  for (const auto& c : cases) {
    EnvGuard env;
    env.Set("NONINTERACTIVE", c.text);
    EnvVarValue v = DefaultRegistry().GetValue("NONINTERACTIVE");
    EXPECT_EQ(v.Bool(), c.value) << c.text;
    // Hints belong to unset or empty variables; a bad value gives an error without one.
    EXPECT_TRUE(v.hints.empty()) << c.text;
    if (c.ok) {
      EXPECT_EQ(v.err, nullptr) << c.text;
    } else {
      EXPECT_EQ(errors::Text(v.err),
                std::string("invalid boolean value for NONINTERACTIVE: ") + c.text);
    }
  }
}

TEST(EnvRegistryTest, UnsetVariableHintsAtSimilarNames) {
  EnvGuard env;
  env.Set("NONINTERACTIVE", std::nullopt);
  env.Set("NONINTERACTIV", "1");
  EnvVarValue v = DefaultRegistry().GetValue("NONINTERACTIVE");
  EXPECT_FALSE(v.Bool());
  EXPECT_EQ(v.err, nullptr);
  // One hint text holds all similar names, so the size stays 1 even if the surrounding environment
  // has other close names. For the same reason the checks below look for substrings instead of the
  // full text.
  ASSERT_EQ(v.hints.size(), 1u);
  EXPECT_THAT(v.hints[0], HasSubstr("Similar environment variables found: "));
  EXPECT_THAT(v.hints[0], HasSubstr("NONINTERACTIV"));

  // Callers that never show the hint skip the search; the value is the same.
  EnvVarValue quiet = DefaultRegistry().GetValue("NONINTERACTIVE", EnvHints::kSkip);
  EXPECT_FALSE(quiet.Bool());
  EXPECT_EQ(quiet.err, nullptr);
  EXPECT_TRUE(quiet.hints.empty());
}

// An empty value counts as unset, yet the name is still in the environment, so the search finds it
// at distance 0.
TEST(EnvRegistryTest, EmptyValueIsDefaultAndNamesItself) {
  EnvGuard env;
  env.Set("ORVO_CONFIG_FILE", "");
  EnvVarValue v = DefaultRegistry().GetValue("ORVO_CONFIG_FILE");
  EXPECT_EQ(v.String(), "");
  EXPECT_EQ(v.err, nullptr);
  ASSERT_EQ(v.hints.size(), 1u);
  EXPECT_THAT(v.hints[0], HasSubstr("ORVO_CONFIG_FILE"));
}

// Registration is checked before the environment, so the "x" set here is never returned, and the
// value is monostate instead of a default.
TEST(EnvRegistryTest, UnregisteredNameIsAnErrorEvenWhenSet) {
  EnvGuard env;
  env.Set("ORVO_NOT_A_VARIABLE", "x");
  EnvVarValue v = DefaultRegistry().GetValue("ORVO_NOT_A_VARIABLE");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(v.value));
  EXPECT_EQ(errors::Text(v.err), "environment variable ORVO_NOT_A_VARIABLE not registered");
}

TEST(EnvRegistryTest, ValueKeepsEverythingAfterTheFirstEquals) {
  EnvGuard env;
  env.Set("ORVO_PROFILES_DIR", "/a=b=c");
  EXPECT_EQ(DefaultRegistry().GetValue("ORVO_PROFILES_DIR").String(), "/a=b=c");
}

// The neighbours are one name longer and one name shorter than the wanted one; a lookup by prefix
// alone would return "/longer".
TEST(EnvRegistryTest, OnlyTheWholeNameMatches) {
  EnvGuard env;
  env.Set("ORVO_PROFILES_DIR", std::nullopt);
  env.Set("ORVO_PROFILES_DIR_OLD", "/longer");
  env.Set("ORVO_PROFILES_DI", "/shorter");
  EnvVarValue v = DefaultRegistry().GetValue("ORVO_PROFILES_DIR", EnvHints::kSkip);
  EXPECT_EQ(v.String(), "");
  EXPECT_EQ(v.err, nullptr);
  env.Set("ORVO_PROFILES_DIR", "/exact");
  EXPECT_EQ(DefaultRegistry().GetValue("ORVO_PROFILES_DIR").String(), "/exact");
}

TEST(EnvRegistryTest, RegisterReplacesByName) {
  EnvVarRegistry r = NewEnvVarRegistry();
  r.Register({"X_VAR", EnvVarType::kString, std::string("one"), "first"});
  r.Register({"X_VAR", EnvVarType::kString, std::string("two"), "second"});
  ASSERT_EQ(r.Vars().size(), 1u);
  EnvGuard env;
  // Without a value in the environment the read gives the record's default, which shows that the
  // second record is the one kept.
  env.Set("X_VAR", std::nullopt);
  EXPECT_EQ(r.GetValue("X_VAR").String(), "two");
}

}  // namespace
}  // namespace orvo::config
