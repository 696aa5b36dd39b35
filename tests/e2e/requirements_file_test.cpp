// Who may write the project requirements file, and how, through the built
// binary run as root and (under setpriv) as other users: which file the
// commands use when others own it (only where someone else could have
// planted it is it passed over), the owner, group and mode a rewrite keeps,
// the directory lock its writers share, and what a stopped writer leaves.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "component_e2e.h"
#include "pty_session.h"
#include "tests/support/processes.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kFile = "orvo-sdk-requirements.json";
// The host's user as a container sees the checkout's owner.
constexpr uid_t kHostUid = 1000;
// Users without an account here, so that warnings name them as "uid N".
constexpr uid_t kOtherUid = 12345;
constexpr uid_t kThirdUid = 54321;

struct stat StatOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

void ChownTree(const fs::path& root, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, gid), 0) << root;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
  }
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class RequirementsFileTest : public ComponentE2ETest {
 protected:
  // A user other than root: its ids and a home of its own that it owns.
  struct User {
    uid_t uid;
    gid_t gid;
    std::string groups;  // setpriv's --groups list; empty: none
    std::unique_ptr<TempHome> home;
  };

  static User MakeUser(uid_t uid, gid_t gid, std::string groups = "") {
    User u{uid, gid, std::move(groups), std::make_unique<TempHome>()};
    WriteRecentMetadata(*u.home);
    ChownTree(u.home->Path(), uid, gid);
    return u;
  }

  // The binary run by `user` in `cwd`.
  RunResult RunAs(const User& user, std::vector<std::string> args, const fs::path& cwd,
                  std::optional<std::string> stdin_text = std::nullopt) {
    RunOptions o;
    o.args = {fmt::format("--reuid={}", user.uid), fmt::format("--regid={}", user.gid)};
    o.args.push_back(user.groups.empty() ? "--clear-groups" : "--groups=" + user.groups);
    o.args.push_back(binary_);
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.cwd = cwd.string();
    o.stdin_text = std::move(stdin_text);
    auto env = BaseEnvironment(*user.home);
    env["ORVO_API_URL"] = server_.BaseURL();
    return RunProgram("/usr/bin/setpriv", o, env);
  }

  static std::string Pin(const std::string& version) {
    return fmt::format(R"({{"orvoSdkVersion":"{}"}})", version);
  }
  static json ReadJson(const fs::path& p) {
    std::ifstream in(p);
    return json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  static void Write(const fs::path& p, const std::string& text, mode_t mode, uid_t uid, gid_t gid) {
    fs::create_directories(p.parent_path());
    {
      std::ofstream out(p, std::ios::trunc);
      out << text;
    }
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0);
  }
};

