// The component group's help pages and local views (list, info, doctor,
// tree, requirements) through the built binary, on real config.json and
// components.json files. The fake repository server stands behind both
// interfaces; none of these views may send it a version-2 request.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "component_e2e.h"

namespace orvo::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Sets up config.json and components.json for a situation, runs the binary and compares what it
// prints, mostly as whole text or whole JSON documents. Several tests rewrite the files midway to
// reach the next situation, so their steps depend on order. TearDown then goes through the
// requests the fake server logged, a check the requirements tests inherit because their fixture
// derives from this one. JsonShape serves the test of a very deep tree, whose output is too large
// to collect and is measured as it streams in.
class ComponentViewsTest : public ComponentE2ETest {
 protected:
  // GoogleTest calls this also after a fatal ASSERT has ended the test body, so the request log is
  // judged for failed tests too.
  void TearDown() override {
    for (const auto& r : server_.Requests()) {
      EXPECT_THAT(r.path, Not(HasSubstr("/api/v2/"))) << "a local view asked the server";
    }
  }
};

TEST_F(ComponentViewsTest, HelpPagesAndArgumentRules) {
  RunResult page = Orvo({"component"});
  ASSERT_EQ(page.exit_code, 0) << page.err;
  EXPECT_EQ(Orvo({"comp"}).out, page.out);
  EXPECT_THAT(page.out, StartsWith("The 'component' command provides fine-grained control"));
  // One contiguous block, so the names, their alphabetical order, the alias lines and the column
  // widths are all fixed. A new command has to be added here at its sorted place.
  EXPECT_THAT(page.out,
              HasSubstr("Available Commands:\n"
                        "  compatible           Show versions compatible with installed "
                        "components\n"
                        "  doctor               Validate local state integrity for installed "
                        "components\n"
                        "  info                 Show local install details (path, "
                        "dependencies)\n"
                        "  install              Install a component (or all from requirements "
                        "file)\n"
                        "  list                 List installed components and their versions\n"
                        "    (aliases: ls)\n"
                        "  list-remote          List available versions from remote\n"
                        "    (aliases: ls-remote)\n"
                        "  prune                Remove non-active component versions to reclaim "
                        "disk space\n"
                        "  requirements         Manage project-level component requirements\n"
                        "    (aliases: req)\n"
                        "  tree                 Show dependency tree\n"
                        "  uninstall            Uninstall a component\n"
                        "  update               Update component(s) to latest compatible "
                        "version\n"
                        "  use                  Set default version for a component\n"
                        "  use-track            Switch a component's active track\n"
                        "  view                 Show remote version details (size, release "
                        "date, features)\n"));
  EXPECT_THAT(page.out, HasSubstr("\nUse \"orvo component [command] --help\" for more "
                                  "information about a command.\n"));

  RunResult as_json = Orvo({"component", "--json"});
  ASSERT_EQ(as_json.exit_code, 0);
  // In JSON mode the page is a single JSON string without the final line break of the human page,
  // which is why one is added before comparing.
  EXPECT_EQ(json::parse(as_json.out).get<std::string>() + "\n", page.out);
  RunResult help_json = Orvo({"component", "--help", "--json"});
  EXPECT_EQ(help_json.exit_code, 0);
  EXPECT_EQ(json::parse(help_json.out).get<std::string>() + "\n", page.out);

  RunResult tree_help = Orvo({"component", "tree", "--help"});
  // tree has no subcommands, yet its page keeps the \"Available Commands:\" heading with nothing
  // under it.
  EXPECT_THAT(
      tree_help.out,
      HasSubstr("Usage:\n  orvo component tree [flags]\n\nAvailable Commands:\n\nFlags:\n"));
  EXPECT_THAT(tree_help.out, HasSubstr("--depth int"));
  EXPECT_THAT(tree_help.out, HasSubstr("\nGlobal Flags:\n"));

  RunResult req = Orvo({"component", "req"});
  ASSERT_EQ(req.exit_code, 0);
  // Called through the alias `req`, but the closing line spells out `requirements`. The whole page
  // is compared, so any added line shows.
  EXPECT_EQ(req.out,
            "Manage project-level component requirements without editing JSON directly.\n\n"
            "The requirements file (orvo-sdk-requirements.json) enables project-level "
            "component\nversion pinning. When present in a project directory, the CLI uses "
            "these versions\ninstead of global defaults.\n\nAvailable Commands:\n"
            "  add          Add or update a component requirement\n"
            "  init         Create requirements file with current installed versions\n"
            "  list         Show current project requirements\n"
            "  remove       Remove a component requirement\n\n"
            "Use \"orvo component requirements [command] --help\" for more information.\n");
  // The page of a subcommand of requirements closes with the line of the component group, not with
  // that of the requirements page above.
  EXPECT_THAT(Orvo({"component", "requirements", "add", "--help"}).out,
              HasSubstr("Use \"orvo component [command] --help\""));

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"component", "info"}, "accepts between 1 and 2 arg(s), received 0"},
      {{"component", "use", "x"}, "accepts 2 arg(s), received 1"},
      {{"component", "doctor", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"component", "req", "add", "x"}, "accepts 2 arg(s), received 1"},
      {{"component", "req", "remove"}, "accepts 1 arg(s), received 0"},
  };
  // A wrong argument count is reported on standard error with status 1, whereas the failures of
  // commands that did start, checked in the tests below, are read from standard output. The cases
  // cover a range, an exact count and an upper limit.
  for (const Case& c : cases) {
    RunResult r = Orvo(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.err, "Error: " + c.message + "\n");
  }
}

// The long texts of the commands the group declares itself, each opening
// its help page.
TEST_F(ComponentViewsTest, LongHelpOfUseUseTrackAndView) {
  struct Case {
    const char* command;
    const char* usage;
    std::string text;
  } cases[] = {
      {"use", "use <component> <version>",
       "Set the active version for a component in the default channel.\n\n"
       "The version must already be installed. Installed components that depend on it\n"
       "are checked for compatibility with the new version; those without an active\n"
       "version are given one when they are compatible.\n\n"
       "Examples:\n"
       "  orvo component use ovd 1.3.0\n"
       "  orvo component use sdk 2.0.0\n"
       "  orvo component use sdk 2.0.0 --json"},
      {"use-track", "use-track <component> <track>",
       "Switch the active track for a component. The active version becomes the\n"
       "last-used version for the target track.\n\n"
       "Tracks represent release maturity levels: stable, beta, rc, nightly, etc.\n"
       "This is a separate command from 'use' to keep version selection and track\n"
       "switching as distinct operations.\n\n"
       "Examples:\n"
       "  orvo component use-track sdk stable\n"
       "  orvo component use-track sdk beta\n"
       "  orvo component use-track sdk beta --json"},
      {"view", "view <component> [version]",
       "Fetch version details from the remote repository. Always makes a network call.\n"
       "Works for any version regardless of whether it's installed locally.\n\n"
       "When no version is specified, shows details for the latest version on the\n"
       "component's current track.\n\n"
       "Examples:\n"
       "  orvo component view ovd 1.3.0\n"
       "  orvo component view ovd\n"
       "  orvo component view ovd 1.3.0 --json"},
  };
  for (const Case& c : cases) {
    // The page is asked for through the alias `comp`, while the usage line expected below still
    // says `component`.
    RunResult r = Orvo({"comp", c.command, "--help"});
    EXPECT_EQ(r.exit_code, 0) << c.command;
    // The texts in the table end without a line break, so the two breaks here are the end of the
    // last line and one blank line before the usage.
    EXPECT_THAT(r.out,
                StartsWith(c.text + "\n\nUsage:\n  orvo component " + c.usage + " [flags]\n"));
  }
}

