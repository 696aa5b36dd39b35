#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "base/paths.h"
#include "errors/errors.h"
#include "fileops/atomic.h"
#include "fileops/context.h"
#include "fileops/copy_tree.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/interrupt.h"
#include "fileops/lock.h"
#include "fileops/staging.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir_test.h"

namespace orvo::fileops {
namespace {

using namespace std::chrono_literals;

class FileopsTest : public test_support::TempDirTest {
 protected:
  FileopsTest() : TempDirTest("orvo-fileops") {}
  static mode_t ModeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string Read(const std::string& p) {
    auto r = ReadFile(p);
    return r ? *r : std::string("<unreadable>");
  }
  // Entries of the test directory whose names start with ".tmp-".
  int TempLeftovers(const std::string& d) const {
    auto entries = DefaultFS().ReadDir(d);
    int n = 0;
    if (entries) {
      for (auto& e : *entries) n += e.name.starts_with(".tmp-");
    }
    return n;
  }
};

// ---------------- lock files ----------------

TEST_F(FileopsTest, LockCreatesPidFileWithMode0600AndUnlockRemovesIt) {
  ::umask(0);  // the lock file's mode must not depend on the umask
  std::string lock_path = P("config.json.lock");
  FileLock lock(lock_path);
  ASSERT_EQ(lock.Lock(Context::WithTimeout(5s)), nullptr);
  EXPECT_EQ(Read(lock_path), std::to_string(::getpid()));
  EXPECT_EQ(ModeOf(lock_path), 0600u);

  // A second Lock on the same object refuses at once.
  EXPECT_TRUE(errors::Is(lock.Lock(Context::WithTimeout(5s)), errors::ErrLockAlreadyHeld));

  ASSERT_EQ(lock.Unlock(), nullptr);
  EXPECT_FALSE(PathExists(lock_path));
  EXPECT_EQ(lock.Unlock(), nullptr);  // holds nothing: success, no file touched
}

TEST_F(FileopsTest, UnlockAfterSomeoneElseRemovedTheFileSucceeds) {
  FileLock lock(P("x.lock"));
  ASSERT_EQ(lock.Lock(Context::WithTimeout(5s)), nullptr);
  ASSERT_EQ(::unlink(P("x.lock").c_str()), 0);
  EXPECT_EQ(lock.Unlock(), nullptr);
  EXPECT_FALSE(lock.held());
}

TEST_F(FileopsTest, LockCreatesMissingDirectoryWith0755) {
  std::string lock_path = P("a/b/state.json.lock");
  FileLock lock(lock_path);
  ASSERT_EQ(lock.Lock(Context::WithTimeout(5s)), nullptr);
  EXPECT_EQ(ModeOf(P("a/b")), 0755u);
  EXPECT_TRUE(PathExists(lock_path));
}

TEST_F(FileopsTest, FreshForeignLockTimesOutAndIsLeftUntouched) {
  std::string lock_path = P("config.json.lock");
  ASSERT_EQ(WriteFile(lock_path, "99999", 0600), nullptr);
  // Written 100 s ago: fresh enough to be respected, old enough to show.
  struct timespec times[2] = {{::time(nullptr) - 100, 0}, {::time(nullptr) - 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock_path.c_str(), times, 0), 0);
  FileLock lock(lock_path);
  Err e = lock.Lock(Context::WithTimeout(350ms));
  ASSERT_NE(e, nullptr);
  auto* te = errors::As<errors::TimeoutError>(e);
  ASSERT_NE(te, nullptr) << errors::Text(e);
  EXPECT_EQ(te->operation, "lock acquisition");
  EXPECT_EQ(te->duration, "context timeout");
  EXPECT_TRUE(errors::Is(e, ErrDeadlineExceeded));
  // The message names the lock file and its age, so a user can remove a
  // lock a killed process left behind.
  EXPECT_THAT(e->Message(),
              ::testing::StartsWith("timeout during lock acquisition after context timeout: "
                                    "context deadline exceeded; the lock file " +
                                    lock_path + " has been held for 10"));
  EXPECT_THAT(e->Message(), ::testing::HasSubstr("remove it if no other orvo process is running"));
  EXPECT_EQ(Read(lock_path), "99999");
  EXPECT_FALSE(lock.held());
}

TEST_F(FileopsTest, AlreadyEndedContextFailsWithoutCreatingTheLock) {
  auto ctx = Context::Background();
  ctx.Cancel();
  FileLock lock(P("y.lock"));
  Err e = lock.Lock(ctx);
  ASSERT_NE(errors::As<errors::TimeoutError>(e), nullptr);
  EXPECT_TRUE(errors::Is(e, ErrCanceled));
  EXPECT_FALSE(PathExists(P("y.lock")));
}

TEST_F(FileopsTest, StaleLockOlderThanFiveMinutesIsBroken) {
  std::string lock_path = P("components.json.lock");
  ASSERT_EQ(WriteFile(lock_path, "12345", 0600), nullptr);
  auto old = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 301s);
  struct utimbuf times {
    old, old
  };
  ASSERT_EQ(::utime(lock_path.c_str(), &times), 0);

