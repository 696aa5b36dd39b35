#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/paths.h"
#include "errors/errors.h"
#include "fileops/atomic.h"
#include "fileops/context.h"
#include "fileops/copy_tree.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/interrupt.h"
#include "fileops/lock_file.h"
#include "fileops/staging.h"
#include "fileops/tree.h"
#include "tests/support/files.h"
#include "tests/support/held_open.h"
#include "tests/support/temp_dir_test.h"
#include "tests/support/unprivileged.h"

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

// Readable by every user, so that each one who writes beside it can test
// its flock.
TEST_F(FileopsTest, LockCreatesPidFileWithMode0644AndUnlockRemovesIt) {
  ::umask(0);  // the lock file's mode must not depend on the umask
  std::string lock_path = P("config.json.lock");
  FileLock lock(lock_path);
  ASSERT_EQ(lock.Lock(Context::WithTimeout(5s)), nullptr);
  EXPECT_EQ(Read(lock_path), "orvo-lock 1\n" + std::to_string(::getpid()) + "\n");
  EXPECT_EQ(ModeOf(lock_path), 0644u);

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
  // An earlier build's, of a process that still runs.
  const std::string live = std::to_string(::getpid());
  ASSERT_EQ(WriteFile(lock_path, live, 0600), nullptr);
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
  EXPECT_EQ(Read(lock_path), live);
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
  // An earlier build's, of a process that still runs: stale by its age.
  ASSERT_EQ(WriteFile(lock_path, std::to_string(::getpid()), 0600), nullptr);
  auto old = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 301s);
  struct utimbuf times {
    old, old
  };
  ASSERT_EQ(::utime(lock_path.c_str(), &times), 0);

  FileLock lock(lock_path);
  ASSERT_EQ(lock.Lock(Context::WithTimeout(5s)), nullptr);
  EXPECT_EQ(Read(lock_path), "orvo-lock 1\n" + std::to_string(::getpid()) + "\n");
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
  EXPECT_EQ(Read(lock_path), "orvo-lock 1\n" + std::to_string(pid) + "\n");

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

