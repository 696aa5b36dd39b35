// The table of what the tool may delete, run or trust: README.md's rows
// name the functions of rows.h and the predicates they are made of, and
// each row's function answers its own cases (it holds, it is refused with
// what was found, it could not look) on real files.
#include "fileops/rows.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "fileops/context.h"
#include "fileops/filesystem.h"
#include "fileops/lock_file.h"
#include "fileops/proofs.h"
#include "fileops/tree.h"
#include "tests/support/files.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir_test.h"
#include "tests/support/unprivileged.h"

namespace orvo::fileops {
namespace {

using ::testing::HasSubstr;
using Outcome = Verdict::Outcome;

// Compares the README table with the headers as text, then puts real entries on disk and compares
// what the row functions answer with the answer wanted. Most row tests hand ForEach a list of
// cases and a lambda: it empties the folder t, lets the case plant its entries, calls the lambda
// and passes the verdict to Expect. Plants steer the lambda through captured variables, such as a
// lock mode or an open file, so a new variable must be put back by the lambda or set by every
// plant. Code after a ForEach works on what the last case that ran left in t.
constexpr const char* kTableHeading = "## What the tool may delete, run or trust";

// The cells of each row of the README's table, by row; no rows when the
// section or its table is missing.
std::vector<std::vector<std::string>> ReadmeRows(const std::string& readme) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(readme);
  std::string line;
  bool in_section = false;
  // Counts table lines over the whole section, not per table, so a second table in the same
  // section would have its header and rule line taken as rows.
  int table_line = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) {
      // The next "## " heading ends the search. A "### " heading does not match the prefix, so a
      // subsection still belongs to the section.
      if (in_section) break;
      in_section = line == kTableHeading;
      continue;
    }
    if (!in_section || !line.starts_with("|")) continue;
    // The header and the line under it are no rows.
    if (++table_line <= 2) continue;
    std::vector<std::string> cells;
    // A row must begin with "| " and end with " |" with no blank after it, because the cut goes by
    // length: "| a | b |" has 9 characters, and the 5 from index 2 on are "a | b". A trailing
    // blank would leave the closing bar in the last cell.
    std::string rest = line.substr(2, line.size() - 4);  // "| " ... " |"
    // Takes one cell per round and drops the separator: from "a | b" the match at 1 yields "a",
    // and the rest starts at 4 with "b". A cell's own text must not contain " | ", or it is split
    // in two and the test's check for five cells fails.
    for (size_t at; (at = rest.find(" | ")) != std::string::npos; rest = rest.substr(at + 3)) {
      cells.push_back(rest.substr(0, at));
    }
    // The last cell has no separator after it, so the loop leaves it in the rest. A row with a
    // single cell comes through here alone.
    cells.push_back(rest);
    rows.push_back(std::move(cells));
  }
  return rows;
}

// The names in backticks of a cell.
std::set<std::string> Names(std::string_view cell) {
  std::set<std::string> names;
  // The backticks must enclose one plain identifier. A qualified name or one written with
  // parentheses, such as `a::b` or `f()`, is not picked up, so a row written that way counts as
  // naming nothing.
  const std::regex name("`([A-Za-z_][A-Za-z0-9_]*)`");
  // The iterator walks a std::string and keeps iterators into it, so the view is copied into a
  // local that lives as long as the loop.
  const std::string text(cell);
  for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// The functions a header declares at namespace scope.
std::set<std::string> Declared(const std::string& header) {
  std::set<std::string> names;
  std::istringstream in(header);
  std::string line;
  // Reads declarations line by line: a return type at the very start of the line, blanks, a name
  // and an opening parenthesis. Comments, indented continuation lines, using lines and extern
  // constants do not fit. A return type with a space, a comma, & or * in it, or a leading word
  // such as inline, does not fit either, so a function declared that way would drop out of the
  // comparison.
  const std::regex declaration(R"(^[A-Za-z_][A-Za-z0-9_:<>]*\s+([A-Za-z_][A-Za-z0-9_]*)\()");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, declaration)) names.insert(m[1]);
  }
  return names;
}

// The README's table and the code are held to each other: every row names
// its predicates, each declared in proofs.h, replace.h or the lock
// module's, and the functions of rows.h that answer it; every predicate of
// proofs.h and every function of rows.h is named by some row.
TEST(RowsTableTest, TheReadmeTableNamesTheCodesFunctionsAndPredicates) {
  const auto rows = ReadmeRows(test_support::ReadText(ORVO_SOURCE_DIR "/README.md"));
  // Stops here when the heading was reworded or the table moved, since the loop over the rows
  // would otherwise run zero times and the message would point elsewhere.
  ASSERT_FALSE(rows.empty()) << "README.md has no table under \"" << kTableHeading << "\"";
  const auto proofs = Declared(test_support::ReadText(ORVO_SOURCE_DIR "/src/fileops/proofs.h"));
  const auto shapes = Declared(test_support::ReadText(ORVO_SOURCE_DIR "/src/fileops/replace.h"));
  const auto liveness = Declared(test_support::ReadText(ORVO_SOURCE_DIR "/src/fileops/lock.h"));
  const auto functions = Declared(test_support::ReadText(ORVO_SOURCE_DIR "/src/fileops/rows.h"));
  // An empty set would let the two closing loops pass without checking anything, for example after
  // a change of header style that the pattern no longer matches.
  ASSERT_FALSE(proofs.empty());
  ASSERT_FALSE(functions.empty());
  // Collect what the rows mention while the rows are checked against the headers. The loops at the
  // end then go the other way, from the headers to the rows.
  std::set<std::string> named, answering;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1));
    // The fourth and fifth cells are read by index below, so a row of another width has to end the
    // test here rather than be read out of bounds.
    ASSERT_EQ(rows[i].size(), 5u);
    const std::string& predicate_cell = rows[i][3];
    const auto predicates = Names(predicate_cell);
    // Only a row whose proof asks nothing (a runner's) says so.
    EXPECT_TRUE(!predicates.empty() || predicate_cell == "none") << "the row names no predicate";
    for (const auto& p : predicates) {
      // A predicate may come from any of the three headers, but the closing loop demands a row
      // only for those of proofs.h: replace.h and lock.h may declare functions that no row
      // mentions.
      EXPECT_TRUE(proofs.contains(p) || shapes.contains(p) || liveness.contains(p))
          << p << " is declared nowhere";
      named.insert(p);
    }
    const auto answers = Names(rows[i][4]);
    EXPECT_FALSE(answers.empty()) << "no function answers the row";
    for (const auto& f : answers) {
      EXPECT_TRUE(functions.contains(f)) << f << " is not a function of rows.h";
      answering.insert(f);
    }
  }
  for (const auto& p : proofs) EXPECT_TRUE(named.contains(p)) << p << " is named by no row";
  for (const auto& f : functions) {
    EXPECT_TRUE(answering.contains(f)) << f << " answers no row";
  }
}

// What a caller reports of a verdict keeps its text and its chain, and
// still tells a refusal from a look that failed.
TEST(VerdictTest, ItsErrorKeepsTheTextTheCausesAndTheOutcome) {
  // A verdict that holds turns into the null error, so a caller can return it like any other
  // success.
  EXPECT_EQ(Verdict::Holds().Error(), nullptr);

  const Verdict refused = Verdict::Refused("/x/config is not there", ErrNotThere);
  const Err r = refused.Error();
  EXPECT_EQ(errors::Text(r), refused.Text());
  EXPECT_TRUE(errors::Is(r, ErrNotThere));
  // The refusal matches two sentinels at once, its particular reason and the general ErrRefused,
  // so callers can ask at whichever level they need.
  EXPECT_TRUE(errors::Is(r, ErrRefused));
  EXPECT_FALSE(LookFailed(r));

  const Verdict blind = Verdict::CouldNotLook(PathError("lstat", "/x/config", EACCES));
  const Err b = blind.Error();
  EXPECT_EQ(errors::Text(b), blind.Text());
  EXPECT_EQ(errors::Text(b), "lstat /x/config: permission denied");
  // The errno stays reachable through the verdict, so a caller can still tell a permission problem
  // from other failed looks without reading the text.
  EXPECT_TRUE(errors::IsErrno(b, EACCES));
  EXPECT_TRUE(LookFailed(b));
  // A failed look must not match ErrRefused. If it did, code that acts on a refusal would treat
  // "unknown" as "judged and refused".
  EXPECT_FALSE(errors::Is(b, ErrRefused));
}