  FileLock lock(lock_path);
  ASSERT_EQ(lock.Lock(Context::WithTimeout(5s)), nullptr);
  EXPECT_EQ(Read(lock_path), std::to_string(::getpid()));
}

TEST_F(FileopsTest, CancelWakesAWaitingLock) {
  std::string lock_path = P("z.lock");
  ASSERT_EQ(WriteFile(lock_path, "1", 0600), nullptr);
  auto ctx = Context::Background();
  FileLock lock(lock_path);
  Err result;
  std::thread waiter([&] { result = lock.Lock(ctx); });
  ctx.Cancel();
  waiter.join();
  EXPECT_TRUE(errors::Is(result, ErrCanceled));
}

TEST_F(FileopsTest, TwoLockObjectsInOneProcessExcludeEachOther) {
  std::string lock_path = P("shared.lock");
  FileLock first(lock_path), second(lock_path);
  ASSERT_EQ(first.Lock(Context::WithTimeout(5s)), nullptr);
  EXPECT_NE(errors::As<errors::TimeoutError>(second.Lock(Context::WithTimeout(250ms))), nullptr);
  ASSERT_EQ(first.Unlock(), nullptr);
  EXPECT_EQ(second.Lock(Context::WithTimeout(5s)), nullptr);
}

// A second process holds the lock; we time out until it lets go.
TEST_F(FileopsTest, LockHeldByAnotherProcess) {
  std::string lock_path = P("config.json.lock");
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FileLock held(lock_path);
    bool ok = held.Lock(Context::WithTimeout(5s)) == nullptr;
    char c = ok ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    const bool released = held.Unlock() == nullptr;
    ::_exit(ok && released ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(Read(lock_path), std::to_string(pid));

  RealAtomicFileOps ops;
  ASSERT_EQ(ops.AtomicWriteFile(P("config.json"), "old", 0600), nullptr);
  Err e = ops.AtomicWriteFileWithLock(Context::WithTimeout(300ms), P("config.json"), "new", 0600);
  EXPECT_NE(errors::As<errors::TimeoutError>(e), nullptr) << errors::Text(e);
  EXPECT_EQ(Read(P("config.json")), "old");

  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ops.AtomicWriteFileWithLock(Context::WithTimeout(5s), P("config.json"), "new", 0600),
            nullptr);
  EXPECT_EQ(Read(P("config.json")), "new");
  EXPECT_FALSE(PathExists(lock_path));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// ---------------- atomic writes ----------------

TEST_F(FileopsTest, AtomicWriteGivesExactModeWhateverTheUmask) {
  RealAtomicFileOps ops;
  struct Case {
    mode_t umask, mode;
  } cases[] = {{077, 0644}, {0, 0600}, {022, 0600}, {0777, 0644}};
  for (auto c : cases) {
    ::umask(c.umask);
    std::string target = P("sub/state.json");
    ASSERT_EQ(ops.AtomicWriteFile(target, "{}", c.mode), nullptr);
    EXPECT_EQ(ModeOf(target), c.mode) << "umask " << c.umask;
    EXPECT_EQ(Read(target), "{}");
  }
  ::umask(022);
  EXPECT_EQ(TempLeftovers(P("sub")), 0);
}

TEST_F(FileopsTest, FailedRenameKeepsTargetAndLeavesNoTemporaryFile) {
  RealAtomicFileOps ops;
  // A non-empty directory in the target's place makes the rename fail.
  std::string target = P("config.json");
  ASSERT_EQ(MkdirAll(target, 0755), nullptr);
  ASSERT_EQ(WriteFile(P("config.json/keep"), "kept", 0644), nullptr);
  Err e = ops.AtomicWriteFile(target, "new", 0600);
  auto* fe = errors::As<errors::FileOperationError>(e);
  ASSERT_NE(fe, nullptr) << errors::Text(e);
  EXPECT_EQ(fe->operation, "rename temporary file");
  EXPECT_EQ(fe->path, target);
  EXPECT_EQ(Read(P("config.json/keep")), "kept");
  EXPECT_EQ(TempLeftovers(dir_), 0);
}

TEST_F(FileopsTest, UnwritableDirectoryFailsCreatingTheTemporaryFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  RealAtomicFileOps ops;
  ASSERT_EQ(MkdirAll(P("ro"), 0755), nullptr);
  ASSERT_EQ(WriteFile(P("ro/config.json"), "old", 0600), nullptr);
  ASSERT_EQ(::chmod(P("ro").c_str(), 0555), 0);
  Err e = ops.AtomicWriteFile(P("ro/config.json"), "new", 0600);
  auto* fe = errors::As<errors::FileOperationError>(e);
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->operation, "create temporary file");
  EXPECT_EQ(fe->path, P("ro/config.json"));
  EXPECT_TRUE(errors::IsPermission(e));
  ::chmod(P("ro").c_str(), 0755);
  EXPECT_EQ(Read(P("ro/config.json")), "old");
}

TEST_F(FileopsTest, LockedWritesFromManyThreadsNeverInterleave) {
  RealAtomicFileOps ops;
  std::string target = P("metadata.json");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string body(10000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 5; ++i) {
        if (ops.AtomicWriteFileWithLock(Context::WithTimeout(20s), target, body, 0644)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::string final_body = Read(target);
  ASSERT_FALSE(final_body.empty());
  EXPECT_EQ(final_body, std::string(final_body.size(), final_body[0]));
  EXPECT_FALSE(PathExists(LockPathFor(target)));
  EXPECT_EQ(TempLeftovers(dir_), 0);
}

// A writer killed at arbitrary points leaves the old or the new file whole.
TEST_F(FileopsTest, KilledWriterLeavesOldOrNewFileNeverPartial) {
  const std::string target = P("config.json");
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  RealAtomicFileOps ops;
  ASSERT_EQ(ops.AtomicWriteFile(target, a, 0600), nullptr);
  std::mt19937 rng(42);
  for (int round = 0; round < 12; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(progress[0]);
      RealAtomicFileOps child_ops;
      for (int i = 0;; ++i) {
        if (child_ops.AtomicWriteFile(target, i % 2 ? a : b, 0600)) ::_exit(2);
        (void)!::write(progress[1], "w", 1);
      }
    }
    ::close(progress[1]);
    // Let the writer finish a few writes, then kill it in the middle of the
    // next one.
    int wanted = 1 + static_cast<int>(rng() % 4);
    char c;
    for (int i = 0; i < wanted; ++i) ASSERT_EQ(::read(progress[0], &c, 1), 1);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(progress[0]);
    std::string now = Read(target);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": partial file of " << now.size();
    EXPECT_EQ(ModeOf(target), 0600u);
  }
}

TEST_F(FileopsTest, SafeReadFileTypedErrors) {
  RealAtomicFileOps ops;
  std::string missing = P("nope.json");
  auto r = ops.SafeReadFile(missing);
  ASSERT_FALSE(r);
  auto* nf = errors::As<errors::NotFoundError>(r.error());
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->resource, "file");
  EXPECT_EQ(nf->path, missing);
  EXPECT_TRUE(errors::IsNotExist(nf->err));
  EXPECT_EQ(r.error()->Message(), "file not found: " + missing);

  auto d = ops.SafeReadFile(dir_);  // a directory: neither missing nor denied
  ASSERT_FALSE(d);
  auto* fe = errors::As<errors::FileOperationError>(d.error());
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->operation, "read file");

