// `orvo component install` through the built binary against the fake
// repository server's version-2 routes, with real .tar.gz packages built here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "component_e2e.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the built tool as a child process and judges `component install` and `component update`
// from the outside: exit code, both output streams, the server's request log and the files left on
// disk. A test publishes packages with Release, runs Orvo, then reads the result back through
// Config, Registry, ActiveVersion, Tree and V2Paths. State builds up inside a test, because its
// runs share one home and one server, so later steps lean on what earlier ones installed. The
// request log also grows until ClearRequests, which is why a check on downloads clears it first or
// covers everything since the start.
class ComponentInstallTest : public ComponentE2ETest {
 public:
  using ComponentE2ETest::server_;
  using E2ETest::home_;

  // The base part runs first, since home_ and sdk_ are used right after it. The configuration
  // written here is what the helpers below assume: with defaultChannel "main", tool 1.0.0 is
  // looked for in sdk_/tool/main/1.0.0. A test that rewrites the file with another channel can no
  // longer use Dir or ActiveVersion for what it installs.
  void SetUp() override {
    ComponentE2ETest::SetUp();
    // Made up front because several tests call fs::is_empty on it, which throws for a path that
    // does not exist.
    fs::create_directories(home_.At("tmp"));
    json cfg = {{"defaultChannel", "main"}, {"sdkPath", sdk_.string()}};
    home_.WriteFile("orvo/config.json", cfg.dump(2), 0600);
  }

  // Packs the arguments into RunOptions and hands them to the base class. This overload hides the
  // base's one, so the call below needs the qualified name; without it the compiler would look
  // only at this signature and reject the RunOptions. An unset stdin_text means no input text was
  // given, which is not the same as an empty one.
  RunResult Orvo(std::vector<std::string> args, std::optional<std::string> stdin_text = {},
                 std::string cwd = "") {
    RunOptions o;
    o.args = std::move(args);
    // The child's temporary files go below the test's home, where Tree and the is_empty checks can
    // see leftovers. A test that sets tmpdir_ replaces the directory for its following runs.
    o.env["TMPDIR"] = tmpdir_.empty() ? home_.At("tmp").string() : tmpdir_;
    o.stdin_text = std::move(stdin_text);
    o.cwd = std::move(cwd);
    return ComponentE2ETest::Orvo(std::move(o));
  }

  // A real package below one top directory: bin/<name> and a manifest that
  // declares one plugin command.
  std::string Package(const std::string& name, const std::string& version) {
    // Emptied before use, because the same name and version can be packed more than once in a test
    // (app 1.0.0 in the compatibility test) and files of the earlier build would otherwise end up
    // in the new archive.
    fs::path stage = home_.At("pkgs/" + name + "-" + version);
    fs::remove_all(stage);
    // The name and version appear twice on purpose of layout: for tool 1.0.0 the files lie in
    // pkgs/tool-1.0.0/tool-1.0.0, and tar runs in the outer directory, so the archive holds the
    // single top directory tool-1.0.0 that an install strips again.
    std::string top = "pkgs/" + name + "-" + version + "/" + name + "-" + version;
    // The script prints its own name and version, so a test can tell from the file's text, or from
    // running the plugin, which version was really put in place.
    home_.WriteFile(top + "/bin/" + name, "#!/bin/sh\necho " + name + " " + version + "\n", 0755);
    // The extra brace level around the command makes "commands" an array holding one object; with
    // one level fewer the JSON library would build a plain object. The command is named
    // <name>-run, so my-tool is started as `orvo my-tool-run`.
    json manifest = {
        {"name", name},
        {"version", version},
        {"commands",
         {{{"name", name + "-run"}, {"description", "Runs " + name}, {"binary", "bin/" + name}}}}};
    home_.WriteFile(top + "/orvo-component-manifest.json", manifest.dump());
    // The archive is written beside the stage directory and not into it, so tar never packs its
    // own output.
    std::string out = stage.string() + ".tar.gz";
    // EXPECT and not ASSERT, since a failing ASSERT returns without a value and so does not
    // compile in a function that returns a string. After a failure the code goes on to read
    // whatever is there.
    EXPECT_EQ(fixtures::RunProgram({"tar", "-czf", out, "-C", stage.string(), "."}), 0);
    // ReadFile takes a path relative to the home, hence the conversion back from the full path.
    return home_.ReadFile(fs::relative(out, home_.Path()).string());
  }
  // Publishes one version on channel main. With no bytes in `spec` a real package is built;
  // otherwise the given bytes are served as they are, which is how tests offer broken archives.
  // Calling it again for a version already published changes what the server offers for it, and
  // some tests rely on that.
  void Release(const std::string& name, const std::string& version,
               std::vector<std::pair<std::string, std::string>> deps = {},
               fixtures::PackageSpec spec = {}) {
    if (spec.bytes.empty()) spec.bytes = Package(name, version);
    // Overwrites whatever dependencies `spec` carried, so they have to be passed as `deps`; set in
    // `spec` they would be lost without notice.
    spec.dependencies = std::move(deps);
    server_.AddRelease(name, "main", version, std::move(spec));
    // A component gets one catalogue entry however many versions it has: three Release calls for
    // "tool" add three releases but one entry.
    if (!catalogued_.contains(name)) {
      server_.AddCatalogComponent({.package = name, .description = "the " + name});
      catalogued_.insert(name);
    }
  }
  // A package built from `files` (see fixtures::MakeTarGz).
  std::string Archive(const std::map<std::string, std::string>& files) {
    // The running number gives each archive its own file, so two archives of one test do not
    // overwrite each other.
    std::string rel = "archives/" + std::to_string(archives_++) + ".tar.gz";
    fs::create_directories(home_.At("archives"));
    std::string why;
    EXPECT_TRUE(fixtures::MakeTarGz(home_.At(rel).string(), files, &why)) << why;
    return home_.ReadFile(rel);
  }
  // Reads the entry itself and does not follow a link. The mask keeps the set-id and sticky bits
  // as well, so a comparison with 0755 also fails if one of those is set.
  fs::perms PermsOf(const fs::path& p) {
    return fs::symlink_status(p).permissions() & fs::perms::mask;
  }
  json Config() { return json::parse(home_.ReadFile("orvo/config.json")); }
  // Before the first install there is no file, and an empty object stands in for it. Indexing the
  // returned temporary with a missing key yields null, and contains() on null is false, so a check
  // like Registry()["installedComponents"].contains("b") works with no registry at all.
  json Registry() {
    if (!home_.Exists("orvo/sdk/components.json")) return json::object();
    return json::parse(home_.ReadFile("orvo/sdk/components.json"));
  }
  // Follows the component's current track to the version recorded for it. With track "beta" and
  // versions {"beta": "2.1.0-beta.1", "stable": "2.0.0"} the answer is 2.1.0-beta.1; without a
  // track "stable" is assumed. A component without an entry, or a track without a version, gives
  // "". The answer comes from config.json alone and says nothing about whether that version is
  // still on disk.
  std::string ActiveVersion(const std::string& name) {
    json e = Config()["channels"]["main"]["components"][name];
    if (e.is_null()) return "";
    return e["versions"].value(e.value("track", "stable"), "");
  }
  // Joins the parts without touching the disk, so it also serves to name directories that must not
  // exist. The channel is always "main".
  fs::path Dir(const std::string& name, const std::string& version) {
    return sdk_ / name / "main" / version;
  }
  // Every path below the install tree and the temporary directory.
  std::vector<std::string> Tree() {
    std::vector<std::string> out;
    for (const auto& top : {sdk_, home_.At("tmp")}) {
      // The recursive iterator throws on a missing root, and the install tree may not exist before
      // the first install.
      if (!fs::exists(top)) continue;
      for (const auto& e : fs::recursive_directory_iterator(top))
        out.push_back(fs::relative(e.path(), home_.Path()).string());
    }
    // Directory iteration has no defined order, so two snapshots can only be compared once sorted.
    // The snapshot holds names and no contents: a file rewritten in place looks unchanged, which
    // is why tests compare config.json and components.json separately.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The version-2 routes asked (after "/api/v2") and the downloads, in order.
  std::vector<std::string> V2Paths() {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      auto at = r.path.find("/api/v2/");
      // Skips the seven characters of "/api/v2" and keeps the slash after it, so
      // "/api/v2/components" becomes "/components". Expected paths in the tests are written in
      // that form.
      if (at != std::string::npos) out.push_back(r.path.substr(at + 7));
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // Download paths are kept whole, which lets a test check the order of requests and downloads
      // in a single list.
      if (r.path.rfind("/dl/", 0) == 0) out.push_back(r.path);
    }
    return out;
  }
  // Whether a package was downloaded (with `or_info`: or its download
  // information asked for).
  bool AnyDownload(bool or_info = true) {
    // The default is the stricter question and is right where a run must stop before it asks for
    // download information. A run that shows a plan asks for that information without fetching a
    // package, so its test passes false and counts only the /dl/ paths.
    for (const auto& p : V2Paths()) {
      if (p.rfind("/dl/", 0) == 0 || (or_info && p.ends_with("/download"))) return true;
    }
    return false;
  }

  // Empty means the home's own tmp directory. It is set by a test that needs the creation of
  // temporary files to fail.
  std::string tmpdir_;
  // Names that already have a catalogue entry; kept by Release.
  std::set<std::string> catalogued_;
  int archives_ = 0;
};