// Whose file is used: it is passed over (with a warning) only where users
// other than its directory's owner may write and it belongs to neither the
// runner, root, nor the directory's owner; a link and its target are each
// judged. Run as root and as a normal user; as root the found file is also
// what `add` edits, keeping its owner, and what it refuses.
TEST_F(RequirementsFileTest, AFileIsPassedOverOnlyWhereSomeoneElseCouldHavePlantedIt) {
  enum Who { kMe, kRoot, kOther, kThird };
  struct Place {
    Who owner;
    mode_t mode;
  };
  struct Case {
    const char* name;
    Place dir;
    Who owner;  // the file's, or the link's when `target_dir` is set
    std::optional<Place> target_dir;
    Who target_owner;
    bool used;
  } cases[] = {
      {"another user's file where only root writes", {kRoot, 0755}, kOther, {}, kRoot, true},
      {"a checkout of another user", {kOther, 0755}, kOther, {}, kRoot, true},
      {"another user's file in a sticky shared directory",
       {kRoot, 01777},
       kOther,
       {},
       kRoot,
       false},
      {"the shared directory's owner's file", {kOther, 01777}, kOther, {}, kRoot, true},
      {"root's file in a shared directory", {kRoot, 01777}, kRoot, {}, kRoot, true},
      {"the runner's file in a shared directory", {kRoot, 01777}, kMe, {}, kRoot, true},
      {"world-writable without the sticky bit", {kRoot, 0777}, kOther, {}, kRoot, false},
      {"group-writable with the sticky bit", {kRoot, 01775}, kOther, {}, kRoot, false},
      {"group-writable without the sticky bit", {kRoot, 0775}, kOther, {}, kRoot, true},
      {"a third user's file in another's shared directory",
       {kOther, 01777},
       kThird,
       {},
       kRoot,
       false},
      {"the runner's link to another user's file in a private directory",
       {kRoot, 01777},
       kMe,
       Place{kOther, 0755},
       kOther,
       true},
      {"the runner's link to another user's file in a shared directory",
       {kRoot, 01777},
       kMe,
       Place{kRoot, 01777},
       kOther,
       false},
      {"another user's link in a shared directory to root's file",
       {kRoot, 01777},
       kOther,
       Place{kRoot, 0755},
       kRoot,
       false},
      {"another user's link where only root writes",
       {kRoot, 0755},
       kOther,
       Place{kRoot, 0755},
       kOther,
       true},
  };

  // The areas are readable by every runner; each case has a fallback file
  // of root's above the one judged.
  TempHome area;
  ASSERT_EQ(::chmod(area.Path().c_str(), 0755), 0);
  User user = MakeUser(kHostUid, kHostUid);
  for (uid_t runner : {uid_t{0}, kHostUid}) {
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} (run by uid {})", c.name, runner));
      auto uid = [&](Who w) -> uid_t {
        switch (w) {
          case kMe:
            return runner;
          case kRoot:
            return 0;
          case kOther:
            return kOtherUid;
          case kThird:
            return kThirdUid;
        }
        return 0;
      };
      const fs::path top = area.At(fmt::format("{}-{}", runner, n++));
      const fs::path dir = top / "d";
      fs::create_directories(dir);
      ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
      Write(top / kFile, Pin("9.0.0-fallback"), 0644, 0, 0);
      const fs::path entry = dir / kFile;
      fs::path file = entry;
      if (c.target_dir) {
        const fs::path tdir = top / "t";
        fs::create_directories(tdir);
        file = tdir / "real.json";
        Write(file, Pin("1.0.0"), 0644, uid(c.target_owner), uid(c.target_owner));
        ASSERT_EQ(::chmod(tdir.c_str(), c.target_dir->mode), 0);
        ASSERT_EQ(::chown(tdir.c_str(), uid(c.target_dir->owner), 0), 0);
        fs::create_symlink(file, entry);
        ASSERT_EQ(::lchown(entry.c_str(), uid(c.owner), uid(c.owner)), 0);
      } else {
        Write(file, Pin("1.0.0"), 0644, uid(c.owner), uid(c.owner));
      }
      ASSERT_EQ(::chmod(dir.c_str(), c.dir.mode), 0);
      ASSERT_EQ(::chown(dir.c_str(), uid(c.dir.owner), 0), 0);

      std::vector<std::string> list = {"component", "req", "list"};
      RunResult r = runner == 0 ? Orvo(list, dir.string()) : RunAs(user, list, dir);
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      const fs::path shown = c.used ? entry : top / kFile;
      EXPECT_THAT(r.out, StartsWith("Project Requirements (" + shown.string() + "):\n"));
      if (c.used) {
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_THAT(r.err, StartsWith("Warning: ignoring " + entry.string() + ": "));
      }
      if (runner != 0) continue;

      // `add` edits the file the search found, whoever owns it, keeping
      // its owner, group and mode; `init`, which writes in the working
      // directory, refuses to write over (or through) one passed over.
      const struct stat before = StatOf(file);
      RunResult add = Orvo({"component", "req", "add", "tools", "^3.0.0"}, dir.string());
      ASSERT_EQ(add.exit_code, 0) << add.out << add.err;
      EXPECT_EQ(add.out, "Added requirement: tools ^3.0.0\nUpdated " + shown.string() + "\n");
      EXPECT_EQ(ReadJson(c.used ? file : top / kFile)["components"]["tools"], "^3.0.0");
      const struct stat after = StatOf(file);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
      EXPECT_EQ(after.st_mode, before.st_mode);
      if (!c.used) {
        RunResult init = Orvo({"component", "req", "init"}, dir.string(), "y\n");
        EXPECT_EQ(init.exit_code, 1);
        EXPECT_EQ(init.out,
                  "Error: " + entry.string() + " belongs to another user; it is not replaced\n");
        EXPECT_EQ(ReadJson(file), json::parse(Pin("1.0.0")));
      }
    }
  }

  // The warnings say which entry of the chain was judged, and why.
  const fs::path shared = area.At("0-2/d");
  RunResult planted = Orvo({"component", "req", "list"}, shared.string());
  EXPECT_EQ(planted.err, fmt::format("Warning: ignoring {}/{}: it is owned by uid {} and lies in "
                                     "{}, which others can write to\n",
                                     shared.string(), kFile, kOtherUid, shared.string()));
  const fs::path linked = area.At("0-11/d");
  RunResult through = Orvo({"component", "req", "list"}, linked.string());
  EXPECT_EQ(through.err,
            fmt::format("Warning: ignoring {}/{}: its target {}/real.json is owned by uid {} and "
                        "lies in {}, which others can write to\n",
                        linked.string(), kFile, area.At("0-11/t").string(), kOtherUid,
                        area.At("0-11/t").string()));
}