  if (::geteuid() != 0) {
    ASSERT_EQ(WriteFile(P("secret"), "x", 0000), nullptr);
    auto p = ops.SafeReadFile(P("secret"));
    ASSERT_FALSE(p);
    auto* pe = errors::As<errors::PermissionError>(p.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->operation, "read");
  }
  ASSERT_EQ(WriteFile(P("ok"), "contents", 0600), nullptr);
  EXPECT_EQ(ops.SafeReadFile(P("ok")).value_or(""), "contents");
}

// ---------------- the file-system seam ----------------

TEST_F(FileopsTest, MkdirTempReplacesLastStarOrAppends) {
  FileSystem& fs = DefaultFS();
  auto with_star = fs.MkdirTemp(dir_, "orvo-*-dl");
  ASSERT_TRUE(with_star);
  std::string name = base::BaseName(*with_star);
  EXPECT_TRUE(name.starts_with("orvo-") && name.ends_with("-dl")) << name;
  EXPECT_EQ(ModeOf(*with_star), 0700u);
  auto no_star = fs.MkdirTemp(dir_, "plain");
  ASSERT_TRUE(no_star);
  std::string digits = base::BaseName(*no_star).substr(5);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
}

// A file whose size says less than it holds (the kernel's own files say 0)
// is read on past its size, up to the limit.
TEST_F(FileopsTest, ReadRegularFileReadsPastTheStatedSize) {
  auto status = ReadRegularFile("/proc/self/status");
  ASSERT_TRUE(status) << errors::Text(status.error());
  EXPECT_THAT(*status, ::testing::HasSubstr("\nPid:\t"));
  EXPECT_EQ(status->back(), '\n');

  auto limited = ReadRegularFile("/proc/self/status", 16);
  ASSERT_FALSE(limited);
  EXPECT_THAT(errors::Text(limited.error()), ::testing::HasSubstr("is larger than"));
}

