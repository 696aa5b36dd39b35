// What the built binary makes of real archives on each road that unpacks
// one (`component install --local`, a component from the fake repository
// server, `sdk install`'s archive fall-back): a sparse entry keeps its
// holes, a compressed stream damaged at its end fails as a damaged archive
// while the padding gzip(1) accepts passes, and without an announced
// unpacked size the extraction stops before the disk it writes to fills.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "component_e2e.h"
#include "tests/support/telemetry_package.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr off_t kSparseSize = off_t{200} << 20;

class ArchiveExtractionTest : public ComponentE2ETest {
 protected:
  void SetUp() override {
    ComponentE2ETest::SetUp();
    WriteConfig(json::object());
    server_.AddRelease("Telemetry", "main", "0.5.0", {.bytes = test_support::kTelemetryScript});
    server_.AddCatalogComponent({.package = "lib", .description = "the lib"});
  }

  // One way a package reaches the disk: `install` runs it for the archive
  // at `archive` (holding version `version`), `place` is where it lands.
  struct Road {
    const char* name;
    std::function<RunResult(const fs::path& archive, const std::string& version,
                            std::vector<std::string> extra)>
        install;
    std::function<fs::path(const std::string& version)> place;
  };
  std::vector<Road> Roads() {
    return {
        {"component install --local",
         [this](const fs::path& archive, const std::string&, std::vector<std::string> extra) {
           extra.insert(extra.begin(), {"component", "install", "--local", archive.string()});
           return Orvo(extra);
         },
         [this](const std::string& v) { return sdk_ / "lib" / "main" / v; }},
        {"component from the server",
         [this](const fs::path& archive, const std::string& v, std::vector<std::string> extra) {
           server_.AddRelease("lib", "main", v,
                              {.bytes = home_.ReadFile(fs::relative(archive, home_.Path()))});
           extra.insert(extra.begin(), {"component", "install", "lib", v});
           return Orvo(extra);
         },
         [this](const std::string& v) { return sdk_ / "lib" / "main" / v; }},
        {"sdk install",
         [this](const fs::path& archive, const std::string& v, std::vector<std::string> extra) {
           server_.AddRelease("TavrinSDK", "main", v,
                              {.bytes = home_.ReadFile(fs::relative(archive, home_.Path()))});
           extra.insert(extra.begin(), {"sdk", "install", v});
           return Orvo(extra);
         },
         [this](const std::string& v) { return sdk_ / "orvo-sdk" / "main" / v; }},
    };
  }

  RunResult Orvo(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env["SKIP_OVD_INSTALL"] = "true";
    return ComponentE2ETest::Orvo(std::move(o));
  }

  // A gzip tar archive made by tar(1) of a package tree: the component
  // manifest of `version`, bin/orvo, and `data` (built by `fill` in the
  // tree's directory). `tar_flags` are tar's own ("-S" keeps holes).
  fs::path Package(const std::string& version, const std::function<void(const fs::path&)>& fill,
                   const std::vector<std::string>& tar_flags = {}) {
    const fs::path tree = home_.At("tree-" + version);
    fs::remove_all(tree);
    home_.WriteFile(fs::relative(tree / "orvo-component-manifest.json", home_.Path()),
                    json{{"name", "lib"}, {"version", version}}.dump());
    home_.WriteFile(fs::relative(tree / "bin" / "orvo", home_.Path()), "#!/bin/sh\nexit 0\n", 0755);
    fs::create_directories(tree / "data");
    fill(tree / "data");
    const fs::path out = home_.At("lib-" + version + ".tar.gz");
    std::vector<std::string> argv = {"/bin/tar", "-czf", out.string(), "-C", tree.string()};
    argv.insert(argv.end(), tar_flags.begin(), tar_flags.end());
    for (const char* e : {"orvo-component-manifest.json", "bin", "data"}) argv.push_back(e);
    EXPECT_EQ(fixtures::RunProgram(argv), 0);
    fs::remove_all(tree);
    return out;
  }

  // The bytes of `file` changed in place by `change`.
  void Damage(const fs::path& file, const std::function<void(std::string&)>& change) {
    const std::string rel = fs::relative(file, home_.Path()).string();
    std::string bytes = home_.ReadFile(rel);
    change(bytes);
    home_.WriteFile(rel, bytes);
  }