// The steps share one home and their order matters: the first installs 1.1.0, the second makes
// 1.0.0 active beside it, and the dry run then has to find 1.1.0 as already installed although it
// is no longer the active version.
TEST_F(ComponentInstallTest, ByNameExactVersionAndRange) {
  Release("tool", "1.0.0");
  Release("tool", "1.1.0");
  Release("tool", "2.0.0-beta.1");

  // Without a version the stable track decides. 2.0.0-beta.1 is the highest version published, yet
  // 1.1.0 is what must come.
  RunResult latest = Orvo({"component", "install", "tool"});
  ASSERT_EQ(latest.exit_code, 0) << latest.out << latest.err;
  EXPECT_EQ(latest.out, "\u2713 tool 1.1.0 installed successfully\n");
  // The shared top directory is stripped and the entry modes kept.
  fs::path dir = Dir("tool", "1.1.0");
  EXPECT_EQ(home_.ReadFile(fs::relative(dir / "bin" / "tool", home_.Path()).string()),
            "#!/bin/sh\necho tool 1.1.0\n");
  EXPECT_EQ(fs::status(dir / "bin" / "tool").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(ActiveVersion("tool"), "1.1.0");
  EXPECT_EQ(
      Registry()["installedComponents"]["tool"]["channels"]["main"]["versions"]["1.1.0"]["path"],
      dir.string());
  // The downloaded archive must be gone once the install is done.
  EXPECT_TRUE(fs::is_empty(home_.At("tmp")));

  // An exact version written as an expression is used as the plain version,
  // in the request paths and the directory name.
  server_.ClearRequests();
  RunResult exact = Orvo({"component", "install", "tool", "=1.0.0", "--json"});
  ASSERT_EQ(exact.exit_code, 0) << exact.out << exact.err;
  json r = json::parse(exact.out);
  EXPECT_EQ(r["status"], "success");
  EXPECT_EQ(r["installed"][0]["name"], "tool");
  EXPECT_EQ(r["installed"][0]["version"], "1.0.0");
  // "=1.0.0" names one version, so nothing was resolved and the result must not claim it; the
  // range further down does carry this field.
  EXPECT_FALSE(r.contains("resolved_from"));
  EXPECT_TRUE(fs::exists(Dir("tool", "1.0.0") / "bin" / "tool"));
  EXPECT_EQ(ActiveVersion("tool"), "1.0.0");
  EXPECT_THAT(V2Paths(), ::testing::Contains(kPackagesPath + "tool/versions/1.0.0/download"));

  // A range resolves through the server; on a dry run an installed step
  // fetches no download information and nothing is downloaded.
  server_.ClearRequests();
  RunResult range = Orvo({"component", "install", "tool", ">=1.0.0 <2.0.0", "-d", "--json"});
  ASSERT_EQ(range.exit_code, 0) << range.out << range.err;
  r = json::parse(range.out);
  EXPECT_EQ(r["status"], "dry-run");
  EXPECT_EQ(r["resolved_from"], ">=1.0.0 <2.0.0");
  EXPECT_EQ(r["installed"][0]["version"], "1.1.0");
  EXPECT_EQ(r["installed"][0]["already_installed"], true);
  // Uses the default argument, so even a request for download information would fail the check.
  EXPECT_FALSE(AnyDownload());

  // The two failures differ in kind. A range that no version meets ends with the general code 1,
  // an unknown component with 13, and in JSON mode the document repeats the exit code as
  // errorCode.
  RunResult none = Orvo({"component", "install", "tool", "^3.0.0"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "Error: no versions of tool match expression \"^3.0.0\"\n");
  RunResult unknown = Orvo({"component", "install", "nope", "--json"});
  EXPECT_EQ(unknown.exit_code, 13);
  EXPECT_EQ(json::parse(unknown.out)["errorCode"], 13);

  // A channel set to any text is checked before it becomes part of a path.
  json cfg = Config();
  // Joined into the install path as it stands, this value would climb two levels up from the
  // component's directory. The snapshot is taken after the configuration is rewritten and must be
  // the same after the refused run.
  cfg["defaultChannel"] = "../../escape";
  home_.WriteFile("orvo/config.json", cfg.dump(2), 0600);
  const auto before = Tree();
  RunResult channel = Orvo({"component", "install", "tool", "1.0.0"});
  EXPECT_EQ(channel.exit_code, 1);
  EXPECT_THAT(channel.out, StartsWith("Error: invalid channel"));
  EXPECT_EQ(Tree(), before);
}

// Channel, name and version become parts of the install directory, whose
// bin/ and lib/ go onto a child's PATH and LD_LIBRARY_PATH: a ":" in any of
// them would split that entry into a relative one, so it is refused before
// anything is fetched or created (a listed version holding one is left out
// of its list, here the only entry).
TEST_F(ComponentInstallTest, ColonInAnInstallPathElementIsRefused) {
  Release("co:lon", "1.0.0");
  // The only version of tool, so leaving it out of the list empties the list. The latest-version
  // case therefore ends with "no versions found" and not with a message about the colon.
  Release("tool", "1.0:0");
  const struct {
    std::string what, channel;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"a catalog name",
       "main",
       {"component", "install", "co:lon", "1.0.0"},
       "Error: invalid component name \"co:lon\": must not contain \":\"\n"},
      {"the latest listed version",
       "main",
       {"component", "install", "tool"},
       "Error: no versions found for tool on track \"stable\"\n"},
      {"the default channel",
       "ma:in",
       {"component", "install", "tool", "1.0.0"},
       "Error: invalid channel \"ma:in\": must not contain \":\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The default channel is part of the case, so the file is written anew each time; otherwise
    // the "ma:in" of one case could reach another.
    json cfg = {{"defaultChannel", c.channel}, {"sdkPath", sdk_.string()}};
    home_.WriteFile("orvo/config.json", cfg.dump(2), 0600);
    server_.ClearRequests();
    const auto before = Tree();
    RunResult r = Orvo(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.error);
    EXPECT_EQ(Tree(), before);
    EXPECT_FALSE(AnyDownload());
  }
}

// A version taken from the server's list is asked for as the server spells
// it, on every road that takes one; only what a user types is normalised.
TEST_F(ComponentInstallTest, ListedVersionsKeepTheServersSpellingOnEveryRoad) {
  // Each road takes a component of its own (a, b and lib). The home is shared, and a component
  // that an earlier road had installed would be skipped without a download, leaving nothing to
  // check. For the third road the interesting component is lib, which comes in as a dependency of
  // app.
  Release("a", "v1.2.3");
  Release("b", "v2.0.0");
  Release("lib", "v3.0.0");
  Release("app", "1.0.0", {{"lib", "^3.0.0"}});
  home_.WriteFile("proj/orvo-sdk-requirements.json",
                  json{{"orvoSdkVersion", "1.0.0"}, {"components", {{"b", "^2.0.0"}}}}.dump());
  const struct {
    std::vector<std::string> args;
    std::string cwd;
    std::string name, version;  // the listed version the road takes
  } roads[] = {
      {{"component", "install", "a"}, "", "a", "v1.2.3"},
      {{"component", "install"}, home_.At("proj").string(), "b", "v2.0.0"},
      {{"component", "install", "app", "1.0.0", "-y"}, "", "lib", "v3.0.0"},
  };
  for (const auto& road : roads) {
    server_.ClearRequests();
    RunResult r = Orvo(road.args, std::nullopt, road.cwd);
    ASSERT_EQ(r.exit_code, 0) << road.name << "\n" << r.out << r.err;
    // Drops the leading "v", which gives the spelling that must not be requested: "v1.2.3" becomes
    // "1.2.3".
    const std::string plain = road.version.substr(1);
    bool downloaded = false;
    for (const auto& p : V2Paths()) {
      // The slash before the plain version keeps this exact: "/a/versions/1.2.3" does not occur in
      // "/a/versions/v1.2.3", so the server's own spelling passes and the shortened one is caught.
      // The next line does the same for the download path.
      EXPECT_THAT(p, Not(HasSubstr("/" + road.name + "/versions/" + plain))) << road.name;
      EXPECT_THAT(p, Not(HasSubstr("/" + road.name + "/" + plain))) << road.name;
      downloaded =
          downloaded || p == "/dl/tpx-default-prod-local/" + road.name + "/" + road.version;
    }
    EXPECT_TRUE(downloaded) << road.name;
    // The directory, the registry key and the active pointer must all use the listed spelling. If
    // one of them dropped the "v", a later lookup by the others would miss the version.
    EXPECT_TRUE(fs::exists(Dir(road.name, road.version) / "bin" / road.name)) << road.name;
    EXPECT_TRUE(
        Registry()["installedComponents"][road.name]["channels"]["main"]["versions"].contains(
            road.version))
        << road.name;
    EXPECT_EQ(ActiveVersion(road.name), road.version);
  }
}

// Parallel installs of one version: the runs that find it placed by another
// run take the already-installed road and succeed; the state is that of one
// install.
TEST_F(ComponentInstallTest, ParallelInstallsOfOneVersionAllSucceed) {
  // Enough files that extracting takes a while, and every download held
  // until all runs have asked for it, so that they place at the same time.
  fs::path stage = home_.At("pkgs/big/big-1.0.0");
  for (int i = 0; i < 400; ++i)
    home_.WriteFile("pkgs/big/big-1.0.0/data/f" + std::to_string(i), std::string(4096, 'x'));
  home_.WriteFile("pkgs/big/big-1.0.0/bin/big", "#!/bin/sh\n", 0755);
  ASSERT_EQ(fixtures::RunProgram({"tar", "-czf", home_.At("big.tar.gz").string(), "-C",
                                  stage.parent_path().string(), "."}),
            0);
  // The bytes are given, so Release serves this archive and does not build its usual small
  // package.
  Release("big", "1.0.0", {}, {.bytes = home_.ReadFile("big.tar.gz")});
  constexpr int kRuns = 4;
  // The count has to match the number of runs started below: with fewer runs the gathering would
  // wait for requests that never come.
  server_.AddFault(fixtures::Fault::Gather("/dl/", kRuns, 30000));

  // Sized in advance, so that each thread writes to an element of its own and the vector never
  // grows while the threads run.
  std::vector<RunResult> results(kRuns);
  std::vector<std::thread> runs;
  // The index is captured by value because the loop variable changes while earlier threads are
  // still running; the rest is captured by reference and outlives them thanks to the joins below.
  for (int i = 0; i < kRuns; ++i)
    runs.emplace_back([&, i] {
      results[i] = Orvo({"component", "install", "big", "1.0.0", "-y"});
    });
  for (auto& t : runs) t.join();

  int skipped = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "\u2713 big 1.0.0 installed successfully\n") << r.err;
    // The comparison yields 0 or 1, so this counts the runs that took the skip road. Of four runs
    // one places the files and three must report the skip.
    skipped += r.err.find("\u2713 big 1.0.0 (already installed, skipping)") != std::string::npos;
  }
  EXPECT_EQ(skipped, kRuns - 1);
  // Four downloads for four runs shows that none skipped before fetching, so the race really took
  // place at the placing step.
  EXPECT_EQ(server_.RequestsMatching("/dl/").size(), static_cast<size_t>(kRuns));
  EXPECT_EQ(ActiveVersion("big"), "1.0.0");
  json versions = Registry()["installedComponents"]["big"]["channels"]["main"]["versions"];
  EXPECT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions["1.0.0"]["path"], Dir("big", "1.0.0").string());
  // f399 is the last of the 400 files written, and its presence speaks against a half-extracted
  // directory having been put in place.
  EXPECT_TRUE(fs::exists(Dir("big", "1.0.0") / "data" / "f399"));
  // Nothing of the runs' staging or downloads is left.
  for (const auto& e : fs::directory_iterator(Dir("big", "1.0.0").parent_path()))
    EXPECT_EQ(e.path().filename(), "1.0.0");
  EXPECT_TRUE(fs::is_empty(home_.At("tmp")));
}