TEST_F(FileopsTest, ReadDirIsSortedAndRemoveAllDoesNotFollowLinks) {
  FileSystem& fs = DefaultFS();
  ASSERT_EQ(fs.MkdirAll(P("tree/b/c"), 0755), nullptr);
  ASSERT_EQ(WriteFile(P("tree/a"), "", 0644), nullptr);
  ASSERT_EQ(fs.MkdirAll(P("outside"), 0755), nullptr);
  ASSERT_EQ(WriteFile(P("outside/precious"), "keep", 0644), nullptr);
  ASSERT_EQ(fs.Symlink(P("outside"), P("tree/link")), nullptr);

  auto entries = fs.ReadDir(P("tree"));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_TRUE((*entries)[1].IsDir());
  EXPECT_TRUE((*entries)[2].IsSymlink());

  EXPECT_NE(fs.Remove(P("tree/b")), nullptr);  // not empty
  ASSERT_EQ(fs.RemoveAll(P("tree")), nullptr);
  EXPECT_FALSE(PathExists(P("tree")));
  EXPECT_EQ(Read(P("outside/precious")), "keep");
  EXPECT_EQ(fs.RemoveAll(P("tree")), nullptr);  // missing is success
}

TEST_F(FileopsTest, RemoveAllOpensUpLockedDirectoriesButNeverALinksTarget) {
  FileSystem& fs = DefaultFS();
  ASSERT_EQ(fs.MkdirAll(P("outside"), 0755), nullptr);
  ASSERT_EQ(WriteFile(P("outside/precious"), "keep", 0644), nullptr);
  // Directories the owner may not list, enter or change, nested too; the
  // innermost are locked first, while their parents still let us in.
  struct Dir {
    const char* path;
    mode_t mode;
  } dirs[] = {{"tree/ro/inner", 0000}, {"tree/locked/deeper", 0000}, {"tree/locked", 0000},
              {"tree/ro", 0555},       {"tree/no-read", 0300},       {"tree/no-search", 0600},
              {"tree", 0500}};
  for (const auto& d : dirs) {
    ASSERT_EQ(fs.MkdirAll(P(d.path), 0755), nullptr);
    ASSERT_EQ(WriteFile(P(std::string(d.path) + "/file"), "x", 0644), nullptr);
  }
  ASSERT_EQ(fs.Symlink(P("outside"), P("tree/ro/link")), nullptr);
  ASSERT_EQ(::chmod(P("outside").c_str(), 0555), 0);
  for (const auto& d : dirs) ASSERT_EQ(::chmod(P(d.path).c_str(), d.mode), 0) << d.path;

  EXPECT_EQ(fs.RemoveAll(P("tree")), nullptr);
  EXPECT_FALSE(PathExists(P("tree")));
  EXPECT_EQ(ModeOf(P("outside")), 0555u);
  EXPECT_EQ(Read(P("outside/precious")), "keep");
  ::chmod(P("outside").c_str(), 0755);
}