  bool Registered(const std::string& version) {
    if (!home_.Exists("orvo/sdk/components.json")) return false;
    json reg = json::parse(home_.ReadFile("orvo/sdk/components.json"))["installedComponents"];
    for (const char* name : {"lib", "orvo-sdk"}) {
      if (reg.contains(name) && reg[name]["channels"]["main"]["versions"].contains(version))
        return true;
    }
    return false;
  }
};

// A file of `size` bytes that is all hole but for four marks of data at its
// start, its middle and its end.
void SparseFile(const fs::path& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_EQ(::pwrite(fd, "HEAD", 4, 0), 4);
  ASSERT_EQ(::pwrite(fd, "MIDL", 4, size / 2), 4);
  ASSERT_EQ(::pwrite(fd, "TAIL", 4, size - 4), 4);
  ::close(fd);
}

std::string ReadAt(const fs::path& path, off_t offset) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  char buf[4] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf, offset);
  ::close(fd);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Bytes the file system gave `path`.
off_t Allocated(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<off_t>(st.st_blocks) * 512;
}

// A 200 MiB sparse entry (tar -S) lands as a 200 MiB file that takes only
// the space of its data, its marks in place, on every road.
TEST_F(ArchiveExtractionTest, SparseEntriesKeepTheirHoles) {
  SparseFile(home_.At("probe"), kSparseSize);
  if (Allocated(home_.At("probe")) > (off_t{1} << 20))
    GTEST_SKIP() << "the file system of the temporary home keeps no holes";
  int n = 0;
  for (const Road& road : Roads()) {
    SCOPED_TRACE(road.name);
    const std::string version = "1.0." + std::to_string(n++);
    fs::path archive = Package(
        version, [](const fs::path& data) { SparseFile(data / "sparse", kSparseSize); }, {"-S"});
    ASSERT_LT(fs::file_size(archive), 64u << 10);
    RunResult r = road.install(archive, version, {});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const fs::path file = road.place(version) / "data" / "sparse";
    EXPECT_EQ(fs::file_size(file), static_cast<uintmax_t>(kSparseSize));
    EXPECT_LT(Allocated(file), off_t{4} << 20);
    EXPECT_EQ(ReadAt(file, 0), "HEAD");
    EXPECT_EQ(ReadAt(file, kSparseSize / 2), "MIDL");
    EXPECT_EQ(ReadAt(file, kSparseSize - 4), "TAIL");
    EXPECT_EQ(ReadAt(file, kSparseSize / 4), std::string(4, '\0'));
  }
}

// The gzip stream is read to its end: an archive whose entries are all
// intact but whose trailer fails its check (a CRC or length byte flipped,
// the trailer cut off) fails as a damaged archive and leaves nothing, on
// every road, though the server's digest matches the file it sent. What
// gzip(1) accepts after the last member, zero padding or other bytes,
// installs, with a Debug line.
TEST_F(ArchiveExtractionTest, TheCompressedStreamIsCheckedToItsEnd) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> change;
    std::string error;  // empty: installs
    std::string debug;  // with --verbose
  } cases[] = {
      {"CRC byte flipped", [](std::string& b) { b[b.size() - 8] ^= 0x5a; },
       "damaged archive: invalid gzip data (incorrect data check)", ""},
      {"length byte flipped", [](std::string& b) { b[b.size() - 2] ^= 0x01; },
       "damaged archive: invalid gzip data (incorrect length check)", ""},
      {"trailer cut off", [](std::string& b) { b.resize(b.size() - 8); },
       "damaged archive: the gzip data ends early", ""},
      {"zero padding", [](std::string& b) { b.append(1024, '\0'); }, "",
       "1024 zero bytes after the end of the gzip data ignored"},
      {"bytes appended", [](std::string& b) { b.append("not a member\n"); }, "",
       "13 bytes after the end of the gzip data ignored"},
  };
  // Bytes that do not pack: the damage lies far past the last entry's header.
  std::string payload(256 << 10, '\0');
  std::mt19937 noise(46);
  for (char& ch : payload) ch = static_cast<char>(noise());
  int n = 0;
  for (const auto& c : cases) {
    for (const Road& road : Roads()) {
      SCOPED_TRACE(std::string(c.what) + " on " + road.name);
      const std::string version = "2.0." + std::to_string(n++);
      fs::path archive = Package(version, [&](const fs::path& data) {
        home_.WriteFile(fs::relative(data / "payload", home_.Path()), payload);
      });
      Damage(archive, c.change);
      RunResult r = road.install(archive, version, {"--verbose"});
      if (c.error.empty()) {
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(
            home_.ReadFile(fs::relative(road.place(version) / "data" / "payload", home_.Path())),
            payload);
        EXPECT_THAT(r.err, HasSubstr(c.debug));
        EXPECT_TRUE(Registered(version));
      } else {
        EXPECT_NE(r.exit_code, 0) << r.out << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr(c.error));
        EXPECT_FALSE(fs::exists(road.place(version)));
        EXPECT_FALSE(Registered(version));
      }
    }
  }
}

