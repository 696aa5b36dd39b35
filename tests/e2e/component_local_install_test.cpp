// `component install --local` through the built binary: a component
// directory installed as a link, a real tar archive extracted, manifests
// that are missing, unsafe or unmet, and what a failure leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

class LocalInstallTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    sdk_ = home_.OrvoDir() / "sdk";
    json cfg = {{"defaultChannel", "main"}, {"sdkPath", sdk_.string()}};
    home_.WriteFile("orvo/config.json", cfg.dump(2), 0600);
  }

  // A component directory with its manifest; returns its path.
  fs::path Component(const std::string& rel, json manifest) {
    home_.WriteFile(rel + "/bin/tool", "#!/bin/sh\n", 0755);
    return home_.WriteFile(rel + "/orvo-component-manifest.json", manifest.dump(2)).parent_path();
  }
  // A gzip-compressed tar archive of `dir` (one top directory), made by tar.
  fs::path Archive(const fs::path& dir, const std::string& name) {
    fs::path out = home_.At(name);
    RunOptions o;
    o.args = {"-czf", out.string(), "-C", dir.parent_path().string(), dir.filename().string()};
    RunResult r = RunProgram("/bin/tar", o, BaseEnvironment(home_));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return out;
  }
  RunResult Orvo(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    return Run(o);
  }
  json Registry() {
    if (!home_.Exists("orvo/sdk/components.json")) return json::object();
    return json::parse(home_.ReadFile("orvo/sdk/components.json"))
        .value("installedComponents", json::object());
  }
  json Active() {
    return json::parse(home_.ReadFile("orvo/config.json"))["channels"]["main"]["components"];
  }

  fs::path sdk_;
};

TEST_F(LocalInstallTest, DirectoryBecomesALinkAndArchiveIsExtracted) {
  fs::path plug = Component(
      "work/plug",
      {{"name", "plug"},
       {"version", "0.1.0-beta.1"},
       {"dependencies", {{{"package", "lib"}, {"version_spec", "^1.0.0"}}}},
       {"commands", {{{"name", "hello"}, {"description", "Says hello"}, {"binary", "bin/tool"}}}}});
  fs::path lib_dir = Component("build/lib", {{"name", "lib"}, {"version", "1.0.0"}});
  fs::path archive = Archive(lib_dir, "lib-1.0.0.tar.gz");
  fs::remove_all(lib_dir);

  // lib is not installed yet: being one of the sources meets plug's dependency.
  RunResult r =
      Orvo({"component", "install", "--local", "work/plug", "--local", archive.string(), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(json::parse(r.out),
            (json{{"status", "success"},
                  {"source", "local"},
                  {"installed",
                   {{{"name", "plug"},
                     {"version", "0.1.0-beta.1"},
                     {"source", plug.string()},
                     {"source_type", "directory"},
                     {"new_commands", {{{"name", "hello"}, {"description", "Says hello"}}}}},
                    {{"name", "lib"},
                     {"version", "1.0.0"},
                     {"source", archive.string()},
                     {"source_type", "archive"}}}}}));
  fs::path link = sdk_ / "plug" / "main" / "0.1.0-beta.1";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), plug);
  EXPECT_TRUE(fs::exists(sdk_ / "lib" / "main" / "1.0.0" / "orvo-component-manifest.json"));
  json reg = Registry();
  json plug_rec = reg["plug"]["channels"]["main"]["versions"]["0.1.0-beta.1"];
  EXPECT_EQ(plug_rec["dependencies"], json::parse(R"([{"name":"lib","version_spec":"^1.0.0"}])"));
  EXPECT_EQ(plug_rec["depsSource"], "manifest");
  json lib_rec = reg["lib"]["channels"]["main"]["versions"]["1.0.0"];
  EXPECT_FALSE(lib_rec.contains("dependencies"));
  EXPECT_FALSE(lib_rec.contains("depsSource"));
  // Each becomes active, on its own track.
  EXPECT_EQ(Active()["plug"],
            json::parse(R"({"track":"beta","versions":{"beta":"0.1.0-beta.1"}})"));
  EXPECT_EQ(Active()["lib"]["versions"]["stable"], "1.0.0");

  // Again, in human mode, now met by the installed lib: the link is replaced;
  // uninstalling removes only it.
  RunResult again = Orvo({"component", "install", "--local", plug.string()});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(again.out, "✓ 1 component(s) installed from local source\n");
  EXPECT_THAT(again.err, HasSubstr("✓ plug 0.1.0-beta.1 installed (local directory)\n"));
  EXPECT_TRUE(fs::is_symlink(link));
  RunResult gone = Orvo({"component", "uninstall", "plug", "0.1.0-beta.1"});
  ASSERT_EQ(gone.exit_code, 0) << gone.out;
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(plug / "bin" / "tool"));

  // A directory where an archive install left files: refused, files kept.
  fs::path lib_src = Component("work/lib", {{"name", "lib"}, {"version", "1.0.0"}});
  RunResult over = Orvo({"component", "install", "--local", lib_src.string()});
  EXPECT_EQ(over.exit_code, 1);
  // The link's own failure is the cause, not the refused removal.
  const fs::path lib_place = sdk_ / "lib" / "main" / "1.0.0";
  EXPECT_EQ(over.out, "Error: failed to create symlink for lib: symlink " + lib_src.string() + " " +
                          lib_place.string() + ": file exists\n");
  EXPECT_TRUE(fs::exists(sdk_ / "lib" / "main" / "1.0.0" / "orvo-component-manifest.json"));
  EXPECT_TRUE(Registry()["lib"]["channels"]["main"]["versions"].contains("1.0.0"));
}