// Run as a user the directory's mode binds (root writes anywhere).
TEST_F(FileopsTest, UnwritableDirectoryFailsCreatingTheTemporaryFile) {
  ASSERT_EQ(MkdirAll(P("ro"), 0755), nullptr);
  ASSERT_EQ(WriteFile(P("ro/config.json"), "old", 0600), nullptr);
  ASSERT_EQ(::chmod(P("ro").c_str(), 0555), 0);
  ASSERT_NO_FATAL_FAILURE(test_support::GiveToUnprivilegedUser(dir_));
  const auto run = test_support::RunUnprivileged([&]() -> std::string {
    RealAtomicFileOps ops;
    Err e = ops.AtomicWriteFile(P("ro/config.json"), "new", 0600);
    auto* fe = errors::As<errors::FileOperationError>(e);
    if (fe == nullptr) return "not a file operation error: " + errors::Text(e);
    return fe->operation + " of " + fe->path +
           (errors::IsPermission(e) ? ", permission denied" : ": " + errors::Text(e));
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.result, "create temporary file of " + P("ro/config.json") + ", permission denied");
  ::chmod(P("ro").c_str(), 0755);
  EXPECT_EQ(Read(P("ro/config.json")), "old");
  EXPECT_EQ(TempLeftovers(P("ro")), 0);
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

  ASSERT_EQ(WriteFile(P("ok"), "contents", 0600), nullptr);
  EXPECT_EQ(ops.SafeReadFile(P("ok")).value_or(""), "contents");

  // A file its mode closes to the reader, read as a user that mode binds
  // (root reads anything).
  ASSERT_EQ(WriteFile(P("secret"), "x", 0000), nullptr);
  ASSERT_NO_FATAL_FAILURE(test_support::GiveToUnprivilegedUser(dir_));
  const auto run = test_support::RunUnprivileged([&]() -> std::string {
    auto p = RealAtomicFileOps().SafeReadFile(P("secret"));
    if (p) return "read: " + *p;
    auto* pe = errors::As<errors::PermissionError>(p.error());
    if (pe == nullptr) return "not a permission error: " + errors::Text(p.error());
    return "permission error: " + pe->operation + " " + pe->path;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.result, "permission error: read " + P("secret"));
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

// Only a regular file is read: a FIFO is never waited on and a device never
// read for ever.
TEST_F(FileopsTest, ReadRegularFileReadsOnlyRegularFiles) {
  const std::string fifo = P("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string device = P("zero.json");
  ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
  for (const std::string& path : {fifo, device}) {
    auto r = ReadRegularFile(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(errors::Text(r.error()), path + " is not a regular file");
  }
  test_support::WriteText(P("state.json"), "{}");
  auto r = ReadRegularFile(P("state.json"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "{}");
  EXPECT_TRUE(errors::IsNotExist(ReadRegularFile(P("absent")).error()));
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

TEST_F(FileopsTest, StagingNamesHaveOneExactShape) {
  const std::string r = "0123456789abcdef";
  struct Case {
    std::string name;
    const char* prefix;
    const char* suffix;
    bool labelled;
    bool staging;
  } cases[] = {
      {"tavrin-install-4242-" + r, "tavrin-install-", "", false, true},
      {"orvo-install-my-tool-1.0.0-rc-1-4242-" + r + ".tar.gz", "orvo-install-", ".tar.gz", true,
       true},
      {"orvo-install-4242-" + r + ".tar.gz", "orvo-install-", ".tar.gz", true, true},
      // Names people give their own files, and the shapes of older runs.
      {"orvo-install-2023-12.tar.gz", "orvo-install-", ".tar.gz", true, false},
      {"tavrin-install-2024-notes", "tavrin-install-", "", false, false},
      {"tavrin-install-4242-1804289383", "tavrin-install-", "", false, false},
      {"orvo-install-a-4242-AbC123.tar.gz", "orvo-install-", ".tar.gz", true, false},
      // A label only where the caller makes one.
      {"tavrin-install-x-4242-" + r, "tavrin-install-", "", false, false},
      {"tavrin-install-4242-" + r.substr(1), "tavrin-install-", "", false, false},
      {"tavrin-install-4242-" + r + "0", "tavrin-install-", "", false, false},
      {"tavrin-install-4242-0123456789ABCDEF", "tavrin-install-", "", false, false},
      {"tavrin-install-0-" + r, "tavrin-install-", "", false, false},
      {"tavrin-install--" + r, "tavrin-install-", "", false, false},
      {"orvo-install-a b-4242-" + r + ".tar.gz", "orvo-install-", ".tar.gz", true, false},
      {"orvo-install-4242-" + r + ".tar", "orvo-install-", ".tar.gz", true, false},
      {"other-4242-" + r, "tavrin-install-", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsStagingName(c.name, c.prefix, c.suffix, c.labelled), c.staging) << c.name;
  }
  auto made = MakeStagingDir(dir_, ".orvo-extract-");
  ASSERT_TRUE(made);
  EXPECT_TRUE(IsStagingName(base::BaseName(made->Path()), ".orvo-extract-")) << made->Path();
  EXPECT_EQ(ModeOf(made->Path()), 0700u);
  int fd = -1;
  auto file = MakeStagingFile(dir_, "orvo-install-a-1.0.0-", ".tar.gz", &fd);
  ASSERT_TRUE(file);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  EXPECT_TRUE(IsStagingName(base::BaseName(file->Path()), "orvo-install-", ".tar.gz", true));
  EXPECT_EQ(Read(file->Path()), "x");
  EXPECT_EQ(ModeOf(file->Path()), 0600u);
}

// A process that holds `path`'s lock until the returned descriptor is
// closed (then it ends): a live run, whatever its id says.
struct Holder {
  pid_t pid = -1;
  int release = -1;
  ~Holder() {
    if (release >= 0) ::close(release);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};
void HoldLock(const std::string& path, Holder& h) {
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  h.pid = ::fork();
  if (h.pid == 0) {
    ::close(go[1]);
    ::close(ready[0]);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  h.release = go[1];
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y') << path;
}

// Only entries of the exact shape that no live run holds go: names that
// merely look alike, entries a live run holds (in this process or another,
// with an id of a process that is gone too: a run in another pid
// namespace), links and other users' entries stay, byte for byte.
TEST_F(FileopsTest, SweepRemovesOnlyUnheldEntriesOfTheExactShape) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string g = std::to_string(gone);
  const std::string r = "0123456789abcdef";
  test_support::WriteText(P("work/tavrin-install-" + g + "-" + r + "/installer.tmp"), "x");
  test_support::WriteText(P("work/tavrin-install-" + g + "-" + "fedcba9876543210"), "a file");
  test_support::WriteText(P("work/tavrin-install-" + g + "-1111111111111111/x"), "held");
  test_support::WriteText(P("work/tavrin-install-2024-notes/x"), "notes");
  test_support::WriteText(P("work/tavrin-install-" + g + "-1/x"), "old shape");
  test_support::WriteText(P("work/other-" + g + "-" + r + "/x"), "other prefix");
  test_support::WriteText(P("target/kept"), "kept");
  ASSERT_EQ(
      ::symlink(P("target").c_str(), P("work/tavrin-install-" + g + "-2222222222222222").c_str()),
      0);
  test_support::WriteText(P("work/tavrin-install-" + g + "-3333333333333333/x"), "another user's");
  ASSERT_EQ(::chown(P("work/tavrin-install-" + g + "-3333333333333333").c_str(), 65534, 65534), 0);
  Holder holder;
  HoldLock(P("work/tavrin-install-" + g + "-1111111111111111"), holder);
  auto mine = MakeStagingDir(P("work"), "tavrin-install-");
  ASSERT_TRUE(mine);

  RemoveStaleStaging(P("work"), "tavrin-install-");
  auto left = DefaultFS().ReadDir(P("work"));
  ASSERT_TRUE(left);
  std::vector<std::string> names;
  for (const auto& e : *left) names.push_back(e.name);
  EXPECT_THAT(names,
              ::testing::UnorderedElementsAre(
                  "tavrin-install-" + g + "-1111111111111111", "tavrin-install-2024-notes",
                  "tavrin-install-" + g + "-1", "other-" + g + "-" + r,
                  "tavrin-install-" + g + "-2222222222222222",
                  "tavrin-install-" + g + "-3333333333333333", base::BaseName(mine->Path())));
  EXPECT_EQ(Read(P("work/tavrin-install-" + g + "-1111111111111111/x")), "held");
  EXPECT_EQ(Read(P("work/tavrin-install-2024-notes/x")), "notes");
  EXPECT_EQ(Read(P("work/tavrin-install-" + g + "-1/x")), "old shape");
  EXPECT_EQ(Read(P("target/kept")), "kept");

  // Once the run that held it is gone, the next sweep takes it.
  ::close(std::exchange(holder.release, -1));
  ASSERT_EQ(::waitpid(std::exchange(holder.pid, -1), nullptr, 0) > 0, true);
  RemoveStaleEntries(P("work"),
                     [](std::string_view n) { return IsStagingName(n, "tavrin-install-"); });
  EXPECT_FALSE(PathExists(P("work/tavrin-install-" + g + "-1111111111111111")));
  EXPECT_TRUE(PathExists(mine->Path()));
}

// What a removal moves a version aside to names the version's entry, read
// back exactly; a name that names no entry (the shape without one, a
// planted "..") reads as none, and an entry whose name cannot be carried
// gets none.
TEST_F(FileopsTest, AMovedAsideEntryNamesWhatItWas) {
  const std::string r = "0123456789abcdef";
  for (const std::string entry : {"2.0.0", "2.0.0-beta.1+b7", "5", "1.0-5", "a b", "-"}) {
    auto name = NewNamedStagingName(kRemovalPrefix, entry);
    ASSERT_TRUE(name) << entry;
    EXPECT_EQ(EntryNamedBy(*name, kRemovalPrefix), entry) << *name;
    // Never taken for the shape that names nothing, which is swept by its
    // earlier rule.
    EXPECT_FALSE(IsStagingName(*name, kRemovalPrefix)) << *name;
  }
  for (const std::string& entry :
       std::vector<std::string>{"", ".", "..", "a/b", std::string(230, 'v')}) {
    EXPECT_FALSE(NewNamedStagingName(kRemovalPrefix, entry)) << entry;
  }
  struct Case {
    std::string name;
    std::string names;
  } cases[] = {
      {".orvo-removing-2.0.0-4242-" + r, "2.0.0"},
      {".orvo-removing-4242-" + r, ""},  // an earlier build's
      {".orvo-removing-..-4242-" + r, ""},
      {".orvo-removing-.-4242-" + r, ""},
      {".orvo-removing--4242-" + r, ""},
      {".orvo-removing-2.0.0-0-" + r, ""},
      {".orvo-removing-2.0.0-4242-" + r.substr(1), ""},
      {".orvo-removing-2.0.0", ""},
      {".orvo-extract-2.0.0-4242-" + r, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EntryNamedBy(c.name, kRemovalPrefix), c.names) << c.name;

  test_support::WriteText(P("tree/main/2.0.0/bin/tool"), "tool");
  auto aside = MoveAside(Tree(P("tree")), P("tree/main/2.0.0"));
  ASSERT_TRUE(aside) << errors::Text(aside.error());
  ASSERT_TRUE(*aside);
  EXPECT_EQ(EntryNamedBy(base::BaseName((*aside)->Path()), kRemovalPrefix), "2.0.0");
  EXPECT_EQ(Read((*aside)->Path() + "/bin/tool"), "tool");
}

// The sweep of what stopped removals left: a tree whose version the
// registry records at its place, with nothing there, goes back to it under
// the registry's lock; one whose record is gone goes, and so does one of
// the shape that names nothing; everything else stays as it is, and
// without the registry (its lock not taken) every tree that names a place
// stays.
TEST_F(FileopsTest, AStoppedRemovalsTreeGoesBackWhileRecordedAndGoesOnlyWhenNot) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string g = std::to_string(gone);
  const std::string dir = P("tree/main");
  auto aside = [&](const std::string& version, char digit) {
    return dir + "/.orvo-removing-" + version + "-" + g + "-" + std::string(16, digit);
  };
  const std::set<std::string> recorded = {dir + "/1.0.0", dir + "/1.2.0", dir + "/1.3.0",
                                          dir + "/1.4.0", dir + "/1.5.0", dir + "/1.6.0"};
  struct Case {
    const char* what;
    std::string path;  // what a stopped removal left (or what looks alike)
    bool stays;        // else it went (back, or away)
    std::string back;  // where it went back to, if it did
  };
  auto setup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(P("tree"), ec);
    std::filesystem::remove_all(P("target"), ec);
    test_support::WriteText(P("target/kept"), "kept");
    test_support::WriteText(aside("1.0.0", '1') + "/bin/tool", "1.0.0");
    test_support::WriteText(aside("1.1.0", '2') + "/bin/tool", "1.1.0");
    test_support::WriteText(aside("1.2.0", '3') + "/bin/tool", "1.2.0");
    test_support::WriteText(dir + "/1.2.0/user", "mine");
    test_support::WriteText(aside("1.3.0", '4') + "/bin/tool", "first");
    test_support::WriteText(aside("1.3.0", '5') + "/bin/tool", "second");
    test_support::WriteText(dir + "/.orvo-removing-" + g + "-6666666666666666/bin/tool", "old");
    test_support::WriteText(aside("1.4.0", '7') + "/bin/tool", "held");
    test_support::WriteText(dir + "/.orvo-removing-..-" + g + "-8888888888888888/x", "planted");
    EXPECT_EQ(::symlink(P("target").c_str(), aside("1.5.0", '9').c_str()), 0);
    if (test_support::IsRoot()) {
      test_support::WriteText(aside("1.6.0", 'a') + "/bin/tool", "theirs");
      EXPECT_EQ(::chown(aside("1.6.0", 'a').c_str(), test_support::kUnprivilegedId,
                        test_support::kUnprivilegedId),
                0);
    }
  };
  const std::vector<Case> with_registry = {
      {"recorded, its place empty: back", aside("1.0.0", '1'), false, dir + "/1.0.0"},
      {"no longer recorded: removed", aside("1.1.0", '2'), false, ""},
      {"recorded, its place taken", aside("1.2.0", '3'), true, ""},
      {"two name one recorded place", aside("1.3.0", '4'), true, ""},
      {"two name one recorded place, the other", aside("1.3.0", '5'), true, ""},
      {"an earlier build's", dir + "/.orvo-removing-" + g + "-6666666666666666", false, ""},
      {"held by a live run", aside("1.4.0", '7'), true, ""},
      {"a planted \"..\"", dir + "/.orvo-removing-..-" + g + "-8888888888888888", true, ""},
      {"a link", aside("1.5.0", '9'), true, ""},
  };

  setup();
  Holder holder;
  HoldLock(aside("1.4.0", '7'), holder);
  int locked = 0;
  RemoveStaleRemovals(Tree(P("tree")), dir,
                      [&](const std::function<void(const RecordedAt&)>& step) -> Err {
                        ++locked;
                        step([&](const std::string& p) { return recorded.contains(p); });
                        return nullptr;
                      });
  EXPECT_EQ(locked, 1);
  for (const auto& c : with_registry) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(
        std::filesystem::symlink_status(c.path).type() != std::filesystem::file_type::not_found,
        c.stays);
    if (!c.back.empty()) {
      EXPECT_EQ(Read(c.back + "/bin/tool"), "1.0.0");
    }
  }
  EXPECT_EQ(Read(dir + "/1.2.0/user"), "mine");
  EXPECT_FALSE(PathExists(dir + "/1.3.0"));
  EXPECT_FALSE(PathExists(dir + "/1.4.0"));
  EXPECT_FALSE(PathExists(dir + "/1.5.0"));
  EXPECT_EQ(Read(P("target/kept")), "kept");
  if (test_support::IsRoot()) {
    EXPECT_EQ(Read(aside("1.6.0", 'a') + "/bin/tool"), "theirs");
    EXPECT_FALSE(PathExists(dir + "/1.6.0"));
  }
  ::close(std::exchange(holder.release, -1));
  ASSERT_GT(::waitpid(std::exchange(holder.pid, -1), nullptr, 0), 0);

  // The registry's lock not taken: only the shape that names nothing goes.
  setup();
  RemoveStaleRemovals(Tree(P("tree")), dir,
                      [](const std::function<void(const RecordedAt&)>&) -> Err {
                        return errors::New("lock components.json.lock: permission denied");
                      });
  EXPECT_FALSE(PathExists(dir + "/.orvo-removing-" + g + "-6666666666666666"));
  for (const auto& c : with_registry) {
    if (c.path.find(g + "-6666") != std::string::npos) continue;
    EXPECT_TRUE(std::filesystem::symlink_status(c.path).type() !=
                std::filesystem::file_type::not_found)
        << c.what;
  }
  EXPECT_FALSE(PathExists(dir + "/1.0.0"));

  // Nothing that names a place: the registry is not asked.
  std::error_code ec;
  std::filesystem::remove_all(P("tree"), ec);
  test_support::WriteText(dir + "/1.0.0/bin/tool", "1.0.0");
  test_support::WriteText(dir + "/.orvo-removing-" + g + "-6666666666666666/bin/tool", "old");
  locked = 0;
  RemoveStaleRemovals(Tree(P("tree")), dir,
                      [&](const std::function<void(const RecordedAt&)>&) -> Err {
                        ++locked;
                        return nullptr;
                      });
  EXPECT_EQ(locked, 0);
  EXPECT_FALSE(PathExists(dir + "/.orvo-removing-" + g + "-6666666666666666"));
  EXPECT_EQ(Read(dir + "/1.0.0/bin/tool"), "1.0.0");
  if (!test_support::IsRoot()) {
    GTEST_SKIP() << "handing entries to another user needs root; left out: another user's "
                    "removal, which stays";
  }
}

// A directory at a version's place is taken away only when the tool's own
// marker beside it is free (a run that was stopped made it); anything else
// is refused, named, and left as it is.
TEST_F(FileopsTest, APlaceIsClaimedOnlyOverWhatAStoppedRunLeft) {
  const std::string place = P("tree/main/2.0.0");
  const std::string marker = P("tree/main/.2.0.0.orvo-partial");
  test_support::WriteText(place + "/user.txt", "mine");
  auto refused = ClaimPlace(Tree(P("tree")), place);
  ASSERT_FALSE(refused);
  EXPECT_THAT(errors::Text(refused.error()), ::testing::HasSubstr(place));
  EXPECT_EQ(Read(place + "/user.txt"), "mine");
  EXPECT_FALSE(PathExists(marker));

  // What a stopped run left: its marker beside it, free.
  ASSERT_EQ(::rename(place.c_str(), P("kept").c_str()), 0);
  {
    auto claim = ClaimPlace(Tree(P("tree")), place);
    ASSERT_TRUE(claim);
    test_support::WriteText(place + "/partial", "half");
    EXPECT_TRUE(PathExists(marker));
    claim->Release();  // stopped before it was done: the marker stays
  }
  EXPECT_TRUE(PathExists(marker));
  Holder holder;
  HoldLock(marker, holder);
  auto busy = ClaimPlace(Tree(P("tree")), place);
  ASSERT_FALSE(busy);
  EXPECT_THAT(errors::Text(busy.error()), ::testing::HasSubstr("another run is installing"));
  EXPECT_EQ(Read(place + "/partial"), "half");
  ::close(std::exchange(holder.release, -1));
  ASSERT_GT(::waitpid(std::exchange(holder.pid, -1), nullptr, 0), 0);
  {
    auto claim = ClaimPlace(Tree(P("tree")), place);
    ASSERT_TRUE(claim) << errors::Text(claim.error());
    EXPECT_FALSE(PathExists(place));
    ASSERT_EQ(::mkdir(place.c_str(), 0755), 0);
    claim->Done();
  }
  EXPECT_FALSE(PathExists(marker));
  EXPECT_TRUE(PathExists(place));
  EXPECT_EQ(Read(P("kept/user.txt")), "mine");
}

// The claim deletes its marker only while the name still leads to it: a
// file put at that name meanwhile stays.
TEST_F(FileopsTest, AClaimLeavesAFilePutAtItsMarkersName) {
  const std::string place = P("tree/main/3.0.0");
  const std::string marker = P("tree/main/.3.0.0.orvo-partial");
  std::filesystem::create_directories(P("tree/main"));
  for (bool done : {true, false}) {
    auto claim = ClaimPlace(Tree(P("tree")), place);
    ASSERT_TRUE(claim) << errors::Text(claim.error());
    ASSERT_TRUE(PathExists(marker));
    ASSERT_EQ(::rename(marker.c_str(), P("moved").c_str()), 0);
    test_support::WriteText(marker, "someone else's");
    if (done) {
      ASSERT_EQ(::mkdir(place.c_str(), 0755), 0);
      claim->Done();
    } else {
      claim->Release();  // nothing at the place: the marker would go
    }
    EXPECT_EQ(Read(marker), "someone else's") << (done ? "Done" : "Release");
    ASSERT_EQ(::unlink(marker.c_str()), 0);
    (void)::rmdir(place.c_str());
  }
}

// What a claim does with what it finds at the place, by whether a stopped
// run's marker is beside it and what the registry says of the version: an
// empty directory is taken (rmdir, never what is inside a directory);
// anything else without a marker is refused with what to do about it; a
// recorded version is never removed, its stray marker goes; a registry that
// cannot be read removes nothing.
TEST_F(FileopsTest, WhatAClaimDoesWithWhatItFinds) {
  enum Outcome { kTaken, kRefused, kRecorded, kUnreadable };
  struct Case {
    const char* name;
    std::function<void(const std::string& place)> plant;
    bool stale_marker;
    std::optional<bool> recorded;  // nullopt: the registry cannot be read
    Outcome outcome;
  };
  const std::string elsewhere = P("elsewhere");
  auto empty_dir = [](const std::string& place) { ASSERT_EQ(MkdirAll(place, 0755), nullptr); };
  auto with_file = [](const std::string& place) {
    test_support::WriteText(place + "/lib/left.so", "half");
  };
  auto link_to_empty = [&](const std::string& place) {
    ASSERT_EQ(MkdirAll(elsewhere, 0755), nullptr);
    ASSERT_EQ(::symlink(elsewhere.c_str(), place.c_str()), 0);
  };
  auto nothing = [](const std::string&) {};
  const std::vector<Case> cases = {
      {"an empty directory", empty_dir, false, false, kTaken},
      {"a directory with files", with_file, false, false, kRefused},
      {"a link to an empty directory", link_to_empty, false, false, kRefused},
      {"a recorded version", with_file, false, true, kRecorded},
      {"a recorded empty directory", empty_dir, false, true, kRecorded},
      {"a recorded version with a stray marker", with_file, true, true, kRecorded},
      {"a recorded version gone, its stray marker left", nothing, true, true, kRecorded},
      {"a stopped run's place, the registry unreadable", with_file, true, std::nullopt,
       kUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::RemoveTree(P("tree"));
    test_support::RemoveTree(elsewhere);
    const std::string place = P("tree/main/2.0.0");
    const std::string marker = P("tree/main/.2.0.0.orvo-partial");
    ASSERT_EQ(MkdirAll(P("tree/main"), 0755), nullptr);
    c.plant(place);
    if (c.stale_marker) test_support::WriteText(marker, "", 0600);
    const auto before = test_support::TreeSnapshot(P("tree/main"));
    const bool elsewhere_before = PathExists(elsewhere);
    int asked = 0;
    auto claim =
        ClaimPlace(Tree(P("tree")), place, {.recorded = [&]() -> Result<bool> {
                     ++asked;
                     // Asked under the claim: the marker is there and held.
                     const int probe = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
                     EXPECT_GE(probe, 0);
                     EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
                     ::close(probe);
                     if (!c.recorded)
                       return errors::Fail(errors::New("components.json is not valid JSON"));
                     return *c.recorded;
                   }});
    EXPECT_EQ(asked, 1);
    struct stat st;
    const bool place_there = ::lstat(place.c_str(), &st) == 0;
    switch (c.outcome) {
      case kTaken:
        ASSERT_TRUE(claim) << errors::Text(claim.error());
        EXPECT_FALSE(place_there);
        EXPECT_TRUE(PathExists(marker));
        claim->Release();
        EXPECT_FALSE(PathExists(marker));
        break;
      case kRefused: {
        ASSERT_FALSE(claim);
        const std::string text = errors::Text(claim.error());
        EXPECT_THAT(text, ::testing::HasSubstr(
                              place + " already exists, and no finished or running install "
                                      "recorded it"));
        EXPECT_THAT(text, ::testing::HasSubstr("`ls -la " + place + "`"));
        EXPECT_THAT(text, ::testing::HasSubstr("`rm -r " + place + "`"));
        EXPECT_EQ(test_support::TreeSnapshot(P("tree/main")), before);
        EXPECT_FALSE(PathExists(marker));
        break;
      }
      case kRecorded: {
        ASSERT_FALSE(claim);
        EXPECT_TRUE(errors::Is(claim.error(), ErrPlaceRecorded)) << errors::Text(claim.error());
        auto after = before;
        after.erase(".2.0.0.orvo-partial");
        EXPECT_EQ(test_support::TreeSnapshot(P("tree/main")), after);
        EXPECT_FALSE(PathExists(marker));
        break;
      }
      case kUnreadable:
        ASSERT_FALSE(claim);
        EXPECT_FALSE(errors::Is(claim.error(), ErrPlaceRecorded));
        EXPECT_THAT(errors::Text(claim.error()), ::testing::HasSubstr("not valid JSON"));
        EXPECT_EQ(test_support::TreeSnapshot(P("tree/main")), before);
        break;
    }
    EXPECT_EQ(PathExists(elsewhere), elsewhere_before);
  }
}

// A marker beside a recorded version goes only when it is this user's
// regular file and no live run holds it.
// Room for a link at a version's place goes as the row LinkPlace admits:
// a link (never followed) and an empty directory go; a directory with
// content and anything else stay, in the words `sdk link` reports.
TEST_F(FileopsTest, ALinkPlaceIsClearedOnlyOfALinkOrAnEmptyDirectory) {
  test_support::WriteText(P("target/kept"), "kept");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
    bool cleared;
    std::string said;  // after "failed to remove existing symlink <place>"
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, false, ""},
      {"a link",
       [&](const std::string& at) { ASSERT_EQ(::symlink(P("target").c_str(), at.c_str()), 0); },
       true, ""},
      {"an empty directory", [](const std::string& at) { ASSERT_EQ(::mkdir(at.c_str(), 0755), 0); },
       true, ""},
      {"a directory with content",
       [](const std::string& at) { test_support::WriteText(at + "/bin/orvo", "sdk"); }, false,
       ": remove " + P("tree/main/1.0.0") + ": directory not empty"},
      {"a regular file", [](const std::string& at) { test_support::WriteText(at, "file"); }, false,
       ": not a link or an empty directory"},
  };
  ASSERT_EQ(MkdirAll(P("tree/main"), 0755), nullptr);
  auto holder = Tree(P("tree")).OpenDir(P("tree/main"));
  ASSERT_TRUE(holder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string at = P("tree/main/1.0.0");
    c.plant(at);
    auto cleared = ClearLinkPlace(*holder, "1.0.0");
    if (c.said.empty()) {
      ASSERT_TRUE(cleared) << errors::Text(cleared.error());
      EXPECT_EQ(*cleared, c.cleared);
      EXPECT_FALSE(test_support::Exists(at));
    } else {
      ASSERT_FALSE(cleared);
      EXPECT_EQ(errors::Text(cleared.error())
                    .rfind("failed to remove existing symlink " + at + c.said, 0),
                0u)
          << errors::Text(cleared.error());
      EXPECT_TRUE(test_support::Exists(at));
    }
    EXPECT_EQ(Read(P("target/kept")), "kept");
    test_support::RemoveTree(at);
  }
}

TEST_F(FileopsTest, AStrayMarkerGoesOnlyWhenItIsFreeAndTheTools) {
  const std::string place = P("tree/main/2.0.0");
  const std::string marker = P("tree/main/.2.0.0.orvo-partial");
  test_support::WriteText(place + "/bin/orvo", "sdk");
  test_support::WriteText(P("target"), "kept");

  test_support::WriteText(marker, "", 0600);
  {
    Holder holder;
    HoldLock(marker, holder);
    RemoveStrayPlaceMarker(Tree(P("tree")), place);
    EXPECT_TRUE(PathExists(marker));  // a live run holds it
  }
  ASSERT_EQ(::chown(marker.c_str(), 65534, 65534), 0);
  RemoveStrayPlaceMarker(Tree(P("tree")), place);
  EXPECT_TRUE(PathExists(marker));  // another user's
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  ASSERT_EQ(::symlink(P("target").c_str(), marker.c_str()), 0);
  RemoveStrayPlaceMarker(Tree(P("tree")), place);
  EXPECT_TRUE(test_support::Exists(marker));  // a link
  EXPECT_EQ(Read(P("target")), "kept");
  ASSERT_EQ(::unlink(marker.c_str()), 0);

  test_support::WriteText(marker, "", 0600);
  RemoveStrayPlaceMarker(Tree(P("tree")), place);
  EXPECT_FALSE(PathExists(marker));
  EXPECT_EQ(Read(place + "/bin/orvo"), "sdk");
}

// A free marker proves that a run of the tool's stopped while placing a
// version, not that what stands at the place now is what it made: only a
// directory of this user's goes. Another user's directory, a link and a
// file at the place are refused, named, and stay with the marker, byte for
// byte, and so does what a link leads to.
TEST_F(FileopsTest, AStoppedRunsPlaceGoesOnlyWhenItIsThisUsersDirectory) {
  const std::string place = P("tree/main/2.0.0");
  const std::string marker = P("tree/main/.2.0.0.orvo-partial");
  const std::string elsewhere = P("elsewhere");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string why;
  } cases[] = {
      {"another user's directory",
       [&] {
         test_support::WriteText(place + "/theirs.txt", "theirs");
         ASSERT_EQ(::chown(place.c_str(), 65534, 65534), 0);
       },
       place + " belongs to another user (uid 65534)"},
      {"a link to a directory", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), place.c_str()), 0); },
       place + " is a symbolic link"},
      {"a file", [&] { test_support::WriteText(place, "a file"); }, place + " is not a directory"},
  };
  test_support::WriteText(elsewhere + "/kept.txt", "kept");
  const auto elsewhere_before = test_support::TreeSnapshot(elsewhere);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::RemoveTree(P("tree"));
    ASSERT_EQ(MkdirAll(P("tree/main"), 0755), nullptr);
    c.plant();
    test_support::WriteText(marker, "", 0600);
    const auto before = test_support::TreeSnapshot(P("tree/main"));
    auto claim = ClaimPlace(Tree(P("tree")), place);
    ASSERT_FALSE(claim);
    EXPECT_THAT(errors::Text(claim.error()), ::testing::HasSubstr(c.why));
    EXPECT_EQ(test_support::TreeSnapshot(P("tree/main")), before);
    EXPECT_EQ(test_support::TreeSnapshot(elsewhere), elsewhere_before);
  }
}