TEST_F(ComponentInstallTest, DependenciesFirstWithPlanConsentAndDryRun) {
  Release("base", "1.0.0");
  Release("lib", "1.2.0", {{"base", "^1.0.0"}});
  // lib is declared before base, but lib itself needs base. The order checked below is therefore
  // base, lib, app: a component comes after what it depends on, whatever the order of the
  // declarations.
  Release("app", "1.0.0", {{"lib", "^1.0.0"}, {"base", "^1.0.0"}});

  RunResult dry = Orvo({"component", "install", "app", "-d"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  // Taken after the dry run and compared after the refused install below, so it covers the
  // confirmation document and the "n" answer in between.
  const auto before = Tree();
  EXPECT_EQ(dry.out, "Dry run complete. No components were installed.\n");
  EXPECT_THAT(dry.err, HasSubstr("The following components will be installed:\n"
                                 "  base                 1.0.0  "));
  EXPECT_THAT(dry.err, HasSubstr("\n  app                  1.0.0  "));
  EXPECT_THAT(dry.err, HasSubstr("\nTotal download: "));

  // JSON mode without -y does not wait for an answer. It prints the plan with the flag that
  // accepts it and exits with 0, so a calling program has to read the status and not the exit
  // code.
  RunResult ask = Orvo({"component", "install", "app", "--json"});
  ASSERT_EQ(ask.exit_code, 0) << ask.err;
  json c = json::parse(ask.out);
  EXPECT_EQ(c["status"], "confirmation_required");
  EXPECT_EQ(c["prompt"], "Proceed with install?");
  EXPECT_EQ(c["default"], true);
  EXPECT_EQ(c["accept_flag"], "-y");
  EXPECT_EQ(c["plan"]["action"], "install");
  ASSERT_EQ(c["plan"]["items"].size(), 3u);
  EXPECT_EQ(c["plan"]["items"][0]["name"], "base");
  EXPECT_EQ(c["plan"]["items"][1]["name"], "lib");
  EXPECT_EQ(c["plan"]["items"][2]["name"], "app");
  int64_t total = 0;
  // The total has to be the sum of the items, added up here in 64 bits as it is read from the
  // document.
  for (const auto& i : c["plan"]["items"]) total += i["file_size_bytes"].get<int64_t>();
  EXPECT_EQ(c["plan"]["total_size_bytes"].get<int64_t>(), total);

  RunResult no = Orvo({"component", "install", "app"}, "n\n");
  // Declining is no failure: the exit code stays 0 even though the text begins with "Error:".
  EXPECT_EQ(no.exit_code, 0);
  EXPECT_THAT(no.out, HasSubstr("\nProceed with install? [Y]: "));
  EXPECT_THAT(no.out, HasSubstr("Error: Install cancelled.\n"));
  EXPECT_EQ(Tree(), before);
  // The log has not been cleared in this test so far, so this covers the dry run, the JSON
  // question and the refusal together. Download information does not count, since the plan needs
  // the sizes.
  EXPECT_FALSE(AnyDownload(false));

  // With a token configured, the server's requests carry it; the package
  // downloads, on the same host, carry neither it nor the version header.
  ASSERT_TRUE(server_.WriteBackendOverride(override_path_, 1, 1, 60, "bench-token"));
  server_.ClearRequests();
  RunResult yes = Orvo({"component", "install", "app", "-y"});
  ASSERT_EQ(yes.exit_code, 0) << yes.out << yes.err;
  EXPECT_EQ(yes.out, "\u2713 app 1.0.0 installed (with dependencies)\n");
  // The resolver's requests, then every download before any extraction
  // (with the details of the versions no list described: the size each
  // unpacks to).
  EXPECT_EQ(V2Paths(), (std::vector<std::string>{
                           "/components",
                           kPackagesPath + "app/versions",  // the latest version on the track
                           kPackagesPath + "app/versions/1.0.0/download",
                           kPackagesPath + "app/versions/1.0.0/dependencies",
                           "/compatibility/resolve",
                           kPackagesPath + "lib/versions/1.2.0/dependencies",
                           "/compatibility/resolve",
                           kPackagesPath + "base/versions/1.0.0/dependencies",
                           "/compatibility/check",
                           kPackagesPath + "base/versions/1.0.0/download",
                           kPackagesPath + "base/versions/1.0.0",
                           "/dl/tpx-default-prod-local/base/1.0.0",
                           kPackagesPath + "lib/versions/1.2.0/download",
                           kPackagesPath + "lib/versions/1.2.0",
                           "/dl/tpx-default-prod-local/lib/1.2.0",
                           kPackagesPath + "app/versions/1.0.0/download",
                           "/dl/tpx-default-prod-local/app/1.0.0",
                           kPackagesPath + "base/versions/1.0.0/dependencies",
                           kPackagesPath + "lib/versions/1.2.0/dependencies",
                           kPackagesPath + "app/versions/1.0.0/dependencies",
                       }));
  EXPECT_EQ(server_.RequestsMatching("/api/v2/components").at(0).Header("Authorization"),
            "Bearer bench-token");
  // Stops the test if the downloads are not there; the loop below would otherwise pass without
  // looking at a single request.
  ASSERT_EQ(server_.RequestsMatching("/dl/").size(), 3u);
  // A ready-made link: the download sends no headers of the tool's own.
  for (const auto& req : server_.RequestsMatching("/dl/")) {
    for (const char* h :
         {"Authorization", "X-NORV-OVM-VERSION", "Accept", "Content-Type", "User-Agent"})
      EXPECT_FALSE(req.HasHeader(h)) << h << ": " << req.Header(h);
  }
  json reg = Registry()["installedComponents"];
  EXPECT_EQ(reg["app"]["channels"]["main"]["versions"]["1.0.0"]["depsSource"], "server");
  // The record keeps the ranges as declared, in the order of declaration, and not the versions
  // that were picked for them.
  EXPECT_EQ(reg["app"]["channels"]["main"]["versions"]["1.0.0"]["dependencies"],
            json::parse(R"([{"name":"lib","version_spec":"^1.0.0"},
                            {"name":"base","version_spec":"^1.0.0"}])"));
  EXPECT_EQ(ActiveVersion("base"), "1.0.0");
  EXPECT_EQ(ActiveVersion("lib"), "1.2.0");
  EXPECT_EQ(ActiveVersion("app"), "1.0.0");
  EXPECT_TRUE(fs::is_empty(home_.At("tmp")));

  // Everything installed: no download, no question, the skip lines.
  server_.ClearRequests();
  // Without -y, and yet no confirmation is asked for: with the three components in place there is
  // nothing left to agree to. Index 2 is app, since dependencies stand first in the result as
  // well.
  RunResult again = Orvo({"component", "install", "app", "1.0.0", "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  json done = json::parse(again.out);
  EXPECT_EQ(done["status"], "success");
  EXPECT_EQ(done["installed"].size(), 3u);
  EXPECT_EQ(done["installed"][2]["already_installed"], true);
  EXPECT_THAT(again.err, HasSubstr("base 1.0.0 (already installed, skipping)"));
  EXPECT_FALSE(AnyDownload());
}

TEST_F(ComponentInstallTest, CompatibilityReportAfterTheServerChangedItsDeclarations) {
  Release("lib", "1.0.0");
  Release("app", "1.0.0", {{"lib", "^1.0.0"}});
  ASSERT_EQ(Orvo({"component", "install", "app", "1.0.0", "-y"}).exit_code, 0);
  // app 1.0.0 now declares lib ^2 on the server; its record still says ^1.
  Release("lib", "2.0.0");
  // Publishes the same version number again with other dependencies. The installed copy of app is
  // not touched by this, and that gap between the server and the local record is what the test
  // needs.
  server_.AddRelease("app", "main", "1.0.0",
                     {.bytes = Package("app", "1.0.0"), .dependencies = {{"lib", "^2.0.0"}}});

  // The plan comes from the server's present declaration, so lib 2.0.0 is installed and made
  // active. app 1.0.0 is already there and keeps its old record, which asks for ^1.0.0. The report
  // compares that record with the active lib 2.0.0 and finds a mismatch.
  RunResult r = Orvo({"component", "install", "app", "1.0.0"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "\u2713 app 1.0.0 installed successfully\n\n"
            "\u26a0 Warning: some installed components are not compatible with their active "
            "dependency versions:\n"
            "  app requires lib ^1.0.0, but the active version is 2.0.0\n\n"
            "To resolve, install or switch to a compatible version:\n"
            "  orvo component update <component>\n"
            "  orvo component use <component> <version>\n"
            "  orvo component doctor\n");
  EXPECT_EQ(ActiveVersion("lib"), "2.0.0");
  // A second run has nothing more to install, and the warning must still be there: it follows from
  // the state on disk and not from what the run changed.
  RunResult j = Orvo({"component", "install", "app", "1.0.0", "--json"});
  EXPECT_EQ(json::parse(j.out)["compatibility_warnings"],
            json::parse(R"([{"dependent":"app","dependency":"lib","declaredSpec":"^1.0.0",
                             "installedActiveVersion":"2.0.0"}])"));
}

// A failing run: the state before it, built by real installs, comes back
// exactly, apart from nothing.
struct FailureCase {
  // Also becomes the test's name through the lambda at the end of the instantiation, so it may
  // hold only letters, digits and underscores and must differ from case to case.
  const char* what;
  // Runs after b 0.9.0 is installed and gets the fixture from outside the class, so it can reach
  // public members only. That is why the fixture republishes server_ and home_ as public.
  std::function<void(ComponentInstallTest&)> setup;
  // The beginning of the expected message. Cases leave off where text of the system or the
  // transport would follow.
  std::string message;
};

// Found by the test framework through the namespace of its argument. Without it a failing case
// would be printed as the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class InstallFailureTest : public ComponentInstallTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InstallFailureTest, LeavesEverythingAsItWas) {
  // b 0.9.0 installed and active before the run; the plan of a brings b
  // 1.0.0, which is activated and must be undone.
  Release("b", "0.9.0");
  ASSERT_EQ(Orvo({"component", "install", "b", "0.9.0"}).exit_code, 0);
  // Has to come after the install of b, since a case may break the temporary directory or block an
  // install path, and before the snapshots, since it may itself write files that belong to the
  // state to be kept.
  GetParam().setup(*this);
  const std::string config_before = home_.ReadFile("orvo/config.json");
  const std::string registry_before = home_.ReadFile("orvo/sdk/components.json");
  const auto tree_before = Tree();

  RunResult r = Orvo({"component", "install", "a", "-y", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  json doc = json::parse(r.out);  // exactly one document
  EXPECT_EQ(doc["status"], "error");
  EXPECT_EQ(doc["errorCode"], 1);
  EXPECT_THAT(doc["errorMessage"].get<std::string>(), StartsWith(GetParam().message));
  EXPECT_EQ(home_.ReadFile("orvo/config.json"), config_before);
  // The registry may be written and then restored during the run, so it is compared as JSON, where
  // layout does not matter. config.json above must match byte for byte.
  EXPECT_EQ(json::parse(home_.ReadFile("orvo/sdk/components.json")), json::parse(registry_before));
  EXPECT_EQ(Tree(), tree_before);
  // Cases that get as far as the extraction have b 1.0.0 in their plan, and the active version
  // must still be the one from before.
  EXPECT_EQ(ActiveVersion("b"), "0.9.0");
}

// Matches the downloads of a and leaves those of b alone, so that b is fetched first and the
// failure hits the second download. As a namespace-scope constant it can be used by the lambdas
// below without a capture.
const std::string kA = "/dl/tpx-default-prod-local/a/";

// The cases follow the course of an install: resolving, downloading, checking the digest,
// extracting, placing. The messages show where the line is drawn. Up to the digest a failure
// aborts "before any extraction"; after that it speaks of rolling back the components already
// placed.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallFailureTest,
    ::testing::Values(
        FailureCase{"cycle",
                    [](ComponentInstallTest& t) {
                      // a needs c and c needs a, so there is no order in which dependencies come
                      // first. The message spells out the loop back to its start.
                      t.Release("a", "1.0.0", {{"c", "^1.0.0"}});
                      t.Release("c", "1.0.0", {{"a", "^1.0.0"}});
                    },
                    "dependency resolution failed: dependency cycle detected: a \u2192 c \u2192 a"},
        FailureCase{"no_compatible_version",
                    [](ComponentInstallTest& t) {
                      // The server knows b only as 0.9.0, so no version meets ^9.0.0.
                      t.Release("a", "1.0.0", {{"b", "^9.0.0"}});
                    },
                    "dependency resolution failed: failed to resolve version for dependency b "
                    "(required by a@1.0.0): "},
        FailureCase{"conflict",
                    [](ComponentInstallTest& t) {
                      // c is declared first and settles b at 1.0.0; the ^2.0.0 that a itself asks
                      // for then fails against that pick. Publishing b 2.0.0 as well shows that
                      // the resolver reports the conflict and does not go back to try another
                      // version.
                      t.Release("b", "1.0.0");
                      t.Release("b", "2.0.0");
                      t.Release("c", "1.0.0", {{"b", "^1.0.0"}});
                      t.Release("a", "1.0.0", {{"c", "^1.0.0"}, {"b", "^2.0.0"}});
                    },
                    "dependency resolution failed: dependency conflict for b: 1.0.0 does not "
                    "satisfy ^2.0.0"},
        FailureCase{"download_404",
                    [](ComponentInstallTest& t) {
                      t.Release("b", "1.0.0");
                      t.Release("a", "1.0.0", {{"b", "^1.0.0"}});
                      t.server_.AddFault(fixtures::Fault::Status(kA, 404));
                    },
                    "download failed for a 1.0.0 \u2014 aborting before any extraction: download "
                    "failed for a 1.0.0: download returned HTTP 404"},
        FailureCase{"download_500",
                    [](ComponentInstallTest& t) {
                      t.Release("b", "1.0.0");
                      t.Release("a", "1.0.0", {{"b", "^1.0.0"}});
                      t.server_.AddFault(fixtures::Fault::Status(kA, 500));
                    },
                    "download failed for a 1.0.0 \u2014 aborting before any extraction: download "
                    "failed for a 1.0.0: download returned HTTP 500"},
        FailureCase{"download_dropped",
                    [](ComponentInstallTest& t) {
                      t.Release("b", "1.0.0");
                      t.Release("a", "1.0.0", {{"b", "^1.0.0"}});
                      // The expected text ends at "download: " because what follows is the
                      // transport's own description of the broken connection.
                      t.server_.AddFault(fixtures::Fault::Drop(kA));
                    },
                    "download failed for a 1.0.0 \u2014 aborting before any extraction: download "
                    "failed for a 1.0.0: download: "},
        FailureCase{"digest_mismatch",
                    [](ComponentInstallTest& t) {
                      t.Release("b", "1.0.0");
                      // Has the length of a SHA-256 in hex but cannot match the package. The
                      // message repeats the expected digest as it was given, in capitals; the
                      // computed one after "got" depends on the archive and is left open.
                      t.Release("a", "1.0.0", {{"b", "^1.0.0"}}, {.sha256 = std::string(64, 'A')});
                    },
                    "download failed for a 1.0.0 \u2014 aborting before any extraction: checksum "
                    "verification failed for a 1.0.0: SHA256 mismatch: expected " +
                        std::string(64, 'A') + ", got "},
        FailureCase{"temp_dir_unwritable",
                    [](ComponentInstallTest& t) {
                      t.Release("b", "1.0.0");
                      t.Release("a", "1.0.0", {{"b", "^1.0.0"}});
                      // Points TMPDIR at a regular file, so no file can be created below it. The
                      // message names b and not a, because the dependency is downloaded first.
                      t.tmpdir_ = t.home_.WriteFile("not-a-dir", "").string();
                    },
                    "download failed for b 1.0.0 \u2014 aborting before any extraction: failed to "
                    "create temp file for b 1.0.0: open "},
        FailureCase{"broken_archive_after_a_good_one",
                    [](ComponentInstallTest& t) {
                      t.Release("b", "1.0.0");
                      // The bytes arrive and pass the digest check, so the failure shows only at
                      // extraction. By then b has been placed, which is the one component the
                      // message counts as rolled back.
                      t.Release("a", "1.0.0", {{"b", "^1.0.0"}}, {.bytes = "not an archive"});
                    },
                    "failed to extract a 1.0.0 \u2014 rolling back 1 component(s): extraction "
                    "failed for a 1.0.0: "},
        // Nothing placed before it: nothing to take back, and nothing said
        // about taking back.
        FailureCase{"broken_archive_first",
                    [](ComponentInstallTest& t) {
                      t.Release("b", "1.0.0", {}, {.bytes = "not an archive"});
                      t.Release("a", "1.0.0", {{"b", "^1.0.0"}});
                    },
                    "extraction failed for b 1.0.0: "},
        FailureCase{"install_place_unwritable",
                    [](ComponentInstallTest& t) {
                      t.Release("b", "1.0.0");
                      t.Release("a", "1.0.0", {{"b", "^1.0.0"}});
                      // Occupies the place where the directory of component a would go, so
                      // creating a/main/1.0.0 fails. The file is part of the snapshot and must
                      // still be there afterwards.
                      t.home_.WriteFile("orvo/sdk/a", "a file where a directory goes");
                    },
                    "failed to extract a 1.0.0 \u2014 rolling back 1 component(s): extraction "
                    "failed for a 1.0.0: create dest dir: "}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.what; });

TEST_F(ComponentInstallTest, RollbackKeepsADirectoryThatWasThereBefore) {
  Release("b", "1.0.0");
  Release("a", "1.0.0", {{"b", "^1.0.0"}}, {.bytes = "not an archive"});
  // The directory of b 1.0.0 exists but has no record, so the run extracts into it. When a then
  // fails, taking b back must not remove the whole directory, since part of its content was there
  // first.
  home_.WriteFile("orvo/sdk/b/main/1.0.0/keep", "the user's file");
  RunResult r = Orvo({"component", "install", "a", "-y"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, StartsWith("Error: failed to extract a 1.0.0 \u2014 rolling back 1 "
                                "component(s): "));
  EXPECT_EQ(home_.ReadFile("orvo/sdk/b/main/1.0.0/keep"), "the user's file");
  EXPECT_FALSE(Registry()["installedComponents"].contains("b"));
  EXPECT_EQ(ActiveVersion("b"), "");
}

TEST_F(ComponentInstallTest, DirectoriesAPackageLocksStayRemovable) {
  // A key ending in "/" makes a directory, and the text beside it here is its mode. Taken
  // literally, 0000 and 0555 would give directories whose owner could not write to them, so
  // neither the files inside could be extracted nor the version removed later.
  Release("tools", "1.0.0", {},
          {.bytes = Archive({{"pkg/", ""},
                             {"pkg/bin/", ""},
                             {"pkg/bin/tools", "#!/bin/sh\n"},
                             {"pkg/locked/", "0000"},
                             {"pkg/locked/data", "l"},
                             {"pkg/ro/", "0555"},
                             {"pkg/ro/data", "r"}})});
  RunResult r = Orvo({"component", "install", "tools", "1.0.0"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  fs::path dir = Dir("tools", "1.0.0");
  // The owner's bits are added to what the archive asks for: 0000 with 0700 gives 0700, and 0555
  // with 0700 gives 0755. The other bits stay as the package had them.
  EXPECT_EQ(PermsOf(dir / "locked"), fs::perms::owner_all);
  EXPECT_EQ(PermsOf(dir / "ro"), static_cast<fs::perms>(0755));
  EXPECT_EQ(home_.ReadFile(fs::relative(dir / "ro" / "data", home_.Path()).string()), "r");

  // The same tree as an earlier install may have left it.
  fs::permissions(dir / "locked", fs::perms::none);
  fs::permissions(dir / "ro", static_cast<fs::perms>(0555));
  // Deleting an entry needs write and search permission on its directory, so the uninstall has to
  // open these directories up again before it can empty them.
  RunResult gone = Orvo({"component", "uninstall", "tools", "1.0.0", "-y"});
  EXPECT_EQ(gone.exit_code, 0) << gone.out << gone.err;
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(Registry()["installedComponents"].contains("tools"));

  // A link whose directory the archive never makes fails the extraction
  // (never dropped in silence); the roll-back removes the dependency again.
  Release("app", "1.0.0", {{"tools", "^1.0.0"}},
          {.bytes = Archive({{"pkg/bin/run", "->../lib/run"}, {"pkg/lib/run", "#!/bin/sh\n"}})});
  // tools was uninstalled above, so this run brings it in again as a dependency. It is placed
  // before app fails and is therefore the one component to be rolled back.
  RunResult failed = Orvo({"component", "install", "app", "-y"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out,
            "Error: failed to extract app 1.0.0 \u2014 rolling back 1 component(s): "
            "extraction failed for app 1.0.0: symlink " +
                (Dir("app", "1.0.0") / "bin" / "run").string() + ": no such file or directory\n");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(Dir("app", "1.0.0")));
  EXPECT_FALSE(Registry()["installedComponents"].contains("tools"));
}

TEST_F(ComponentInstallTest, AbsoluteNamesAndFilesAlreadyInPlace) {
  // With a leading slash the first path element is empty and "pkg" does not count as a shared top
  // directory. Nothing is stripped, and the file lands in pkg/bin/abs below the version's
  // directory, not in bin/abs.
  Release("abs", "1.0.0", {},
          {.bytes = Archive({{"/pkg/bin/abs", "#!/bin/sh\n"}, {"/pkg/data", "new"}})});
  // An unrecorded directory of that version holds a file the package brings.
  home_.WriteFile("orvo/sdk/abs/main/1.0.0/pkg/data", "old", 0600);
  RunResult r = Orvo({"component", "install", "abs", "1.0.0"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  fs::path dir = Dir("abs", "1.0.0");
  EXPECT_TRUE(fs::exists(dir / "pkg" / "bin" / "abs")) << "a leading / names no top directory";
  EXPECT_FALSE(fs::exists(dir / "bin"));
  EXPECT_EQ(home_.ReadFile("orvo/sdk/abs/main/1.0.0/pkg/data"), "new");
  EXPECT_EQ(PermsOf(dir / "pkg" / "data"), fs::perms::owner_read | fs::perms::owner_write)
      << "the file there keeps its permissions, not the entry's 0644";
}

// The size the server announces a version unpacks to bounds its extraction
// on every road: the roads that pick the version from a list take the
// list's figure, the others (an exact version, a dependency the server
// resolved) ask for the version's details.
TEST_F(ComponentInstallTest, AnnouncedUnpackedSizeBoundsEveryServerRoad) {
  Release("big", "0.9.0");
  // An older version is installed and active first. It gives `update` something to move from, and
  // it shows in each case that a refused 1.0.0 leaves the active version alone.
  ASSERT_EQ(Orvo({"component", "install", "big", "0.9.0"}).exit_code, 0);
  // 20,000 bytes that pack into a few hundred; the server says 1,000.
  const std::string big = Archive({{"pkg/", ""}, {"pkg/fill", std::string(20000, 'z')}});
  Release("big", "1.0.0", {}, {.bytes = big, .announced_unpacked_size = 1000});
  Release("app", "1.0.0", {{"big", "^1.0.0"}});
  home_.WriteFile("proj/orvo-sdk-requirements.json",
                  json{{"orvoSdkVersion", "1.0.0"}, {"components", {{"big", "^1.0.0"}}}}.dump());
  struct Case {
    const char* road;
    std::vector<std::string> args;
    std::string cwd;
    bool from_list;  // the figure comes from a version list, not the details
  } cases[] = {
      {"latest", {"component", "install", "big", "-y"}, "", true},
      {"range", {"component", "install", "big", "^1.0.0", "-y"}, "", true},
      {"requirements", {"component", "install"}, home_.At("proj").string(), true},
      {"update", {"component", "update", "big", "-y"}, "", true},
      {"exact", {"component", "install", "big", "1.0.0"}, "", false},
      {"dependency", {"component", "install", "app", "1.0.0", "-y"}, "", false},
  };
  // The roads can share one home because each of them must fail and leave nothing behind; a road
  // that did install 1.0.0 would upset the ones after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    server_.ClearRequests();
    RunResult r = Orvo(c.args, std::nullopt, c.cwd);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // Both streams are searched together, as the roads do not report the error in the same place.
    EXPECT_THAT(r.out + r.err,
                HasSubstr("the archive's entries add up to more than the announced decompressed "
                          "size of 1000 bytes (at \"pkg/fill\")"));
    EXPECT_FALSE(fs::exists(Dir("big", "1.0.0")));
    EXPECT_FALSE(
        Registry()["installedComponents"]["big"]["channels"]["main"]["versions"].contains("1.0.0"));
    const auto paths = V2Paths();
    // Compares whole paths, so ".../big/versions/1.0.0/download" is not counted. The details are
    // asked exactly once when no list supplied the figure, and not at all when one did.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), kPackagesPath + "big/versions/1.0.0"),
              c.from_list ? 0 : 1);
    EXPECT_EQ(ActiveVersion("big"), "0.9.0");
  }
  // A version whose size is not announced is bounded by the free space only.
  Release("big", "1.0.0", {}, {.bytes = big, .announced_unpacked_size = 0});
  RunResult exact = Orvo({"component", "install", "big", "1.0.0"});
  EXPECT_EQ(exact.exit_code, 0) << exact.out << exact.err;
  // The archive's top directory pkg is stripped, so pkg/fill becomes fill.
  EXPECT_TRUE(fs::exists(Dir("big", "1.0.0") / "fill"));
}

TEST_F(ComponentInstallTest, UnreadableRegistryStopsBeforeAnyDownload) {
  Release("tool", "1.0.0");
  home_.WriteFile("orvo/sdk/tool/main/1.0.0/keep", "user file");
  // Cut off in the middle of an object, so it does not parse. Read as an empty registry instead,
  // it would make the existing tool 1.0.0 look unrecorded and the install would go ahead.
  home_.WriteFile("orvo/sdk/components.json", "{\"installedComponents\": {", 0600);
  // Covers both ways in, an exact version and the latest one; the empty string stands for giving
  // no version argument.
  for (const char* version : {"1.0.0", ""}) {
    std::vector<std::string> args = {"component", "install", "tool"};
    if (*version) args.push_back(version);
    RunResult r = Orvo(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.out, StartsWith("Error: failed to load installed components: "));
  }
  EXPECT_EQ(home_.ReadFile("orvo/sdk/tool/main/1.0.0/keep"), "user file");
  EXPECT_FALSE(AnyDownload());
}

TEST_F(ComponentInstallTest, HostileArchivesStayInside) {
  const std::string victim = home_.At("victim").string();
  fs::create_directories(victim);
  const std::string archive = home_.At("evil.tar.gz").string();
  std::string why;
  // "up" climbs five levels from orvo/sdk/evil/main/1.0.0, which is the test's home, and then
  // enters victim. "l1" lies in d/e and leads two levels up, to the package's top, so it is
  // allowed. "l2" reads as d/e when its ".." is cancelled against l1 as text, but followed on disk
  // it goes to the top and one level above it. Each link is listed ahead of the file that passes
  // through it.
  ASSERT_TRUE(
      fixtures::MakeTarGz(archive,
                          {
                              {"bin/evil", "#!/bin/sh\necho evil\n"},
                              {"../escaped", "traversal"},
                              {victim + "/absolute", "absolute name"},
                              {"abs-link", "->" + victim},  // a link, then a file through it
                              {"abs-link/through", "through an absolute link"},
                              {"up", "->../../../../../victim"},
                              {"up/through", "through a climbing link"},
                              {"d/", ""},
                              {"d/e/", ""},
                              {"d/e/l1", "->../.."},  // stays inside: the top
                              {"l2", "->d/e/l1/.."},  // inside by its text, outside through l1
                              {"l2/through", "through a chain"},
                              {"lib/", ""},
                              {"lib/run", "->../bin/evil"},  // stays inside
                          },
                          &why))
      << why;
  Release("evil", "1.0.0", {}, {.bytes = home_.ReadFile("evil.tar.gz")});
  RunResult r = Orvo({"component", "install", "evil", "1.0.0"});
  // The install succeeds: entries that lead outside are left out or placed inside, and do not make
  // the whole package fail.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  fs::path dir = Dir("evil", "1.0.0");
  EXPECT_TRUE(fs::exists(dir / "bin" / "evil"));
  EXPECT_TRUE(fs::is_symlink(dir / "lib" / "run"));
  EXPECT_TRUE(fs::is_symlink(dir / "d" / "e" / "l1"));
  // Only the links are ruled out here. A plain directory named abs-link or up may exist, because
  // the files listed below those names can still be placed inside the package.
  EXPECT_FALSE(fs::is_symlink(dir / "abs-link"));
  EXPECT_FALSE(fs::is_symlink(dir / "up"));
  EXPECT_TRUE(fs::is_empty(victim));
  EXPECT_FALSE(fs::exists(dir.parent_path() / "escaped"));
  EXPECT_FALSE(fs::exists(dir.parent_path() / "through"));
  EXPECT_FALSE(fs::exists(sdk_ / "evil" / "escaped"));
  std::vector<std::string> outside;
  // Searches the whole channel directory, so it also finds stray files under names that the checks
  // above did not think of.
  for (const auto& e : fs::recursive_directory_iterator(sdk_ / "evil" / "main")) {
    if (!e.path().string().starts_with(dir.string())) outside.push_back(e.path().string());
  }
  EXPECT_THAT(outside, ::testing::IsEmpty());
}

TEST_F(ComponentInstallTest, FromTheRequirementsFile) {
  // Run in a directory without a requirements file. That is treated as a question for help and not
  // as an error, hence exit code 0.
  RunResult nothing = Orvo({"component", "install"}, std::nullopt, home_.Path().string());
  ASSERT_EQ(nothing.exit_code, 0);
  EXPECT_EQ(nothing.out,
            "No orvo-sdk-requirements.json found.\nSpecify a component to install:\n"
            "  orvo component install <component> [version]\n\nOr create a requirements file:\n"
            "  orvo component requirements init\n");

  // Sets up three situations for one file: have is installed and fits, need is missing and must
  // come as 1.5.0, the highest match for ^1.0.0, and wrong is active as 1.0.0 while the file asks
  // for 2.0.0.
  Release("have", "1.0.0");
  Release("need", "1.0.0");
  Release("need", "1.5.0");
  Release("wrong", "1.0.0");
  Release("wrong", "2.0.0");
  ASSERT_EQ(Orvo({"component", "install", "have", "1.0.0"}).exit_code, 0);
  ASSERT_EQ(Orvo({"component", "install", "wrong", "1.0.0"}).exit_code, 0);
  home_.WriteFile("proj/orvo-sdk-requirements.json",
                  json{{"orvoSdkVersion", "1.0.0"},
                       {"components", {{"have", "^1.0.0"}, {"need", "^1.0.0"}, {"wrong", "2.0.0"}}}}
                      .dump());
  fs::create_directories(home_.At("proj/sub"));
  // Started one level below the file, so the tool has to search upwards through the parent
  // directories.
  RunResult r = Orvo({"component", "install"}, std::nullopt, home_.At("proj/sub").string());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string path = home_.At("proj/orvo-sdk-requirements.json").string();
  EXPECT_THAT(r.out, HasSubstr("\u2713 need 1.5.0 installed successfully"));
  EXPECT_THAT(r.out, HasSubstr("Found " + path +
                               "\n\n  \u2713 have 1.0.0 (already installed)\n"
                               "  \u2713 need ^1.0.0\n  \u2713 wrong 2.0.0\n\n"
                               "\u2713 All requirements satisfied\n"));
  EXPECT_EQ(ActiveVersion("need"), "1.5.0");
  EXPECT_EQ(ActiveVersion("wrong"), "2.0.0");

  // An active version whose record is gone does not satisfy; failures are
  // listed after the results of the others, in name order.
  json reg = Registry();
  // Removes the record and the directory but leaves the pointer in config.json, which still names
  // have 1.0.0 as active.
  reg["installedComponents"].erase("have");
  home_.WriteFile("orvo/sdk/components.json", reg.dump(2), 0600);
  fs::remove_all(Dir("have", "1.0.0"));
  home_.WriteFile("proj/orvo-sdk-requirements.json",
                  json{{"orvoSdkVersion", "1.0.0"},
                       {"components", {{"ghost", "^1.0.0"}, {"have", "^1.0.0"}, {"zed", "1.0.0"}}}}
                      .dump());
  server_.ClearRequests();
  RunResult mixed =
      Orvo({"component", "install", "--json"}, std::nullopt, home_.At("proj").string());
  EXPECT_EQ(mixed.exit_code, 1);
  // One result per component, then the summary.
  std::vector<json> docs;
  // Splits the output at the closing brace that stands alone on a line. Braces of nested objects
  // are indented and do not match, so "\n}\n" marks the end of a document; the three characters of
  // the mark belong to it.
  for (auto it = mixed.out.begin(); it != mixed.out.end();) {
    size_t at = static_cast<size_t>(it - mixed.out.begin());
    size_t end = mixed.out.find("\n}\n", at);
    ASSERT_NE(end, std::string::npos) << mixed.out;
    docs.push_back(json::parse(mixed.out.substr(at, end + 3 - at)));
    it = mixed.out.begin() + static_cast<std::ptrdiff_t>(end + 3);
  }
  // Three components and one summary. They come in name order (ghost, have, zed), so index 1 is
  // the success between two failures: one failure does not stop the others.
  ASSERT_EQ(docs.size(), 4u) << mixed.out;
  EXPECT_EQ(docs[0]["status"], "error");
  EXPECT_EQ(docs[1]["status"], "success");
  EXPECT_EQ(docs[1]["resolved_from"], "^1.0.0");
  EXPECT_EQ(docs[3]["status"], "error");
  // The two failures stop at different points. ghost has a range and fails while it is being
  // resolved; zed has an exact version, needs no resolving and fails when its download information
  // is asked for.
  EXPECT_THAT(docs[3]["errorMessage"].get<std::string>(),
              StartsWith("Found " + path +
                         "\n\nSome requirements could not be installed:\n"
                         "  \u2717 ghost ^1.0.0: failed to resolve version expression "
                         "\"^1.0.0\" for ghost: "));
  EXPECT_THAT(docs[3]["errorMessage"].get<std::string>(),
              HasSubstr("\n  \u2717 zed 1.0.0: failed to get download info for zed 1.0.0: "));
  EXPECT_TRUE(fs::exists(Dir("have", "1.0.0") / "bin" / "have"));

  // A file without its SDK version stops before any component is looked at.
  home_.WriteFile("proj/orvo-sdk-requirements.json",
                  json{{"components", {{"have", "^1.0.0"}}}}.dump());
  server_.ClearRequests();
  RunResult bad = Orvo({"component", "install"}, std::nullopt, home_.At("proj").string());
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.out, StartsWith("Error: failed to load requirements file " + path + ": "));
  // The log is empty, so the file is checked as a whole before the first request goes out.
  EXPECT_THAT(V2Paths(), ::testing::IsEmpty());
}

TEST_F(ComponentInstallTest, RequirementRefusedByTheServersCompatibilityAnswer) {
  Release("lib", "1.0.0");
  Release("plug", "1.0.0", {{"lib", "^2.0.0"}});
  ASSERT_EQ(Orvo({"component", "install", "lib", "1.0.0"}).exit_code, 0);
  home_.WriteFile("proj/orvo-sdk-requirements.json",
                  json{{"orvoSdkVersion", "1.0.0"}, {"components", {{"plug", "1.0.0"}}}}.dump());
  const auto before = Tree();
  server_.ClearRequests();
  RunResult r = Orvo({"component", "install"}, std::nullopt, home_.At("proj").string());
  EXPECT_EQ(r.exit_code, 1);
  // The reason appears twice, first as the error of the component itself and then again in the
  // closing list of requirements that could not be installed.
  EXPECT_THAT(r.out, StartsWith("Error: plug 1.0.0 is not compatible with lib 1.0.0: 1.0.0 does "
                                "not satisfy ^2.0.0\n"));
  EXPECT_THAT(r.out, HasSubstr("  \u2717 plug 1.0.0: plug 1.0.0 is not compatible with lib"));
  EXPECT_EQ(Tree(), before);
  // Even the request for download information must be missing: the compatibility answer comes
  // first and ends the attempt.
  EXPECT_FALSE(AnyDownload());
}

// The server's pick for a range is checked against that range, on the
// command line and from the requirements file: outside it, nothing is
// fetched and nothing is reported satisfied.
TEST_F(ComponentInstallTest, AServersPickOutsideTheAskedRangeIsRefused) {
  Release("lib", "1.0.0");
  Release("lib", "2.0.0");
  home_.WriteFile("proj/orvo-sdk-requirements.json",
                  json{{"orvoSdkVersion", "1.0.0"}, {"components", {{"lib", "^2.0.0"}}}}.dump());
  // The message names the server by its address, the version it picked and the range as the user
  // wrote it. Both roads must show the same sentence, so it is built once.
  const std::string refused = server_.BaseURL() +
                              " answered version \"1.0.0\" of lib, which is outside the range "
                              "\"^2.0.0\"";
  struct Case {
    const char* road;
    std::vector<std::string> args;
    std::string cwd;
    std::string shown;
  } cases[] = {
      {"the command line",
       {"component", "install", "lib", "^2.0.0", "-y"},
       "",
       "Error: " + refused + "\n"},
      {"the requirements file",
       {"component", "install"},
       home_.At("proj").string(),
       "\n  \u2717 lib ^2.0.0: " + refused + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    // The scripted reply offers 1.0.0 although 2.0.0 is published and would fit, so the mismatch
    // comes from the answer and not from a lack of versions.
    server_.SetV2Reply(kPackagesPath + "lib/versions", 200,
                       R"({"versions": [{"version": "1.0.0"}]})");
    server_.ClearRequests();
    RunResult r = Orvo(c.args, std::nullopt, c.cwd);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.shown));
    EXPECT_THAT(r.out, Not(HasSubstr("All requirements satisfied")));
    EXPECT_FALSE(AnyDownload());
    EXPECT_FALSE(fs::exists(Dir("lib", "1.0.0")));
    EXPECT_EQ(ActiveVersion("lib"), "");
  }
  // A pick inside the range, spelled with a leading "v", is taken.
  Release("lib", "v2.1.0");
  server_.SetV2Reply(kPackagesPath + "lib/versions", 200,
                     R"({"versions": [{"version": "v2.1.0"}]})");
  RunResult ok = Orvo({"component", "install", "lib", "^2.0.0", "-y"});
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  // The "v" is ignored when the pick is compared with the range, but it stays in the name under
  // which the version is installed.
  EXPECT_EQ(ActiveVersion("lib"), "v2.1.0");
}

// A size that is no size (negative, fractional, a text) in the download
// information that bounds the fetch makes it malformed: refused before
// anything is fetched, never read as "no bound". In a version list such a
// size reads as not announced, and the install goes on. 0 keeps meaning
// "not announced".
TEST_F(ComponentInstallTest, AnnouncedSizesThatAreNoSizesAreRefused) {
  Release("base", "1.0.0");
  Release("app", "1.0.0", {{"base", "^1.0.0"}});
  // The end of one refusal only: a number of the wrong kind gets this wording, while a text is
  // refused with the plain "type integer" message.
  const std::string type = " of type size in bytes (a whole number, 0 or more)";
  struct Case {
    const char* what;
    std::string route;
    std::string body;
    std::vector<std::string> args;
    std::string shown;  // the refusal; empty: installed
  } cases[] = {
      {"a fractional unpacked size in a version list",
       kPackagesPath + "base/versions",
       R"({"versions": [{"version": "1.0.0", "decompressed_size_bytes": 10.5}]})",
       {"component", "install", "base", "^1.0.0", "-y"},
       ""},
      {"a size as text in a version list",
       kPackagesPath + "base/versions",
       R"({"versions": [{"version": "1.0.0", "file_size_bytes": "2000"}]})",
       {"component", "install", "base", "^1.0.0", "-y"},
       ""},
      {"a negative size of the download information",
       kPackagesPath + "base/versions/1.0.0/download",
       R"({"version": "1.0.0", "download_url": "/dl/x", "file_size_bytes": -1})",
       {"component", "install", "base", "1.0.0", "-y"},
       "json: cannot read number as field V2DownloadInfo.file_size_bytes" + type},
      {"a size as text in the download information",
       kPackagesPath + "base/versions/1.0.0/download",
       R"({"version": "1.0.0", "download_url": "/dl/x", "file_size_bytes": "big"})",
       {"component", "install", "base", "1.0.0", "-y"},
       "json: cannot read string as field V2DownloadInfo.file_size_bytes of type integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes the install tree, the registry and the pointer back to the start. The first two cases
    // install base 1.0.0, and if it stayed the later cases would find it already installed and
    // might never look at the sizes.
    fs::remove_all(sdk_ / "base");
    fs::remove(home_.At("orvo/sdk/components.json"));
    home_.WriteFile("orvo/config.json",
                    json{{"defaultChannel", "main"}, {"sdkPath", sdk_.string()}}.dump(2), 0600);
    server_.SetV2Reply(c.route, 200, c.body);
    server_.ClearRequests();
    RunResult r = Orvo(c.args);
    if (c.shown.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_TRUE(fs::exists(Dir("base", "1.0.0") / "bin" / "base"));
      EXPECT_EQ(ActiveVersion("base"), "1.0.0");
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_THAT(r.out + r.err, HasSubstr(c.shown)) << r.out << r.err;
      // Passes false because the download information has to be requested here, since it carries
      // the malformed size. What must not follow is the fetch itself.
      EXPECT_FALSE(AnyDownload(false));
      EXPECT_FALSE(fs::exists(sdk_ / "base"));
    }
  }
}

// An empty version, or one the version grammar refuses, in a reply about one
// version is refused as the reply is read: before any plan is shown or
// question asked.
TEST_F(ComponentInstallTest, AVersionInAReplyThatIsNoVersionStopsBeforeThePlan) {
  Release("base", "1.0.0");
  Release("app", "1.0.0", {{"base", "^1.0.0"}});
  struct Case {
    const char* what;
    std::string route;  // the reply scripted
    std::string body;
    std::vector<std::string> args;
    std::string shown;  // the refusal, after the server's address
  } cases[] = {
      {"an empty resolution",
       "/compatibility/resolve",
       R"({"resolved_version": "", "file_size_bytes": 10})",
       {"component", "install", "app", "1.0.0"},
       " answered version \"\" for base: version string cannot be empty"},
      {"a resolution without a version",
       "/compatibility/resolve",
       R"({"file_size_bytes": 10})",
       {"component", "install", "app", "1.0.0"},
       " answered version \"\" for base: version string cannot be empty"},
      {"a resolution with an empty channel",
       "/compatibility/resolve",
       R"({"resolved_version": "@1.0.0"})",
       {"component", "install", "app", "1.0.0"},
       " answered version \"@1.0.0\" for base: invalid version format (expected "
       "channel@version)"},
      {"a resolution with a doubled @",
       "/compatibility/resolve",
       R"({"resolved_version": "main@@1.0.0"})",
       {"component", "install", "app", "1.0.0"},
       " answered version \"main@@1.0.0\" for base: invalid version format (expected "
       "channel@version)"},
  };
  // Each reply is tried in human and in JSON mode, because a plan would show differently in the
  // two. app is asked for by exact version, so the scripted resolution of base is where the bad
  // version comes in.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool json_mode : {false, true}) {
      server_.ClearRequests();
      server_.SetV2Reply(c.route, 200, c.body);
      std::vector<std::string> args = c.args;
      if (json_mode) args.push_back("--json");
      // Answers "y" in advance. If the question were asked after all, the run would go on to
      // install, and the checks below would notice.
      RunResult r = Orvo(args, "y\n");
      SCOPED_TRACE(r.out + r.err);
      EXPECT_EQ(r.exit_code, 1);
      // In JSON mode the sentence is one field of the document and is compared after decoding; in
      // human mode it is searched in the raw output, on either stream.
      const std::string shown =
          json_mode ? json::parse(r.out).value("errorMessage", "") : r.out + r.err;
      EXPECT_THAT(shown, HasSubstr(server_.BaseURL() + c.shown));
      // These three lines cover the forms in which a plan can appear: the question, the JSON
      // request for confirmation and the human listing.
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("Proceed with install?")));
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("confirmation_required")));
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("will be installed")));
      EXPECT_FALSE(AnyDownload(false));
      EXPECT_FALSE(fs::exists(sdk_ / "app"));
      EXPECT_FALSE(fs::exists(sdk_ / "base"));
    }
  }
}