// Root in a container, in a checkout the host's user owns: the project's
// pin is what a forwarded command runs, `requirements add` from a
// subdirectory edits the project's file and leaves it the host user's with
// its mode (sweeping the temporary a killed writer left, no lock file left
// behind), and the host user, with a home of its own, then sees that file.
TEST_F(RequirementsFileTest, RootInAContainerUsesAndKeepsTheHostUsersProjectFile) {
  for (const char* v : {"1.0.0", "2.0.0"}) {
    InstallFakeSdk(home_, v, fmt::format("echo {} > '{}'\n", v, home_.At("ran").string()));
  }
  orvo::testing::WriteConfig(home_, "main@1.0.0");
  TempHome checkout;
  const fs::path project = checkout.At("app");
  fs::create_directories(project / "src");
  Write(project / kFile, Pin("2.0.0"), 0640, kHostUid, kHostUid);
  // A writer killed at its rename left its temporary, already the host
  // user's; a look-alike name is no temporary of the tool.
  const std::string left = std::string(".tmp-") + kFile + "-4821977";
  const std::string lookalike = std::string(".tmp-") + kFile + "-48x";
  Write(project / left, "{", 0600, kHostUid, kHostUid);
  Write(project / lookalike, "{", 0600, kHostUid, kHostUid);
  ChownTree(checkout.Path(), kHostUid, kHostUid);
  // One of that exact shape that a third user left is neither root's nor
  // the file's owner's: it stays.
  const std::string foreign = std::string(".tmp-") + kFile + "-5550123";
  Write(project / foreign, "{", 0600, kOtherUid, kOtherUid);

  RunOptions build;
  build.args = {"build"};
  build.cwd = (project / "src").string();
  RunResult forwarded = Run(build);
  ASSERT_EQ(forwarded.exit_code, 0) << forwarded.out << forwarded.err;
  EXPECT_EQ(home_.ReadFile("ran"), "2.0.0\n");
  EXPECT_EQ(forwarded.err, "");

  RunResult add = Orvo({"component", "req", "add", "tools", "^3.0.0"}, (project / "src").string());
  ASSERT_EQ(add.exit_code, 0) << add.out << add.err;
  EXPECT_EQ(add.out,
            "Added requirement: tools ^3.0.0\nUpdated " + (project / kFile).string() + "\n");
  EXPECT_EQ(ReadJson(project / kFile),
            json::parse(R"({"orvoSdkVersion":"2.0.0","components":{"tools":"^3.0.0"}})"));
  const struct stat st = StatOf(project / kFile);
  EXPECT_EQ(st.st_uid, kHostUid);
  EXPECT_EQ(st.st_gid, kHostUid);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Names(project), (std::set<std::string>{kFile, lookalike, foreign, "src"}));
  EXPECT_EQ(StatOf(project / foreign).st_uid, kOtherUid);
  EXPECT_TRUE(fs::is_empty(project / "src"));

  User host = MakeUser(kHostUid, kHostUid);
  RunResult list = RunAs(host, {"component", "req", "list", "--json"}, project / "src");
  ASSERT_EQ(list.exit_code, 0) << list.out << list.err;
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(json::parse(list.out)["requirements"],
            json::parse(R"({"orvoSdkVersion":"2.0.0","components":{"tools":"^3.0.0"}})"));
  RunResult own = RunAs(host, {"component", "req", "remove", "tools"}, project / "src");
  ASSERT_EQ(own.exit_code, 0) << own.out << own.err;
  EXPECT_EQ(ReadJson(project / kFile), json::parse(Pin("2.0.0")));
  EXPECT_EQ(StatOf(project / kFile).st_uid, kHostUid);
}