TEST_F(FileopsTest, SeamErrorsNameTheOperationAndUnwrapToErrno) {
  FileSystem& fs = DefaultFS();
  auto st = fs.Stat(P("missing"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::IsNotExist(st.error()));
  EXPECT_EQ(st.error()->Message(), "stat " + P("missing") + ": no such file or directory");
  ASSERT_EQ(WriteFile(P("file"), "", 0644), nullptr);
  EXPECT_NE(fs.MkdirAll(P("file/sub"), 0755), nullptr);

  ASSERT_EQ(fs.Symlink("dangling-target", P("l")), nullptr);
  auto l = fs.Lstat(P("l"));
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->IsSymlink());
  EXPECT_FALSE(fs.Stat(P("l")));

  auto real = fs.EvalSymlinks(dir_);
  ASSERT_TRUE(real);
  EXPECT_TRUE(base::IsAbs(*real));
  EXPECT_EQ(fs.Executable().value_or(""), std::filesystem::canonical("/proc/self/exe").string());

  setenv("HOME", "", 1);
  EXPECT_FALSE(fs.UserHomeDir());
  setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(fs.UserHomeDir().value_or(""), dir_);
}

TEST_F(FileopsTest, OpenedDescriptorsAreCloseOnExec) {
  ASSERT_EQ(WriteFile(P("f"), "x", 0644), nullptr);
  auto f = DefaultFS().Open(P("f"));
  ASSERT_TRUE(f);
  EXPECT_TRUE(::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC);
  FileLock lock(P("f.lock"));
  ASSERT_EQ(lock.Lock(Context::WithTimeout(5s)), nullptr);
}

// ---------------- interrupts and leftovers ----------------

struct sigaction DispositionOf(int sig) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa;
}

