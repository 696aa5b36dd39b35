#include "tools/tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.h"
#include "exec/exec.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "logging/logger.h"

namespace orvo::tools {
namespace {

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvo-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("HOME", dir_.c_str(), 1);
    old_umask_ = ::umask(022);
    ASSERT_EQ(fileops::MkdirAll(P("stage"), 0755), nullptr);
    ASSERT_EQ(fileops::MkdirAll(P("out"), 0755), nullptr);
  }
  void TearDown() override {
    ::umask(old_umask_);
    (void)fileops::RemoveAll(dir_);
  }
  std::string P(std::string_view rel) const { return base::JoinPath(dir_, rel); }
  void Put(std::string_view rel, std::string_view data, mode_t mode = 0644) {
    std::string p = P(rel);
    ASSERT_EQ(fileops::MkdirAll(base::DirName(p), 0755), nullptr);
    ASSERT_EQ(fileops::WriteFile(p, data, mode), nullptr);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  // Runs GNU tar (or another tool) in `cwd`.
  void Run(const std::string& cwd, const std::string& program, std::vector<std::string> args) {
    exec::Command cmd = exec::MakeCommand(program, args);
    cmd.dir = cwd;
    exec::Captured c = exec::RealCommandExecutor().ExecuteCommand(cmd);
    ASSERT_EQ(c.err, nullptr) << program << ": " << c.stderr_bytes;
  }
  Result<std::vector<std::string>> Extract(const std::string& archive) {
    return RealToolsOperations().ExtractTarball(archive, P("out"));
  }
  std::string Read(std::string_view rel) { return fileops::ReadFile(P(rel)).value_or("<missing>"); }
  std::string dir_;
  mode_t old_umask_ = 022;
};

TEST_F(ToolsTest, ExtractsFilesAndListsAllButAppleDouble) {
  Put("stage/pkg/bin/tool", "#!/bin/sh\necho hi\n", 0755);
  Put("stage/pkg/._tool", "resource fork");
  Put("stage/pkg/readme.txt", "hello");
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
  Run(P("stage"), "tar", {"-cjf", P("a.tar.bz2"), "z", "a", "m"});
  auto files = Extract(P("a.tar.bz2"));
  ASSERT_TRUE(files) << errors::Text(files.error());
  EXPECT_EQ(*files, (std::vector<std::string>{P("out/z"), P("out/a"), P("out/m")}));
}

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
  Run(P("stage"), "tar", {"-czf", P("a.tgz"), "real", "sym", "hard", "fifo"});
  auto files = Extract(P("a.tgz"));
  ASSERT_TRUE(files) << errors::Text(files.error());
  EXPECT_EQ(*files, std::vector<std::string>{P("out/real")});
  EXPECT_FALSE(fileops::PathExists(P("out/sym")));
  EXPECT_FALSE(fileops::PathExists(P("out/hard")));
  EXPECT_FALSE(fileops::PathExists(P("out/fifo")));
}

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
  std::string inside = base::JoinPath(P("out"), P("escape.txt"));
  EXPECT_EQ(*files, std::vector<std::string>{inside});
  EXPECT_EQ(Read("escape.txt"), "original");
}

TEST_F(ToolsTest, ExistingLinkInTargetCannotRedirectWrites) {
  ASSERT_EQ(fileops::MkdirAll(P("elsewhere"), 0755), nullptr);
  ASSERT_EQ(::symlink(P("elsewhere").c_str(), P("out/lib").c_str()), 0);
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
  Put("out/cfg", std::string(1000, 'L'));
  Put("stage/cfg", "short");
  Run(P("stage"), "tar", {"-czf", P("a.tgz"), "cfg"});
  ASSERT_TRUE(Extract(P("a.tgz")));
  EXPECT_EQ(Read("out/cfg"), "short");
}

TEST_F(ToolsTest, BrokenArchivesGiveTheLayeredErrors) {
  Put("plain.txt", "this is not compressed at all");
  Put("stage/big", std::string(20000, 'b'));
  Run(P("stage"), "tar", {"-cf", P("plain.tar"), "big"});
  // Cut inside the first header, and inside the file's contents.
  Run(dir_, "sh",
      {"-c",
       "head -c 100 plain.tar | gzip > cut-header.tgz && "
       "head -c 5000 plain.tar | gzip > cut-data.tgz && "
       "head -c 0 plain.tar | gzip > empty.tgz"});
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

// ---------------- the yes/no prompt ----------------

class PromptTest : public ToolsTest {
 protected:
  // Runs the standard prompt with `input` on standard input (a file, so not
  // a terminal) and returns {answer, what was printed on standard output}.
  std::pair<bool, std::string> Ask(const std::string& input, bool def) {
    Put("stdin", input);
    int in = ::open(P("stdin").c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(P("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int saved_in = ::dup(0), saved_out = ::dup(1);
    ::dup2(in, 0);
    ::dup2(out, 1);
    bool answer = PromptYesNo("Continue?", def);
    ::dup2(saved_in, 0);
    ::dup2(saved_out, 1);
    for (int fd : {in, out, saved_in, saved_out}) ::close(fd);
    return {answer, Read("stdout")};
  }
};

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
  logging::Initialize(true, false);
  auto [answer, printed] = Ask("y\n", false);
  logging::Initialize(false, false);
  EXPECT_TRUE(answer);
  EXPECT_EQ(printed, "");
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
  EXPECT_EQ(GetTavrinBinary(P("none")), P("none/bin/tavrin"));
}

TEST_F(ToolsTest, RemoveEmptyParentDirsStopsAtFirstNonEmpty) {
  Put("base/keep", "k");
  ASSERT_EQ(fileops::MkdirAll(P("base/a/b/c"), 0755), nullptr);
  RemoveEmptyParentDirs(P("base/a/b/c/removed-file"));
  EXPECT_FALSE(fileops::PathExists(P("base/a")));
  EXPECT_EQ(Read("base/keep"), "k");
}

TEST(FloatEqualTest, ToleranceIsOneHundredThousandth) {
  EXPECT_TRUE(FloatEqual(0.1 + 0.2, 0.3));
  EXPECT_FALSE(FloatEqual(1.0, 1.0001));
  EXPECT_TRUE(FloatEqual(2.0, 2.000009));
}

}  // namespace
}  // namespace orvo::tools