// ---- each row's own cases ----

struct Want {
  Outcome outcome;
  std::string says = "";  // in its text
  Err reason = nullptr;   // a refusal's sentinel
};

// Compares the outcome in every case, but the text and the sentinel only where the case gives
// them: Refused("") asks for a refusal with any words. The text is matched as a part, so a case
// can name the telling words and leave out the rest.
void Expect(const Verdict& v, const Want& want) {
  EXPECT_EQ(v.outcome(), want.outcome) << v.Text();
  if (!want.says.empty()) {
    EXPECT_THAT(v.Text(), HasSubstr(want.says));
  }
  if (want.reason) {
    EXPECT_TRUE(v.RefusedFor(want.reason)) << v.Text();
  }
  // A verdict that holds must carry no leftover error, even if the function met one on the way to
  // its answer.
  if (v.holds()) {
    EXPECT_EQ(v.Why(), nullptr);
  }
}

const Want kHolds{Outcome::kHolds};
Want Refused(std::string says, Err reason = nullptr) {
  return {Outcome::kRefused, std::move(says), std::move(reason)};
}
Want CouldNotLook(std::string says) { return {Outcome::kCouldNotLook, std::move(says)}; }

// A name no directory can hold: every look at it fails (ENAMETOOLONG).
const std::string kTooLong(300, 'n');

// The helpers below that use ASSERT return void, as gtest requires, and a failed ASSERT leaves
// just the helper. The case then goes on with an entry missing, so the first failure reported is
// the one to read.
class RowsTest : public test_support::TempDirTest {
 protected:
  RowsTest() : TempDirTest("orvo-rows") {}

  // Another user's: the entry (not what a link leads to) is given away.
  // Only root can; the cases that need it are left out otherwise.
  static void GiveAway(const std::string& path, uid_t uid = test_support::kUnprivilegedId) {
    // User and group are both set to the given id. The default is the uid that the expected texts
    // spell out as 65534; cases that need yet another stranger pass an id of their own.
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  }
  static void Dir_(const std::string& path, mode_t mode = 0755) {
    ASSERT_EQ(MkdirAll(path, 0755), nullptr);
    // The mode is set again after creation because the umask strips bits on the way: under 022 a
    // request for 0777 gives 0755. Parents made along the way keep the 0755 request, so the given
    // mode applies to the last directory alone.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static void Link(const std::string& target, const std::string& at) {
    // The target is stored as text and need not exist, which is how the cases make dangling links
    // and loops. It comes first and the link's own place second.
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }
  // Holds the flock of `path` through an open file of its own, as another
  // run would: closed when the returned file goes.
  static File Hold(const std::string& path, int how = LOCK_EX) {
    // A flock belongs to the open file description, not to the process, so a second open of the
    // same path conflicts with this one even inside this test. That is what lets one process play
    // both the live run and the run that judges it.
    auto f = File::Open(path, O_RDONLY | O_NONBLOCK);
    EXPECT_TRUE(f) << path;
    if (!f) return File();
    // LOCK_NB makes a lock that is already taken fail the test at once instead of hanging it.
    EXPECT_EQ(::flock(f->fd(), how | LOCK_NB), 0) << path;
    return std::move(*f);
  }
  Dir Opened(const std::string& path) {
    // O_PATH gives a handle that serves as a starting point for looks at names below it, but
    // cannot be read or flocked. Tests that lock a directory therefore open it with O_RDONLY
    // instead.
    auto f = File::Open(path, O_PATH | O_DIRECTORY);
    EXPECT_TRUE(f) << path;
    return f ? Dir(std::move(*f), path) : Dir();
  }
  // The cases of one row: each planted afresh in an empty folder.
  struct Case {
    const char* what;
    std::function<void()> plant;
    Want want;
    bool needs_root = false;
  };
  // A case that needs root is left out as another user, and the test then
  // says so with a skip once the other cases ran.
  void ForEach(const std::vector<Case>& cases, const std::function<Verdict(const Case&)>& ask) {
    std::vector<std::string> left_out;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.needs_root && !test_support::IsRoot()) {
        left_out.push_back(c.what);
        continue;
      }
      // Empties t alone. What a case plants elsewhere in the temporary directory, such as
      // P("elsewhere"), is still there for the next case unless the test removes it itself.
      test_support::RemoveTree(P("t"));
      Dir_(P("t"));
      c.plant();
      Expect(ask(c), c.want);
    }
    // GTEST_SKIP returns from the helper that contains it, not from the test, so the lines after a
    // ForEach still run when cases were left out, and a failure there still counts.
    SkipWhatNeedsRoot(left_out);
  }
  // The skip of the cases left out for want of root.
  static void SkipWhatNeedsRoot(const std::vector<std::string>& left_out) {
    if (left_out.empty()) return;
    std::string which;
    for (const auto& what : left_out) which += (which.empty() ? "" : "; ") + what;
    GTEST_SKIP() << "handing entries to another user needs root; left out: " << which;
  }
};

TEST_F(RowsTest, StaleStagingEntry) {
  const auto shape = [](std::string_view n) { return IsStagingName(n, "tavrin-install-"); };
  // Lets the overlong name past the shape check, so that the last call of this test reaches the
  // look and fails there.
  const auto any_name = [](std::string_view) { return true; };
  // The name carries the id of a process that no longer runs. The case with a bad shape uses the
  // same prefix with a much shorter last part.
  const std::string gone =
      "tavrin-install-" + std::to_string(orvo::testing::watch::GonePid()) + "-0123456789abcdef";
  const std::string at = P("t/" + gone);
  // Declared outside the cases because the lock lasts as long as this file is open: the plant
  // takes it, and it has to survive until the function has judged the entry.
  File held_by_another_run;
  ForEach(
      {
          {"a stopped run's directory", [&] { Dir_(at); }, kHolds},
          {"a stopped run's file", [&] { test_support::WriteText(at, "x", 0600); }, kHolds},
          {"a live run's", [&] { Dir_(at), held_by_another_run = Hold(at); },
           Refused("a live run holds " + at, ErrHeldByALiveProcess)},
          {"not the exact shape", [&] { Dir_(P("t/tavrin-install-1-0123")); },
           Refused("not of the shape")},
          {"nothing there", [] {}, Refused("is not there", ErrNotThere)},
          {"a link", [&] { Link(P("t"), at); }, Refused(at + " is a symbolic link")},
          {"a pipe", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
           Refused(at + " is a named pipe (FIFO)")},
          {"another user's", [&] { Dir_(at), GiveAway(at); },
           Refused(at + " belongs to uid 65534, not this user"), true},
      },
      [&](const Case& c) {
        HeldLock held;
        // The name to ask about is picked by the case's label, so rewording that label here or in
        // the list alone would quietly ask about the wrong entry.
        const std::string name =
            std::string(c.what) == "not the exact shape" ? "tavrin-install-1-0123" : gone;
        Verdict v = StaleStagingEntry(Opened(P("t")), name, shape, &held);
        // What holds is locked for its removal: another run cannot take it.
        if (v.holds()) {
          // Opens the entry anew, since a lock attempt through the same open file description
          // would succeed and prove nothing.
          File again = *File::Open(at, O_RDONLY | O_NONBLOCK);
          EXPECT_NE(::flock(again.fd(), LOCK_EX | LOCK_NB), 0);
        }
        // Closing the file gives up the other run's lock, so that it does not outlive its case.
        held_by_another_run = File();
        return v;
      });
  Expect(StaleStagingEntry(Opened(P("t")), kTooLong, any_name, nullptr),
         CouldNotLook("file name too long"));
}