// What a walk down an installation does with a link it meets: only a link
// that nobody but this user, root or the tree's owner could have made or
// changed is followed (once: a channel moved elsewhere; the tree owner's
// only to a directory of theirs); every other one stops the walk, naming the link, its owner
// and where it leads, and a tree that follows no link refuses even that
// one. A link that leads nowhere is
// no "nothing there": it is named too. The root itself may be a link.
TEST_F(FileopsTest, AWalkFollowsOnlyALinkNobodyElseCouldHaveMade) {
  const std::string root = P("inst");
  const std::string holder = root + "/comp";
  const std::string link = holder + "/main";
  const std::string moved = P("disk2/main");
  // The tree is reached through a link to its root, and names what it
  // finds by that path.
  const std::string top = P("inst-link");
  const std::string shown_holder = top + "/comp";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool follows_users_links;
    std::string refused;  // empty: followed
    bool needs_root = false;
  } cases[] = {
      {"this user's link", [] {}, true, ""},
      {"this user's link in a sticky shared directory",
       [&] { ASSERT_EQ(::chmod(holder.c_str(), 01777), 0); }, true, ""},
      {"another user's link",
       [&] { ASSERT_EQ(::lchown(link.c_str(), test_support::kUnprivilegedId, 0), 0); }, true,
       "its owner is neither this user nor root", true},
      {"in a directory others may write", [&] { ASSERT_EQ(::chmod(holder.c_str(), 0777), 0); },
       true, "users other than its owner may write to " + shown_holder + " (mode 0777)"},
      {"in another user's directory",
       [&] { ASSERT_EQ(::chown(holder.c_str(), test_support::kUnprivilegedId, 0), 0); }, true,
       shown_holder + " belongs to uid 65534", true},
      // Root working in a tree another user owns: that user's link in a
      // directory of theirs is followed to a directory of theirs, not to
      // one of root's; a third user's is not followed at all.
      {"the tree owner's link in their directory",
       [&] {
         for (const std::string& p : {root, holder, link, moved})
           ASSERT_EQ(::lchown(p.c_str(), test_support::kUnprivilegedId, 0), 0);
       },
       true, "", true},
      {"the tree owner's link to a directory of root's",
       [&] {
         for (const std::string& p : {root, holder, link})
           ASSERT_EQ(::lchown(p.c_str(), test_support::kUnprivilegedId, 0), 0);
       },
       true,
       "owned by uid 65534: it counts as " + OwnerText(test_support::kUnprivilegedId) +
           "'s (it is theirs), and such a link is followed only to a directory of theirs that "
           "nobody else may write to; it leads to a directory of root (uid 0)",
       true},
      {"a third user's link in the tree owner's directory",
       [&] {
         for (const std::string& p : {root, holder})
           ASSERT_EQ(::lchown(p.c_str(), test_support::kUnprivilegedId, 0), 0);
         ASSERT_EQ(::lchown(link.c_str(), test_support::kUnprivilegedId - 1, 0), 0);
       },
       true,
       "owned by uid 65533: its owner is neither this user, root, nor the installation "
       "directory's owner (uid 65534)",
       true},
      {"leading nowhere", [&] { test_support::RemoveTree(moved); }, true,
       "which cannot be opened as a directory"},
      {"in a tree that follows no link", [] {}, false, "no link is followed there"},
  };
  // A case that needs root is left out as another user, and the test then
  // says so with a skip once the other cases ran.
  std::vector<std::string> left_out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !test_support::IsRoot()) {
      left_out.push_back(c.what);
      continue;
    }
    test_support::RemoveTree(P("inst"));
    test_support::RemoveTree(P("disk2"));
    test_support::WriteText(moved + "/1.0.0/f", "data");
    ASSERT_EQ(MkdirAll(holder, 0755), nullptr);
    ASSERT_EQ(::symlink(moved.c_str(), link.c_str()), 0);
    c.arrange();
    ASSERT_EQ(::symlink(root.c_str(), top.c_str()) == 0 || errno == EEXIST, true);
    const Tree tree = c.follows_users_links ? InstallLayout(top) : Tree(top);
    auto walked = tree.Walk(top + "/comp/main/1.0.0");
    if (c.refused.empty()) {
      ASSERT_TRUE(walked) << errors::Text(walked.error());
      EXPECT_TRUE(walked->Levels()[2].via_link);
      auto st = walked->Last().Stat("f");
      EXPECT_TRUE(st && S_ISREG(st->st_mode));
      continue;
    }
    ASSERT_FALSE(walked);
    const std::string text = errors::Text(walked.error());
    EXPECT_THAT(text, ::testing::HasSubstr(top + "/comp/main is a symbolic link to " + moved));
    EXPECT_THAT(text, ::testing::HasSubstr(c.refused));
    EXPECT_FALSE(errors::IsNotExist(walked.error()));
  }
  if (!left_out.empty()) {
    std::string which;
    for (const auto& what : left_out) which += (which.empty() ? "" : "; ") + what;
    GTEST_SKIP() << "handing entries to another user needs root; left out: " << which;
  }
}