// Without an announced unpacked size (a local archive; a server that gives
// none) the extraction stops, with an error that says so, before the free
// space of the file system holding the installation falls below its floor,
// and what it wrote is gone. The installation lies on a small tmpfs of the
// test's own, mounted in a mount namespace of the run's own.
TEST_F(ArchiveExtractionTest, WithoutAnAnnouncedSizeTheDiskIsNotFilled) {
  fs::create_directories(sdk_);
  if (fixtures::RunProgram({"unshare", "--mount", "--propagation", "private", "mount", "-t",
                            "tmpfs", "-o", "size=1m", "tmpfs", sdk_.string()}) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace of the test's own (unshare "
                    "--mount, mount -t tmpfs): no privilege for it here";
  const fs::path left = home_.At("left-on-tmpfs");
  // The run on a fresh 16 MiB tmpfs at the installation directory; what the
  // tmpfs holds afterwards is listed in `left`.
  auto on_small_disk = [&](std::vector<std::string> args) {
    RunOptions o;
    o.args = {"--mount",
              "--propagation",
              "private",
              "/bin/sh",
              "-c",
              "mount -t tmpfs -o size=16m tmpfs \"$1\" || exit 99; mnt=$1; list=$2; shift 2; "
              "\"$@\"; rc=$?; find \"$mnt\" -mindepth 1 -type f -size +64k > \"$list\"; exit $rc",
              "sh",
              sdk_.string(),
              left.string(),
              binary_};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
    o.env["ORVO_API_URL"] = server_.BaseURL();
    o.env["SKIP_OVD_INSTALL"] = "true";
    return RunProgram("/usr/bin/unshare", o, BaseEnvironment(home_));
  };
  // 48 MiB of zeros stored as data (no -S): a few dozen KiB packed.
  auto zeros = [](const fs::path& data) {
    fs::path f = data / "fill";
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 48; ++i)
      ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    ::close(fd);
  };
  struct Case {
    const char* road;
    std::function<std::vector<std::string>(const fs::path& archive, const std::string& v)> args;
  } cases[] = {
      {"component install --local",
       [](const fs::path& archive, const std::string&) {
         return std::vector<std::string>{"component", "install", "--local", archive.string()};
       }},
      {"sdk install, no size announced",
       [this](const fs::path& archive, const std::string& v) {
         server_.AddRelease("TavrinSDK", "main", v,
                            {.bytes = home_.ReadFile(fs::relative(archive, home_.Path())),
                             .announced_unpacked_size = 0});
         return std::vector<std::string>{"sdk", "install", v};
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    const std::string version = "3.0." + std::to_string(n++);
    fs::path archive = Package(version, zeros);
    RunResult r = on_small_disk(c.args(archive, version));
    ASSERT_NE(r.exit_code, 99) << r.err;
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("not enough disk space for \"data/fill\": the file "
                                         "system holding "));
    EXPECT_THAT(r.out + r.err, HasSubstr("free some space and try again"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("o space left on device")));
    EXPECT_EQ(home_.ReadFile(fs::relative(left, home_.Path())), "") << "left on the tmpfs";
  }
}

}  // namespace
}  // namespace orvo::testing