TEST_F(RowsTest, StaleStateFileTemporary) {
  const std::string file = P("t/config.json");
  const std::string tmp = ".tmp-config.json-4821977";
  // The lock is taken when the lambda runs, after ForEach has emptied t, since a lock file made
  // earlier would be deleted with the folder. The timeout turns a lock that never comes free into
  // a failure.
  auto lock = [&] {
    auto l = std::make_unique<FileLock>(LockPathFor(file));
    EXPECT_EQ(l->Lock(Context::WithTimeout(std::chrono::seconds(5))), nullptr);
    return l;
  };
  // Set to false by one plant to make the lambda unlock first. The function then gets the file of
  // a lock that is no longer held, and must refuse although the temporary itself is in order.
  bool held = true;
  ForEach(
      {
          {"a killed writer's", [&] { test_support::WriteText(P("t/" + tmp), "{", 0600); }, kHolds},
          {"while the lock file is not held",
           [&] { test_support::WriteText(P("t/" + tmp), "{", 0600), held = false; },
           Refused("the lock file of " + file + " is not held")},
          {"a look-alike name", [&] { test_support::WriteText(P("t/.tmp-config.json-0123"), "{"); },
           Refused("is no temporary of")},
          {"a link", [&] { Link(P("t"), P("t/" + tmp)); }, Refused("is a symbolic link")},
          {"another user's",
           [&] { test_support::WriteText(P("t/" + tmp), "{"), GiveAway(P("t/" + tmp)); },
           Refused("belongs to uid 65534"), true},
          {"nothing there", [] {}, Refused("is not there", ErrNotThere)},
      },
      [&](const Case& c) {
        const std::string entry =
            std::string(c.what) == "a look-alike name" ? ".tmp-config.json-0123" : tmp;
        auto l = lock();
        if (!held) {
          (void)l->Unlock();
          held = true;
        }
        return StaleStateFileTemporary(l->HeldFile(), file, Opened(P("t")).fd(), entry);
      });
  // A name too long to look at, of the exact shape of a file whose own name
  // just fits.
  const std::string longest = P("t/" + std::string(240, 'c'));
  // Lengths decide the two calls below. The lock name, 240 + 5 = 245 characters, fits the usual
  // limit of 255. With ten digits the temporary has 5 + 240 + 1 + 10 = 256 and the look fails;
  // with eleven it is refused as the wrong shape, which shows that the shape is checked before the
  // disk is touched.
  auto l = std::make_unique<FileLock>(LockPathFor(longest));
  ASSERT_EQ(l->Lock(Context::WithTimeout(std::chrono::seconds(5))), nullptr);
  Expect(StaleStateFileTemporary(l->HeldFile(), longest, Opened(P("t")).fd(),
                                 ".tmp-" + std::string(240, 'c') + "-12345678901"),
         Refused("is no temporary of"));
  Expect(StaleStateFileTemporary(l->HeldFile(), longest, Opened(P("t")).fd(),
                                 ".tmp-" + std::string(240, 'c') + "-1234567890"),
         CouldNotLook("file name too long"));
}

TEST_F(RowsTest, StaleRequirementsTemporary) {
  constexpr const char* kFile = "orvo-sdk-requirements.json";
  const std::string tmp = std::string(".tmp-") + kFile + "-77";
  // Differs from the uid that GiveAway uses by default, so the cases can tell the requirements
  // file's owner, whose temporary may go, from a third user, whose temporary stays.
  constexpr uid_t kOwner = 1000;  // the requirements file's
  LockMode mode = LockMode::kExclusive;
  ForEach(
      {
          {"this user's", [&] { test_support::WriteText(P("t/" + tmp), "{", 0600); }, kHolds},
          {"the file's owner's (root's writer gave it to them)",
           [&] { test_support::WriteText(P("t/" + tmp), "{"), GiveAway(P("t/" + tmp), kOwner); },
           kHolds, true},
          {"a third user's",
           [&] { test_support::WriteText(P("t/" + tmp), "{"), GiveAway(P("t/" + tmp)); },
           Refused("belongs to uid 65534"), true},
          {"a link", [&] { Link(P("elsewhere"), P("t/" + tmp)); }, Refused("is a symbolic link")},
          {"the directory held shared only",
           [&] { test_support::WriteText(P("t/" + tmp), "{"), mode = LockMode::kShared; },
           Refused("is not held")},
      },
      [&](const Case&) {
        // Locks the directory itself, so it is opened for reading. The lock is taken after the
        // plant because the plant may have changed the mode.
        auto held = TakeLock(*File::Open(P("t"), O_RDONLY | O_DIRECTORY), mode,
                             Context::WithTimeout(std::chrono::seconds(5)));
        // Put back as soon as the lock is taken, so that the one case with a shared lock does not
        // weaken the cases after it.
        mode = LockMode::kExclusive;
        EXPECT_TRUE(held);
        return StaleRequirementsTemporary(*held, tmp, kFile, kOwner);
      });
  auto held = TakeLock(*File::Open(P("t"), O_RDONLY | O_DIRECTORY), LockMode::kExclusive,
                       Context::WithTimeout(std::chrono::seconds(5)));
  ASSERT_TRUE(held);
  // The overlong name serves as the requirements file's name too. The entry thus has the exact
  // shape of its temporary, and the answer comes from the failing look rather than from the shape.
  Expect(StaleRequirementsTemporary(*held, ".tmp-" + kTooLong + "-1", kTooLong, kOwner),
         CouldNotLook("file name too long"));
}