// The directories a removal leaves empty go by handle, deepest first, up
// to the first that holds something; never the root of the tree nor
// anything outside it, and never through a link the walk followed (the
// link and where it leads are the user's).
TEST_F(FileopsTest, EmptiedParentsGoUpToTheRootAndNoFurther) {
  test_support::WriteText(P("base/keep"), "k");
  ASSERT_EQ(MkdirAll(P("base/a/b/c"), 0755), nullptr);
  Tree(P("base")).RemoveEmptyParents(P("base/a/b/c/removed-file"));
  EXPECT_FALSE(PathExists(P("base/a")));
  EXPECT_EQ(Read(P("base/keep")), "k");

  ASSERT_EQ(MkdirAll(P("base/install/a/b"), 0755), nullptr);
  Tree(P("base/install")).RemoveEmptyParents(P("base/install/a/b/removed"));
  EXPECT_FALSE(PathExists(P("base/install/a")));
  EXPECT_TRUE(PathExists(P("base/install")));
  // A path outside the root leaves everything as it is.
  ASSERT_EQ(MkdirAll(P("other/x"), 0755), nullptr);
  Tree(P("base/install")).RemoveEmptyParents(P("other/x/removed"));
  EXPECT_TRUE(PathExists(P("other/x")));

  // A channel that is the user's link to a directory elsewhere: the walk
  // follows it, and the removal of emptied parents stops there.
  ASSERT_EQ(MkdirAll(P("elsewhere/main"), 0755), nullptr);
  ASSERT_EQ(MkdirAll(P("base/install/comp"), 0755), nullptr);
  ASSERT_EQ(::symlink(P("elsewhere/main").c_str(), P("base/install/comp/main").c_str()), 0);
  InstallLayout(P("base/install")).RemoveEmptyParents(P("base/install/comp/main/1.0.0"));
  EXPECT_TRUE(test_support::Exists(P("base/install/comp/main")));
  EXPECT_TRUE(PathExists(P("elsewhere/main")));
}