TEST_F(ComponentViewsTest, ListShowsEveryVersionOnceWithTheActiveOne) {
  // ghost is active here but missing from the registry, so the list must leave it out. empty is
  // the opposite case, a known name with no version at all.
  WriteConfig({{"ovd", Active("1.2.0")},
               {"tools", Active("2.0.0-nightly.123", "nightly")},
               {"ghost", Active("1.0.0")},
               {"empty", {{"track", ""}, {"versions", json::object()}}}});
  // 1.2.0 of ovd stands in two channels and must be listed once. 0.10.0 and 0.9.0 tell numeric
  // order from text order, the \x1b byte in a name must not reach the terminal raw, and an entry
  // that is null must be dropped without an error.
  WriteRegistry({{"ovd",
                  {{"channels",
                    {{"main",
                      {{"versions",
                        {{"0.10.0", Rec("ovd", "main", "0.10.0")},
                         {"0.9.0", Rec("ovd", "main", "0.9.0")},
                         {"1.2.0", Rec("ovd", "main", "1.2.0")}}}}},
                     {"beta", {{"versions", {{"1.2.0", Rec("ovd", "beta", "1.2.0")}}}}}}}}},
                 {"tools",
                  {{"channels",
                    {{"main",
                      {{"versions",
                        {{"2.0.0-nightly.123", Rec("tools", "main", "2.0.0-nightly.123")},
                         {"1.0.0", Rec("tools", "main", "1.0.0")}}}}}}}}},
                 {"empty", {{"channels", {{"main", {{"versions", json::object()}}}}}}},
                 {"evil\x1b[2J", {{"channels", {{"main", {{"versions", json::object()}}}}}}},
                 {"null", nullptr}});

  RunResult r = Orvo({"component", "ls"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Names are sorted; within a component the active version comes first and the others follow in
  // ascending order, so 0.9.0 stands before 0.10.0. The escape byte is printed as the four
  // characters \x1b. The track is named for tools only, since ovd is on stable, and a version
  // wider than its column just pushes the mark to the right.
  EXPECT_EQ(r.out,
            "empty\n"
            "evil\\x1b[2J\n"
            "ovd\n"
            "  ● 1.2.0          (active)\n"
            "    0.9.0\n"
            "    0.10.0\n"
            "tools [track: nightly]\n"
            "  ● 2.0.0-nightly.123 (active)\n"
            "    1.0.0\n");

  RunResult j = Orvo({"component", "list", "--json"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  json doc = json::parse(j.out);
  EXPECT_EQ(doc["status"], "success");
  // Of the five registry entries the null one is gone, and ghost from the config is not added.
  // That leaves empty, evil, ovd and tools at indexes 0 to 3, which the lines below rely on.
  ASSERT_EQ(doc["components"].size(), 4u);
  // A component without versions has neither an \"active\" nor a \"track\" key, although its
  // config entry has a track field.
  EXPECT_EQ(doc["components"][0], json::parse(R"({"name":"empty","versions":[]})"));
  // Unlike the human list, the JSON names the track also when it is stable. The order of the
  // versions is the same in both.
  EXPECT_EQ(doc["components"][2],
            json::parse(R"({"name":"ovd","versions":[{"version":"1.2.0","active":true},
              {"version":"0.9.0","active":false},{"version":"0.10.0","active":false}],
              "active":"1.2.0","track":"stable"})"));
  EXPECT_EQ(doc["components"][3]["track"], "nightly");
}

TEST_F(ComponentViewsTest, ListWithNothingInstalledAndWithAnUnreadableRegistry) {
  WriteConfig(json::object());
  RunResult empty = Orvo({"component", "list", "--json"});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  // Having nothing installed is no failure: the status is 0 and the document is a bare JSON string
  // holding the human message, not an object with a status. Callers must be ready for both forms.
  EXPECT_EQ(json::parse(empty.out),
            "No components installed.\n\nRun 'orvo component install <component>' to install "
            "one.");

  // Cut off inside an object, so it cannot be parsed. The views must report that and not show it
  // as an empty installation, which would look like the result above.
  const std::string broken = "{\"installedComponents\": {\"a\": ";
  home_.WriteFile("orvo/sdk/components.json", broken, 0600);
  for (const char* view : {"list", "tree"}) {
    RunResult r = Orvo({"component", view, "--json"});
    EXPECT_EQ(r.exit_code, 1) << view;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["status"], "error");
    EXPECT_EQ(doc["errorCode"], 1);
    EXPECT_THAT(doc["errorMessage"].get<std::string>(),
                StartsWith("failed to load installed components: "));
    RunResult human = Orvo({"component", view});
    EXPECT_THAT(human.out, StartsWith("Error: failed to load installed components: "));
  }
  // Four runs have met the broken file by now, and it must still hold the same bytes. A view may
  // not repair or reset it.
  EXPECT_EQ(home_.ReadFile("orvo/sdk/components.json"), broken);
}

TEST_F(ComponentViewsTest, InfoDescribesTheActiveOrTheNamedVersion) {
  WriteConfig({{"ovd", Active("1.2.0")}});
  // sdk and tools are only declared as dependencies and not installed, because info prints the
  // declared ranges without resolving them. 3.0.0 exists in the beta channel only.
  WriteRegistry(
      {{"ovd",
        {{"channels",
          {{"main",
            {{"versions",
              {{"1.2.0", Rec("ovd", "main", "1.2.0", {Dep("sdk", "^2.0.0"), Dep("tools", "~1.1")})},
               {"1.0.0", Rec("ovd", "main", "1.0.0")}}}}},
           {"beta", {{"versions", {{"3.0.0", Rec("ovd", "beta", "3.0.0")}}}}}}}}}});
  // The layout is component, channel, version below the SDK directory. Both the human and the JSON
  // output must give this absolute path.
  const std::string path = (sdk_ / "ovd/main/1.2.0").string();

  RunResult active = Orvo({"component", "info", "ovd"});
  ASSERT_EQ(active.exit_code, 0) << active.err;
  EXPECT_EQ(active.out,
            "ovd 1.2.0 (active)\n  Requires: sdk ^2.0.0\n  Requires: tools ~1.1\n"
            "  Path: " +
                path + "\n  Installed: 2024-01-02T03:04:05Z\n\n");
  // 1.0.0 was asked for by name and is not the active version, so the mark is missing. It declares
  // no dependencies, so the path follows directly.
  EXPECT_THAT(Orvo({"component", "info", "ovd", "1.0.0"}).out, StartsWith("ovd 1.0.0\n  Path: "));
  // Recorded only in another channel: installed, but nothing to show.
  EXPECT_EQ(Orvo({"component", "info", "ovd", "3.0.0"}).out, "ovd 3.0.0\n\n");

  json doc = json::parse(Orvo({"component", "info", "ovd", "--json"}).out);
  EXPECT_EQ(doc, json::parse(R"({"status":"success","name":"ovd","version":"1.2.0","active":true,
      "path":")" + path + R"(","dependencies":[{"name":"sdk","version_spec":"^2.0.0"},
      {"name":"tools","version_spec":"~1.1"}],"installed_at":"2024-01-02T03:04:05Z"})"));
  json other = json::parse(Orvo({"component", "info", "ovd", "3.0.0", "--json"}).out);
  // The JSON keeps all fields for a version with nothing to show: the path is empty, the
  // dependencies are null instead of an empty list, and the time is the zero time of year 1. A
  // reader must not take that for a real install date.
  EXPECT_EQ(other["path"], "");
  EXPECT_TRUE(other["dependencies"].is_null());
  EXPECT_EQ(other["installed_at"], "0001-01-01T00:00:00Z");

  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } refused[] = {
      {{"component", "info", "ovd", "9.9.9"}, "ovd 9.9.9 is not installed locally."},
      {{"component", "info", "nothing"}, "nothing is not installed locally."},
  };
  for (const Case& c : refused) {
    RunResult r = Orvo(c.args);
    // Status 13 sets \"not installed locally\" apart from the general failure status 1. It appears
    // both as the exit status of the process and as errorCode, so the two have to be changed
    // together.
    EXPECT_EQ(r.exit_code, 13);
    // Only the beginning is compared, because the command suggested at the end depends on the
    // arguments of the case.
    EXPECT_THAT(r.out, StartsWith("Error: " + c.first_line +
                                  "\n\nTo view remote details:\n  "
                                  "orvo component view "));
    auto args = c.args;
    args.push_back("--json");
    RunResult j = Orvo(args);
    EXPECT_EQ(j.exit_code, 13);
    EXPECT_EQ(json::parse(j.out)["errorCode"], 13);
  }
}

TEST_F(ComponentViewsTest, TreeShowsDependantsWithSharedMarksAndDepth) {
  // runtime <- ovd, runtime <- tools; tools <- plugin. ovd has no active
  // version and is shown at its highest stable version.
  WriteConfig(
      {{"runtime", Active("1.0.0")}, {"tools", Active("2.0.0")}, {"plugin", Active("0.1.0")}});
  // 2.0.0-beta.1 of ovd is higher than 1.10.0 but a prerelease, so it must be passed over when a
  // version is chosen for display.
  WriteRegistry(
      {{"runtime",
        {{"channels", {{"main", {{"versions", {{"1.0.0", Rec("runtime", "main", "1.0.0")}}}}}}}}},
       {"ovd",
        {{"channels",
          {{"main",
            {{"versions",
              {{"1.1.0", Rec("ovd", "main", "1.1.0", {Dep("runtime", "^1.0.0")})},
               {"1.10.0", Rec("ovd", "main", "1.10.0", {Dep("runtime", "^1.0.0")})},
               {"2.0.0-beta.1",
                Rec("ovd", "main", "2.0.0-beta.1", {Dep("runtime", "^1.0.0")})}}}}}}}}},
       {"tools",
        {{"channels",
          {{"main",
            {{"versions", {{"2.0.0", Rec("tools", "main", "2.0.0", {Dep("runtime", "*")})}}}}}}}}},
       {"plugin",
        {{"channels",
          {{"main",
            {{"versions",
              {{"0.1.0", Rec("plugin", "main", "0.1.0", {Dep("tools", "^2")})}}}}}}}}}});

  RunResult r = Orvo({"component", "tree"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The tree runs from a component down to those that need it, so runtime, which depends on
  // nothing, is the only root. It is marked because two components, ovd and tools, depend on it;
  // tools has plugin alone and gets no mark. Each level indents by four more columns.
  EXPECT_EQ(r.out,
            "runtime 1.0.0 (active)  (*)\n"
            "    ├── ovd 1.10.0\n"
            "    └── tools 2.0.0 (active)\n"
            "        └── plugin 0.1.0 (active)\n"
            "\n(*) = shared dependency (depends on multiple parents)\n");
  // Depth 1 keeps the direct dependants of the root. What is cut off below tools is replaced by a
  // count, here plugin alone, so the reader can tell a cut from a real end.
  EXPECT_EQ(Orvo({"component", "tree", "--depth", "1"}).out,
            "runtime 1.0.0 (active)  (*)\n"
            "    ├── ovd 1.10.0\n"
            "    └── tools 2.0.0 (active)\n"
            "        (+1 dependent(s))\n"
            "\n(*) = shared dependency (depends on multiple parents)\n");

  json doc = json::parse(Orvo({"component", "tree", "--json"}).out);
  // \"shared\" is present only where it is true. ovd has no active version and therefore no
  // \"track\", but a component without dependants still has an empty \"dependents\" list.
  EXPECT_EQ(doc, json::parse(R"({"status":"success","trees":[
      {"name":"runtime","version":"1.0.0","track":"stable","is_active":true,"shared":true,
       "dependents":[
         {"name":"ovd","version":"1.10.0","is_active":false,"dependents":[]},
         {"name":"tools","version":"2.0.0","track":"stable","is_active":true,"dependents":[
           {"name":"plugin","version":"0.1.0","track":"stable","is_active":true,
            "dependents":[]}]}]}]})"));

  WriteRegistry(json::object());
  EXPECT_EQ(Orvo({"component", "tree"}).out, "No components installed.\n");
  // With nothing installed the JSON is still an object with an empty list, unlike `component list
  // --json`, which answers with a bare string.
  EXPECT_EQ(json::parse(Orvo({"component", "tree", "--json"}).out)["trees"], json::array());
}

// Follows a JSON text piece by piece: how deep it nests, whether it closes
// again, and the "name" values in the order they come. Runs of blanks (most
// of an indented text) are skipped with memcmp, so gigabytes pass quickly
// also in an unoptimised build.
struct JsonShape {
  // May be called with pieces cut at any byte, even inside a string or after a backslash, because
  // everything that must outlast a call is in the members. The jump by 64 is taken only while 64
  // bytes remain, so memcmp stays inside the piece; the rest of a run is passed one by one.
  void Feed(std::string_view piece) {
    static const std::string kBlanks(64, ' ');
    const char* p = piece.data();
    const size_t n = piece.size();
    for (size_t i = 0; i < n;) {
      // Blanks may be skipped only between strings. Inside one they belong to its text and have to
      // go through Char.
      if (!in_string && p[i] == ' ') {
        while (i + 64 <= n && std::memcmp(p + i, kBlanks.data(), 64) == 0) i += 64;
        while (i < n && p[i] == ' ') ++i;
        continue;
      }
      Char(p[i++]);
    }
  }
  // Takes one character through a small state machine. For \"name\": \"c7\" the first closing
  // quote finds the text name and sets value_of_name; the colon changes nothing; the second
  // closing quote counts a name, stores c7 and clears the flag again. This assumes that the value
  // of a \"name\" key is a string and is never itself the word name, which holds for the chain
  // below.
  void Char(char c) {
    if (in_string) {
      // The character after a backslash is consumed here without being looked at, so an escaped
      // quote does not end the string. It is not added to the text either, which is enough for
      // names made of a letter and digits.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (value_of_name) {
          ++names;
          last_name = text;
          last_name_depth = depth;
        }
        // Set after the count above, not before, or the key itself would be counted as a name.
        value_of_name = text == "name";
      } else {
        text += c;
      }
    } else if (c == '"') {
      in_string = true;
      text.clear();
    } else if (c == '[' || c == '{') {
      // The depth is raised first, so the outermost bracket counts as level 1.
      max_depth = std::max(max_depth, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  // value_of_name is true from the end of a \"name\" key until the next string has closed.
  bool in_string = false, escaped = false, value_of_name = false;
  // last_name with last_name_depth describes the latest \"name\" value and the nesting level of
  // the object it stands in; text is the string being read.
  std::string text, last_name;
  int depth = 0, max_depth = 0, last_name_depth = 0;
  size_t names = 0;
};

// A registry holding one chain of 30,000 components (each depends on the one
// before): both renderings finish, and the tool's peak memory stays far
// below the size of its output (1.8 GB of text, 12.6 GB of JSON), which it
// therefore never holds whole.
TEST_F(ComponentViewsTest, TreeOfAThirtyThousandLevelChainInBoundedMemory) {
  constexpr int kLevels = 30000;
  // About 90 MB in the release build and 320 MB in the sanitizer build,
  // most of it the parsed registry.
  constexpr long kPeakBoundKiB = 512L << 10;
  // Written as text: building 30,000 records as JSON values takes seconds.
  std::string registry = "{\"installedComponents\": {";
  // c0 declares no dependency and becomes the root; every later component names its predecessor,
  // so c29999 lies deepest. All records have the same version, which leaves the names as the only
  // difference.
  for (int i = 0; i < kLevels; ++i) {
    const std::string name = "c" + std::to_string(i);
    if (i > 0) registry += ",";
    registry += "\"" + name + "\": {\"channels\": {\"main\": {\"versions\": {\"1.0.0\": ";
    registry += "{\"version\": \"1.0.0\", \"path\": \"" + (sdk_ / name / "main/1.0.0").string() +
                "\", \"installTime\": \"2024-01-02T03:04:05Z\", "
                "\"lastUsed\": \"0001-01-01T00:00:00Z\"";
    if (i > 0) {
      registry += ", \"dependencies\": [{\"name\": \"c" + std::to_string(i - 1) +
                  "\", \"version_spec\": \"\"}]";
    }
    registry += "}}}}}";
  }
  registry += "}}";
  // Nothing is active, so no line of the tree carries the active mark. The last line expected
  // below relies on that.
  WriteConfig(json::object());
  home_.WriteFile("orvo/sdk/components.json", registry, 0600);
  const std::string deepest = "c" + std::to_string(kLevels - 1);

  size_t lines = 0;
  std::string line, last_line;
  RunOptions human;
  human.args = {"component", "tree"};
  human.timeout = std::chrono::minutes(5);  // a kill limit for a busy machine
  // Handles the output as it arrives, since the indentation alone adds up to about 1.8 GB: four
  // blanks times the sum of 0 to 29,999. Only the current line and the last non-empty one are
  // kept.
  human.on_stdout = [&](std::string_view piece) {
    for (size_t at = 0; at < piece.size();) {
      // A piece may end in the middle of a line. The part without a line break is then kept in
      // `line`, and the next piece continues it.
      const void* nl = std::memchr(piece.data() + at, '\n', piece.size() - at);
      const size_t end = nl ? static_cast<const char*>(nl) - piece.data() : piece.size();
      line.append(piece.substr(at, end - at));
      if (!nl) break;
      ++lines;
      // The output ends with an empty line, so only non-empty ones are remembered; otherwise
      // last_line would end up blank. Swapping hands the old buffer back for reuse instead of
      // copying up to 120,000 bytes for each line.
      if (!line.empty()) last_line.swap(line);
      line.clear();
      at = end + 1;
    }
  };
  RunResult text = Orvo(std::move(human));
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.term_signal, 0);
  // One line per level; the text ends with a line break, to which printing
  // adds one more.
  EXPECT_EQ(lines, static_cast<size_t>(kLevels) + 1);
  // The root has no indentation and each level adds four blanks, which makes 4 * 29,999 = 119,996
  // here. Every component has a single dependant, so the corner sign is the only branch sign and
  // no vertical bars appear in between.
  EXPECT_EQ(last_line, std::string(4 * (kLevels - 1), ' ') + "└── " + deepest + " 1.0.0");
  EXPECT_LT(text.peak_rss_kib, kPeakBoundKiB);

  JsonShape shape;
  RunOptions as_json;
  as_json.args = {"component", "tree", "--json"};
  as_json.timeout = std::chrono::minutes(5);
  // The document goes straight into the counter and is never stored, so this test does not need
  // the memory it checks the tool for.
  as_json.on_stdout = [&](std::string_view piece) { shape.Feed(piece); };
  RunResult doc = Orvo(std::move(as_json));
  ASSERT_EQ(doc.exit_code, 0) << doc.err;
  EXPECT_EQ(doc.term_signal, 0);
  // The response and its "trees" list, then an object and its "dependents"
  // list per level.
  EXPECT_EQ(shape.max_depth, 2 + 2 * kLevels);
  // Back at zero, every bracket that was opened has been closed, so the document was not cut
  // short.
  EXPECT_EQ(shape.depth, 0);
  EXPECT_EQ(shape.names, static_cast<size_t>(kLevels));
  EXPECT_EQ(shape.last_name, deepest);
  // The root object lies at level 3, inside the response and the \"trees\" list, and each further
  // one two levels deeper: 1 + 2 * 30,000 = 60,001. The empty \"dependents\" list of the last
  // object gives the one level more in max_depth.
  EXPECT_EQ(shape.last_name_depth, 1 + 2 * kLevels);
  EXPECT_LT(doc.peak_rss_kib, kPeakBoundKiB);
}

TEST_F(ComponentViewsTest, DoctorReportsEveryFindingAndExitsZero) {
  WriteConfig({{"app", Active("1.0.0")},  // needs lib ^2.0.0 (active 1.5.0) and gone
               {"lib", Active("1.5.0")},
               {"ghost", Active("3.0.0")},  // active but not installed
               {"moved", Active("1.0.0")},  // its directory was removed by hand
               {"idle", {{"track", "stable"}, {"versions", json::object()}}}});
  // gone appears nowhere but in the dependencies of app. The last argument of Rec for moved keeps
  // its directory from being created, so the registry and the disk disagree.
  WriteRegistry(
      {{"app",
        {{"channels",
          {{"main",
            {{"versions",
              {{"1.0.0",
                Rec("app", "main", "1.0.0", {Dep("lib", "^2.0.0"), Dep("gone", "*")})}}}}}}}}},
       {"lib",
        {{"channels", {{"main", {{"versions", {{"1.5.0", Rec("lib", "main", "1.5.0")}}}}}}}}},
       {"moved",
        {{"channels",
          {{"main",
            {{"versions", {{"1.0.0", Rec("moved", "main", "1.0.0", json::array(), false)}}}}}}}}}});

  // What the registry records comes first, then what only config.json names.
  RunResult r = Orvo({"component", "doctor"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // For app the error about gone comes before the warning about lib, although lib is declared
  // first. A component with findings gets a cross, and each finding its own fix. idle has no
  // active version, so its line ends in a blank where the version would stand.
  EXPECT_EQ(r.out,
            "✗ app 1.0.0\n"
            "    error: app 1.0.0 requires gone *, but gone is not installed.\n"
            "    fix: orvo component install gone\n"
            "    warning: app 1.0.0 declares lib ^2.0.0 but active lib is 1.5.0.\n"
            "    fix: orvo component install lib\n"
            "✓ lib 1.5.0\n"
            "✗ moved 1.0.0\n"
            "    error: moved 1.0.0 is registered but not found on disk.\n"
            "    fix: orvo component install moved 1.0.0\n"
            "✗ ghost 3.0.0\n"
            "    error: ghost 3.0.0 is set as active but is not installed.\n"
            "    fix: orvo component install ghost 3.0.0\n"
            "✓ idle \n");
  EXPECT_EQ(Orvo({"component", "doctor", "lib"}).out, "✓ lib is healthy\n");
  // A name that neither file knows gives no finding and so counts as healthy. This answer does not
  // tell that a component is installed.
  EXPECT_EQ(Orvo({"component", "doctor", "unknown"}).out, "✓ unknown is healthy\n");

  RunResult j = Orvo({"component", "doctor", "--json"});
  ASSERT_EQ(j.exit_code, 0);
  json doc = json::parse(j.out);
  // The status says that the check itself ran; the result is in \"healthy\". As the exit status is
  // 0 either way, a script has to read that field.
  EXPECT_EQ(doc["status"], "success");
  EXPECT_EQ(doc["healthy"], false);
  ASSERT_EQ(doc["components"].size(), 5u);
  std::vector<std::string> order;
  for (const auto& c : doc["components"]) order.push_back(c["name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"app", "lib", "moved", "ghost", "idle"}));
  EXPECT_EQ(doc["components"][0]["diagnostics"][1],
            json::parse(R"({"component":"app","version":"1.0.0","severity":"warning",
              "message":"app 1.0.0 declares lib ^2.0.0 but active lib is 1.5.0.",
              "fix":"orvo component install lib"})"));
  // A component without findings has no \"diagnostics\" key at all, so a reader must test for it
  // before using it.
  EXPECT_FALSE(doc["components"][1].contains("diagnostics"));

  // An unreadable registry is a finding of its own, named first, and turns
  // every active version into "not installed"; with nothing active it is
  // the only finding. The exit status stays 0.
  home_.WriteFile("orvo/sdk/components.json", "{", 0600);
  RunResult lib = Orvo({"component", "doctor", "lib"});
  EXPECT_EQ(lib.exit_code, 0);
  // Asking for one component does not hide the finding about the registry, since nothing said
  // about lib can be relied on without it.
  EXPECT_THAT(lib.out, StartsWith("✗ components.json \n    error: components.json cannot be "
                                  "read: "));
  EXPECT_THAT(lib.out, HasSubstr("syntax error at offset 1"));
  EXPECT_THAT(lib.out, HasSubstr("lib 1.5.0 is set as active but is not installed."));
  EXPECT_EQ(home_.ReadFile("orvo/sdk/components.json"), "{");
  WriteConfig(json::object());
  // Two kinds of unreadable: the first is not valid JSON, the second is valid but has an array
  // where an object is expected. Both must lead to the same finding.
  for (const char* content : {"{", "[1]"}) {
    SCOPED_TRACE(content);
    home_.WriteFile("orvo/sdk/components.json", content, 0600);
    RunResult human = Orvo({"component", "doctor"});
    EXPECT_EQ(human.exit_code, 0);
    EXPECT_THAT(human.out, StartsWith("✗ components.json \n    error: components.json cannot be "
                                      "read: "));
    // With no active version there is nothing else to report, so the success message would be the
    // likely wrong answer here.
    EXPECT_THAT(human.out, Not(HasSubstr("healthy")));
    RunResult as_json = Orvo({"component", "doctor", "--json"});
    EXPECT_EQ(as_json.exit_code, 0);
    json broken = json::parse(as_json.out);
    EXPECT_EQ(broken["status"], "success");
    EXPECT_EQ(broken["healthy"], false);
    ASSERT_EQ(broken["components"].size(), 1u);
    const json& finding = broken["components"][0]["diagnostics"][0];
    EXPECT_EQ(finding["component"], "components.json");
    EXPECT_EQ(finding["severity"], "error");
    EXPECT_THAT(finding["message"].get<std::string>(),
                StartsWith("components.json cannot be read: "));
    // There is no command to suggest for this finding, and the key is then left out, not written
    // empty.
    EXPECT_FALSE(finding.contains("fix"));
  }

  WriteConfig(json::object());
  WriteRegistry(json::object());
  EXPECT_EQ(Orvo({"component", "doctor"}).out, "✓ All components are healthy\n");
  json none = json::parse(Orvo({"component", "doctor", "--json"}).out);
  // With nothing to check the list is null and not an empty array, while \"healthy\" is still
  // true.
  EXPECT_TRUE(none["components"].is_null());
  EXPECT_EQ(none["healthy"], true);
}

// ---- requirements ----

class ComponentRequirementsTest : public ComponentViewsTest {
 protected:
  // The subdirectory is for the tests that start below the project and expect its file to be found
  // from there.
  void SetUp() override {
    ComponentViewsTest::SetUp();
    project_ = home_.At("proj");
    std::filesystem::create_directories(project_ / "sub");
  }
  // Gives the absolute path, which serves both to reach the file and to build the expected
  // messages, since the tool prints it in full.
  std::string ReqFile(const std::filesystem::path& dir) const {
    return (dir / "orvo-sdk-requirements.json").string();
  }
  // ReadFile takes a path relative to the home, so the absolute one is converted first. Text that
  // is not valid JSON makes the parse throw, which fails the test.
  json ReadReq(const std::filesystem::path& dir) const {
    return json::parse(home_.ReadFile(std::filesystem::relative(ReqFile(dir), home_.Path())));
  }
  // stat follows links, so for a linked file this is the mode of the target. The mask drops the
  // file type and keeps the permission bits with the set-id and sticky bits.
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::filesystem::path project_;
};

TEST_F(ComponentRequirementsTest, InitWritesWhatIsInstalledAndAsksBeforeOverwriting) {
  // The second argument sets the default SDK as channel@version. The requirements file gets only
  // the version part, 2.1.0.
  WriteConfig({{"ovd", Active("1.2.0")}}, "main@2.1.0");
  // Each entry tests one rule of init. orvo-sdk goes into its own field and not among the
  // components, tools has no active version and is pinned at its highest stable one, 3.1.0 and not
  // 4.0.0-beta.1, and beta-only is left out because the main channel has no version of it.
  WriteRegistry(
      {{"orvo-sdk",
        {{"channels", {{"main", {{"versions", {{"2.1.0", Rec("orvo-sdk", "main", "2.1.0")}}}}}}}}},
       {"ovd",
        {{"channels", {{"main", {{"versions", {{"1.2.0", Rec("ovd", "main", "1.2.0")}}}}}}}}},
       {"tools",
        {{"channels",
          {{"main",
            {{"versions",
              {{"3.0.0", Rec("tools", "main", "3.0.0")},
               {"3.1.0", Rec("tools", "main", "3.1.0")},
               {"4.0.0-beta.1", Rec("tools", "main", "4.0.0-beta.1")}}}}}}}}},
       {"beta-only",
        {{"channels",
          {{"beta", {{"versions", {{"1.0.0", Rec("beta-only", "beta", "1.0.0")}}}}}}}}}});

  RunResult r = Orvo({"component", "requirements", "init"}, project_.string());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string path = ReqFile(project_);
  EXPECT_EQ(r.out, "Created " + path +
                       " with current versions:\n  orvoSdkVersion: 2.1.0\n"
                       "  components:\n    ovd: 1.2.0\n    tools: 3.1.0\n\n");
  EXPECT_EQ(
      ReadReq(project_),
      json::parse(R"({"orvoSdkVersion":"2.1.0","components":{"ovd":"1.2.0","tools":"3.1.0"}})"));
  // A newly created file is readable and writable by its owner alone.
  EXPECT_EQ(Mode(path), 0600u);

  // The question is expected on standard error, which leaves standard output to the result, so
  // that it can still be parsed in JSON mode.
  const std::string question = "orvo-sdk-requirements.json already exists. Overwrite? [y/N] ";
  struct Case {
    // What is typed at the question; no value stands for a closed input, which counts as a
    // refusal. The answers show that case and surrounding blanks do not matter and that an empty
    // line means no.
    std::optional<std::string> answer;
    bool overwrites;
  } cases[] = {
      {"Y\n", true}, {"  yes \n", true}, {"\n", false}, {"n\n", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    // Written anew for each case, because an accepted answer has replaced it. The version \"old\"
    // tells afterwards which of the two files is there.
    home_.WriteFile("proj/orvo-sdk-requirements.json", "{\"orvoSdkVersion\":\"old\"}", 0600);
    RunResult again = Orvo({"component", "req", "init"}, project_.string(), c.answer);
    // Declining is a normal outcome with status 0, so the output has to be read to tell it from an
    // overwrite.
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.err, question);
    EXPECT_EQ(ReadReq(project_)["orvoSdkVersion"], c.overwrites ? "2.1.0" : "old")
        << c.answer.value_or("<closed>");
    if (!c.overwrites) {
      EXPECT_EQ(again.out, "Aborted. Existing file not modified.\n");
    }
  }
  RunResult aborted = Orvo({"component", "req", "init", "--json"}, project_.string(), "no\n");
  EXPECT_EQ(aborted.err, question);
  EXPECT_EQ(json::parse(aborted.out), "Aborted. Existing file not modified.");

  // A file in a parent directory plays no part: init writes in the working directory.
  WriteRegistry(json::object());
  WriteConfig(json::object());
  RunResult sub = Orvo({"component", "req", "init", "--json"}, (project_ / "sub").string());
  ASSERT_EQ(sub.exit_code, 0) << sub.out;
  EXPECT_EQ(json::parse(sub.out),
            json::parse(R"({"status":"success","file":")" + ReqFile(project_ / "sub") +
                        R"(","requirements":{"orvoSdkVersion":"0.0.0","components":{}}})"));
  // The response lists an empty \"components\" object, while the file leaves the key out. With no
  // default SDK configured the version is written as 0.0.0.
  EXPECT_EQ(ReadReq(project_ / "sub"), json::parse(R"({"orvoSdkVersion":"0.0.0"})"));
}

TEST_F(ComponentRequirementsTest, ListShowsWhetherInstalledVersionsSatisfy) {
  WriteConfig({{"ovd", Active("3.2.1")}, {"tools", Active("2.9.0")}}, "main@2.1.0");
  WriteRegistry({{"ovd", Channels({{"3.2.1", Rec("ovd", "main", "3.2.1")}})},
                 {"tools", Channels({{"2.9.0", Rec("tools", "main", "2.9.0")}})}});
  // The components are deliberately out of order here; the table sorts them by name, after the
  // line for the SDK.
  home_.WriteFile("proj/orvo-sdk-requirements.json",
                  R"({"orvoSdkVersion":"^2.0.0","components":{"tools":"^3.0.0","ovd":"^3.0.0",)"
                  R"("missing":"1.0.0"}})");
  // Started in the subdirectory, which has no file of its own, so the one in the parent directory
  // is used and named in the heading.
  RunResult r = Orvo({"component", "req", "ls"}, (project_ / "sub").string());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Project Requirements (" + ReqFile(project_) +
                       "):\n\n"
                       "COMPONENT        REQUIRED         INSTALLED        STATUS\n"
                       "sdk              ^2.0.0           2.1.0            ✓ satisfied\n"
                       "missing          1.0.0            -                ✗ not installed\n"
                       "ovd              ^3.0.0           3.2.1            ✓ satisfied\n"
                       "tools            ^3.0.0           2.9.0            ✗ wrong version\n\n");
  json doc = json::parse(Orvo({"component", "req", "list", "--json"}, project_.string()).out);
  EXPECT_EQ(doc["requirements"]["components"]["ovd"], "^3.0.0");
  // Index 0 is the SDK, so the sorted components start at 1. Not being installed is told by null,
  // not by an empty string.
  EXPECT_EQ(
      doc["satisfaction"][1],
      json::parse(R"({"name":"missing","required":"1.0.0","installed":null,"satisfied":false})"));

  struct Case {
    std::string content;
    std::string message;
  } broken[] = {
      {"", "failed to load requirements file: file is empty ("},
      {"{\"components\":{}}", "failed to load requirements file: orvoSdkVersion is missing"},
      {"{\"orvoSdkVersion\": ", "failed to load requirements file: malformed JSON at position"},
  };
  // A damaged file must stop the commands that write as well. If add took it for a missing one, it
  // would create a new file over what the user has. The bytes are compared after all three
  // commands have run.
  for (const Case& c : broken) {
    home_.WriteFile("proj/orvo-sdk-requirements.json", c.content);
    for (auto args : {std::vector<std::string>{"component", "req", "list"},
                      std::vector<std::string>{"component", "req", "add", "a", "1.0.0"},
                      std::vector<std::string>{"component", "req", "remove", "a"}}) {
      RunResult f = Orvo(args, project_.string());
      EXPECT_EQ(f.exit_code, 1) << c.content;
      EXPECT_THAT(f.out, StartsWith("Error: " + c.message)) << args[2];
    }
    EXPECT_EQ(home_.ReadFile("proj/orvo-sdk-requirements.json"), c.content);
  }
}

// After the only version of a component is uninstalled, config.json still
// names it as active, yet `list` shows the component as not installed, as
// `component list` does, and `init` leaves it out.
TEST_F(ComponentRequirementsTest, AnUninstalledComponentIsNotInstalled) {
  WriteConfig({{"tools", Active("3.1.0")}, {"ovd", Active("1.2.0")}}, "main@2.1.0");
  WriteRegistry({{"tools", Channels({{"3.1.0", Rec("tools", "main", "3.1.0")}})},
                 {"ovd", Channels({{"1.2.0", Rec("ovd", "main", "1.2.0")}})}});
  home_.WriteFile("proj/orvo-sdk-requirements.json",
                  R"({"orvoSdkVersion":"2.1.0","components":{"tools":"^3.0.0"}})");
  RunResult before = Orvo({"component", "req", "list"}, project_.string());
  ASSERT_EQ(before.exit_code, 0) << before.out << before.err;
  EXPECT_THAT(before.out,
              HasSubstr("tools            ^3.0.0           3.1.0            ✓ satisfied\n"));

  RunResult uninstall = Orvo({"component", "uninstall", "tools", "3.1.0", "-y"});
  ASSERT_EQ(uninstall.exit_code, 0) << uninstall.out << uninstall.err;
  // The rest of the test depends on this leftover entry. If uninstall removed it, the checks below
  // would pass without showing that the registry and not the config decides what is installed.
  ASSERT_EQ(Components()["tools"]["versions"]["stable"], "3.1.0");
  EXPECT_THAT(Orvo({"component", "list"}).out, Not(HasSubstr("tools")));

  RunResult after = Orvo({"component", "req", "list"}, project_.string());
  ASSERT_EQ(after.exit_code, 0) << after.out << after.err;
  EXPECT_THAT(after.out,
              HasSubstr("tools            ^3.0.0           -                ✗ not installed\n"));
  json doc = json::parse(Orvo({"component", "req", "list", "--json"}, project_.string()).out);
  EXPECT_EQ(
      doc["satisfaction"][1],
      json::parse(R"({"name":"tools","required":"^3.0.0","installed":null,"satisfied":false})"));

  // Run in the subdirectory, where no file exists yet, so init does not stop to ask about
  // overwriting.
  RunResult init = Orvo({"component", "req", "init", "--json"}, (project_ / "sub").string());
  ASSERT_EQ(init.exit_code, 0) << init.out << init.err;
  EXPECT_EQ(json::parse(init.out)["requirements"]["components"], json::parse(R"({"ovd":"1.2.0"})"));
}

TEST_F(ComponentRequirementsTest, AddAndRemoveEditTheNearestFile) {
  // Without any file, add creates one pinning the configured SDK, not "0.0.0".
  WriteConfig(json::object(), "main@2.1.0");
  RunResult first = Orvo({"component", "req", "add", "ovd", "1.3.0"}, project_.string());
  ASSERT_EQ(first.exit_code, 0) << first.out;
  EXPECT_EQ(first.out, "Added requirement: ovd 1.3.0\nUpdated " + ReqFile(project_) + "\n");
  EXPECT_EQ(ReadReq(project_),
            json::parse(R"({"orvoSdkVersion":"2.1.0","components":{"ovd":"1.3.0"}})"));
  EXPECT_EQ(Mode(ReqFile(project_)), 0600u);

  // From a subdirectory the project's file is edited; a link keeps its target
  // and the target keeps its mode.
  std::filesystem::rename(ReqFile(project_), home_.At("real.json"));
  ::chmod(home_.At("real.json").c_str(), 0644);
  // The target has mode 0644, unlike the 0600 of a new file, so a writer that replaced the file
  // with a fresh one would show up in the mode, and one that wrote over the path itself would show
  // up in the lost link.
  std::filesystem::create_symlink(home_.At("real.json"), ReqFile(project_));
  RunResult add =
      Orvo({"component", "req", "add", "tools", "^3.0.0", "--json"}, (project_ / "sub").string());
  ASSERT_EQ(add.exit_code, 0) << add.out;
  EXPECT_EQ(json::parse(add.out),
            json::parse(R"({"status":"success","component":"tools","version":"^3.0.0"})"));
  ASSERT_TRUE(std::filesystem::is_symlink(ReqFile(project_)));
  EXPECT_EQ(Mode(home_.At("real.json").string()), 0644u);
  // The version is stored as given, without a check that it is a valid range. It replaces the
  // 1.3.0 that ovd had, so the name stays unique.
  EXPECT_EQ(Orvo({"component", "req", "add", "ovd", "any text"}, project_.string()).exit_code, 0);
  EXPECT_EQ(json::parse(home_.ReadFile("real.json")),
            json::parse(
                R"({"orvoSdkVersion":"2.1.0","components":{"ovd":"any text","tools":"^3.0.0"}})"));
  // The add started in the subdirectory must not have left a second file there, which would from
  // then on hide the project's.
  EXPECT_FALSE(std::filesystem::exists(ReqFile(project_ / "sub")));

  // Removing a name that is not listed is an error with status 1, not a silent success.
  RunResult missing = Orvo({"component", "req", "remove", "nope", "--json"}, project_.string());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(json::parse(missing.out)["errorMessage"], "nope is not in the requirements file");
  EXPECT_EQ(Orvo({"component", "req", "remove", "ovd"}, project_.string()).out,
            "Removed requirement: ovd\nUpdated " + ReqFile(project_) + "\n");
  RunResult last = Orvo({"component", "req", "remove", "tools", "--json"}, project_.string());
  EXPECT_EQ(json::parse(last.out),
            json::parse(R"({"status":"success","component":"tools","removed":true})"));
  // With the last requirement gone the \"components\" key goes as well, which gives the same form
  // that init writes when nothing is installed.
  EXPECT_EQ(json::parse(home_.ReadFile("real.json")), json::parse(R"({"orvoSdkVersion":"2.1.0"})"));

  // No default version configured: the new file pins "0.0.0".
  WriteConfig(json::object());
  // This directory lies beside the project and not below it, so the search upward finds no file
  // and add has to create one.
  std::filesystem::create_directories(home_.At("other"));
  ASSERT_EQ(Orvo({"component", "req", "add", "x", "1.0.0"}, home_.At("other").string()).exit_code,
            0);
  EXPECT_EQ(ReadReq(home_.At("other"))["orvoSdkVersion"], "0.0.0");
  // The search goes only upward. Started in the home directory, it does not see the files in proj
  // and other below it.
  RunResult none = Orvo({"component", "req", "remove", "x"}, home_.Path().string());
  EXPECT_EQ(none.out,
            "Error: No orvo-sdk-requirements.json found. Run 'orvo component "
            "requirements init' to create one.\n");
  EXPECT_EQ(none.exit_code, 1);
}

// Every change that reports success is in the file: parallel adds each
// hold the file's lock from the read to the write, also while it does not
// exist yet.
TEST_F(ComponentRequirementsTest, ParallelAddsAllLand) {
  WriteConfig(json::object(), "main@2.1.0");
  constexpr int kRuns = 30;
  // Sized in advance so that each thread writes to an element of its own. No lock is needed, and
  // the vector does not move while threads hold references to it.
  std::vector<RunResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // The rest may be captured by reference, since the threads are joined before those objects
    // end.
    runs.emplace_back([&, i] {
      results[i] =
          Orvo({"component", "req", "add", fmt::format("c{:02}", i), fmt::format("1.0.{}", i)},
               project_.string());
    });
  }
  for (auto& t : runs) t.join();
  json want = json::object();
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(results[i].exit_code, 0) << results[i].out << results[i].err;
    EXPECT_THAT(results[i].out, StartsWith("Added requirement: "));
    // Every run uses a name of its own, so the order in which they finish does not matter. If two
    // runs had read the same text, the later write would drop the entry of the earlier one, and
    // that name would be missing below.
    want[fmt::format("c{:02}", i)] = fmt::format("1.0.{}", i);
  }
  json doc = ReadReq(project_);
  EXPECT_EQ(doc["orvoSdkVersion"], "2.1.0");
  EXPECT_EQ(doc["components"], want);
  // The lock must not stay behind in the project directory once the last run is done.
  EXPECT_FALSE(std::filesystem::exists(ReqFile(project_) + ".lock"));

  // Removals too.
  runs.clear();
  // Only the even numbers are removed, 15 of the 30, so the check also shows that the odd entries
  // survive the parallel rewrites. The results of those runs overwrite the slots of the adds.
  for (int i = 0; i < kRuns; i += 2) {
    runs.emplace_back([&, i] {
      results[i] =
          Orvo({"component", "req", "remove", fmt::format("c{:02}", i)}, project_.string());
    });
  }
  for (auto& t : runs) t.join();
  for (int i = 0; i < kRuns; i += 2) {
    EXPECT_EQ(results[i].exit_code, 0) << results[i].out;
    want.erase(fmt::format("c{:02}", i));
  }
  EXPECT_EQ(ReadReq(project_)["components"], want);
}

// A requirements file of another user in a shared (sticky, world-writable)
// directory is passed over with a warning naming it and its owner, in JSON
// mode too; the search goes on upward, and nothing writes over it.
TEST_F(ComponentRequirementsTest, AnotherUsersFileIsPassedOver) {
  WriteConfig(json::object(), "main@2.1.0");
  // What the project's file names is installed, so its install asks no server.
  WriteRegistry({{"mine", Channels({{"1.0.0", Rec("mine", "main", "1.0.0")}})},
                 {"tools", Channels({{"3.1.0", Rec("tools", "main", "3.1.0")}})}});
  home_.WriteFile("proj/orvo-sdk-requirements.json",
                  R"({"orvoSdkVersion":"2.1.0","components":{"mine":"1.0.0"}})", 0600);
  // The values occur in no other file, so any trace of this one in an output is easy to recognise.
  const std::string foreign_text = R"({"orvoSdkVersion":"6.6.6","components":{"evil":"1.0.0"}})";
  const std::string foreign = ReqFile(project_ / "sub");
  home_.WriteFile("proj/sub/orvo-sdk-requirements.json", foreign_text, 0644);
  // Giving a file to another user needs root rights on Linux, so the test stops here when run
  // without them.
  ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
  const std::string sub = (project_ / "sub").string();
  // The leading 1 is the sticky bit, and 777 lets everyone write.
  ASSERT_EQ(::chmod(sub.c_str(), 01777), 0);
  const std::string warning = "ignoring " + foreign + ": it is owned by uid 12345 and lies in " +
                              sub + ", which others can write to";

  RunResult list = Orvo({"component", "req", "list"}, sub);
  ASSERT_EQ(list.exit_code, 0) << list.out << list.err;
  EXPECT_THAT(list.out, StartsWith("Project Requirements (" + ReqFile(project_) + "):"));
  EXPECT_THAT(list.out, Not(HasSubstr("evil")));
  // The equality also shows that the warning comes once. It goes to standard error and the command
  // still succeeds.
  EXPECT_EQ(list.err, "Warning: " + warning + "\n");

  RunResult as_json = Orvo({"component", "req", "list", "--json"}, sub);
  ASSERT_EQ(as_json.exit_code, 0) << as_json.out << as_json.err;
  EXPECT_EQ(json::parse(as_json.out)["requirements"]["orvoSdkVersion"], "2.1.0");
  // In JSON mode the warning is a record with a level, again on standard error. The parse accepts
  // only a single document, so a second record would fail here.
  json record = json::parse(as_json.err);
  EXPECT_EQ(record["level"], "warn");
  EXPECT_EQ(record["message"], warning);

  // Started beside the other user's file, but the path in the answer is that of the project's file
  // one level up.
  RunResult add = Orvo({"component", "req", "add", "tools", "^3.0.0"}, sub);
  ASSERT_EQ(add.exit_code, 0) << add.out;
  EXPECT_EQ(add.out, "Added requirement: tools ^3.0.0\nUpdated " + ReqFile(project_) + "\n");
  EXPECT_EQ(ReadReq(project_)["components"]["tools"], "^3.0.0");

  // The install from the requirements file reads the project's file.
  RunResult install = Orvo({"component", "install"}, sub);
  EXPECT_EQ(install.exit_code, 0) << install.out << install.err;
  EXPECT_THAT(install.out, StartsWith("Found " + ReqFile(project_) + "\n"));
  EXPECT_THAT(install.out, HasSubstr("mine 1.0.0 (already installed)"));
  EXPECT_THAT(install.out, Not(HasSubstr("evil")));

  // A link of this user's to that file in another shared directory is
  // judged by the file too.
  const std::string drop = home_.At("drop").string();
  std::filesystem::create_directories(drop);
  ASSERT_EQ(::chmod(drop.c_str(), 01777), 0);
  // A rename keeps the owner, so the moved file still belongs to uid 12345, while the link put in
  // its old place belongs to the user running the test. Judging the link alone would let the file
  // through.
  std::filesystem::rename(foreign, drop + "/foreign.json");
  std::filesystem::create_symlink(drop + "/foreign.json", foreign);
  RunResult linked = Orvo({"component", "req", "list"}, sub);
  ASSERT_EQ(linked.exit_code, 0) << linked.out << linked.err;
  EXPECT_THAT(linked.out, StartsWith("Project Requirements (" + ReqFile(project_) + "):"));
  // The message names both the link, where the search came upon it, and the target, whose owner
  // and directory are the reason.
  EXPECT_EQ(linked.err, "Warning: ignoring " + foreign + ": its target " + drop +
                            "/foreign.json is owned by uid 12345 and lies in " + drop +
                            ", which others can write to\n");

  // Where it is the only file, the commands that write one refuse to
  // replace it.
  std::filesystem::remove(ReqFile(project_));
  for (auto args : {std::vector<std::string>{"component", "req", "add", "x", "1.0.0"},
                    std::vector<std::string>{"component", "req", "init"}}) {
    // The input says yes to overwriting, so a refusal cannot come from a declined question. The
    // exact output shows that init stops with the error even so.
    RunResult r = Orvo(args, sub, "y\n");
    EXPECT_EQ(r.exit_code, 1) << args[2];
    EXPECT_EQ(r.out, "Error: " + foreign + " belongs to another user; it is not replaced\n")
        << args[2];
  }
  // For remove a file that is passed over counts as no file, so it gives the usual message and not
  // the refusal above.
  RunResult none = Orvo({"component", "req", "remove", "evil"}, sub);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_THAT(none.out, HasSubstr("No orvo-sdk-requirements.json found."));
  // Read at its real place and not through the link, so that a write to either would be noticed.
  EXPECT_EQ(home_.ReadFile("drop/foreign.json"), foreign_text);
}

}  // namespace
}  // namespace orvo::testing