// A user who may write the file (through its group) but neither owns it
// nor is root cannot give a new file the owner's ids, so it rewrites the
// file in place: the same file, with its owner, group and mode.
TEST_F(RequirementsFileTest, AGroupMemberRewritesTheOwnersFileInPlace) {
  TempHome checkout;
  ASSERT_EQ(::chmod(checkout.Path().c_str(), 0755), 0);
  const fs::path project = checkout.At("team");
  fs::create_directories(project);
  Write(project / kFile, Pin("2.0.0"), 0664, kHostUid, kHostUid);
  ASSERT_EQ(::chmod(project.c_str(), 0775), 0);
  ASSERT_EQ(::chown(project.c_str(), kHostUid, kHostUid), 0);
  const struct stat before = StatOf(project / kFile);

  User member = MakeUser(kHostUid + 1, kHostUid + 1, std::to_string(kHostUid));
  RunResult add = RunAs(member, {"component", "req", "add", "tools", "1.0.0"}, project);
  ASSERT_EQ(add.exit_code, 0) << add.out << add.err;
  EXPECT_EQ(ReadJson(project / kFile),
            json::parse(R"({"orvoSdkVersion":"2.0.0","components":{"tools":"1.0.0"}})"));
  const struct stat after = StatOf(project / kFile);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, kHostUid);
  EXPECT_EQ(after.st_gid, kHostUid);
  EXPECT_EQ(after.st_mode & 07777, 0664u);
  EXPECT_EQ(Names(project), std::set<std::string>{kFile});
}

// Another user's link in a shared directory to a place that does not exist
// is refused before anything is made there; and no directory is made
// through a link at all, not even the runner's own.
TEST_F(RequirementsFileTest, NoDirectoryIsMadeThroughALink) {
  const fs::path shared = home_.At("shared");
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const fs::path victim = home_.At("victim");
  fs::create_directories(victim);
  const fs::path planted = shared / kFile;
  fs::create_symlink(victim / "newdir/deeper/file", planted);
  ASSERT_EQ(::lchown(planted.c_str(), kOtherUid, kOtherUid), 0);
  for (auto args : {std::vector<std::string>{"component", "req", "add", "x", "1.0.0"},
                    std::vector<std::string>{"component", "req", "init"}}) {
    SCOPED_TRACE(args[2]);
    RunResult r = Orvo(args, shared.string(), "y\n");
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out,
              "Error: " + planted.string() + " belongs to another user; it is not replaced\n");
    EXPECT_TRUE(fs::is_empty(victim));
  }

  // Root's own link, in a directory of its own, to a missing directory.
  const fs::path mine = home_.At("mine");
  fs::create_directories(mine);
  fs::create_symlink(home_.At("gone/deeper/file"), mine / kFile);
  RunResult own = Orvo({"component", "req", "add", "x", "1.0.0"}, mine.string());
  EXPECT_EQ(own.exit_code, 1) << own.out << own.err;
  EXPECT_THAT(own.out, StartsWith("Error: failed to lock requirements file: "));
  EXPECT_FALSE(fs::exists(home_.At("gone")));
  EXPECT_EQ(Names(mine), std::set<std::string>{kFile});
}