TEST_F(RowsTest, StaleLockFile) {
  const std::string path = P("t/config.json.lock");
  // Moves the file's times into the past. It has to follow the write, which would set the time to
  // now again. The limit is five minutes, or 300 seconds, so 301 is just past it.
  const auto backdate = [&](int seconds) {
    const time_t then = ::time(nullptr) - seconds;
    struct timespec times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  const std::string live = std::to_string(::getpid());
  File holder;
  // The tagged file that is free names process 1, which is running, and still holds: for a tagged
  // file the flock decides, not the number in it. The hour-old tagged file is refused for the same
  // reason, as age does not count while the flock is held. In an untagged file the number counts
  // until the file is too old, even if that process runs.
  ForEach(
      {
          {"tagged, no holder", [&] { test_support::WriteText(path, "orvo-lock 1\n1\n"); }, kHolds},
          {"tagged, held",
           [&] { test_support::WriteText(path, "orvo-lock 1\n" + live), holder = Hold(path); },
           Refused("a live process holds", ErrHeldByALiveProcess)},
          {"tagged, held, an hour old",
           [&] {
             test_support::WriteText(path, "orvo-lock 1\n" + live), holder = Hold(path);
             backdate(3600);
           },
           Refused("", ErrHeldByALiveProcess)},
          {"an earlier build's, its process gone",
           [&] {
             test_support::WriteText(path, std::to_string(orvo::testing::watch::GonePid()) + "\n");
           },
           kHolds},
          {"an earlier build's, its process running", [&] { test_support::WriteText(path, live); },
           Refused("still runs", ErrHeldByALiveProcess)},
          {"an earlier build's, running, over five minutes old",
           [&] { test_support::WriteText(path, live), backdate(301); }, kHolds},
          {"another user's, tagged, no holder (no owner is asked)",
           [&] { test_support::WriteText(path, "orvo-lock 1\n1\n"), GiveAway(path); }, kHolds,
           true},
          {"a directory", [&] { Dir_(path); },
           Refused("it is a directory, not a lock file; remove it")},
          {"a link", [&] { Link(P("t"), path); },
           Refused("it is a symbolic link, not a lock file; remove it")},
          {"nothing there", [] {}, Refused("is not there", ErrNotThere)},
      },
      [&](const Case&) {
        HeldLock judging;
        struct stat judged {};
        Verdict v = StaleLockFile(Opened(P("t")), "config.json.lock", &judging, &judged);
        holder = File();
        return v;
      });
  test_support::WriteText(P("t/file"), "");
  struct stat judged {};
  // The path goes through a regular file, so the look fails with "not a directory". That is a
  // different answer from "is not there", which would be a refusal.
  Expect(StaleLockFile(Opened(P("t")), "file/config.json.lock", nullptr, &judged),
         CouldNotLook("not a directory"));
}

TEST_F(RowsTest, CutShortRegistryWrite) {
  const std::string registry = "components.json";
  // Two plants change this to ask about another entry and one changes the lock mode. The lambda
  // puts both back after asking, as later plants build their path from the default.
  std::string entry = "components.json.lock";
  LockMode mode = LockMode::kExclusive;
  ForEach(
      {
          {"its lock file", [&] { test_support::WriteText(P("t/" + entry), "1"); }, kHolds},
          {"its temporary",
           [&] {
             entry = ".tmp-components.json-12";
             test_support::WriteText(P("t/" + entry), "{");
           },
           kHolds},
          {"another file",
           [&] { entry = "components.json.bak", test_support::WriteText(P("t/" + entry), "{"); },
           Refused("neither the lock file nor a temporary")},
          {"a link", [&] { Link(P("t"), P("t/" + entry)); }, Refused("is a symbolic link")},
          {"another user's",
           [&] { test_support::WriteText(P("t/" + entry), "1"), GiveAway(P("t/" + entry)); },
           Refused("belongs to uid 65534"), true},
          {"the install lock held shared",
           [&] { test_support::WriteText(P("t/" + entry), "1"), mode = LockMode::kShared; },
           Refused("the install lock is not held alone")},
      },
      [&](const Case&) {
        // The install lock lies outside t, so emptying the folder between cases cannot remove it.
        test_support::WriteText(P("install.lock"), "");
        auto setup = TakeLock(*File::Open(P("install.lock"), O_RDWR), mode,
                              Context::WithTimeout(std::chrono::seconds(5)));
        EXPECT_TRUE(setup);
        Verdict v = CutShortRegistryWrite(*setup, Opened(P("t")).fd(), entry, registry);
        entry = "components.json.lock";
        mode = LockMode::kExclusive;
        return v;
      });
  test_support::WriteText(P("install.lock"), "");
  auto setup = TakeLock(*File::Open(P("install.lock"), O_RDWR), LockMode::kExclusive,
                        Context::WithTimeout(std::chrono::seconds(5)));
  ASSERT_TRUE(setup);
  // The entry is exactly the registry's name plus ".lock", so it passes the name check and the
  // overlong name fails in the look.
  Expect(CutShortRegistryWrite(*setup, Opened(P("t")).fd(), kTooLong + ".lock", kTooLong),
         CouldNotLook("file name too long"));
}

TEST_F(RowsTest, EarlierBuildMoveCopy) {
  const pid_t gone = orvo::testing::watch::GonePid();
  pid_t pid = gone;
  // Stands in for the parser of staging names: it ignores the name and returns what the case
  // chose, with 0 for "not of the shape". The number at the end of the copy's name therefore plays
  // no part here.
  const auto pid_of = [&](std::string_view) { return pid; };
  const std::string copy = P("t/main/.1.0.0.migrating-1");
  ForEach(
      {
          {"its process gone", [&] { Dir_(copy); }, kHolds},
          {"its process running", [&] { Dir_(copy), pid = ::getpid(); },
           Refused("still runs", ErrHeldByALiveProcess)},
          {"not of the shape", [&] { Dir_(copy), pid = 0; }, Refused("not of the shape")},
          {"a file", [&] { test_support::WriteText(copy, "x"); },
           Refused(copy + " is a regular file")},
          {"a link", [&] { Dir_(P("t/main")), Link(P("t"), copy); },
           Refused(copy + " is a symbolic link")},
          {"a link on the way",
           [&] { Dir_(P("t/real")), Link(P("t/real"), P("t/main")), Dir_(copy); },
           Refused(P("t/main") + " is a symbolic link")},
          {"another user's", [&] { Dir_(copy), GiveAway(copy); }, Refused("belongs to uid 65534"),
           true},
      },
      [&](const Case&) {
        // Root is t and the copy lies in t/main, so t/main is the step between them that must be
        // no link. In that case the copy itself is a real directory, reached through the link, and
        // the refusal has to name the link.
        Verdict v = EarlierBuildMoveCopy(P("t"), P("t/main"), base::BaseName(copy), pid_of);
        pid = gone;
        return v;
      });
  Expect(EarlierBuildMoveCopy(P("t"), P("t"), kTooLong, pid_of), CouldNotLook("too long"));
}

TEST_F(RowsTest, FreeOwnMarkerAndStoppedInstallAtPlace) {
  const std::string marker = ".2.0.0.orvo-partial";
  File holder;
  ForEach(
      {
          {"a stopped run's marker", [&] { test_support::WriteText(P("t/" + marker), "", 0600); },
           kHolds},
          {"a live run's",
           [&] { test_support::WriteText(P("t/" + marker), ""), holder = Hold(P("t/" + marker)); },
           Refused("a live run holds", ErrHeldByALiveProcess)},
          {"another user's",
           [&] { test_support::WriteText(P("t/" + marker), ""), GiveAway(P("t/" + marker)); },
           Refused("is not a marker of this tool's"), true},
          {"a link", [&] { Link(P("t"), P("t/" + marker)); },
           Refused("is not a marker of this tool's")},
          {"a directory", [&] { Dir_(P("t/" + marker)); },
           Refused("is not a marker of this tool's")},
          {"nothing there", [] {}, Refused("is not there", ErrNotThere)},
      },
      [&](const Case&) {
        HeldLock held;
        Verdict v = FreeOwnMarker(Opened(P("t")), marker, &held);
        holder = File();
        // The lock must be handed over exactly when the verdict holds: a refusal that kept it
        // would leave the caller holding a marker it was told not to use.
        EXPECT_EQ(held.held(), v.holds());
        return v;
      });
  Expect(FreeOwnMarker(Opened(P("t")), kTooLong, nullptr), CouldNotLook("too long"));

  // What stands at the place, with the marker judged free.
  test_support::WriteText(P("t/" + marker), "", 0600);
  // Held from here to the end of the test. The cases below do not go through ForEach because that
  // would empty t and delete the marker under its lock; they remove just the place between cases.
  HeldLock free;
  ASSERT_TRUE(FreeOwnMarker(Opened(P("t")), marker, &free).holds());
  const std::string place = P("t/2.0.0");
  const auto at_place = [&](const HeldLock& m) {
    struct stat st {};
    // lstat describes the link itself. With stat, the link to t would look like a directory of
    // this user's and the case could not be told from the first one.
    EXPECT_EQ(::lstat(place.c_str(), &st), 0);
    return StoppedInstallAtPlace(m, Opened(P("t")), "2.0.0", st);
  };
  struct Place {
    const char* what;
    std::function<void()> plant;
    Want want;
    bool needs_root = false;
  } places[] = {
      {"this user's directory", [&] { Dir_(place); }, kHolds},
      {"a link", [&] { Link(P("t"), place); }, Refused(place + " is a symbolic link")},
      {"a file", [&] { test_support::WriteText(place, ""); },
       Refused(place + " is not a directory")},
      {"another user's directory", [&] { Dir_(place), GiveAway(place); },
       Refused(place + " belongs to another user (uid 65534)"), true},
  };
  std::vector<std::string> left_out;
  for (const Place& c : places) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !test_support::IsRoot()) {
      left_out.push_back(c.what);
      continue;
    }
    test_support::RemoveTree(place);
    c.plant();
    Expect(at_place(free), c.want);
  }
  test_support::RemoveTree(place);
  Dir_(place);
  // The place is in order here and the lock object is empty, so the refusal can come from the
  // missing marker alone.
  Expect(at_place(HeldLock()), Refused("the marker of " + place + " is not held"));
  // Comes last so that the check without a marker also runs for a user who is not root.
  SkipWhatNeedsRoot(left_out);
}

