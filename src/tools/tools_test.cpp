/*
 * Exercises the extractors, the yes/no prompt and the small helpers against real files, pipes and
 * descriptors in a temporary home. Archives are built there with the system's tar, gzip and bzip2
 * from a staging tree, unpacked, and the result is read back from disk. The package and prompt
 * fixtures derive from the basic one and share its directory, path helpers and umask. Umask,
 * descriptors 0 and 1, the logging mode, the interrupt mark and the prompt variable belong to the
 * whole process, so a test that changes one puts it back before it ends. Tests that unpack several
 * archives in a loop remove the results between rounds, so that no round passes on an earlier
 * one's files.
 */
#include "tools/tools.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "base/paths.h"
#include "exec/exec.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/interrupt.h"
#include "logging/logger.h"
#include "tests/support/temp_home.h"

namespace orvo::tools {
namespace {

// Gives each test its own root: sources are prepared under "stage", plain tarballs are unpacked
// into "out", and the archives themselves lie beside both, so tar never packs an archive into
// itself.
class ToolsTest : public ::testing::Test {
 protected:
  // The root must be known before the first P() call, because P() joins onto dir_.
  void SetUp() override {
    temp_ =
        std::make_unique<test_support::TempHome>("orvo-tools", test_support::TempHome::kRootIsHome);
    dir_ = temp_->Root();
    // With the umask fixed at 022, the modes that the tests compare do not depend on the shell
    // that started them: an entry of 0755 stays 0755.
    old_umask_ = ::umask(022);
    ASSERT_EQ(fileops::MkdirAll(P("stage"), 0755), nullptr);
    ASSERT_EQ(fileops::MkdirAll(P("out"), 0755), nullptr);
  }
  void TearDown() override {
    ::umask(old_umask_);
    temp_.reset();
  }
  // An absolute `rel` is joined below the root too and does not replace it; the tests on absolute
  // entry names count on JoinPath doing this.
  std::string P(std::string_view rel) const { return base::JoinPath(dir_, rel); }
  // Creates or overwrites a file, along with its parent directories. A failed ASSERT in here
  // leaves only this helper: the test is marked as failed but goes on running.
  void Put(std::string_view rel, std::string_view data, mode_t mode = 0644) {
    std::string p = P(rel);
    ASSERT_EQ(fileops::MkdirAll(base::DirName(p), 0755), nullptr);
    ASSERT_EQ(fileops::WriteFile(p, data, mode), nullptr);
    // The umask can take bits away when a file is created, so the exact mode, set-id bits
    // included, is set afterwards.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  // Runs GNU tar (or another tool) in `cwd`.
  void Run(const std::string& cwd, const std::string& program, std::vector<std::string> args) {
    exec::Command cmd = exec::MakeCommand(program, args);
    // Relative member names are looked up from this directory, which makes `cwd` decide which
    // names the archive holds.
    cmd.dir = cwd;
    exec::Captured c = exec::RealCommandExecutor().ExecuteCommand(cmd);
    ASSERT_EQ(c.err, nullptr) << program << ": " << c.stderr_bytes;
  }
  // Passing 0 means no size was announced, so the free space of the file system is the only bound
  // on what gets unpacked.
  Result<std::vector<std::string>> Extract(const std::string& archive) {
    return RealToolsOperations().ExtractTarball(archive, P("out"), 0);
  }
  // `path` as a place of the installation at "tree".
  fileops::Place InTree(const std::string& path) const {
    return fileops::InstallLayout(P("tree")).At(path);
  }
  // An unreadable file gives the text "<missing>", so a comparison fails with a readable message,
  // and a missing file is not mistaken for an empty one.
  std::string Read(std::string_view rel) { return fileops::ReadFile(P(rel)).value_or("<missing>"); }
  std::unique_ptr<test_support::TempHome> temp_;
  std::string dir_;
  mode_t old_umask_ = 022;
};

TEST_F(ToolsTest, ExtractsFilesAndListsAllButAppleDouble) {
  Put("stage/pkg/bin/tool", "#!/bin/sh\necho hi\n", 0755);
  Put("stage/pkg/._tool", "resource fork");
  Put("stage/pkg/readme.txt", "hello");
  // The source carries the set-id bit so that the archive records 04755; the check of 0755 below
  // shows that the extractor keeps only the 0777 part.
  Put("stage/setid", "s", 04755);
  Run(P("stage"), "tar", {"-czf", P("a.tar.gz"), "pkg", "setid"});

  auto files = Extract(P("a.tar.gz"));
  ASSERT_TRUE(files) << errors::Text(files.error());
  std::vector<std::string> want = {P("out/pkg/bin/tool"), P("out/pkg/readme.txt"), P("out/setid")};
  std::vector<std::string> got = *files;
  std::sort(got.begin(), got.end());  // tar's directory order is the file system's
  EXPECT_EQ(got, want);
  EXPECT_EQ(Read("out/pkg/._tool"), "resource fork");  // written, not listed
  EXPECT_EQ(Read("out/pkg/bin/tool"), "#!/bin/sh\necho hi\n");
  struct stat st;
  ASSERT_EQ(::stat(P("out/pkg/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(P("out/setid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-id bit must be dropped";
}

TEST_F(ToolsTest, ListIsInArchiveOrderAndBzip2Works) {
  Put("stage/z", "1");
  Put("stage/a", "2");
  Put("stage/m", "3");
  // The members are named in neither ascending nor descending order, so a sorted list could not
  // pass for archive order. The archive goes through the same call as the gzip ones, with nothing
  // telling it the compression.
  Run(P("stage"), "tar", {"-cjf", P("a.tar.bz2"), "z", "a", "m"});
  auto files = Extract(P("a.tar.bz2"));
  ASSERT_TRUE(files) << errors::Text(files.error());
  EXPECT_EQ(*files, (std::vector<std::string>{P("out/z"), P("out/a"), P("out/m")}));
}

// An archive whose files are all left off the list is still a success: the caller gets an empty
// list, not an error.
TEST_F(ToolsTest, OnlyAppleDoubleGivesEmptyList) {
  Put("stage/._x", "fork");
  Run(P("stage"), "tar", {"-czf", P("a.tgz"), "._x"});
  auto files = Extract(P("a.tgz"));
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
}

TEST_F(ToolsTest, LinksAndPipesAreSkippedSilently) {
  Put("stage/real", "data");
  ASSERT_EQ(::symlink("/etc/passwd", P("stage/sym").c_str()), 0);
  ASSERT_EQ(::link(P("stage/real").c_str(), P("stage/hard").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("stage/fifo").c_str(), 0644), 0);
  // The order matters: tar stores the first name of an inode as a regular file and later ones as
  // hard links to it, so "real" has to come before "hard" for the hard link to be the entry that
  // is skipped.
  Run(P("stage"), "tar", {"-czf", P("a.tgz"), "real", "sym", "hard", "fifo"});
  auto files = Extract(P("a.tgz"));
  ASSERT_TRUE(files) << errors::Text(files.error());
  EXPECT_EQ(*files, std::vector<std::string>{P("out/real")});
  EXPECT_FALSE(fileops::PathExists(P("out/sym")));
  EXPECT_FALSE(fileops::PathExists(P("out/hard")));
  EXPECT_FALSE(fileops::PathExists(P("out/fifo")));
}

// The two kinds of outside name are treated differently: a name that climbs with ".." ends the
// extraction with an error, while an absolute one is placed below the target with its whole path
// kept.
TEST_F(ToolsTest, EntriesClimbingOutAreRefusedAbsoluteOnesStayInside) {
  Put("stage/inner/x", "x");
  Put("escape.txt", "original");
  // -P keeps "../" and leading "/" in member names.
  Run(P("stage/inner"), "tar", {"-czPf", P("dots.tgz"), "../../escape.txt"});
  auto files = Extract(P("dots.tgz"));
  ASSERT_FALSE(files);
  std::string msg = files.error()->Message();
  EXPECT_TRUE(msg.starts_with("gzip extraction failed: illegal file path in archive")) << msg;
  EXPECT_NE(msg.find("escape.txt"), std::string::npos) << msg;
  EXPECT_EQ(Read("escape.txt"), "original");

  Run(P("stage"), "tar", {"-czPf", P("abs.tgz"), P("escape.txt")});
  files = Extract(P("abs.tgz"));
  ASSERT_TRUE(files) << errors::Text(files.error());
  // The absolute name is appended to the target, so the file ends up at
  // <root>/out/<root>/escape.txt and the original at <root>/escape.txt is left alone.
  std::string inside = base::JoinPath(P("out"), P("escape.txt"));
  EXPECT_EQ(*files, std::vector<std::string>{inside});
  EXPECT_EQ(Read("escape.txt"), "original");
}

// `tar -C dir -c .` starts with a "./" entry naming the target itself, and
// `tar -S` stores holes without data: both come out as they went in.
TEST_F(ToolsTest, DotEntryIsSkippedAndSparseFilesKeepTheirSize) {
  Put("stage/pkg/bin/tool", "#!/bin/sh\n", 0755);
  Put("stage/pkg/data/head", "HEAD");
  // 3 << 20 is 3145728 bytes: four bytes of data, and the rest is a hole that tar -S records
  // without storing it.
  ASSERT_EQ(::truncate(P("stage/pkg/data/head").c_str(), 3 << 20), 0);  // data, then a hole
  Put("stage/pkg/data/hole", "");
  ASSERT_EQ(::truncate(P("stage/pkg/data/hole").c_str(), 16 << 20), 0);  // all hole
  Run(P("stage"), "tar", {"--format=pax", "-cSzf", P("dot.tgz"), "-C", P("stage/pkg"), "."});

  auto files = Extract(P("dot.tgz"));
  ASSERT_TRUE(files) << errors::Text(files.error());
  // Only bin/tool, data/head and data/hole count; the "./" entry and the directories are not
  // listed.
  EXPECT_EQ(files->size(), 3u);
  EXPECT_EQ(Read("out/bin/tool"), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::stat(P("out/data/hole").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 16 << 20);
  ASSERT_EQ(::stat(P("out/data/head").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3 << 20);
  // The length 5 is given explicitly because a plain literal would stop at the zero byte. That
  // fifth byte is the first one of the hole and has to read as zero.
  EXPECT_EQ(Read("out/data/head").substr(0, 5), std::string("HEAD\0", 5));

  // A file entry naming the target itself is still refused.
  Put("stage/single", "x");
  // The transform renames the member to ".", which makes a regular file entry, not a directory
  // entry, that names the target itself.
  Run(P("stage"), "tar", {"-czf", P("self.tgz"), "--transform=s|single|.|", "single"});
  auto self = Extract(P("self.tgz"));
  ASSERT_FALSE(self);
  EXPECT_THAT(self.error()->Message(), ::testing::HasSubstr("lies outside the target directory"));
}

// Links already in the target are tried at both positions: "lib" is a directory on the way to the
// entry, "file" is the entry's own place. Each has its own archive, so one refusal cannot hide
// that the other is missing.
TEST_F(ToolsTest, ExistingLinkInTargetCannotRedirectWrites) {
  ASSERT_EQ(fileops::MkdirAll(P("elsewhere"), 0755), nullptr);
  ASSERT_EQ(::symlink(P("elsewhere").c_str(), P("out/lib").c_str()), 0);
  // The link's target does not exist, so a write that followed the link would create it; the check
  // that "elsewhere" is empty would then catch it.
  ASSERT_EQ(::symlink(P("elsewhere/target").c_str(), P("out/file").c_str()), 0);
  Put("stage/lib/evil.so", "payload");
  Put("stage/file", "payload");
  Run(P("stage"), "tar", {"-czf", P("through-dir.tgz"), "lib/evil.so"});
  Run(P("stage"), "tar", {"-czf", P("through-file.tgz"), "file"});
  EXPECT_FALSE(Extract(P("through-dir.tgz")));
  EXPECT_FALSE(Extract(P("through-file.tgz")));
  auto entries = fileops::DefaultFS().ReadDir(P("elsewhere"));
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
}

TEST_F(ToolsTest, OverwritingALongerFileLeavesExactlyTheEntry) {
  // If the old file were not cut to length, reading it back would give "short" followed by 995 of
  // the old letters.
  Put("out/cfg", std::string(1000, 'L'));
  Put("stage/cfg", "short");
  Run(P("stage"), "tar", {"-czf", P("a.tgz"), "cfg"});
  ASSERT_TRUE(Extract(P("a.tgz")));
  EXPECT_EQ(Read("out/cfg"), "short");
}

// Each layer reports under its own prefix: opening the file, starting the decompressor, reading
// the tar header, writing the contents. The cut archives are compressed after the cut, so their
// gzip streams are complete and only the tar data inside is short.
TEST_F(ToolsTest, BrokenArchivesGiveTheLayeredErrors) {
  Put("plain.txt", "this is not compressed at all");
  // Must be well over 5000 bytes: the second cut keeps the 512-byte header and 4488 bytes of
  // contents, so it falls inside the file and not after it.
  Put("stage/big", std::string(20000, 'b'));
  Run(P("stage"), "tar", {"-cf", P("plain.tar"), "big"});
  // Cut inside the first header, and inside the file's contents.
  Run(dir_, "sh",
      {"-c",
       "head -c 100 plain.tar | gzip > cut-header.tgz && "
       "head -c 5000 plain.tar | gzip > cut-data.tgz && "
       "head -c 0 plain.tar | gzip > empty.tgz"});
  // A gzip stream holding no bytes at all counts as an archive without entries, not as a damaged
  // one.
  auto empty = Extract(P("empty.tgz"));
  ASSERT_TRUE(empty) << errors::Text(empty.error());
  EXPECT_TRUE(empty->empty());
  struct Case {
    std::string file, prefix;
  } cases[] = {
      {P("missing.tgz"), "unable to open tarball path " + P("missing.tgz")},
      {P("plain.txt"), "failed to create gzip reader: "},
      {P("plain.tar"), "failed to create gzip reader: "},
      {P("cut-header.tgz"), "gzip extraction failed: tar reading error: "},
      {P("cut-data.tgz"), "gzip extraction failed: failed to write file: "},
  };
  for (const auto& c : cases) {
    auto r = Extract(c.file);
    ASSERT_FALSE(r) << c.file;
    EXPECT_TRUE(r.error()->Message().starts_with(c.prefix))
        << c.file << ": " << r.error()->Message();
  }
}

// ---------------- component packages ----------------

class PackageTest : public ToolsTest {
 protected:
  // The destination lies three levels below the tree's root and is normally missing, as are the
  // directories above it, so a plain call also covers their creation. No size limit is passed.
  Result<PackageExtraction> Unpack(const std::string& archive) {
    return ExtractComponentPackage(archive, InTree(P("tree/pkg/main/1.0.0")));
  }
  std::string Dest(std::string_view rel) {
    return Read(base::JoinPath("tree/pkg/main/1.0.0", rel));
  }
  bool InDest(std::string_view rel) {
    return fileops::PathExists(P(base::JoinPath("tree/pkg/main/1.0.0", rel)));
  }
  // Looks at the path itself and not at what a link there leads to. A path that cannot be examined
  // gives 0, the same value as a file with no permission bits.
  mode_t ModeOf(std::string_view rel) {
    struct stat st;
    if (::lstat(P(rel).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // Nothing but the destination (if any) beside it: no staging leftovers.
  std::vector<std::string> Beside() {
    std::vector<std::string> names;
    // A parent directory that was never created gives an empty list as well, so an empty result
    // means that neither a destination nor a staging directory is left.
    auto entries = fileops::DefaultFS().ReadDir(P("tree/pkg/main"));
    if (entries)
      for (const auto& e : *entries) names.push_back(e.name);
    return names;
  }
  bool IsLink(std::string_view rel) {
    struct stat st;
    return ::lstat(P(base::JoinPath("tree/pkg/main/1.0.0", rel)).c_str(), &st) == 0 &&
           S_ISLNK(st.st_mode);
  }
  // The target text is stored as given and never checked, so tests can make links that dangle or
  // lead out of the tree.
  void Link(const std::string& target, std::string_view rel) {
    ASSERT_EQ(fileops::MkdirAll(base::DirName(P(rel)), 0755), nullptr);
    ASSERT_EQ(::symlink(target.c_str(), P(rel).c_str()), 0);
  }
};

// Two archives of one tree must give the same result, whether or not the top directory has an
// entry of its own: the shared top is worked out from all names, not from a leading directory
// entry.
TEST_F(PackageTest, SharedTopDirectoryIsStrippedAndModesAndInnerLinksKept) {
  Put("stage/pkg/bin/tool", "#!/bin/sh\n", 0755);
  Put("stage/pkg/lib/run", "lib", 0644);
  Put("stage/pkg/secret", "s", 0600);
  Put("stage/pkg/setid", "x", 04755);
  Link("../lib/run", "stage/pkg/bin/run");
  ASSERT_EQ(fileops::MkdirAll(P("stage/pkg/ro"), 0755), nullptr);
  Put("stage/pkg/ro/file", "r");
  // Done last, since an ordinary owner cannot create files in a directory of mode 0555.
  ASSERT_EQ(::chmod(P("stage/pkg/ro").c_str(), 0555), 0);
  // With the top directory's own entry, and with only the files below it.
  Run(P("stage"), "tar", {"-czf", P("with-dir.tgz"), "pkg"});
  // Here "pkg/bin/tool" comes before the link "pkg/bin/run", because a file creates its missing
  // directory and a link does not. "pkg/ro" follows its own file, so the mode is applied to a
  // directory that already exists.
  Run(P("stage"), "tar",
      {"-czf", P("files-only.tgz"), "--no-recursion", "pkg/bin/tool", "pkg/lib/run", "pkg/secret",
       "pkg/setid", "pkg/bin/run", "pkg/ro/file", "pkg/ro"});
  for (const char* archive : {"with-dir.tgz", "files-only.tgz"}) {
    SCOPED_TRACE(archive);
    auto r = Unpack(P(archive));
    ASSERT_TRUE(r) << errors::Text(r.error());
    EXPECT_TRUE(r->created_dest);
    EXPECT_EQ(Dest("bin/tool"), "#!/bin/sh\n");
    EXPECT_EQ(Dest("bin/run"), "lib");  // through the link it made
    EXPECT_EQ(ModeOf("tree/pkg/main/1.0.0/bin/tool"), 0755u);
    EXPECT_EQ(ModeOf("tree/pkg/main/1.0.0/secret"), 0600u);
    EXPECT_EQ(ModeOf("tree/pkg/main/1.0.0/setid"), 0755u);
    EXPECT_EQ(ModeOf("tree/pkg/main/1.0.0/ro"), 0755u);  // the owner keeps write
    EXPECT_EQ(ModeOf("tree/pkg/main/1.0.0"), 0755u);
    EXPECT_FALSE(InDest("pkg"));
    EXPECT_EQ(Beside(), std::vector<std::string>{"1.0.0"});
    // Without this the second archive would be merged into the first one's result, and
    // created_dest would be false.
    ASSERT_EQ(fileops::DefaultFS().RemoveAll(P("tree")), nullptr);
  }
}

// Once the run is interrupted no further entry is unpacked: the extraction
// fails with the interrupt, a missing destination is not made and an
// existing one receives nothing.
TEST_F(PackageTest, AnInterruptedRunPlacesNothing) {
  Put("stage/pkg/bin/tool", "#!/bin/sh\n", 0755);
  Put("stage/pkg/readme", "r");
  Run(P("stage"), "tar", {"-czf", P("a.tgz"), "pkg"});
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing destination" : "new destination");
    if (existing) Put("tree/pkg/main/1.0.0/old", "o");
    {
      // From a clean mark: a case run before this one in the same process
      // may have left its run committed.
      fileops::ResetInterruptForTesting();
      fileops::InterruptScope interruptible;
      // The mark is set before the extraction starts, so the check ahead of the first entry
      // already finds it; no real signal or timing is involved.
      fileops::SimulateInterruptForTesting(SIGINT);
      auto r = Unpack(P("a.tgz"));
      // Cleared before the assertions, because a failing ASSERT returns at once and would leave
      // the mark to later tests in the process.
      fileops::ResetInterruptForTesting();
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), fileops::ErrInterrupted)) << errors::Text(r.error());
    }
    EXPECT_FALSE(InDest("bin/tool"));
    EXPECT_FALSE(InDest("readme"));
    EXPECT_EQ(Beside(), existing ? std::vector<std::string>{"1.0.0"} : std::vector<std::string>{});
    if (existing) {
      EXPECT_EQ(Dest("old"), "o");
    }
    ASSERT_EQ(fileops::DefaultFS().RemoveAll(P("tree")), nullptr);
  }
}

TEST_F(PackageTest, SeveralTopEntriesAreKeptAsTheyAre) {
  Put("stage/a/x", "x");
  Put("stage/b/y", "y");
  Run(P("stage"), "tar", {"-czf", P("two.tgz"), "a", "b"});
  Run(P("stage"), "tar", {"-czf", P("dot.tgz"), "."});  // "./", "./a/x", ...
  for (const char* archive : {"two.tgz", "dot.tgz"}) {
    SCOPED_TRACE(archive);
    auto r = Unpack(P(archive));
    ASSERT_TRUE(r) << errors::Text(r.error());
    EXPECT_EQ(Dest("a/x"), "x");
    EXPECT_EQ(Dest("b/y"), "y");
    ASSERT_EQ(fileops::DefaultFS().RemoveAll(P("tree")), nullptr);
  }
  // One regular file at the root is a file, not a top directory to strip.
  Put("stage2/tool", "t", 0755);
  // A separate staging directory is used so that the archive's only entry is this file. Stripping
  // "tool" as a shared top would leave it without a name.
  Run(P("stage2"), "tar", {"-czf", P("one.tgz"), "tool"});
  auto r = Unpack(P("one.tgz"));
  ASSERT_TRUE(r) << errors::Text(r.error());
  EXPECT_EQ(Dest("tool"), "t");
}

TEST_F(PackageTest, HostileEntriesAreSkippedAndNothingLandsOutside) {
  Put("victim/keep", "original");
  Put("victim/abs", "absolute");
  // Names that climb out or look like it, and an absolute name.
  Put("stage/inner/pkg/ok", "ok");
  Put("stage/inner/pkg/..cfg", "dots");
  Put("stage/inner/..cfg", "top-level dots");
  Put("stage/escape", "evil");
  // Run from stage/inner, so "../escape" is stage/escape and "../../victim/keep" is the real
  // victim file; -P keeps these names as typed. The absolute name also means there is no shared
  // top, which is why "pkg" stays in the paths checked below.
  Run(P("stage/inner"), "tar",
      {"-czPf", P("names.tgz"), "pkg/ok", "pkg/..cfg", "..cfg", "../escape", "../../victim/keep",
       P("victim/abs")});
  auto r = Unpack(P("names.tgz"));
  ASSERT_TRUE(r) << errors::Text(r.error());
  EXPECT_EQ(Dest("pkg/ok"), "ok");
  EXPECT_EQ(Dest("pkg/..cfg"), "dots");          // only names that begin with ".." are skipped
  // The absolute path is joined below the destination, which is where an absolute entry is
  // expected.
  EXPECT_EQ(Dest(P("victim/abs")), "absolute");  // placed inside
  EXPECT_FALSE(InDest("..cfg"));
  EXPECT_EQ(Read("victim/keep"), "original");
  EXPECT_FALSE(fileops::PathExists(P("tree/pkg/escape")));
  ASSERT_EQ(fileops::DefaultFS().RemoveAll(P("tree")), nullptr);

  // Links out of the tree; a link then a file through it; a chain whose
  // last step climbs out only once the earlier links are followed.
  Link(P("victim"), "links/top/abs");
  Link("../../victim", "links/top/up");
  Link("../..", "links/top/x/y/z");  // the tree's root: inside
  // Taken as text, "x/y/z/.." is just "x/y" and looks harmless. Only resolving z, itself a link to
  // the root, shows that the last step goes above it.
  Link("x/y/z/..", "links/top/w");   // z is the root, so ".." leaves it
  Link("w", "links/top/via");
  Run(P("links"), "tar", {"-cf", P("links.tar"), "top"});
  // The links are already in the archive by now. Replacing them on disk with real directories lets
  // tar append files under the same names, giving an archive in which a link is followed by a file
  // below it.
  ASSERT_EQ(::unlink(P("links/top/up").c_str()), 0);
  Put("links/top/up/planted", "evil");
  ASSERT_EQ(::unlink(P("links/top/via").c_str()), 0);
  Put("links/top/via/keep", "evil");
  Run(P("links"), "tar", {"-rf", P("links.tar"), "top/up/planted", "top/via/keep"});
  // Compression comes last because tar can append only to an uncompressed archive.
  Run(dir_, "gzip", {"-f", P("links.tar")});
  r = Unpack(P("links.tar.gz"));
  ASSERT_TRUE(r) << errors::Text(r.error());
  EXPECT_FALSE(InDest("abs"));
  EXPECT_TRUE(IsLink("x/y/z"));
  EXPECT_FALSE(IsLink("up"));  // the file below it then lands in a real directory
  EXPECT_FALSE(IsLink("w"));
  EXPECT_EQ(Dest("up/planted"), "evil");
  EXPECT_EQ(Read("victim/keep"), "original");
  EXPECT_FALSE(fileops::PathExists(P("victim/planted")));
  EXPECT_FALSE(fileops::PathExists(P("tree/pkg/main/planted")));
}

TEST_F(PackageTest, AFileIsNeverWrittenThroughALinkAtItsPlace) {
  Put("victim", "original");
  Link("../../victim", "stage/top/file");
  Run(P("stage"), "tar", {"-cf", P("a.tar"), "top/file"});
  ASSERT_EQ(::unlink(P("stage/top/file").c_str()), 0);
  Link("inner", "stage/top/file");  // stays inside: created
  Run(P("stage"), "tar", {"-cf", P("b.tar"), "top/file"});
  ASSERT_EQ(::unlink(P("stage/top/file").c_str()), 0);
  Put("stage/top/file", "payload");
  // Appending puts a second entry under the same name, so the archive first makes the link "file"
  // and then asks for a regular file at that very place.
  Run(P("stage"), "tar", {"-rf", P("b.tar"), "top/file"});
  Run(dir_, "gzip", {"-f", P("b.tar")});
  auto r = Unpack(P("b.tar.gz"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error()->Message().starts_with("create " + P("tree/pkg/main/1.0.0/file") + ": "))
      << r.error()->Message();
  EXPECT_EQ(Read("victim"), "original");
  // The link itself was allowed, but the failure came before the staging directory was put in
  // place, so nothing of the archive is left.
  EXPECT_FALSE(fileops::PathExists(P("tree/pkg/main/1.0.0")));
  EXPECT_TRUE(Beside().empty());
}

TEST_F(PackageTest, FailuresLeaveTheDestinationAsItWas) {
  Put("stage/pkg/big", std::string(20000, 'b'));
  Run(P("stage"), "tar", {"-cf", P("plain.tar"), "pkg"});
  // The first 1024 bytes are the headers of "pkg" and "pkg/big"; the remaining 3976 of the 5000
  // are contents, so the cut falls inside the 20000-byte file.
  Run(dir_, "sh", {"-c", "head -c 5000 plain.tar | gzip > cut.tgz"});
  Put("text", "not an archive");
  struct Case {
    std::string archive, prefix;
  } cases[] = {
      {P("missing.tgz"), "open archive: "},
      {P("text"), "read gzip: "},
      {P("cut.tgz"), "write " + P("tree/pkg/main/1.0.0/big") + ": "},
  };
  for (const auto& c : cases) {
    auto r = Unpack(c.archive);
    ASSERT_FALSE(r) << c.archive;
    EXPECT_TRUE(r.error()->Message().starts_with(c.prefix)) << r.error()->Message();
    EXPECT_TRUE(Beside().empty()) << c.archive;
  }
}

TEST_F(PackageTest, AnExistingDirectoryReceivesTheFiles) {
  // Longer than the new contents and with an unusual mode, so leftover bytes or a changed mode
  // would both show.
  Put("tree/pkg/main/1.0.0/bin/tool", std::string(100, 'o'), 0700);
  Put("tree/pkg/main/1.0.0/user-notes", "mine");
  Link("user-notes", "tree/pkg/main/1.0.0/kept-link");
  Put("stage/pkg/bin/tool", "new");
  // A regular file in the archive meets a link of the same name in the destination. The link
  // stays, and since "user-notes" still reads "mine", the entry was not written through it either.
  Put("stage/pkg/kept-link", "would replace the link");
  Run(P("stage"), "tar", {"-czf", P("a.tgz"), "pkg"});
  auto r = Unpack(P("a.tgz"));
  ASSERT_TRUE(r) << errors::Text(r.error());
  EXPECT_FALSE(r->created_dest);
  EXPECT_EQ(Dest("bin/tool"), "new");
  EXPECT_EQ(ModeOf("tree/pkg/main/1.0.0/bin/tool"), 0700u);  // not the entry's 0644
  EXPECT_EQ(Dest("user-notes"), "mine");
  EXPECT_EQ(Dest("kept-link"), "mine");
  EXPECT_EQ(Beside(), std::vector<std::string>{"1.0.0"});
}

// Directory modes get the owner's three bits added: 0000 becomes 0700 and 0555 becomes 0755.
// Without that, the file in "locked", whose entry comes after its directory's, could not be
// created by an ordinary user, nor the tree removed again.
TEST_F(PackageTest, DirectoriesStayOpenToTheirOwner) {
  Put("stage/pkg/locked/file", "l");
  Put("stage/pkg/ro/file", "r");
  // The modes are the entries' own (--mode), whatever the staged files have.
  Run(P("stage"), "tar", {"-cf", P("m.tar"), "--no-recursion", "pkg"});
  Run(P("stage"), "tar",
      {"-rf", P("m.tar"), "--no-recursion", "--mode=0000", "pkg/locked", "pkg/locked/file"});
  Run(P("stage"), "tar",
      {"-rf", P("m.tar"), "--no-recursion", "--mode=0555", "pkg/ro", "pkg/ro/file"});
  Run(dir_, "gzip", {"-f", P("m.tar")});
  auto r = Unpack(P("m.tar.gz"));
  ASSERT_TRUE(r) << errors::Text(r.error());
  EXPECT_EQ(ModeOf("tree/pkg/main/1.0.0/locked"), 0700u);
  EXPECT_EQ(ModeOf("tree/pkg/main/1.0.0/ro"), 0755u);
  EXPECT_EQ(ModeOf("tree/pkg/main/1.0.0/locked/file"), 0u);  // files keep their own
  EXPECT_EQ(ModeOf("tree/pkg/main/1.0.0/ro/file"), 0555u);
  EXPECT_EQ(fileops::DefaultFS().RemoveAll(P("tree/pkg/main/1.0.0")), nullptr);
  EXPECT_TRUE(Beside().empty());
}

// A regular file brings its missing directories along, but a link needs its directory to be there
// already, whatever its target looks like. The third case differs from the first only by the
// "pkg/bin" entry, which is enough to make it succeed.
TEST_F(PackageTest, ALinkWithoutItsDirectoryFails) {
  Put("stage/pkg/lib/run", "lib");
  Link("../lib/run", "stage/pkg/bin/run");
  Link("run", "stage/pkg/etc/again");  // no ".." in the target
  struct Case {
    const char* name;
    std::vector<std::string> members;
    const char* link;  // the failing link below the destination; null: success
  } cases[] = {
      {"climbing target", {"pkg/lib/run", "pkg/bin/run"}, "bin/run"},
      {"plain target", {"pkg/lib/run", "pkg/etc/again"}, "etc/again"},
      {"with its directory", {"pkg/lib/run", "pkg/bin", "pkg/bin/run"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without --no-recursion, naming "pkg/bin" would pack everything below it too, and the lists
    // would no longer say exactly which entries the archive holds.
    std::vector<std::string> args = {"-czf", P("l.tgz"), "--no-recursion"};
    args.insert(args.end(), c.members.begin(), c.members.end());
    Run(P("stage"), "tar", args);
    auto r = Unpack(P("l.tgz"));
    if (!c.link) {
      ASSERT_TRUE(r) << errors::Text(r.error());
      EXPECT_TRUE(IsLink("bin/run"));
      EXPECT_EQ(Dest("bin/run"), "lib");
      ASSERT_EQ(fileops::DefaultFS().RemoveAll(P("tree")), nullptr);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error()->Message(), "symlink " + P(base::JoinPath("tree/pkg/main/1.0.0", c.link)) +
                                        ": no such file or directory");
    EXPECT_TRUE(Beside().empty());
  }
}

// With relative names only, "pkg" would be the shared top and the files would become "x" and "y".
// A single absolute name is enough to keep "pkg" for both.
TEST_F(PackageTest, AbsoluteNamesShareNoTopDirectory) {
  Put("stage/pkg/x", "x");
  Put("stage/pkg/y", "y");
  struct Case {
    const char* name;
    std::string transform;  // which names get a leading "/"
  } cases[] = {
      {"all absolute", "s|^pkg/|/pkg/|"},
      {"one absolute", "s|^pkg/y$|/pkg/y|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run(P("stage"), "tar",
        {"-czPf", P("abs.tgz"), "--no-recursion", "--transform=" + c.transform, "pkg/x", "pkg/y"});
    auto r = Unpack(P("abs.tgz"));
    ASSERT_TRUE(r) << errors::Text(r.error());
    EXPECT_EQ(Dest("pkg/x"), "x");
    EXPECT_EQ(Dest("pkg/y"), "y");
    EXPECT_FALSE(InDest("x"));
    ASSERT_EQ(fileops::DefaultFS().RemoveAll(P("tree")), nullptr);
  }
}

// The two files add up to 6000 bytes. A limit of 6000 passes, as the sum must go past the limit to
// fail; with 5999, "pkg/a" brings the sum to 3000 and "pkg/b" to 6000, so the error names "pkg/b".
// A limit of 0 means none was announced.
TEST_F(PackageTest, AnnouncedUnpackedSizeBoundsBothExtractors) {
  Put("stage/pkg/a", std::string(3000, 'a'));
  Put("stage/pkg/b", std::string(3000, 'b'));
  Run(P("stage"), "tar", {"-czf", P("s.tgz"), "pkg/a", "pkg/b"});
  const std::string too_big =
      "the archive's entries add up to more than the announced decompressed size of 5999 bytes "
      "(at \"pkg/b\")";
  struct Case {
    int64_t limit;
    bool ok;
  } cases[] = {{0, true}, {6000, true}, {5999, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto pkg = ExtractComponentPackage(P("s.tgz"), InTree(P("tree/pkg/main/1.0.0")), c.limit);
    auto tarball = RealToolsOperations().ExtractTarball(P("s.tgz"), P("out"), c.limit);
    if (c.ok) {
      ASSERT_TRUE(pkg) << errors::Text(pkg.error());
      ASSERT_TRUE(tarball) << errors::Text(tarball.error());
      // The package extractor drops the shared "pkg"; the plain one, checked next, keeps it.
      EXPECT_EQ(Dest("b"), std::string(3000, 'b'));
      EXPECT_EQ(Read("out/pkg/b"), std::string(3000, 'b'));
    } else {
      ASSERT_FALSE(pkg);
      EXPECT_EQ(pkg.error()->Message(), too_big);
      EXPECT_TRUE(Beside().empty());
      ASSERT_FALSE(tarball);
      // Both report the same limit error, but the tarball extractor puts its own layer's prefix in
      // front.
      EXPECT_EQ(tarball.error()->Message(), "gzip extraction failed: " + too_big);
    }
    ASSERT_EQ(fileops::DefaultFS().RemoveAll(P("tree")), nullptr);
    ASSERT_EQ(fileops::DefaultFS().RemoveAll(P("out/pkg")), nullptr);
  }
}

// Both extractors read the compressed stream to its end and run its checks
// there: members and streams written one after another read as one, the
// padding the command-line tools pass over passes, and a stream damaged
// past the last entry (a bzip2 stream CRC, the CRC of a later gzip member)
// or cut short fails as a damaged archive.
TEST_F(PackageTest, StreamsAreCheckedToTheirEnd) {
  std::string noise(200 << 10, '\0');  // packs into about as much
  // A fixed seed gives the same 204800 bytes on each run. As they hardly compress, a cut at 150000
  // bytes of whole.tgz falls well before the end of the stream.
  std::mt19937 gen(7);
  for (char& ch : noise) ch = static_cast<char>(gen());
  Put("stage/pkg/a", noise);
  Put("stage/pkg/b", "b");
  Run(P("stage"), "tar", {"-cf", P("plain.tar"), "pkg"});
  // Each tar is split after byte 10240 (tail counts from 1, hence +10241) and the halves are
  // compressed separately into one file, so "pkg/a" runs across the boundary. The damaged copies
  // are made from these good ones, which leaves the flipped byte as the only difference.
  Run(dir_, "sh",
      {"-c",
       "head -c 10240 plain.tar | gzip > members.tgz && tail -c +10241 plain.tar | gzip >> "
       "members.tgz && head -c 10240 plain.tar | bzip2 > streams.tbz && tail -c +10241 "
       "plain.tar | bzip2 >> streams.tbz && bzip2 < plain.tar > padded.tbz && head -c 1000 "
       "/dev/zero >> padded.tbz && cp padded.tbz crc.tbz && cp members.tgz late.tgz && gzip < "
       "plain.tar > whole.tgz && head -c 150000 whole.tgz > cut.tgz"});
  auto change = [&](const std::string& rel, const std::function<void(std::string&)>& how) {
    std::string bytes = Read(rel);
    how(bytes);
    Put(rel, bytes);
  };
  // The bzip2 stream's last bytes hold its CRC (the very last one padding
  // bits too).
  change("crc.tbz", [](std::string& b) { b[b.size() - 1002] ^= 0x10; });
  // A gzip member ends with a four-byte CRC and a four-byte length, so size - 8 is the first CRC
  // byte of the second member. All the data before it decompresses without fault; only reading to
  // the end reveals the damage.
  change("late.tgz", [](std::string& b) { b[b.size() - 8] ^= 0x01; });
  struct Case {
    const char* archive;
    std::string error;  // empty: unpacks
  } cases[] = {
      {"members.tgz", ""},
      {"streams.tbz", ""},
      {"padded.tbz", ""},
      {"crc.tbz", "damaged archive: invalid bzip2 data (data integrity error)"},
      {"late.tgz", "damaged archive: invalid gzip data (incorrect data check)"},
      {"cut.tgz", "damaged archive: the gzip data ends early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    auto pkg = Unpack(P(c.archive));
    auto tarball = Extract(P(c.archive));
    if (c.error.empty()) {
      ASSERT_TRUE(pkg) << errors::Text(pkg.error());
      ASSERT_TRUE(tarball) << errors::Text(tarball.error());
      EXPECT_EQ(Dest("a"), noise);
      EXPECT_EQ(Dest("b"), "b");
      EXPECT_EQ(Read("out/pkg/a"), noise);
    } else {
      ASSERT_FALSE(pkg);
      EXPECT_THAT(pkg.error()->Message(), ::testing::HasSubstr(c.error));
      EXPECT_TRUE(Beside().empty());
      ASSERT_FALSE(tarball);
      EXPECT_THAT(tarball.error()->Message(), ::testing::HasSubstr(c.error));
    }
    ASSERT_EQ(fileops::DefaultFS().RemoveAll(P("tree")), nullptr);
    // The plain extractor has no staging step and writes straight into the target, so a failed
    // round can leave files here too.
    ASSERT_EQ(fileops::DefaultFS().RemoveAll(P("out/pkg")), nullptr);
  }
}

// ---------------- the yes/no prompt ----------------

class PromptTest : public ToolsTest {
 protected:
  // Runs the standard prompt with `input` on standard input (a file, so not
  // a terminal) and returns {answer, what was printed on standard output}.
  std::pair<bool, std::string> Ask(const std::string& input, bool def) {
    Put("stdin", input);
    int in = ::open(P("stdin").c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(P("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The real descriptors are kept as duplicates and put back right after the question. Nothing
    // between the swap and the return can leave the function early, so test output is not lost in
    // the file.
    int saved_in = ::dup(0), saved_out = ::dup(1);
    ::dup2(in, 0);
    ::dup2(out, 1);
    // Called through the variable, as other callers do, so this also shows which implementation is
    // installed at the time.
    bool answer = PromptYesNo("Continue?", def);
    ::dup2(saved_in, 0);
    ::dup2(saved_out, 1);
    for (int fd : {in, out, saved_in, saved_out}) ::close(fd);
    return {answer, Read("stdout")};
  }
};

// Case and surrounding blanks are ignored, and any word other than "y" or "yes" means no even when
// the default is yes. "y" without a line end counts as input that ended early, so the default no
// is returned, and in "y\nno\n" just the first line is read.
TEST_F(PromptTest, AnswersFromPipedInput) {
  struct Case {
    std::string input;
    bool def, want;
  } cases[] = {
      {"YES\n", false, true}, {" n \n", true, false},   {"\n", true, true},
      {"\n", false, false},   {"maybe\n", true, false}, {"y", false, false},
      {"", true, true},       {"y\nno\n", false, true},
  };
  for (const auto& c : cases) {
    auto [answer, printed] = Ask(c.input, c.def);
    EXPECT_EQ(answer, c.want) << "input " << ::testing::PrintToString(c.input);
    EXPECT_EQ(printed, c.def ? "Continue? [Y]: " : "Continue? [N]: ");
  }
}

TEST_F(PromptTest, JsonModeKeepsTheQuestionOffStandardOutput) {
  // The mode is global; it is switched back right after the question and before the expectations.
  logging::Initialize(true, false);
  auto [answer, printed] = Ask("y\n", false);
  logging::Initialize(false, false);
  EXPECT_TRUE(answer);
  // The question went to descriptor 2 instead, while the answer was still read from standard
  // input.
  EXPECT_EQ(printed, "");
}

// Inside an interrupt scope a signal only marks the run: a question waiting
// for input that never comes answers no at once, on a line of its own.
TEST_F(PromptTest, AnInterruptedRunStopsWaitingAndAnswersNo) {
  int fds[2];
  // A pipe is not a character device, so the prompt reads descriptor 0 directly and does not turn
  // to the terminal.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);  // the write end stays open: no input, no end
  int out = ::open(P("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int saved_in = ::dup(0), saved_out = ::dup(1);
  ::dup2(fds[0], 0);
  ::dup2(out, 1);
  bool answer = true;
  {
    fileops::InterruptScope interruptible;
    fileops::SimulateInterruptForTesting(SIGINT);
    // The default is yes on purpose: input that merely ended would return that default, so a no
    // can come only from the interrupt.
    answer = PromptYesNo("Continue?", true);
  }
  fileops::ResetInterruptForTesting();
  ::dup2(saved_in, 0);
  ::dup2(saved_out, 1);
  for (int fd : {fds[0], fds[1], out, saved_in, saved_out}) ::close(fd);
  EXPECT_FALSE(answer);
  EXPECT_EQ(Read("stdout"), "Continue? [Y]: \n");
}

TEST_F(PromptTest, ReplaceableForTests) {
  {
    ScopedPromptOverride o([](std::string_view q, bool) { return q == "Delete?"; });
    EXPECT_TRUE(PromptYesNo("Delete?", false));
    EXPECT_FALSE(PromptYesNo("Other?", true));
  }
  auto [answer, printed] = Ask("\n", true);  // the standard one is back
  EXPECT_TRUE(answer);
  EXPECT_EQ(printed, "Continue? [Y]: ");
}

// ---------------- small tools ----------------

TEST_F(ToolsTest, GetTavrinBinaryPrefersOrvo) {
  Put("sdk/bin/tavrin", "", 0755);
  EXPECT_EQ(GetTavrinBinary(P("sdk")), P("sdk/bin/tavrin"));
  Put("sdk/bin/orvo", "", 0755);
  EXPECT_EQ(GetTavrinBinary(P("sdk")), P("sdk/bin/orvo"));
  // When neither program exists the "tavrin" path is returned all the same; a returned path does
  // not prove that there is a file.
  EXPECT_EQ(GetTavrinBinary(P("none")), P("none/bin/tavrin"));
}

// The limit applies to the absolute difference, whatever the size of the numbers: 0.0001 is too
// much, 0.000009 is still equal, and the rounding error of 0.1 + 0.2 is far below it.
TEST(FloatEqualTest, ToleranceIsOneHundredThousandth) {
  EXPECT_TRUE(FloatEqual(0.1 + 0.2, 0.3));
  EXPECT_FALSE(FloatEqual(1.0, 1.0001));
  EXPECT_TRUE(FloatEqual(2.0, 2.000009));
}

}  // namespace
}  // namespace orvo::tools
