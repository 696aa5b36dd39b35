/*
 * Checks ResolveRequirementEntry against small states held in memory. MakeState writes both states
 * as JSON and passes them through Config::FromJson and ComponentsConfig::FromJson, so a case
 * covers reading as well as resolving. Each table row is resolved with its own state, and the
 * calls after the table pass a null registry and then a null configuration.
 */
#include "config/requirement_entry.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace orvo::config {
namespace {

// config.json and components.json as their own JSON: `active` maps
// "channel/name" to the active version (on the stable track), `installed`
// lists "name channel version" (a version of "-" is a null record).
struct State {
  Config cfg;
  ComponentsConfig registry;
};
State MakeState(const std::map<std::string, std::string>& active,
                const std::vector<std::string>& installed,
                const std::map<std::string, std::string>& component_channels = {}) {
  // The default channel is main in each state, so a case whose active version sits on another
  // channel must also name that channel in `component_channels`, or the lookup stays on main and
  // finds no active version.
  nlohmann::json c = {{"defaultChannel", "main"}, {"componentChannels", component_channels}};
  for (const auto& [where, version] : active) {
    const auto slash = where.find('/');
    c["channels"][where.substr(0, slash)]["components"][where.substr(slash + 1)] = {
        {"track", "stable"}, {"versions", {{"stable", version}}}};
  }
  // Set up front so that an empty `installed` still yields an empty object rather than a document
  // without the key.
  nlohmann::json r = {{"installedComponents", nlohmann::json::object()}};
  for (const auto& line : installed) {
    std::istringstream in(line);
    std::string name, channel, version;
    in >> name >> channel >> version;
    auto& slot = r["installedComponents"][name]["channels"][channel]["versions"];
    // The mark is a dash at the end of a version: "3.5.0-" loses its last character and records
    // 3.5.0 as null, so the key exists with nothing installed behind it.
    if (version.ends_with("-")) {
      slot[version.substr(0, version.size() - 1)] = nullptr;
    } else {
      slot[version] = {{"version", version},
                       {"path", "/x/" + name + "/" + channel + "/" + version}};
    }
  }
  return {Config::FromJson(c).value(), ComponentsConfig::FromJson(r).value()};
}

TEST(ResolveRequirementEntryTest, EntriesFindWhatIsInstalled) {
  // Rows with several candidates pin the ranking: for ^3.0.0 the version 3.10.0 beats 3.9.0, which
  // a comparison by bytes would reverse, and 4.0.0 lies outside the range. A bare version also
  // reads as a range, so 2.0.0-beta.1 resolves to the higher 2.0.0-beta.3 when neither is active.
  struct Case {
    const char* what;
    State state;
    std::string entry;
    std::string want;
  } cases[] = {
      {"an exact version that is active", MakeState({{"main/ovd", "1.3.0"}}, {"ovd main 1.3.0"}),
       "1.3.0", "main@1.3.0"},
      {"a range the active version meets",
       MakeState({{"main/ovd", "3.2.1"}}, {"ovd main 3.4.0", "ovd main 3.2.1"}), "^3.0.0",
       "main@3.2.1"},
      {"the active version misses the range: the highest that meets it",
       MakeState({{"main/ovd", "2.9.0"}},
                 {"ovd main 2.9.0", "ovd main 3.9.0", "ovd main 3.10.0", "ovd main 4.0.0"}),
       "^3.0.0", "main@3.10.0"},
      {"the active version is no longer installed",
       MakeState({{"main/ovd", "3.5.0"}}, {"ovd main 3.1.0"}), "^3.0.0", "main@3.1.0"},
      {"a null record is not installed",
       MakeState({{"main/ovd", "3.5.0"}}, {"ovd main 3.5.0-", "ovd main 3.0.0"}), "^3.0.0",
       "main@3.0.0"},
      {"nothing meets the entry", MakeState({{"main/ovd", "2.0.0"}}, {"ovd main 2.0.0"}), "^3.0.0",
       ""},
      {"a range that is no range meets only its own spelling",
       MakeState({}, {"ovd main 1.3.0", "ovd main nightly"}), "nightly", "main@nightly"},
      {"not installed at all", MakeState({{"main/ovd", "1.3.0"}}, {}), "1.3.0", ""},
      {"no active version and one channel: that channel",
       MakeState({}, {"ovd beta 2.0.0-beta.1", "ovd beta 2.0.0-beta.3"}), "2.0.0-beta.1",
       "beta@2.0.0-beta.3"},
      {"no active version and several channels: left out",
       MakeState({}, {"ovd main 1.3.0", "ovd beta 1.3.0"}), "1.3.0", ""},
      {"the active version's channel, others aside",
       MakeState({{"main/ovd", "1.0.0"}}, {"ovd main 1.0.0", "ovd beta 1.9.0"}), "^1.0.0",
       "main@1.0.0"},
      {"the component's own channel",
       MakeState({{"beta/ovd", "1.9.0"}}, {"ovd main 1.0.0", "ovd beta 1.9.0", "ovd beta 1.8.0"},
                 {{"ovd", "beta"}}),
       "^1.0.0", "beta@1.9.0"},
      {"an active version on the configured channel holds even when nothing is installed there",
       MakeState({{"main/ovd", "1.0.0"}}, {"ovd beta 1.0.0"}), "1.0.0", ""},
      {"a qualified entry stands for itself",
       MakeState({{"main/ovd", "1.3.0"}}, {"ovd main 1.3.0", "ovd beta 1.2.0"}), "beta@1.2.0",
       "beta@1.2.0"},
      {"a qualified entry that is not installed",
       MakeState({{"main/ovd", "1.3.0"}}, {"ovd main 1.3.0"}), "beta@1.3.0", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveRequirementEntry("ovd", c.entry, &c.state.cfg, &c.state.registry), c.want)
        << c.what;
  }
  const State s = MakeState({{"main/ovd", "1.3.0"}}, {"ovd main 1.3.0"});
  EXPECT_EQ(ResolveRequirementEntry("ovd", "1.3.0", &s.cfg, nullptr), "") << "no registry";
  // A null configuration gives no channel and no active version, so main is taken as the one
  // channel holding the component, and 1.3.0 is then found among its installed versions.
  EXPECT_EQ(ResolveRequirementEntry("ovd", "1.3.0", nullptr, &s.registry), "main@1.3.0")
      << "no configuration: the channel that holds it";
}

}  // namespace
}  // namespace orvo::config