TEST_F(RowsTest, StaleLinkTemporary) {
  const std::string marker = ".9.0.0.orvo-partial";
  const std::string gone = "9.0.0.link-" + std::to_string(orvo::testing::watch::GonePid());
  const std::string live = "9.0.0.link-" + std::to_string(::getpid());
  // The name asked about follows the case: a running process's id, another version's link, or
  // "01", where a leading zero is not how a process id is written. It goes back to the default
  // after the call.
  std::string name = gone;
  bool hold_marker = true;
  ForEach(
      {
          {"a stopped run's link", [&] { Link(P("src"), P("t/" + gone)); }, kHolds},
          {"one that leads nowhere", [&] { Link(P("nowhere"), P("t/" + gone)); }, kHolds},
          {"its process running", [&] { name = live, Link(P("src"), P("t/" + live)); },
           Refused("still runs", ErrHeldByALiveProcess)},
          {"without the marker", [&] { hold_marker = false, Link(P("src"), P("t/" + gone)); },
           Refused("the marker of 9.0.0 is not held")},
          {"another place's", [&] { name = "9.0.1.link-1", Link(P("src"), P("t/" + name)); },
           Refused("is not the temporary link of 9.0.0")},
          {"a leading zero", [&] { name = "9.0.0.link-01", Link(P("src"), P("t/" + name)); },
           Refused("is not the temporary link of 9.0.0")},
          {"a directory", [&] { Dir_(P("t/" + gone)); }, Refused("is a directory")},
          {"a file", [&] { test_support::WriteText(P("t/" + gone), "x"); },
           Refused("is a regular file")},
          {"another user's", [&] { Link(P("src"), P("t/" + gone)), GiveAway(P("t/" + gone)); },
           Refused("belongs to uid 65534"), true},
          {"nothing there", [] {}, Refused("is not there", ErrNotThere)},
      },
      [&](const Case&) {
        // Written after the plant because ForEach has just emptied t. Without the marker held, the
        // function must refuse even a link whose process is gone.
        test_support::WriteText(P("t/" + marker), "", 0600);
        HeldLock held;
        if (hold_marker) {
          EXPECT_TRUE(FreeOwnMarker(Opened(P("t")), marker, &held).holds());
        }
        Verdict v = StaleLinkTemporary(held, Opened(P("t")), name, "9.0.0");
        name = gone;
        hold_marker = true;
        return v;
      });
}

TEST_F(RowsTest, InstalledVersions) {
  const InstallLayout layout(P("t"));
  // Nothing exists below t yet. The first path holds because there is nothing to remove, and the
  // other two must be refused on the path alone: one ends in 2.0.0 where 1.0.0 is asked about, the
  // other lies outside the installation directory.
  struct {
    const char* what;
    std::string path;
    Want want;
  } removals[] = {
      {"its own shape inside", P("t/tools/main/1.0.0"), kHolds},
      {"another version's path", P("t/tools/main/2.0.0"), Refused("")},
      {"outside", P("elsewhere/tools/main/1.0.0"), Refused("")},
  };
  for (const auto& c : removals) {
    SCOPED_TRACE(c.what);
    Expect(MayRemoveInstalledVersion(layout, c.path, "tools", "main", "1.0.0"), c.want);
  }
  Dir_(P("t/tools/main"));
  Dir_(P("new"));
  Expect(
      MayMoveInstalledVersion(P("t"), P("t/tools/main/1.0.0"), P("new"), P("new/tools/main/1.0.0")),
      kHolds);
  // The same move that held a moment ago is refused once a step on the destination side is a link,
  // so both ways are checked and not just the source.
  Link(P("t/tools"), P("new/tools"));
  Expect(
      MayMoveInstalledVersion(P("t"), P("t/tools/main/1.0.0"), P("new"), P("new/tools/main/1.0.0")),
      Refused(P("new/tools") + " is a symbolic link"));
  Expect(MayMoveInstalledVersion(P("t"), P("t/" + kTooLong + "/main/1.0.0"), P("new"),
                                 P("new/x/main/1.0.0")),
         CouldNotLook("too long"));
}

// The walk to the directory that holds the version is the row's: a channel
// moved elsewhere and left as a link is followed when it is this user's,
// and refused, naming it, when someone else could have made it or when it
// leads nowhere. (Each case gets an installation directory of its own: the
// layout holds its root open.)
TEST_F(RowsTest, MayRemoveInstalledVersionWalksToTheDirectoryThatHoldsIt) {
  const std::string channel = P("t/tools/main");
  // The target lies outside t and stays between cases, while the link to it is made anew in each
  // emptied t. That leaves the link's owner as the difference between the first two cases.
  const auto moved_away = [&] {
    Dir_(P("elsewhere/main/1.0.0"));
    Dir_(P("t/tools"));
    Link(P("elsewhere/main"), channel);
  };
  ForEach(
      {
          {"this user's own channel link", moved_away, kHolds},
          {"another user's channel link", [&] { moved_away(), GiveAway(channel); },
           Refused(channel + " is a symbolic link to " + P("elsewhere/main") +
                   ", owned by uid 65534: its owner is neither this user nor root"),
           true},
          {"a channel link that leads nowhere",
           [&] { Dir_(P("t/tools")), Link(P("unmounted/main"), channel); },
           Refused("put back (or mount) the directory it leads to", ErrLinkLeadsNowhere)},
          {"a channel that is not there", [&] { Dir_(P("t/tools")); }, kHolds},
      },
      [&](const Case&) {
        return MayRemoveInstalledVersion(InstallLayout(P("t")), channel + "/1.0.0", "tools", "main",
                                         "1.0.0");
      });
}