TEST_F(LocalInstallTest, BadSourcesChangeNothing) {
  fs::path empty = home_.WriteFile("work/empty/readme", "x").parent_path();
  fs::path unsafe = Component("work/unsafe", {{"name", ".."}, {"version", "1.0.0"}});
  fs::path slash = Component("work/slash", {{"name", "a"}, {"version", "../../x"}});
  fs::path needy = Component(
      "work/needy", {{"name", "needy"},
                     {"version", "1.0.0"},
                     {"dependencies", {{{"package", "lib"}, {"version_spec", "^2.0.0"}}}}});
  fs::path good = Component("work/good", {{"name", "good"}, {"version", "1.0.0"}});
  home_.WriteFile("broken.tar.gz", "not an archive");
  struct Case {
    std::vector<std::string> paths;
    std::string message;
  } cases[] = {
      {{"missing"}, "cannot access " + home_.At("missing").string() + ": "},
      {{good.string(), "work/empty"}, "failed to read manifest from work/empty: "},
      {{"work/unsafe"}, "failed to read manifest from work/unsafe: "},
      {{"work/slash"}, "failed to read manifest from work/slash: "},
      {{"broken.tar.gz"}, "failed to read manifest from broken.tar.gz: "},
      {{good.string(), needy.string()},
       "dependency lib ^2.0.0 (required by needy) is not satisfied: not installed or no "
       "installed version matches ^2.0.0"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"component", "install"};
    for (const auto& p : c.paths) {
      args.push_back("--local");
      args.push_back(p);
    }
    RunResult r = Orvo(args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_THAT(r.out, HasSubstr("Error: " + c.message)) << r.err;
  }
  EXPECT_EQ(Registry(), json::object());
  EXPECT_FALSE(fs::exists(sdk_ / "good"));
  EXPECT_FALSE(fs::exists(home_.Path() / "x"));
}

// A file at an unrecorded version's place is nobody's install: the link
// does not replace it (as `sdk link` does not), it stays as it was, and
// nothing is recorded.
TEST_F(LocalInstallTest, AFileAtTheVersionsPlaceStays) {
  fs::path plug = Component("work/plug", {{"name", "plug"}, {"version", "1.0.0"}});
  const fs::path place = sdk_ / "plug" / "main" / "1.0.0";
  home_.WriteFile("orvo/sdk/plug/main/1.0.0", "mine");
  RunResult r = Orvo({"component", "install", "--local", plug.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Error: failed to create symlink for plug: symlink " + plug.string() + " " +
                       place.string() + ": file exists\n");
  EXPECT_FALSE(fs::is_symlink(place));
  EXPECT_EQ(home_.ReadFile("orvo/sdk/plug/main/1.0.0"), "mine");
  EXPECT_EQ(Registry(), json::object());
  for (const auto& e : fs::directory_iterator(place.parent_path())) {
    EXPECT_EQ(e.path().filename(), "1.0.0") << "nothing of the run's is left beside it";
  }
}

// A re-link of a linked version killed before its rename leaves its
// temporary link beside the place. The next install of that version, or
// its uninstall, holds the place's marker, which proves that run gone: the
// temporary goes, the link is the new one (or gone with the version), and
// the emptied directories go too.
TEST_F(LocalInstallTest, AStoppedReLinksTemporaryLinkGoesWithTheNextRunAtThePlace) {
  const fs::path first = Component("work/src1", {{"name", "plug"}, {"version", "9.0.0"}});
  const fs::path second = Component("work/src2", {{"name", "plug"}, {"version", "9.0.0"}});
  const fs::path place = sdk_ / "plug" / "main" / "9.0.0";
  auto temporaries = [&] {
    std::vector<std::string> names;
    if (!fs::exists(place.parent_path())) return names;
    for (const auto& e : fs::directory_iterator(place.parent_path())) {
      const std::string name = e.path().filename();
      if (name.starts_with("9.0.0.link-")) names.push_back(name);
    }
    return names;
  };
  for (bool then_uninstall : {false, true}) {
    SCOPED_TRACE(then_uninstall ? "then an uninstall" : "then an install");
    fs::remove_all(sdk_);
    ASSERT_EQ(Orvo({"component", "install", "--local", first.string()}).exit_code, 0);
    RunOptions relink;
    relink.args = {"component", "install", "--local", second.string()};
    auto killed = RunKilledAtFirstRenameat(binary_, relink, BaseEnvironment(home_));
    if (!killed) GTEST_SKIP() << "cannot trace system calls here";
    ASSERT_EQ(killed->term_signal, SIGKILL) << killed->out << killed->err;
    ASSERT_EQ(temporaries().size(), 1u);
    ASSERT_EQ(fs::read_symlink(place), first);

    RunResult next = then_uninstall ? Orvo({"component", "uninstall", "plug", "9.0.0", "-y"})
                                    : Orvo({"component", "install", "--local", second.string()});
    EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
    EXPECT_TRUE(temporaries().empty()) << next.out << next.err;
    EXPECT_TRUE(fs::exists(first / "bin/tool")) << "what the old link led to stays";
    if (then_uninstall) {
      EXPECT_FALSE(fs::exists(sdk_ / "plug")) << "the emptied directories go";
    } else {
      EXPECT_EQ(fs::read_symlink(place), second);
    }
  }
}

}  // namespace
}  // namespace orvo::testing