// Inside a scope a signal only marks the run: the process lives on, the
// work's contexts end (a wait in progress wakes), other contexts do not,
// and the exit code names the signal. After the scope the old dispositions
// are back.
TEST_F(FileopsTest, SignalsInsideAScopeCancelTheWorkOnly) {
  struct Case {
    int sig;
    int64_t code;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    ResetInterruptForTesting();
    const auto before = DispositionOf(c.sig).sa_handler;
    const Context work = WorkContext();
    const Context other = Context::Background();
    {
      InterruptScope scope;
      InterruptScope nested;
      ASSERT_GE(InterruptWakeFd(), 0);
      bool woke = false;
      std::thread waiter([&] { woke = work.WaitUntil(Context::Clock::now() + 60s); });
      ASSERT_EQ(::raise(c.sig), 0);
      waiter.join();
      EXPECT_TRUE(woke);
      EXPECT_EQ(InterruptSignal(), c.sig);
      EXPECT_TRUE(errors::Is(work.Error(), ErrInterrupted));
      EXPECT_TRUE(errors::Is(WorkContext().Error(), ErrInterrupted));
      EXPECT_EQ(other.Error(), nullptr);
      pollfd p{InterruptWakeFd(), POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 1);
    }
    EXPECT_EQ(ExitCodeAfterInterrupt(0), c.code);
    EXPECT_EQ(DispositionOf(c.sig).sa_handler, before);
    EXPECT_EQ(InterruptWakeFd(), -1);
  }
  ResetInterruptForTesting();
  EXPECT_EQ(ExitCodeAfterInterrupt(3), 3);
  EXPECT_EQ(WorkContext().Error(), nullptr);

  // A signal the caller ignores (nohup) stays ignored.
  auto* old = ::signal(SIGHUP, SIG_IGN);
  {
    InterruptScope scope;
    EXPECT_EQ(DispositionOf(SIGHUP).sa_handler, SIG_IGN);
  }
  ::signal(SIGHUP, old);
}

// A second signal while the first one's clean-up runs ends the process.
TEST_F(FileopsTest, SecondSignalEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        InterruptScope scope;
        ::raise(SIGINT);
        ::raise(SIGTERM);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// Once the run's work has committed, an interrupt (before or after the
// commit) no longer ends its contexts and the exit status is the result's.
// A step of a larger run commits nothing: its run can still be interrupted.
TEST_F(FileopsTest, CommittedWorkKeepsItsResult) {
  for (bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "a nested step" : "the run");
    ResetInterruptForTesting();
    {
      InterruptScope scope;
      SimulateInterruptForTesting(SIGTERM);
      {
        std::optional<InterruptScope> step;
        if (nested) step.emplace();
        CommitWork();
      }
      EXPECT_EQ(InterruptSignal(), nested ? SIGTERM : 0);
      EXPECT_EQ(errors::Is(WorkContext().Error(), ErrInterrupted), nested);
      EXPECT_EQ(InterruptWakeFd() >= 0, nested);
    }
    EXPECT_EQ(ExitCodeAfterInterrupt(0), nested ? 143 : 0);
  }
  ResetInterruptForTesting();
}