// An empty directory a claim took from a version's place comes back when
// the claim is let go with nothing at the place (the install failed): with
// its owner and mode, and without the marker. A finished install, or one
// that left something at the place, gets nothing put back.
TEST_F(FileopsTest, AClaimPutsAnEmptiedPlaceBackAsItWas) {
  const std::string place = P("tree/main/2.0.0");
  const std::string marker = P("tree/main/.2.0.0.orvo-partial");
  const uid_t owner = test_support::IsRoot() ? test_support::kUnprivilegedId : ::geteuid();
  auto empty_place = [&] {
    test_support::RemoveTree(P("tree"));
    ASSERT_EQ(MkdirAll(place, 0755), nullptr);
    ASSERT_EQ(::chmod(place.c_str(), 02750), 0);
    ASSERT_EQ(::chown(place.c_str(), owner, owner), 0);
  };
  empty_place();
  {
    auto claim = ClaimPlace(Tree(P("tree")), place);
    ASSERT_TRUE(claim) << errors::Text(claim.error());
    EXPECT_FALSE(PathExists(place));
    claim->Release();
  }
  struct stat st {};
  ASSERT_EQ(::lstat(place.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 02750u);
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(st.st_gid, owner);
  EXPECT_FALSE(PathExists(marker));

  // Finished: the version stays as the install made it.
  empty_place();
  {
    auto claim = ClaimPlace(Tree(P("tree")), place);
    ASSERT_TRUE(claim);
    test_support::WriteText(place + "/bin/orvo", "sdk");
    claim->Done();
  }
  EXPECT_EQ(Read(place + "/bin/orvo"), "sdk");
  EXPECT_EQ(ModeOf(place) & 07777, 0755u);

  // Stopped with its files at the place: they stay for a later run, with
  // the marker.
  empty_place();
  {
    auto claim = ClaimPlace(Tree(P("tree")), place);
    ASSERT_TRUE(claim);
    test_support::WriteText(place + "/partial", "half");
    claim->Release();
  }
  EXPECT_EQ(Read(place + "/partial"), "half");
  EXPECT_TRUE(PathExists(marker));
}

using test_support::TreeSnapshot;

// Runs `body` in a child with a mount namespace of its own (what it mounts
// goes with it). Returns what body returns: empty when it passed, "skip: "
// and a reason when mounting is not allowed here.
std::string InMountNamespace(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string text;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      text = std::string("skip: no mount namespace: ") + std::strerror(errno);
    } else {
      text = body();
    }
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child did not end normally: " + text;
  return text;
}