// A listed version whose sizes are no sizes counts them as not announced:
// its list, its view, a resolution naming it and an update to it all stand;
// what bounds the fetch is the download information, which keeps its size.
TEST_F(ComponentInstallTest, ListedSizesThatAreNoSizesCountAsNotAnnounced) {
  Release("tool", "1.0.0");
  ASSERT_EQ(Orvo({"component", "install", "tool", "-y"}).exit_code, 0);
  // Affects the size in the version list only. The package itself is an ordinary one, so the
  // update further down can fetch and install it.
  Release("tool", "2.0.0", {}, {.listed_size = -1});

  RunResult listed = Orvo({"component", "list-remote", "tool", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  // The newest version stands first, and neither entry carries a size for the malformed figure to
  // show up in.
  EXPECT_EQ(json::parse(listed.out)["components"][0]["versions"], json::parse(R"([
      {"version": "2.0.0", "installed": false}, {"version": "1.0.0", "installed": true}])"));

  // Once with the version named and once without, where the view has to pick 2.0.0 from the list
  // itself. Both must report the size as 0 and not as -1.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"component", "view", "tool", "2.0.0", "--json"},
        std::vector<std::string>{"component", "view", "tool", "--json"}}) {
    RunResult view = Orvo(args);
    ASSERT_EQ(view.exit_code, 0) << view.out << view.err;
    json v = json::parse(view.out);
    EXPECT_EQ(v["version"], "2.0.0");
    EXPECT_EQ(v["file_size_bytes"], 0);
  }

  RunResult update = Orvo({"component", "update", "-y"});
  ASSERT_EQ(update.exit_code, 0) << update.out << update.err;
  // Two wrong outcomes are excluded by name: giving up on the whole list because of one bad size,
  // and dropping the entry so that 1.0.0 looks current.
  EXPECT_THAT(update.out + update.err, Not(HasSubstr("failed to check for updates")));
  EXPECT_THAT(update.out + update.err, Not(HasSubstr("up to date")));
  EXPECT_THAT(update.err, HasSubstr("2.0.0        update available\n"));
  EXPECT_THAT(update.out, HasSubstr("\u2713 1 component(s) updated\n"));
  EXPECT_EQ(ActiveVersion("tool"), "2.0.0");
  EXPECT_TRUE(fs::exists(Dir("tool", "2.0.0") / "bin" / "tool"));

  // A resolution's size only feeds the plan.
  Release("base", "1.0.0");
  Release("app", "1.0.0", {{"base", "^1.0.0"}});
  // The negative size comes with a valid version. It may not stop the install, since the amount to
  // fetch is bounded by the download information asked for later.
  server_.SetV2Reply("/compatibility/resolve", 200,
                     R"({"resolved_version": "1.0.0", "file_size_bytes": -5})");
  RunResult resolved = Orvo({"component", "install", "app", "1.0.0", "-y"});
  ASSERT_EQ(resolved.exit_code, 0) << resolved.out << resolved.err;
  EXPECT_TRUE(fs::exists(Dir("base", "1.0.0") / "bin" / "base"));
  EXPECT_TRUE(fs::exists(Dir("app", "1.0.0") / "bin" / "app"));
}

