// `sdk config setup` moving the installation directory with names the state
// files cannot record, and with sparse files across file systems; through
// the built binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "component_e2e.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

class InstallDirMoveTest : public ComponentE2ETest {
 protected:
  void SetUp() override {
    ComponentE2ETest::SetUp();
    orvo::testing::WriteConfig(home_, "main@1.0.0");
  }
  void TearDown() override {
    for (const auto& dir : cleanup_) fs::remove_all(dir);
    ComponentE2ETest::TearDown();
  }
  // A second file system (/dev/shm), or empty.
  fs::path OtherFs() {
    struct stat a {};
    struct stat b {};
    if (::stat(home_.Path().c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 ||
        a.st_dev == b.st_dev) {
      return {};
    }
    fs::path dir = fs::path("/dev/shm") / ("orvo-move-" + home_.Path().filename().string());
    fs::remove_all(dir);
    cleanup_.push_back(dir);
    return dir;
  }
  RunResult Setup(const fs::path& dir) {
    return Orvo({"sdk", "config", "setup", "--component-path", dir.string(), "--json"});
  }
  json Json(const fs::path& p) const {
    std::ifstream in(p);
    return json::parse(in);
  }
  // Every SDK version is listed, healthy, at its place under `dir`, and
  // config.json names `dir`.
  void ExpectSdksAt(const fs::path& dir, const std::vector<std::string>& versions) {
    EXPECT_EQ(Json(home_.At("orvo/config.json"))["sdkPath"], dir.string());
    RunResult ls = Orvo({"sdk", "list-installed", "--json"});
    ASSERT_EQ(ls.exit_code, 0) << ls.out << ls.err;
    json doc = json::parse(ls.out);
    ASSERT_EQ(doc["versions"].size(), versions.size()) << ls.out;
    for (size_t i = 0; i < versions.size(); ++i) {
      const json& v = doc["versions"][i];
      EXPECT_EQ(v["version"], "main@" + versions[i]);
      EXPECT_EQ(v["isCorrupted"], false) << ls.out;
      EXPECT_EQ(v["sdkPath"], (dir / "orvo-sdk/main" / versions[i]).string());
    }
  }
  fs::path Old() const { return home_.At("orvo/sdk"); }

  std::vector<fs::path> cleanup_;
};

// Names that are not valid UTF-8 are refused, shown escaped, before
// anything is written.
TEST_F(InstallDirMoveTest, NamesThatAreNotUtf8AreRefused) {
  InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  const std::string bad = "new-\xe9";
  fs::create_directories(home_.At("h-\xe9"));
  const std::string config_before = home_.ReadFile("orvo/config.json");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {"installation directory",
       {"sdk", "config", "setup", "--component-path", home_.At(bad).string()},
       {},
       "the component installation directory \"" + home_.At("new-\\xe9").string() +
           "\" is not valid UTF-8"},
      {"configuration file",
       {"sdk", "config", "setup", "--component-path", home_.At("good").string()},
       {{"ORVO_CONFIG_FILE", home_.At("c-\xe9.json").string()}},
       "the configuration file \"" + home_.At("c-\\xe9.json").string() + "\" is not valid UTF-8"},
      {"home",
       {"sdk", "install", "1.0.0"},
       {{"HOME", home_.At("h-\xe9").string()}},
       "the tool home \"" + home_.At("h-\\xe9/orvo").string() + "\" is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.args = c.args;
    o.env = c.env;
    RunResult r = Orvo(std::move(o));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.message));
  }
  EXPECT_FALSE(fs::exists(home_.At(bad)));
  EXPECT_FALSE(fs::exists(home_.At("good")));
  EXPECT_FALSE(fs::exists(home_.At("c-\xe9.json")));
  EXPECT_TRUE(fs::is_empty(home_.At("h-\xe9")));
  EXPECT_EQ(home_.ReadFile("orvo/config.json"), config_before);
  ExpectSdksAt(Old(), {"1.0.0"});
}

// Holes stay holes in a copy to another file system.
TEST_F(InstallDirMoveTest, SparseFilesStaySparseAcrossFileSystems) {
  const fs::path other = OtherFs();
  if (other.empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path v = InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  constexpr off_t kSize = off_t{1} << 30;
  {
    std::ofstream f(v / "disk.img", std::ios::binary);
    f << "head";
    f.seekp(kSize / 2);
    f << "middle";
  }
  fs::resize_file(v / "disk.img", kSize);
  RunResult r = Setup(other);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const fs::path copy = other / "orvo-sdk/main/1.0.0/disk.img";
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
  EXPECT_LT(st.st_blocks * 512, off_t{1} << 20);
  std::ifstream in(copy, std::ios::binary);
  char head[4], middle[6];
  in.read(head, 4);
  in.seekg(kSize / 2);
  in.read(middle, 6);
  EXPECT_EQ(std::string(head, 4), "head");
  EXPECT_EQ(std::string(middle, 6), "middle");
  ExpectSdksAt(other, {"1.0.0"});
}

}  // namespace
}  // namespace orvo::testing