// A tree with a mount point anywhere in it (a bind mount of a directory or
// a file of the same file system, another file system, the tree itself) is
// refused before its first entry goes, naming the mount point; the tree
// and what is mounted in it stay, byte for byte.
TEST_F(FileopsTest, RemoveAllNeverCrossesAMountPoint) {
  struct Case {
    const char* what;
    const char* mount_at;  // below "tree"; empty: the tree itself
    const char* kind;      // "dir", "file" or "tmpfs"
  } cases[] = {
      {"bind mount of a directory", "data", "dir"},
      {"bind mount deep down", "a/b/c/data", "dir"},
      {"bind mount of a file", "a/file.txt", "file"},
      {"another file system", "a/tmp", "tmpfs"},
      {"the tree itself", "", "dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tree = P(std::string("t-") + std::to_string(&c - cases) + "/tree");
    const std::string mounted = P(std::string("t-") + std::to_string(&c - cases) + "/outside");
    test_support::WriteText(tree + "/top.txt", "top");
    test_support::WriteText(tree + "/a/file.txt", "tree's file");
    test_support::WriteText(tree + "/a/b/c/data/.keep", "");
    test_support::WriteText(tree + "/a/tmp/.keep", "");
    test_support::WriteText(tree + "/data/.keep", "");
    test_support::WriteText(mounted + "/precious.txt", "precious");
    test_support::WriteText(mounted + "/locked/inner.txt", "inner");
    ASSERT_EQ(::chmod((mounted + "/locked").c_str(), 0500), 0);
    if (std::string(c.kind) == "file") {
      ::unlink((mounted + "/precious.txt").c_str());
      ::chmod((mounted + "/locked").c_str(), 0700);
      std::filesystem::remove_all(mounted);
      test_support::WriteText(mounted, "precious file");
    }
    const std::string at = *c.mount_at ? tree + "/" + c.mount_at : tree;
    const std::string result = InMountNamespace([&]() -> std::string {
      int rc = std::string(c.kind) == "tmpfs"
                   ? ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m")
                   : ::mount(mounted.c_str(), at.c_str(), nullptr, MS_BIND, nullptr);
      if (rc != 0) return std::string("skip: mount not allowed: ") + std::strerror(errno);
      if (std::string(c.kind) == "tmpfs") test_support::WriteText(at + "/on-tmpfs", "tmpfs");
      const auto before = TreeSnapshot(base::DirName(tree));
      Err e = DefaultFS().RemoveAll(tree);
      if (!e) return "the removal succeeded";
      const std::string text = errors::Text(e);
      if (text.find(at + " is a mount point") == std::string::npos) return "message: " + text;
      if (TreeSnapshot(base::DirName(tree)) != before) return "something was removed or changed";
      return "";
    });
    if (result.starts_with("skip: ")) GTEST_SKIP() << result.substr(6);
    EXPECT_EQ(result, "");
    if (std::string(c.kind) != "file") {
      EXPECT_EQ(Read(mounted + "/precious.txt"), "precious");
      EXPECT_EQ(ModeOf(mounted + "/locked"), 0500u);
    } else {
      EXPECT_EQ(Read(mounted), "precious file");
    }
    // Without the mount the same tree goes.
    EXPECT_EQ(DefaultFS().RemoveAll(tree), nullptr);
    EXPECT_FALSE(PathExists(tree));
    ::chmod((mounted + "/locked").c_str(), 0700);
  }
}

// Directories an installer may leave that their owner can read but not
// search (0400, 0600), nor read (0300), nor anything (0000), nested too;
// "share/ro/deeper/data" is a plain directory inside two of them. The
// innermost are locked first, while their parents still let us in.
void MakeLockedTree(const std::string& tree) {
  struct Dir {
    const char* path;
    mode_t mode;
  } dirs[] = {{"share/closed/inner", 0000}, {"share/closed", 0000}, {"share/ro/deeper", 0400},
              {"share/ro", 0400},           {"share/rw", 0600},     {"share/wx", 0300}};
  for (const auto& d : dirs) test_support::WriteText(tree + "/" + d.path + "/f", "x");
  test_support::WriteText(tree + "/share/ro/deeper/data/.keep", "");
  test_support::WriteText(tree + "/bin/orvo", "#!/bin/sh\n");
  for (const auto& d : dirs) ASSERT_EQ(::chmod((tree + "/" + d.path).c_str(), d.mode), 0) << d.path;
}

// Run as a normal user, a version holding directories its owner cannot
// search or read goes whole, by either removal: the look for mount points
// opens them up before it looks at their entries, as the removal does.
TEST_F(FileopsTest, ANormalUserRemovesDirectoriesItsOwnerCannotSearch) {
  const std::string root = P("sdk");
  const std::string version = root + "/orvo-sdk/main/1.0.0";
  struct Case {
    const char* what;
    std::function<Err()> remove;
  } cases[] = {
      {"by its path", [&] { return DefaultFS().RemoveAll(version); }},
      {"inside its tree", [&] { return Tree(root).RemoveAll(version); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeLockedTree(version);
    ASSERT_NO_FATAL_FAILURE(test_support::GiveToUnprivilegedUser(dir_));
    const auto run = test_support::RunUnprivileged([&]() -> std::string {
      Err e = c.remove();
      return e ? "failed: " + errors::Text(e) : "";
    });
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.result, "");
    EXPECT_FALSE(test_support::Exists(version));
    EXPECT_TRUE(test_support::Exists(root + "/orvo-sdk/main"));
    test_support::RemoveTree(version);
  }
}

// A removal refused for a mount point deep in the tree leaves every mode as
// it was, those the look opened up on its way included (they are put back
// through the look's own handles); run as a normal user, who needs them
// opened up.
TEST_F(FileopsTest, ARefusedRemovalLeavesEveryModeAsItWas) {
  if (!test_support::IsRoot())
    GTEST_SKIP() << "it mounts, and its checks look into directories of mode 0000: both need root";
  const std::string tree = P("tree"), mounted = P("outside");
  test_support::WriteText(mounted + "/precious.txt", "precious");
  MakeLockedTree(tree);
  ASSERT_NO_FATAL_FAILURE(test_support::GiveToUnprivilegedUser(dir_));
  const auto before = TreeSnapshot(tree);
  const auto outside = TreeSnapshot(mounted);
  // Inside two directories the look has to open up to reach it.
  const std::string at = tree + "/share/ro/deeper/data";
  const std::string result = InMountNamespace([&]() -> std::string {
    if (::mount(mounted.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return std::string("skip: mount not allowed: ") + std::strerror(errno);
    if (std::string why = test_support::DropToUnprivilegedUser(); !why.empty())
      return "skip: " + why;
    Err e = DefaultFS().RemoveAll(tree);
    if (!e) return "the removal succeeded";
    const std::string text = errors::Text(e);
    if (text.find(at + " is a mount point") == std::string::npos) return "message: " + text;
    return "";
  });
  if (result.starts_with("skip: ")) GTEST_SKIP() << result.substr(6);
  EXPECT_EQ(result, "");
  EXPECT_EQ(TreeSnapshot(tree), before);
  EXPECT_EQ(TreeSnapshot(mounted), outside);
}

// What Tree::RemoveAll removes and refuses: `path` must lie inside `root`
// by its components; no directory between them may be a link, while the
// root itself may lie behind one and the entry itself goes as a link.
// Whatever is refused, nothing is removed, outside or inside.
TEST_F(FileopsTest, TreeRemoveAllRefusesLinksOnTheWayAndPathsOutsideTheRoot) {
  struct Case {
    const char* what;
    std::string root, path;
    std::string refusal;  // empty: the removal succeeds
    std::string gone;     // what the success removes
  } cases[] = {
      {"a version", P("sdk"), P("sdk/orvo-sdk/main/1.0.0"), "", P("sdk/orvo-sdk/main/1.0.0")},
      {"the root behind a link", P("home-link/sdk"), P("home-link/sdk/orvo-sdk/main/1.0.0"), "",
       P("sdk/orvo-sdk/main/1.0.0")},
      {"the entry is a link", P("sdk"), P("sdk/orvo-sdk/main/linked"), "",
       P("sdk/orvo-sdk/main/linked")},
      {"a missing version", P("sdk"), P("sdk/orvo-sdk/main/9.9.9"), "", ""},
      {"a missing channel", P("sdk"), P("sdk/orvo-sdk/beta/1.0.0"), "", ""},
      {"a channel that is a link", P("sdk"), P("sdk/orvo-sdk/swapped/1.0.0"),
       P("sdk/orvo-sdk/swapped") + " is a symbolic link", ""},
      {"a component that is a link", P("sdk"), P("sdk/linked-sdk/main/1.0.0"),
       P("sdk/linked-sdk") + " is a symbolic link", ""},
      {"a path outside the root", P("sdk"), P("outside/main/1.0.0"), "does not lie inside", ""},
      {"a path that climbs out", P("sdk"), P("sdk/../outside/main/1.0.0"), "does not lie inside",
       ""},
      {"a sibling sharing a prefix", P("sdk"), P("sdk-other/main/1.0.0"), "does not lie inside",
       ""},
      {"the root itself", P("sdk"), P("sdk"), "does not lie inside", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      test_support::RemoveTree(e.path().string());
    test_support::WriteText(P("sdk/orvo-sdk/main/1.0.0/bin/orvo"), "#!/bin/sh\n");
    test_support::WriteText(P("outside/main/1.0.0/precious"), "keep");
    test_support::WriteText(P("sdk-other/main/1.0.0/precious"), "keep");
    ASSERT_EQ(::symlink(P("outside").c_str(), P("sdk/linked-sdk").c_str()), 0);
    ASSERT_EQ(::symlink(P("outside/main").c_str(), P("sdk/orvo-sdk/swapped").c_str()), 0);
    ASSERT_EQ(::symlink(P("outside/main/1.0.0").c_str(), P("sdk/orvo-sdk/main/linked").c_str()), 0);
    ASSERT_EQ(::symlink(dir_.c_str(), P("home-link").c_str()), 0);
    const auto before = TreeSnapshot(dir_);

    Err e = Tree(c.root).RemoveAll(c.path);
    if (c.refusal.empty()) {
      EXPECT_EQ(e, nullptr) << errors::Text(e);
      if (!c.gone.empty()) {
        EXPECT_FALSE(test_support::Exists(c.gone));
        EXPECT_TRUE(test_support::Exists(base::DirName(c.gone)));
      }
      EXPECT_EQ(Read(P("outside/main/1.0.0/precious")), "keep");
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_THAT(errors::Text(e), ::testing::HasSubstr(c.refusal));
      EXPECT_EQ(TreeSnapshot(dir_), before);
    }
  }
}

// The race the walk by handle closes: the removal is held at its first
// open, after every check a caller could make, while the channel directory
// is swapped for a link to a directory that holds a version of the same
// name. The removal refuses; neither the swapped-out version nor what the
// link points to loses anything.
TEST_F(FileopsTest, TreeRemoveAllRefusesALinkSwappedInAfterTheChecks) {
  const std::string root = P("sdk"), channel = root + "/orvo-sdk/main";
  test_support::WriteText(channel + "/1.0.0/bin/orvo", "#!/bin/sh\n");
  test_support::WriteText(P("outside/1.0.0/precious"), "keep");
  const auto outside = TreeSnapshot(P("outside"));
  const auto version = TreeSnapshot(channel);
  const int report = ::memfd_create("removal-report", MFD_CLOEXEC);
  ASSERT_GE(report, 0);
  auto run = test_support::trace::HoldAtOpen(
      [&] {
        Err e = Tree(root).RemoveAll(channel + "/1.0.0");
        const std::string text = e ? errors::Text(e) : "removed";
        (void)!::write(report, text.data(), text.size());
        ::_exit(0);
      },
      [&](const std::string& path) { return base::IsWithin(root, path); },
      [&] {
        ASSERT_EQ(::rename(channel.c_str(), (channel + ".real").c_str()), 0);
        ASSERT_EQ(::symlink(P("outside").c_str(), channel.c_str()), 0);
      });
  if (!run.traced) GTEST_SKIP() << "cannot trace system calls here: " << run.why;
  ASSERT_TRUE(run.held) << "the removal never opened anything below " << root;
  EXPECT_EQ(run.exit_code, 0);
  char buf[4096];
  const ssize_t n = ::pread(report, buf, sizeof buf, 0);
  ::close(report);
  const std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_THAT(text, ::testing::HasSubstr(channel + " is a symbolic link"));
  EXPECT_EQ(TreeSnapshot(P("outside")), outside);
  EXPECT_EQ(TreeSnapshot(channel + ".real"), version);
}

// A source directory its owner cannot read (0000, 0300, 0400) is opened up
// for the copy and put back afterwards; the copy gets its mode. Run as a
// user the permission bits bind (root reads everything).
TEST_F(FileopsTest, CopyTreeCopiesDirectoriesItsOwnerCannotRead) {
  if (!test_support::IsRoot())
    GTEST_SKIP() << "its checks look into directories of mode 0000, which only root can";
  const std::string from = P("src"), to = P("dst");
  test_support::WriteText(from + "/closed/inner/file.txt", "inside");
  test_support::WriteText(from + "/readonly/file.txt", "readable");
  test_support::WriteText(from + "/writeonly/file.txt", "search");
  ASSERT_NO_FATAL_FAILURE(test_support::GiveToUnprivilegedUser(dir_));
  ASSERT_EQ(::chmod((from + "/closed/inner").c_str(), 0000), 0);
  ASSERT_EQ(::chmod((from + "/closed").c_str(), 0000), 0);
  ASSERT_EQ(::chmod((from + "/readonly").c_str(), 0400), 0);
  ASSERT_EQ(::chmod((from + "/writeonly").c_str(), 0300), 0);
  const auto run = test_support::RunUnprivileged([&]() -> std::string {
    Err e = CopyTree(from, to);
    return e ? "failed: " + errors::Text(e) : "";
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.result, "");
  for (const char* d : {"", "/closed", "/closed/inner", "/readonly", "/writeonly"}) {
    EXPECT_EQ(ModeOf(from + d), ModeOf(to + d)) << d;
  }
  EXPECT_EQ(ModeOf(from + "/closed"), 0000u);
  EXPECT_EQ(ModeOf(from + "/closed/inner"), 0000u);
  EXPECT_EQ(ModeOf(from + "/readonly"), 0400u);
  EXPECT_EQ(Read(to + "/closed/inner/file.txt"), "inside");
  EXPECT_EQ(Read(to + "/readonly/file.txt"), "readable");
  EXPECT_EQ(Read(to + "/writeonly/file.txt"), "search");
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