// A list is read entry by entry: an entry whose version is empty, is not
// one directory name or holds ":" (which no install directory may) is left
// out with a Debug line naming it, and the other entries stand; a list of
// nothing else offers nothing.
TEST_F(ComponentInstallTest, ListedVersionsTheToolCannotInstallAreLeftOut) {
  // Nothing left to offer: no plan, no question.
  Release("app", "1.0.0");
  // The list has one entry and that is left out, so the result is the same as for a component
  // without versions on the track.
  server_.SetV2Reply(kPackagesPath + "app/versions", 200, R"({"versions": [{"version": ""}]})");
  RunResult none = Orvo({"component", "install", "app"}, "y\n");
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "Error: no versions found for app on track \"stable\"\n");
  EXPECT_THAT(none.out + none.err, Not(HasSubstr("Proceed with install?")));
  EXPECT_FALSE(AnyDownload(false));
  EXPECT_FALSE(fs::exists(sdk_ / "app"));

  Release("tool", "1.0.0");
  ASSERT_EQ(Orvo({"component", "install", "tool", "-y"}).exit_code, 0);
  Release("tool", "2.0.0");
  // Three entries that cannot be installed stand in front of the usable one, each for a reason of
  // its own: a colon, an empty text and a slash. Reading must go on past all three to reach 2.0.0.
  server_.SetV2Reply(kPackagesPath + "tool/versions", 200,
                     R"({"versions": [{"version": "3:0.0"}, {"version": ""}, {"version": "../x"},
                       {"version": "2.0.0"}]})");

  RunResult ask = Orvo({"component", "update", "--json"});
  ASSERT_EQ(ask.exit_code, 0) << ask.out << ask.err;
  // The plan is compared whole. The scripted list announces no sizes, so the item has no size
  // field either.
  EXPECT_EQ(json::parse(ask.out)["plan"]["items"], json::parse(R"([
      {"name": "tool", "from_version": "1.0.0", "to_version": "2.0.0"}])"));

  RunResult update = Orvo({"component", "update", "-y", "--verbose"});
  ASSERT_EQ(update.exit_code, 0) << update.out << update.err;
  EXPECT_THAT(update.out, HasSubstr("\u2713 1 component(s) updated\n"));
  EXPECT_THAT(update.out + update.err, Not(HasSubstr("skipped")));
  const std::string listed = server_.BaseURL() + " listed version ";
  std::string others;  // the output without the Debug lines about left-out entries
  std::istringstream lines(update.out + update.err);
  for (std::string line; std::getline(lines, line);) {
    // Filters out the lines that report a left-out entry, so that the check below can demand that
    // the refused version appears nowhere else in the output.
    if (line.find(listed) == std::string::npos) others += line + "\n";
  }
  EXPECT_THAT(others, Not(HasSubstr("3:0.0")));
  EXPECT_THAT(update.err, HasSubstr(listed + "\"3:0.0\" for tool: must not contain \":\"; the "
                                             "entry is left out"));
  EXPECT_THAT(update.err, HasSubstr(listed + "\"\" for tool: version string cannot be empty; "
                                             "the entry is left out"));
  EXPECT_THAT(update.err, HasSubstr(listed + "\"../x\" for tool: must not contain \"/\"; the "
                                             "entry is left out"));
  EXPECT_EQ(ActiveVersion("tool"), "2.0.0");
  EXPECT_FALSE(fs::exists(sdk_ / "tool" / "main" / "3:0.0"));
}