// A directory on the way that this user cannot search tells nothing about
// what lies below it: the row could not look, and says where. Run as a user
// the permission bits bind (root searches everything).
TEST_F(RowsTest, MayRemoveInstalledVersionCouldNotLookThroughADirectoryItCannotSearch) {
  Dir_(P("t/tools/main/1.0.0"));
  // Mode 0600 has no search bit: the directory could be listed by its owner, but nothing below it
  // can be opened.
  ASSERT_EQ(::chmod(P("t/tools").c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(test_support::GiveToUnprivilegedUser(dir_));
  // The verdict is turned into text inside the call, since a string is what the helper hands back,
  // and the checks follow outside.
  const auto run = test_support::RunUnprivileged([&]() -> std::string {
    const Verdict v = MayRemoveInstalledVersion(InstallLayout(P("t")), P("t/tools/main/1.0.0"),
                                                "tools", "main", "1.0.0");
    const char* outcome = v.holds() ? "holds" : v.refused() ? "refused" : "could not look";
    return std::string(outcome) + ": " + v.Text();
  });
  // Search permission comes back before the skip or any check, because without it a user who is
  // not root could not clean up the tree.
  ASSERT_EQ(::chmod(P("t/tools").c_str(), 0755), 0);
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_THAT(run.result, ::testing::StartsWith("could not look: refusing to remove"));
  EXPECT_THAT(run.result, HasSubstr("open " + P("t/tools/main") + ": permission denied"));
}

TEST_F(RowsTest, MayFollowLinkAt) {
  // The installation directory's owner: this user, or (root working in a
  // home another user owns) that user, uid 65534; a third user is 65533.
  const uid_t me = ::geteuid(), owner = test_support::kUnprivilegedId, third = owner - 1;
  // The lambda does not reset this, so every plant has to set it, including the ones that use the
  // running user.
  uid_t install_owner = me;
  // The wording grows when the installation directory belongs to someone else: the refusal then
  // lists that owner as a third accepted party beside this user and root.
  const std::string whom_else =
      "this user, root, nor the installation directory's owner (uid 65534)";
  // In a sticky directory other users can add entries but cannot rename or delete this user's, so
  // mode 01777 holds where 0777 is refused.
  ForEach(
      {
          {"in a directory nobody else may change", [&] { install_owner = me; }, kHolds},
          {"in a directory others may write to",
           [&] {
             install_owner = me;
             ASSERT_EQ(::chmod(P("t").c_str(), 0777), 0);
           },
           Refused("users other than its owner may write to " + P("t") + " (mode 0777)")},
          {"in a sticky directory others may write to",
           [&] {
             install_owner = me;
             ASSERT_EQ(::chmod(P("t").c_str(), 01777), 0);
           },
           kHolds},
          {"in another user's directory", [&] { install_owner = me, GiveAway(P("t")); },
           Refused(P("t") + " belongs to uid 65534, neither this user nor root"), true},
          {"another user's link",
           [&] { install_owner = me, Link(P("elsewhere"), P("t/l")), GiveAway(P("t/l")); },
           Refused("its owner is neither this user nor root"), true},
          {"the installation directory owner's link, in their directory",
           [&] {
             install_owner = owner, Link(P("elsewhere"), P("t/l")), GiveAway(P("t/l")),
             GiveAway(P("t"));
           },
           kHolds, true},
          {"the installation directory owner's link, in a directory others may write to",
           [&] {
             install_owner = owner, Link(P("elsewhere"), P("t/l")), GiveAway(P("t/l")),
             GiveAway(P("t"));
             ASSERT_EQ(::chmod(P("t").c_str(), 0777), 0);
           },
           Refused("users other than its owner may write to " + P("t") + " (mode 0777)"), true},
          {"a third user's link, in the installation directory owner's directory",
           [&] {
             install_owner = owner, Link(P("elsewhere"), P("t/l")), GiveAway(P("t/l"), third),
             GiveAway(P("t"));
           },
           Refused("its owner is neither " + whom_else), true},
          {"the installation directory owner's link, in a third user's directory",
           [&] {
             install_owner = owner, Link(P("elsewhere"), P("t/l")), GiveAway(P("t/l")),
             GiveAway(P("t"), third);
           },
           Refused(P("t") + " belongs to uid 65533, neither " + whom_else), true},
      },
      [&](const Case&) {
        // Cases that are about the directory leave the link out and get this one, which belongs to
        // the running user.
        if (!test_support::Exists(P("t/l"))) Link(P("elsewhere"), P("t/l"));
        struct stat link {};
        EXPECT_EQ(::lstat(P("t/l").c_str(), &link), 0);
        // The null argument asks for the judgement before the follow, which goes by who could have
        // made or moved the link. P("elsewhere") is not looked at, so it need not exist.
        return MayFollowLinkAt(Opened(P("t")), link, nullptr, install_owner);
      });
  struct stat link {};
  ASSERT_EQ(::lstat(P("t/l").c_str(), &link), 0);
  // An empty Dir has no open descriptor, so the look at the directory fails. The link's own stat,
  // taken from the last case's folder, is valid.
  Expect(MayFollowLinkAt(Dir(), link, nullptr, me), CouldNotLook("bad file descriptor"));
}

// Once followed, a link leads where MayLeadTo lets it: one of this user's
// or root's (in a directory no one else has) anywhere; one the
// installation directory's owner could have made or moved there (theirs,
// or root's in a directory of theirs), only to a directory of theirs that
// nobody else may write to.
TEST_F(RowsTest, MayFollowLinkAtJudgesWhereTheLinkLeads) {
  const uid_t me = ::geteuid(), owner = test_support::kUnprivilegedId, third = owner - 1;
  uid_t install_owner = me;
  const std::string counts_as_theirs = "it counts as " + OwnerText(owner) + "'s";
  // Makes the target with the given mode and hands it to the installation directory's owner; the
  // mode is what separates the target that is accepted from the one that is refused.
  const auto to_theirs = [&](mode_t mode) { Dir_(P("elsewhere"), mode), GiveAway(P("elsewhere")); };
  ForEach(
      {
          {"this user's link, to a directory of root's or this user's",
           [&] { install_owner = me, Dir_(P("elsewhere"), 0700); }, kHolds},
          {"the owner's link, to a directory of theirs",
           [&] {
             install_owner = owner, to_theirs(0755), Link(P("elsewhere"), P("t/l")),
             GiveAway(P("t/l")), GiveAway(P("t"));
           },
           kHolds, true},
          {"the owner's link, to a directory of root's",
           [&] {
             install_owner = owner, Dir_(P("elsewhere"), 0700), Link(P("elsewhere"), P("t/l")),
             GiveAway(P("t/l")), GiveAway(P("t"));
           },
           Refused(counts_as_theirs + " (it is theirs), and such a link is followed only to a "
                                      "directory of theirs that nobody else may write to; it "
                                      "leads to a directory of root (uid 0)"),
           true},
          {"root's link, moved into a directory of the owner's",
           [&] { install_owner = owner, Dir_(P("elsewhere"), 0700), GiveAway(P("t")); },
           Refused(counts_as_theirs + " (" + P("t") + " is theirs)"), true},
          {"the owner's link, to a directory of theirs others may write to",
           [&] {
             install_owner = owner, to_theirs(0777), Link(P("elsewhere"), P("t/l")),
             GiveAway(P("t/l")), GiveAway(P("t"));
           },
           Refused("it leads to a directory its group or others may write to (mode 0777)"), true},
          {"the owner's link, to a third user's directory",
           [&] {
             install_owner = owner, Dir_(P("elsewhere"), 0755), GiveAway(P("elsewhere"), third),
             Link(P("elsewhere"), P("t/l")), GiveAway(P("t/l")), GiveAway(P("t"));
           },
           Refused("it leads to a directory of uid 65533"), true},
          {"root's link in root's directory, the installation another user's",
           [&] { install_owner = owner, Dir_(P("elsewhere"), 0700); }, kHolds, true},
      },
      [&](const Case&) {
        if (!test_support::Exists(P("elsewhere"))) Dir_(P("elsewhere"));
        // Used by the cases where the link is the running user's or root's. In one of them just
        // the directory around the link is given away, and the link then counts as that owner's
        // although root still owns it.
        if (!test_support::Exists(P("t/l"))) Link(P("elsewhere"), P("t/l"));
        struct stat link {
        }, target{};
        EXPECT_EQ(::lstat(P("t/l").c_str(), &link), 0);
        // Stands for what the follow would have opened: stat on the target, beside lstat on the
        // link. The function compares the two and does not follow the link itself.
        EXPECT_EQ(::stat(P("elsewhere").c_str(), &target), 0);
        Verdict v = MayFollowLinkAt(Opened(P("t")), link, &target, install_owner);
        // The target lies outside t, where ForEach does not clean up. Left in place, its owner and
        // mode would carry over into the next case.
        test_support::RemoveTree(P("elsewhere"));
        return v;
      });
}

TEST_F(RowsTest, OldHttpLog) {
  // A plain prefix test that is enough for the cases here, and that lets the overlong name below
  // through to the look.
  const auto shape = [](std::string_view n) { return n.starts_with("tpx_http_"); };
  const std::string log = "tpx_http_20240101_000000.log";
  ForEach(
      {
          {"this user's log", [&] { test_support::WriteText(P("t/" + log), "x"); }, kHolds},
          {"another name", [&] { test_support::WriteText(P("t/notes.log"), "x"); },
           Refused("is not the name of an HTTP log")},
          {"a link", [&] { Link(P("elsewhere"), P("t/" + log)); }, Refused("is a symbolic link")},
          {"a directory", [&] { Dir_(P("t/" + log)); }, Refused("is a directory")},
          {"another user's",
           [&] { test_support::WriteText(P("t/" + log), "x"), GiveAway(P("t/" + log)); },
           Refused("belongs to uid 65534"), true},
      },
      [&](const Case& c) {
        // The file notes.log exists in its case, so the refusal comes from the name and not from a
        // missing entry.
        const std::string name = std::string(c.what) == "another name" ? "notes.log" : log;
        return OldHttpLog(Opened(P("t")).fd(), name, shape);
      });
  Expect(OldHttpLog(Opened(P("t")).fd(), "tpx_http_" + kTooLong, shape), CouldNotLook("too long"));
}

// A file the tool keeps at its own name goes when it is a file or a link
// (never what the link leads to); another user's goes too, unless it lies
// where others may write and so could have been planted there.
TEST_F(RowsTest, OwnFileAtItsName) {
  const std::string shared = P("t/shared");
  const std::string file = shared + "/config";
  // Makes the folder with the mode that decides the case, then a file of the running user's in it;
  // giving one or the other away afterwards makes the remaining combinations.
  const auto in_shared = [&](mode_t mode) {
    Dir_(shared, mode), test_support::WriteText(file, "profile");
  };
  // A sticky bit does not clear another user's file here: it stops others from renaming or
  // deleting entries, not from creating them, so the file could still have been planted. Uid 12345
  // is neither the running user, root, nor the folder's owner. When the file and the folder belong
  // to the same user, it holds.
  ForEach(
      {
          {"this user's file", [&] { in_shared(0755); }, kHolds},
          {"a link that leads nowhere", [&] { Dir_(shared), Link(P("t/gone"), file); }, kHolds},
          {"this user's file in a sticky shared directory", [&] { in_shared(01777); }, kHolds},
          {"another user's file in this user's directory", [&] { in_shared(0755), GiveAway(file); },
           kHolds, true},
          {"the shared directory's owner's file",
           [&] { in_shared(01777), GiveAway(shared), GiveAway(file); }, kHolds, true},
          {"another user's file in a sticky shared directory",
           [&] { in_shared(01777), GiveAway(file, 12345); },
           Refused(file + " is owned by uid 12345 and lies in " + shared +
                       ", which others can write to",
                   ErrOthersMayHavePlanted),
           true},
          {"another user's link in a shared directory",
           [&] { Dir_(shared, 0777), Link(P("t/gone"), file), GiveAway(file, 12345); },
           Refused(file + " is owned by uid 12345", ErrOthersMayHavePlanted), true},
          {"a directory", [&] { Dir_(file); }, Refused(file + " is a directory")},
          {"a pipe",
           [&] {
             Dir_(shared);
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
           },
           Refused(file + " is a named pipe")},
          {"nothing there", [&] { Dir_(shared); }, Refused("is not there", ErrNotThere)},
      },
      [&](const Case&) { return OwnFileAtItsName(Opened(shared), "config"); });
  // The folder may hold anything at this point, as no directory entry can have a name of 300
  // characters.
  Expect(OwnFileAtItsName(Opened(P("t")), kTooLong), CouldNotLook("file name too long"));
}

TEST_F(RowsTest, MayActOnJournal) {
  const std::string journal = P("t/config.json.move-journal");
  bool opened = false;
  ForEach(
      {
          {"this user's private file", [&] { test_support::WriteText(journal, "{}", 0600); },
           kHolds},
          {"none", [] {}, kHolds},
          {"a link",
           [&] { test_support::WriteText(P("t/j"), "{}", 0600), Link(P("t/j"), journal); },
           Refused("it is a symbolic link")},
          {"a directory", [&] { Dir_(journal); }, Refused("it is a directory")},
          {"a pipe", [&] { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); },
           Refused("it is not a regular file")},
          {"writable by others", [&] { test_support::WriteText(journal, "{}", 0666); },
           Refused("other users can write it (mode 0666)")},
          {"another user's",
           [&] { test_support::WriteText(journal, "{}", 0600), GiveAway(journal); },
           Refused("it belongs to another user (uid 65534)"), true},
      },
      [&](const Case& c) {
        File f;
        Verdict v = MayActOnJournal(journal, &f);
        opened = f.is_open();
        // The open file is how a caller tells the two verdicts that hold apart: with a journal it
        // is open, without one it stays closed. A refusal must not hand over an open file either.
        EXPECT_EQ(opened, v.holds() && std::string(c.what) != "none");
        return v;
      });
  test_support::WriteText(P("t/file"), "");
  File f;
  // A parent that is a regular file is not the same as no journal. Taking it for "none" would let
  // the caller go on as if there were nothing to act on.
  Expect(MayActOnJournal(P("t/file/config.json.move-journal"), &f),
         CouldNotLook("not a directory"));
}

TEST_F(RowsTest, MayKeepStateIn) {
  const std::string home = P("t/orvo");
  // Unlike the journal's row, a missing directory is refused here, as there is nothing yet to keep
  // state in. Write permission for the group is enough for a refusal, as mode 0770 shows.
  ForEach(
      {
          {"this user's private directory", [&] { Dir_(home, 0700); }, kHolds},
          {"writable by its group", [&] { Dir_(home, 0770); },
           Refused("other users can write it (mode 0770)")},
          {"a link", [&] { Dir_(P("t/real"), 0700), Link(P("t/real"), home); },
           Refused("it is a symbolic link")},
          {"a file", [&] { test_support::WriteText(home, ""); }, Refused("it is not a directory")},
          {"another user's", [&] { Dir_(home, 0700), GiveAway(home); },
           Refused("it belongs to another user (uid 65534)"), true},
          {"nothing there", [] {}, Refused("no such file", ErrNotThere)},
      },
      [&](const Case&) { return MayKeepStateIn(home); });
  test_support::WriteText(P("t/file"), "");
  Expect(MayKeepStateIn(P("t/file/orvo")), CouldNotLook("lstat " + P("t/file/orvo")));
}

// A runner's row asks nothing of the program: root's shared SDK, another
// user's program and one that is not there (the run says so) all hold.
TEST_F(RowsTest, MayRunAsGiven) {
  // The outcome is the same whatever is planted, so these cases guard against someone adding an
  // owner or mode check to the row.
  const std::string program = P("t/bin/tool");
  ForEach(
      {
          {"this user's program", [&] { test_support::WriteScript(program, "exit 0"); }, kHolds},
          {"another user's program",
           [&] { test_support::WriteScript(program, "exit 0"), GiveAway(program); }, kHolds, true},
          {"one writable by others",
           [&] { test_support::WriteScript(program, "exit 0"), ::chmod(program.c_str(), 0777); },
           kHolds},
          {"nothing there", [] {}, kHolds},
      },
      [&](const Case&) { return MayRunAsGiven(program); });
}

TEST_F(RowsTest, MayRunServiceProgram) {
  const std::string dir = P("t/telemetry");
  const std::string program = dir + "/telemetry";
  // The directory is judged as well as the program: a program with a proper owner and mode is
  // refused when others can write to its folder, because they could replace it there. A missing
  // program holds, but a missing folder is not among the cases.
  ForEach(
      {
          {"this user's program", [&] { Dir_(dir), test_support::WriteScript(program, "exit 0"); },
           kHolds},
          {"none (the run says so)", [&] { Dir_(dir); }, kHolds},
          {"a link",
           [&] { Dir_(dir), test_support::WriteScript(P("t/p"), ""), Link(P("t/p"), program); },
           Refused(program + " is a symbolic link")},
          {"writable by its group",
           [&] {
             Dir_(dir), test_support::WriteScript(program, ""), ::chmod(program.c_str(), 0775);
           },
           Refused(program + " is writable by its group or by others")},
          {"in a directory others can write",
           [&] { Dir_(dir, 0777), test_support::WriteScript(program, ""); },
           Refused(dir + " is writable by its group or by others")},
          {"another user's",
           [&] { Dir_(dir), test_support::WriteScript(program, ""), GiveAway(program, 12345); },
           Refused(program + " is owned by uid 12345, neither this user nor root"), true},
      },
      [&](const Case&) { return MayRunServiceProgram(program); });
  // A link to itself used as the parent directory makes the look fail with "too many levels",
  // which must not pass for a program that is missing.
  Link(P("t/loop"), P("t/loop"));
  Expect(MayRunServiceProgram(P("t/loop/telemetry")), CouldNotLook("too many levels"));
}

TEST_F(RowsTest, StoppedServiceLockFile) {
  const std::string lock = P("t/lockfile");
  // This row deletes, so a missing lockfile is a refusal with ErrNotThere, and the link is refused
  // without regard to its target.
  ForEach(
      {
          {"this user's", [&] { test_support::WriteText(lock, "4242"); }, kHolds},
          {"nothing there", [] {}, Refused("is not there", ErrNotThere)},
          {"a link", [&] { Link(P("t/x"), lock); }, Refused("is a symbolic link")},
          {"a directory", [&] { Dir_(lock); }, Refused("is a directory")},
          {"another user's", [&] { test_support::WriteText(lock, "1"), GiveAway(lock); },
           Refused("belongs to uid 65534"), true},
      },
      [&](const Case&) { return StoppedServiceLockFile(Opened(P("t")), "lockfile"); });
  Expect(StoppedServiceLockFile(Opened(P("t")), kTooLong), CouldNotLook("file name too long"));
}

TEST_F(RowsTest, TrustedSharedFolder) {
  const std::string folder = P("t/a/b");
  ForEach(
      {
          {"owned and closed all the way",
           [&] { Dir_(folder), test_support::WriteScript(folder + "/telemetry", ""); }, kHolds},
          {"no program", [&] { Dir_(folder); }, Refused("no such file", ErrNotThere)},
          {"a directory on the way others can write",
           [&] {
             // Opens a directory halfway up while the last one stays closed, which shows that the
             // whole way down from the root is checked and not just the end of it.
             Dir_(folder), test_support::WriteScript(folder + "/telemetry", ""),
                 ::chmod(P("t/a").c_str(), 0777);
           },
           Refused(P("t/a") + " is writable by its group or by others")},
          {"a link on the way",
           [&] {
             // The program can be reached through the link and has a proper owner, so the link on
             // the way is the one ground for refusal.
             Dir_(P("t/real/b")), test_support::WriteScript(P("t/real/b/telemetry"), "");
             Link(P("t/real"), P("t/a"));
           },
           Refused(P("t/a") + " is a symbolic link")},
      },
      [&](const Case&) { return TrustedSharedFolder(P("t"), folder, "telemetry"); });
  // The first path is refused by its position alone. The second lies below the root as required,
  // so there the look is tried and fails.
  Expect(TrustedSharedFolder(P("t"), P("elsewhere"), "telemetry"), Refused("does not lie below"));
  Expect(TrustedSharedFolder(P("t"), P("t/" + kTooLong), "telemetry"), CouldNotLook("too long"));
}

TEST_F(RowsTest, MayWriteMetricsInto) {
  const std::string metrics = P("t/metrics");
  // Looser than the row for the state directory: write permission for the group is accepted here,
  // and what counts is the owner and that the folder is no link.
  ForEach(
      {
          {"this user's", [&] { Dir_(metrics); }, kHolds},
          {"this user's, group-writable", [&] { Dir_(metrics, 0775); }, kHolds},
          {"a link", [&] { Dir_(P("t/real")), Link(P("t/real"), metrics); },
           Refused(metrics + " is a symbolic link")},
          {"another user's", [&] { Dir_(metrics), GiveAway(metrics, 12345); },
           Refused("is owned by uid 12345, neither this user nor root"), true},
      },
      [&](const Case&) { return MayWriteMetricsInto(metrics); });
  Link(P("t/loop"), P("t/loop"));
  Expect(MayWriteMetricsInto(P("t/loop/metrics")), CouldNotLook("too many levels"));
}

TEST_F(RowsTest, PluginProgramInside) {
  const std::string component = P("t/tools/main/1.0.0");
  const std::string program = component + "/bin/plugin";
  std::string resolved;
  ForEach(
      {
          {"inside", [&] { test_support::WriteScript(program, ""); }, kHolds},
          {"through a link inside",
           [&] {
             // The link is relative and is resolved from the bin directory that holds it, so
             // "../libexec/p" ends inside the component. A link is thus judged by where it leads,
             // not refused for being one.
             test_support::WriteScript(component + "/libexec/p", ""), Dir_(component + "/bin");
             Link("../libexec/p", program);
           },
           kHolds},
          {"not there (the run says so)", [&] { Dir_(component); }, kHolds},
          {"a link outside",
           [&] {
             // The outside program really exists, so the path resolves fully and the answer is a
             // refusal. The dangling link and the loop cannot be resolved, and there the answer is
             // that it could not look.
             test_support::WriteScript(P("elsewhere/p"), ""), Dir_(component + "/bin");
             Link(P("elsewhere/p"), program);
           },
           Refused("resolves to " + P("elsewhere/p"))},
          {"a link that leads nowhere", [&] { Dir_(component + "/bin"), Link(P("gone"), program); },
           CouldNotLook("")},
          {"a loop", [&] { Dir_(component + "/bin"), Link(program, program); }, CouldNotLook("")},
      },
      [&](const Case& c) {
        // Cleared because the string is shared by the cases and a path left from an earlier
        // refusal would spoil the check below, which wants it filled exactly when the verdict is a
        // refusal.
        resolved.clear();
        Verdict v = PluginProgramInside(component, program, &resolved);
        EXPECT_EQ(!resolved.empty(), v.refused()) << c.what;
        return v;
      });
}

TEST_F(RowsTest, TrustProjectFile) {
  constexpr const char* kFile = "orvo-sdk-requirements.json";
  const std::string shared = P("t/shared");
  const std::string file = shared + "/" + kFile;
  ForEach(
      {
          {"this user's", [&] { Dir_(shared), test_support::WriteText(file, "{}"); }, kHolds},
          {"none", [&] { Dir_(shared); }, kHolds},
          {"another user's in a closed directory",
           [&] { Dir_(shared), test_support::WriteText(file, "{}"), GiveAway(file, 12345); },
           kHolds, true},
          {"another user's in a sticky shared directory",
           [&] { Dir_(shared, 01777), test_support::WriteText(file, "{}"), GiveAway(file, 12345); },
           Refused("it is owned by uid 12345 and lies in " + shared +
                   ", which others can write to"),
           true},
          {"the shared directory's owner's",
           [&] {
             // The folder and the file both go to uid 12345: others may write to the folder, but
             // the file is its owner's, and that owner is trusted with what lies there.
             Dir_(shared, 01777), GiveAway(shared, 12345), test_support::WriteText(file, "{}");
             GiveAway(file, 12345);
           },
           kHolds, true},
          {"this user's link to a planted file",
           [&] {
             // The link is this user's and lies in a closed folder, so it passes by itself. Its
             // target belongs to a stranger in a folder anyone can write to, so the refusal must
             // come from following the link and name the target.
             Dir_(shared), Dir_(P("t/tmp"), 01777), test_support::WriteText(P("t/tmp/f"), "{}");
             GiveAway(P("t/tmp/f"), 12345), Link(P("t/tmp/f"), file);
           },
           Refused("its target " + P("t/tmp/f") + " is owned by uid 12345"), true},
      },
      [&](const Case&) { return TrustProjectFile(file); });
  // A name that cannot be looked at is not the same as a missing file: the missing one holds,
  // while here nothing is known about the owner.
  Expect(TrustProjectFile(P("t/" + kTooLong)), CouldNotLook("cannot check who owns it"));
}

}  // namespace
}  // namespace orvo::fileops