TEST_F(FileopsTest, StagingNamesCarryTheProcessId) {
  struct Case {
    const char* name;
    const char* prefix;
    const char* suffix;
    pid_t owner;
  } cases[] = {
      {"tavrin-install-4242-1804289383", "tavrin-install-", "", 4242},
      {"orvo-install-4242-AbC123.tar.gz", "orvo-install-", ".tar.gz", 4242},
      {"orvo-install-my-tool-1.0.0-rc-1-4242-AbC123.tar.gz", "orvo-install-", ".tar.gz", 4242},
      {"tavrin-install-1804289383", "tavrin-install-", "", 0},  // made before ids were in names
      {"orvo-install-AbC123.tar.gz", "orvo-install-", ".tar.gz", 0},
      {"tavrin-install-4242-", "tavrin-install-", "", 0},
      {"tavrin-install-x4242-1", "tavrin-install-", "", 0},
      {"tavrin-install-0-1", "tavrin-install-", "", 0},
      {"orvo-install-4242-AbC123.tar", "orvo-install-", ".tar.gz", 0},
      {"other-4242-1", "tavrin-install-", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StagingOwner(c.name, c.prefix, c.suffix), c.owner) << c.name;
  }
  auto made = DefaultFS().MkdirTemp(dir_, StagingPattern(".orvo-extract-"));
  ASSERT_TRUE(made);
  EXPECT_EQ(StagingOwner(base::BaseName(*made), ".orvo-extract-"), ::getpid()) << *made;
  std::string tmpl = P(StagingTemplate("orvo-install-a-1.0.0-", ".tar.gz"));
  int fd = ::mkostemps(tmpl.data(), 7, O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(StagingOwner(base::BaseName(tmpl), "orvo-install-", ".tar.gz"), ::getpid()) << tmpl;
}

// Only what a run that is gone left behind is removed: a live run's entries
// (this process, a process of another user) and names of another shape
// stay, and a link is removed without touching what it points to.
TEST_F(FileopsTest, StaleStagingOfRunsThatAreGoneIsRemoved) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string g = std::to_string(gone);
  const std::string me = std::to_string(::getpid());
  test_support::WriteText(P("work/tavrin-install-" + g + "-1/installer.tmp"), "x");
  test_support::WriteText(P("work/tavrin-install-" + g + "-2"), "a file");
  test_support::WriteText(P("work/tavrin-install-" + me + "-3/x"), "live");
  test_support::WriteText(P("work/tavrin-install-1-4/x"), "init's");
  test_support::WriteText(P("work/tavrin-install-77/x"), "old shape");
  test_support::WriteText(P("work/other-" + g + "-5/x"), "other prefix");
  test_support::WriteText(P("target/kept"), "kept");
  ASSERT_EQ(::symlink(P("target").c_str(), P("work/tavrin-install-" + g + "-6").c_str()), 0);

  RemoveStaleStaging(P("work"), "tavrin-install-");
  auto left = DefaultFS().ReadDir(P("work"));
  ASSERT_TRUE(left);
  std::vector<std::string> names;
  for (const auto& e : *left) names.push_back(e.name);
  EXPECT_THAT(names,
              ::testing::UnorderedElementsAre("tavrin-install-" + me + "-3", "tavrin-install-1-4",
                                              "tavrin-install-77", "other-" + g + "-5"));
  EXPECT_EQ(Read(P("target/kept")), "kept");
}

// Holes are skipped, not written as zeros: the copy of a large sparse file
// takes the room of its data, keeps its length (a hole at the end
// included) and its bytes.
TEST_F(FileopsTest, CopyTreeKeepsHoles) {
  constexpr off_t kSize = off_t{1} << 30;
  const std::string from = dir_ + "/src", file = from + "/disk.img";
  ASSERT_EQ(::mkdir(from.c_str(), 0755), 0);
  {
    File f = *File::Open(file, O_WRONLY | O_CREAT, 0640);
    ASSERT_EQ(::pwrite(f.fd(), "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(f.fd(), "middle", 6, kSize / 2), 6);
    ASSERT_EQ(::ftruncate(f.fd(), kSize), 0);
  }
  ASSERT_EQ(CopyTree(from, dir_ + "/dst"), nullptr);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/dst/disk.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
  EXPECT_LT(st.st_blocks * 512, off_t{1} << 20);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  File copy = *File::Open(dir_ + "/dst/disk.img", O_RDONLY);
  char head[4], middle[6];
  ASSERT_EQ(::pread(copy.fd(), head, 4, 0), 4);
  ASSERT_EQ(::pread(copy.fd(), middle, 6, kSize / 2), 6);
  EXPECT_EQ(std::string(head, 4), "head");
  EXPECT_EQ(std::string(middle, 6), "middle");

  // The check between entries stops the copy with its error.
  int asked = 0;
  Err stop = errors::New("stopped");
  EXPECT_EQ(CopyTree(from, dir_ + "/dst2", [&]() -> Err { return ++asked == 2 ? stop : nullptr; }),
            stop);
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(PathExists(dir_ + "/dst2/disk.img"));
}

}  // namespace
}  // namespace orvo::fileops