// The server reads a range and picks. Its pick is refused only for a gross
// mismatch: the range reads here too and the pick lies outside its bounds by
// version precedence, where a prerelease X.Y.Z-pre counts below X.Y.Z. A
// range this tool does not read goes to the server, and its pick stands;
// short forms and alternatives are read with the bounds of their full forms.
TEST_F(ComponentInstallTest, TheServersPickStandsUnlessItLiesOutsideTheRangesBounds) {
  // Every pick in the table is really published, so an accepted one can be installed for real and
  // a refused one fails for no other reason than the range.
  for (const char* v : {"1.0.0", "1.4.0", "2.0.0-beta.2", "3.0.0"}) Release("zed", v);
  // Two rows show the rule from both sides with 2.0.0-beta.2, which counts below 2.0.0. "<2.0.0"
  // lets it through because it is under the upper bound, and "^2.0.0" refuses it because it is
  // under the lower one. "^2.0.0-0" starts at the lowest prerelease of 2.0.0 and so takes it.
  // "latest" is no range with bounds, and the server's word stands.
  const struct {
    const char* expression;
    const char* pick;
    bool installed;
  } cases[] = {
      {">=2.0.0-beta.1", "2.0.0-beta.2", true},
      {"^2.0.0-0", "2.0.0-beta.2", true},
      {"<2.0.0", "2.0.0-beta.2", true},
      {">= 1.0.0", "1.4.0", true},
      {"^1.0.0 || ^2.0.0", "1.4.0", true},
      {"1.4.0 - 1.5.0", "1.4.0", true},
      {"~1", "1.4.0", true},
      {"=1.4", "1.4.0", true},
      {"latest", "2.0.0-beta.2", true},
      {"^2.0.0", "2.0.0-beta.2", false},
      // Below ^2.0.0 and past ^1.0.0: outside each alternative.
      {"^1.0.0 || ^2.0.0", "2.0.0-beta.2", false},
      {">1.4.0", "1.4.0", false},
      // A hyphen range and a version with build metadata, the build
      // ignored in comparing.
      {"1.0.0 - 1.5.0", "3.0.0", false},
      {"1.0 - 1.3", "1.4.0", false},
      {"1.0.0+build.5", "3.0.0", false},
      {"=1.0.0+meta", "3.0.0", false},
      {"1.0.0+build.5", "1.0.0", true},
      {"1.0 - 1.4", "1.4.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    // Back to nothing installed before each row: the same picks come up several times, and the
    // check that sdk_/zed does not exist after a refusal would fail on the leavings of an earlier
    // row.
    fs::remove_all(sdk_ / "zed");
    fs::remove(home_.At("orvo/sdk/components.json"));
    home_.WriteFile("orvo/config.json",
                    json{{"defaultChannel", "main"}, {"sdkPath", sdk_.string()}}.dump(2), 0600);
    server_.SetV2Reply(kPackagesPath + "zed/versions", 200,
                       json{{"versions", {{{"version", c.pick}}}}}.dump());
    server_.ClearRequests();
    RunResult r = Orvo({"component", "install", "zed", c.expression, "-y", "--json"});
    std::vector<std::string> specs;  // of the version lists asked for
    for (const auto& q : server_.RequestsMatching("/zed/versions")) {
      // The ending separates the list request from those for a single version, such as
      // ".../zed/versions/1.4.0/download", which contain the same text.
      if (q.path.ends_with("/zed/versions")) specs.push_back(q.Query("version_spec"));
    }
    // The list is asked for once and the expression goes out exactly as typed, with its spaces and
    // "||". The tool's own reading of the range serves to check the answer and does not rewrite
    // the question.
    EXPECT_EQ(specs, std::vector<std::string>{c.expression});
    const json doc = json::parse(r.out);
    if (c.installed) {
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      // The result names the expression beside the version, also where it resembles a plain
      // version, as with "1.0.0+build.5".
      EXPECT_EQ(doc["resolved_from"], c.expression);
      EXPECT_EQ(doc["installed"][0]["version"], c.pick);
      EXPECT_TRUE(fs::exists(Dir("zed", c.pick) / "bin" / "zed"));
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_EQ(doc["errorMessage"], server_.BaseURL() + " answered version \"" + c.pick +
                                         "\" of zed, which is outside the range \"" + c.expression +
                                         "\"");
      EXPECT_FALSE(AnyDownload());
      EXPECT_FALSE(fs::exists(sdk_ / "zed"));
    }
  }
}

// A caret, tilde or x-range, a "<=" and each form of the grammar end below
// the first prerelease of their upper bound, so the server's pick of a
// prerelease past the range is refused before anything is fetched; a "<"
// written out keeps its plain reading. The short forms, hyphen ranges and
// alternatives, which the range grammar refuses, are checked with the
// bounds of their full forms.
TEST_F(ComponentInstallTest, APrereleasePastTheRangesUpperBoundIsRefused) {
  for (const char* v : {"0.2.9", "0.3.0-beta.1", "1.3.0-beta.1", "1.9.9", "1.10.0-beta.1",
                        "2.0.0-beta.1", "2.0.0-beta.2", "2.0.1-beta.1", "3.1.0"}) {
    Release("zed", v);
  }
  // ^1.0.0 ends at 2.0.0, and by plain precedence 2.0.0-beta.2 would still be under that; here it
  // is refused, because the range stops before the first prerelease of 2.0.0. "<=2.0.0" includes
  // 2.0.0 and its prereleases and stops before those of 2.0.1. ">1.0.0 <2.0.0" has its "<" written
  // out and accepts 2.0.0-beta.2. In the last row the space in ">= 3.0.0" keeps that part from
  // being read, so no bound is applied at all.
  const struct {
    const char* expression;
    const char* pick;
    bool installed;
  } cases[] = {
      {"^1.0.0", "2.0.0-beta.2", false},
      {"^1.0.0", "1.9.9", true},
      {"^0.2.3", "0.3.0-beta.1", false},
      {"^0.2.3", "0.2.9", true},
      {"~1.9.0", "1.10.0-beta.1", false},
      {"~1.9.0", "1.9.9", true},
      {"~1.2.3", "1.3.0-beta.1", false},
      {"1.x", "2.0.0-beta.2", false},
      {"1.x", "1.9.9", true},
      {"<=2.0.0", "2.0.1-beta.1", false},
      {"<=2.0.0", "2.0.0-beta.2", true},
      {">=1.0.0 <=2.0.0", "2.0.1-beta.1", false},
      {">1.0.0 <2.0.0", "2.0.0-beta.2", true},
      {"1.0.0 - 2.0.0", "2.0.1-beta.1", false},
      {"1.0.0 - 2.0.0", "2.0.0-beta.2", true},
      {"^1", "2.0.0-beta.1", false},
      {"^1", "1.9.9", true},
      {"~1", "2.0.0-beta.1", false},
      {"~1.9", "1.10.0-beta.1", false},
      {"^0.2", "0.3.0-beta.1", false},
      {"^1.0.0 || ^3.0.0", "2.0.0-beta.1", false},
      {"^1.0.0 || ^3.0.0", "3.1.0", true},
      // One part not read here leaves the whole to the server.
      {"^1 || >= 3.0.0", "2.0.0-beta.1", true},
  };
  for (const auto& c : cases) {
    // Names the pick as well, since one expression stands in several rows with different outcomes.
    SCOPED_TRACE(std::string(c.expression) + " -> " + c.pick);
    // Same reset as for the other table: a refused row must find no zed directory, and an accepted
    // one must really install.
    fs::remove_all(sdk_ / "zed");
    fs::remove(home_.At("orvo/sdk/components.json"));
    home_.WriteFile("orvo/config.json",
                    json{{"defaultChannel", "main"}, {"sdkPath", sdk_.string()}}.dump(2), 0600);
    server_.SetV2Reply(kPackagesPath + "zed/versions", 200,
                       json{{"versions", {{{"version", c.pick}}}}}.dump());
    server_.ClearRequests();
    RunResult r = Orvo({"component", "install", "zed", c.expression, "-y", "--json"});
    const json doc = json::parse(r.out);
    if (c.installed) {
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(doc["installed"][0]["version"], c.pick);
      EXPECT_TRUE(fs::exists(Dir("zed", c.pick) / "bin" / "zed"));
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_EQ(doc["errorMessage"], server_.BaseURL() + " answered version \"" + c.pick +
                                         "\" of zed, which is outside the range \"" + c.expression +
                                         "\"");
      EXPECT_FALSE(AnyDownload());
      EXPECT_FALSE(fs::exists(sdk_ / "zed"));
    }
  }
}

TEST_F(ComponentInstallTest, CrossTrackInstallKeepsTheActiveVersion) {
  Release("tool", "2.1.0-beta.1");
  Release("tool", "2.0.0");
  // Installing a prerelease first puts the component on the beta track, so the stable 2.0.0 that
  // follows belongs to another track.
  ASSERT_EQ(Orvo({"component", "install", "tool", "2.1.0-beta.1"}).exit_code, 0);
  ASSERT_EQ(ActiveVersion("tool"), "2.1.0-beta.1");
  home_.WriteFile("proj/orvo-sdk-requirements.json",
                  json{{"orvoSdkVersion", "1.0.0"}, {"components", {{"tool", "2.0.0"}}}}.dump());
  RunResult r = Orvo({"component", "install"}, std::nullopt, home_.At("proj").string());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Compared from the very start of the output: the success line, the warning with both tracks and
  // the command to switch, then the new commands. The install counts as a success although the
  // user's active version does not change.
  EXPECT_THAT(r.out, StartsWith("\u2713 tool 2.0.0 installed successfully\n\n\u26a0 Warning: tool "
                                "2.0.0 is on the stable track, but your current track is beta.\n"
                                "  Your active version remains: tool 2.1.0-beta.1 (beta)\n"
                                "  To switch to the stable track, run:\n"
                                "    orvo component use-track tool stable\n\n"
                                "  New commands available:\n    orvo tool-run   - Runs tool\n"));
  // ActiveVersion follows the current track, so this also shows that the track itself is still
  // beta.
  EXPECT_EQ(ActiveVersion("tool"), "2.1.0-beta.1");
  EXPECT_TRUE(fs::exists(Dir("tool", "2.0.0") / "bin" / "tool"));
}

// `component update` moves through the same exact install.

TEST_F(ComponentInstallTest, UpdateMovesDependenciesFirstAndReportsFailedMoves) {
  Release("app", "1.0.0");
  Release("tool", "1.0.0");
  for (const char* n : {"app", "tool"}) {
    RunResult r = Orvo({"component", "install", n, "-y"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  RunResult current = Orvo({"component", "update"});
  ASSERT_EQ(current.exit_code, 0) << current.out << current.err;
  EXPECT_EQ(current.out, "✓ All components are up to date\n");

  // app 2.0.0 needs zlib (new); tool 2.0.0's package fails its digest.
  Release("zlib", "1.4.0");
  Release("app", "2.0.0", {{"zlib", ">=1.0.0"}});
  // A digest of the right length that does not belong to the package, so the move of tool fails
  // after its download while app and zlib are unaffected.
  Release("tool", "2.0.0", {}, {.bytes = Package("tool", "2.0.0"), .sha256 = std::string(64, 'a')});

  server_.ClearRequests();
  RunResult ask = Orvo({"component", "update", "--json"});
  ASSERT_EQ(ask.exit_code, 0) << ask.out << ask.err;
  json plan = json::parse(ask.out)["plan"];
  // The sizes depend on how the archives compress, so they are checked to be positive and then
  // removed before the exact comparison. The new dependency zlib is exempt from the size check;
  // erasing a missing key does nothing.
  for (auto& item : plan["items"]) {
    if (item["name"] != "zlib") {
      EXPECT_GT(item["file_size_bytes"], 0) << "the listed size";
    }
    item.erase("file_size_bytes");
  }
  // The plan lists the updates first and the new dependency last. That is the order of display;
  // the moves themselves run in another order, as the summary below shows.
  EXPECT_EQ(plan, json::parse(R"({"action": "update", "items": [
      {"name": "app", "from_version": "1.0.0", "to_version": "2.0.0"},
      {"name": "tool", "from_version": "1.0.0", "to_version": "2.0.0"},
      {"name": "zlib", "from_version": "", "to_version": "1.4.0", "reason": "new dependency"}]})"));
  EXPECT_FALSE(AnyDownload(/*or_info=*/false));

  RunResult applied = Orvo({"component", "update", "-y", "--json"});
  EXPECT_EQ(applied.exit_code, 1) << applied.out << applied.err;
  auto docs = ResultDocuments(applied.out);
  ASSERT_EQ(docs.size(), 4u) << applied.out;  // one install result per move, then the summary
  const json& summary = docs.back();
  // One failed move makes the whole run an error with exit code 1, but the moves that worked are
  // kept and listed under "updated". There is no roll-back across components here, unlike within a
  // single install.
  EXPECT_EQ(summary["status"], "error");
  ASSERT_EQ(summary["updated"].size(), 2u);
  EXPECT_EQ(summary["updated"][0]["name"], "zlib") << "the dependency goes first";
  EXPECT_EQ(summary["updated"][0]["reason"], "new dependency");
  EXPECT_EQ(summary["updated"][1]["name"], "app");
  ASSERT_EQ(summary["failed"].size(), 1u);
  EXPECT_EQ(summary["failed"][0]["name"], "tool");
  EXPECT_THAT(summary["failed"][0]["error"].get<std::string>(), HasSubstr("checksum"));
  EXPECT_EQ(ActiveVersion("app"), "2.0.0");
  EXPECT_EQ(ActiveVersion("zlib"), "1.4.0");
  EXPECT_EQ(ActiveVersion("tool"), "1.0.0") << "a failed move keeps the active version";
  EXPECT_TRUE(fs::exists(Dir("tool", "1.0.0") / "bin" / "tool"));
  EXPECT_FALSE(fs::exists(Dir("tool", "2.0.0")));
  EXPECT_TRUE(fs::exists(Dir("app", "1.0.0"))) << "the previous version stays installed";

  // Human mode, targeted, forced: the failure on standard error, exit 1.
  RunResult forced = Orvo({"component", "update", "tool", "--force", "-y"});
  EXPECT_EQ(forced.exit_code, 1);
  EXPECT_THAT(forced.err, HasSubstr("✗ tool 1.0.0 → 2.0.0: "));
  // The failed move is counted as skipped in the closing line, so the exit code and the error
  // stream are what tell a failure apart from a component left alone.
  EXPECT_THAT(forced.out, HasSubstr("\n✓ 0 component(s) updated, 1 skipped\n"));

  // A roll-back with `use`, then update: the installed 2.0.0 is made active.
  ASSERT_EQ(Orvo({"component", "use", "app", "1.0.0"}).exit_code, 0);
  RunResult again = Orvo({"component", "update", "app", "-y"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_THAT(again.err, HasSubstr("✓ app updated 1.0.0 → 2.0.0 (now active)"));
  EXPECT_THAT(again.err, HasSubstr("Note: app 1.0.0 is still installed. To roll back:"));
  EXPECT_EQ(ActiveVersion("app"), "2.0.0");
}

// The uninstall of a component's last version leaves its pointer in
// config.json. An update whose new version needs that component counts the
// pointer as no version: it installs the dependency first, the plugin then
// runs, and the next update finds everything up to date.
TEST_F(ComponentInstallTest, UpdateInstallsADependencyThatOnlyAPointerNames) {
  Release("helper", "2.0.0");
  Release("my-tool", "1.0.0");
  Release("my-tool", "1.1.0", {{"helper", "^2.0.0"}});
  // The four runs, in this order, create the state in question. my-tool 1.1.0 brings helper 2.0.0
  // along, both are removed again, and 1.0.0, which needs nothing, is installed alone. What
  // remains of helper is its entry in config.json.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"component", "install", "my-tool", "1.1.0", "-y"},
                                             {"component", "uninstall", "my-tool", "1.1.0", "-y"},
                                             {"component", "uninstall", "helper", "2.0.0", "-y"},
                                             {"component", "install", "my-tool", "1.0.0", "-y"}}) {
    RunResult r = Orvo(args);
    ASSERT_EQ(r.exit_code, 0) << args[1] << " " << args[2] << ": " << r.out << r.err;
  }
  // Checks the starting point before the update is tried: a pointer to 2.0.0 and no directory
  // behind it. Without both, the run below would show nothing about pointers.
  ASSERT_EQ(ActiveVersion("helper"), "2.0.0") << "the uninstall leaves the pointer";
  ASSERT_FALSE(fs::exists(Dir("helper", "2.0.0")));

  Release("my-tool", "1.2.0", {{"helper", "^2.0.0"}});
  RunResult updated = Orvo({"component", "update", "-y"});
  ASSERT_EQ(updated.exit_code, 0) << updated.out << updated.err;
  EXPECT_THAT(updated.err, HasSubstr("✓ helper 2.0.0 installed (new dependency)"));
  EXPECT_TRUE(fs::exists(Dir("helper", "2.0.0") / "bin" / "helper"));
  EXPECT_TRUE(Registry()["installedComponents"]["helper"]["channels"]["main"]["versions"].contains(
      "2.0.0"));
  EXPECT_EQ(ActiveVersion("my-tool"), "1.2.0");

  // Runs the plugin command from the manifest. The printed version comes from the installed
  // script, so it proves that 1.2.0 is the copy being started.
  RunResult plugin = Orvo({"my-tool-run"});
  EXPECT_EQ(plugin.exit_code, 0) << plugin.out << plugin.err;
  EXPECT_EQ(plugin.out, "my-tool 1.2.0\n");

  // The repaired state has to be stable: with helper recorded again, a second update finds nothing
  // to move.
  RunResult again = Orvo({"component", "update", "-y"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(again.out, "✓ All components are up to date\n");
}

// Every string of the JSON documents in `text` (nested ones too).
std::vector<std::string> Strings(const std::string& text) {
  std::vector<std::string> out;
  // A std::function, because the lambda has to call itself by name, which a lambda held in `auto`
  // cannot do.
  std::function<void(const json&)> walk = [&](const json& j) {
    if (j.is_string()) out.push_back(j.get<std::string>());
    if (j.is_structured()) {
      // Iterating an object visits its values, so keys are not collected. Numbers, booleans and
      // null fall through both conditions.
      for (const auto& v : j) walk(v);
    }
  };
  for (const json& doc : ResultDocuments(text)) walk(doc);
  return out;
}

// Outside text (a reason or a version the server gave, a manifest's words)
// reaches a result, an error result or a log record once: escaped for the
// terminal in human mode, JSON-encoded and nothing more in JSON mode.
TEST_F(ComponentInstallTest, OutsideTextInResultsIsEscapedOnce) {
  const std::string repo = kPackagesPath;
  struct Case {
    std::string what;
    std::function<void()> setup;
    std::vector<std::string> args;
    std::string cwd;    // below the home; "" for the default
    bool on_stderr;     // a log record rather than a result
    std::string human;  // what the human run shows, escaped
    std::string text;   // the text a JSON string carries
  };
  // "{0}" marks the version in running text, which differs between the modes. The same version
  // inside the quotes is written out in its escaped form, and it looks alike in both: it was
  // quoted when the message was made, and escaping it again would double the backslash.
  const std::string refused =
      "failed to determine install path for base 1.0.0{0}: invalid version "
      "\"1.0.0\\x1b[2J\": must not contain control characters";
  auto with = [](std::string text, const std::string& shown) {
    // Replaces one mark after another until none is left. The inserted text must not contain "{0}"
    // itself, or the loop would never end.
    for (size_t at; (at = text.find("{0}")) != std::string::npos;) text.replace(at, 3, shown);
    return text;
  };
  const Case cases[] = {
      {"a reason of the compatibility answer",
       [&] {
         Release("lib", "1.0.0");
         Release("plug", "1.0.0", {{"lib", "^2.0.0"}});
         // A failing ASSERT leaves the lambda and not the test, so the run below would still take
         // place and report its own mismatch.
         ASSERT_EQ(Orvo({"component", "install", "lib", "1.0.0"}).exit_code, 0);
         home_.WriteFile(
             "proj/orvo-sdk-requirements.json",
             json{{"orvoSdkVersion", "1.0.0"}, {"components", {{"plug", "1.0.0"}}}}.dump());
         server_.SetV2Reply("/compatibility/check", 200,
                            R"({"compatible": false, "reason": "needs \u001b[31mlib 2"})");
       },
       {"component", "install"},
       "proj",
       false,
       "Error: plug 1.0.0 is not compatible with lib 1.0.0: needs \\x1b[31mlib 2\n",
       "plug 1.0.0 is not compatible with lib 1.0.0: needs \x1b[31mlib 2"},
      {"a dependency version the names check refuses",
       [&] {
         Release("base", "1.0.0");
         Release("app", "1.0.0", {{"base", "^1.0.0"}});
         server_.SetV2Reply("/compatibility/resolve", 200,
                            R"({"resolved_version": "1.0.0\u001b[2J", "file_size_bytes": 10})");
       },
       {"component", "install", "app", "1.0.0", "-y"},
       "",
       false,
       with("Error: download failed for base 1.0.0{0} \u2014 aborting before any extraction: " +
                refused + "\n",
            "\\x1b[2J"),
       with("download failed for base 1.0.0{0} \u2014 aborting before any extraction: " + refused,
            "\x1b[2J")},
      {"a version whose package does not extract",
       [&] {
         Release("base", "1.0.0\u009b", {}, {.bytes = "not an archive"});
         Release("app", "1.0.0", {{"base", ""}});
         server_.SetV2Reply("/compatibility/resolve", 200,
                            R"({"resolved_version": "1.0.0\u009b", "file_size_bytes": 14})");
       },
       {"component", "install", "app", "1.0.0", "-y"},
       "",
       false,
       "Error: extraction failed for base 1.0.0\\u009b: ",
       "extraction failed for base 1.0.0\u009b: "},
      {"a recorded version the update moves to",
       [&] {
         json versions = {{"1.0.0", Rec("tool", "main", "1.0.0")},
                          {"2.0.0\u009b", Rec("tool", "main", "2.0.0\u009b")}};
         // Writes the state directly: 1.0.0 is active and the version with the control character
         // is recorded beside it. The update therefore finds its target already installed and
         // prints that name without downloading anything.
         WriteRegistry({{"tool", Channels(versions)}});
         WriteConfig({{"tool", Active("1.0.0")}});
         server_.SetV2Reply(repo + "tool/versions", 200,
                            R"({"versions": [{"version": "2.0.0\u009b"}]})");
       },
       {"component", "update", "-y"},
       "",
       false,
       "\u2713 tool 2.0.0\\u009b is already installed\n",
       "\u2713 tool 2.0.0\u009b is already installed"},
      {"a command description of a local manifest",
       [&] {
         home_.WriteFile("work/plug/bin/tool", "#!/bin/sh\n", 0755);
         json manifest = {
             {"name", "plug"},
             {"version", "1.0.0"},
             {"commands",
              {{{"name", "run"}, {"description", "Runs \x1b[31m"}, {"binary", "bin/tool"}}}}};
         home_.WriteFile("work/plug/orvo-component-manifest.json", manifest.dump());
       },
       {"component", "install", "--local", "work/plug"},
       "",
       true,
       "  New commands available:\n    orvo run   - Runs \\x1b[31m\n",
       "  New commands available:\n    orvo run   - Runs \x1b[31m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool json_mode : {false, true}) {
      // Repeated for each mode, because the run before may have installed or activated something
      // and the second run needs the same starting point.
      c.setup();
      std::vector<std::string> args = c.args;
      if (json_mode) args.push_back("--json");
      const std::string cwd = c.cwd.empty() ? home_.Path().string() : home_.At(c.cwd).string();
      RunResult r = Orvo(args, std::nullopt, cwd);
      const std::string& stream = c.on_stderr ? r.err : r.out;
      if (!json_mode) {
        // Searches for the escaped form. Had the text been escaped twice, the backslash itself
        // would be doubled and the match would fail; unescaped text would fail as well.
        EXPECT_THAT(stream, HasSubstr(c.human)) << r.out << r.err;
        continue;
      }
      std::vector<std::string> texts;
      if (c.on_stderr) {
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
          // In JSON mode each line on standard error has to be a record of its own; a line of
          // plain text would throw here and fail the test.
          texts.push_back(json::parse(line)["message"]);
        }
      } else {
        texts = Strings(r.out);
      }
      // Decoding undoes exactly one level of JSON encoding, so the string must now hold the raw
      // control character. A terminal escape applied on top would survive the decoding and break
      // the match. The start is enough, since a message may go on with details.
      EXPECT_THAT(texts, ::testing::Contains(StartsWith(c.text))) << r.out << r.err;
    }
  }
}

}  // namespace
}  // namespace orvo::testing