// No lock is held while init asks whether to overwrite: the directory's
// lock is free while the question waits, and a writer that comes meanwhile
// changes the file at once instead of waiting for the answer. A Ctrl-C
// there leaves nothing in the project directory and that writer's change
// as it was.
TEST_F(RequirementsFileTest, CtrlCAtTheOverwriteQuestionLeavesNoLock) {
  WriteConfig(json::object(), "main@2.1.0");
  const fs::path project = home_.At("proj");
  fs::create_directories(project);
  home_.WriteFile("proj/orvo-sdk-requirements.json", Pin("1.0.0"), 0600);
  auto env = BaseEnvironment(home_);
  env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
  auto session = PtySession::StartProgram(binary_, {"component", "requirements", "init"}, env,
                                          project.string());
  ASSERT_TRUE(session->WaitForText("Overwrite? [y/N]")) << session->Output();

  const int dir = ::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(::flock(dir, LOCK_EX | LOCK_NB), 0) << "the lock is held across the question";
  ::close(dir);
  RunResult add = Orvo({"component", "req", "add", "tools", "1.0.0"}, project.string());
  EXPECT_EQ(add.exit_code, 0) << add.out << add.err;

  session->Type("\x03");
  PtyExit exit = session->Wait();
  EXPECT_EQ(exit.term_signal, SIGINT) << session->Output();
  EXPECT_EQ(Names(project), std::set<std::string>{kFile});
  EXPECT_EQ(ReadJson(project / kFile),
            json::parse(R"({"orvoSdkVersion":"1.0.0","components":{"tools":"1.0.0"}})"));
}

// Writers of one requirements file exclude each other through a flock on
// its directory: while another process holds it, a change waits and, when
// it is not released in time, fails as a held lock does and writes nothing;
// once it is released, the waiting change goes ahead.
TEST_F(RequirementsFileTest, WritersExcludeEachOtherThroughTheDirectorysLock) {
  WriteConfig(json::object(), "main@2.1.0");
  const fs::path project = home_.At("proj");
  fs::create_directories(project);
  home_.WriteFile("proj/orvo-sdk-requirements.json", Pin("1.0.0"), 0600);
  auto hold = [&] {
    int fd = ::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    return fd;
  };

  int held = hold();
  RunResult blocked = Orvo({"component", "req", "add", "tools", "1.0.0"}, project.string());
  EXPECT_EQ(blocked.exit_code, 1) << blocked.out << blocked.err;
  EXPECT_THAT(blocked.out, StartsWith("Error: failed to lock requirements file: timeout during "
                                      "lock acquisition"));
  EXPECT_EQ(ReadJson(project / kFile), json::parse(Pin("1.0.0")));
  EXPECT_EQ(Names(project), std::set<std::string>{kFile});

  // The second writer has the directory open, so it is at the lock.
  std::atomic<pid_t> pid{0};
  RunResult waited;
  RunOptions o;
  o.args = {"component", "req", "add", "tools", "2.0.0"};
  o.cwd = project.string();
  o.on_started = [&](pid_t p) { pid = p; };
  std::thread writer([&] { waited = Orvo(o); });
  auto at_lock = [&] {
    if (pid == 0) return false;
    const fs::path fds = fmt::format("/proc/{}/fd", pid.load());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fds, ec)) {
      if (fs::read_symlink(e.path(), ec) == project) return true;
    }
    return false;
  };
  bool seen = false;
  for (int i = 0; i < 30000 && !(seen = at_lock()) && !(pid != 0 && watch::ProcessGone(pid)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // /proc cannot be waited on
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(ReadJson(project / kFile), json::parse(Pin("1.0.0")));
  ::close(held);
  writer.join();
  ASSERT_EQ(waited.exit_code, 0) << waited.out << waited.err;
  EXPECT_EQ(ReadJson(project / kFile)["components"]["tools"], "2.0.0");
}

}  // namespace
}  // namespace orvo::testing
