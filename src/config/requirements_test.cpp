/*
 * Tests finding, reading and saving the project requirements file against real files in a
 * temporary tree. The fixture builds a nested project directory and restores the working directory
 * afterwards, because several tests change it for the whole process. Search tests move into a
 * subdirectory and compare the nearest path with the version read through it. Loading tests write
 * one broken text after another to a single path and compare the message or the structured fault,
 * while saving tests read back exact bytes, modes and links.
 */
#include "config/requirements.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/file_fault.h"
#include "logging/logger.h"
#include "tests/support/capture.h"
#include "tests/support/temp_home.h"

namespace orvo::config {
namespace {

using test_support::ModeOf;
using test_support::ReadText;
using test_support::WriteText;
using ::testing::HasSubstr;

class RequirementsTest : public test_support::TempHomeTest {
 protected:
  // The base class goes first, since root_ comes from it. The working directory is saved before
  // any test can move it.
  void SetUp() override {
    TempHomeTest::SetUp();
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    project_ = root_ + "/project";
    std::filesystem::create_directories(project_ + "/a/b/c");
  }
  void TearDown() override {
    // The working directory belongs to the process, not to the test, so a later test would
    // otherwise start inside this project tree. It goes back before the base class tears down.
    ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
    TempHomeTest::TearDown();
  }
  std::string File(const std::string& dir) const { return dir + "/" + kRequirementsFileName; }

  std::string old_cwd_;
  std::string project_;
};

TEST_F(RequirementsTest, SearchGoesUpwardAndTheNearestWins) {
  WriteText(File(project_), R"({"orvoSdkVersion": "main@1.0.0"})");
  ASSERT_EQ(::chdir((project_ + "/a/b/c").c_str()), 0);
  EXPECT_EQ(*FindTavrinRequirementsFile(""), File(project_));
  EXPECT_EQ(*GetVersionFromRequirements(), "main@1.0.0");
  // The working directory is still project_/a/b/c, two levels below this new file and three below
  // the first. Both lookups must now stop at project_/a and not reach 1.0.0.
  WriteText(File(project_ + "/a"), R"({"orvoSdkVersion": "2.0.0"})");
  EXPECT_EQ(*FindTavrinRequirementsFile(project_ + "/a/b/c"), File(project_ + "/a"));
  EXPECT_EQ(*GetVersionFromRequirements(), "2.0.0");  // as written, unnormalised
}

// The search climbs past the temporary root, so this holds only while no parent directory of it
// has a requirements file either.
TEST_F(RequirementsTest, NoFileAnywhereIsNotAnError) {
  ASSERT_EQ(::chdir((project_ + "/a/b").c_str()), 0);
  auto v = GetVersionFromRequirements();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "");
  EXPECT_EQ(*FindFile("a/b", "no-such-file.json"), "");  // relative start ends at "."
}

// The search matches by name, whatever the kind of entry, so the fault shows up on reading. EISDIR
// must still be recognisable in the error that GetVersionFromRequirements returns.
TEST_F(RequirementsTest, ADirectoryWithTheNameIsFoundAndFailsToRead) {
  std::filesystem::create_directories(File(project_ + "/a"));
  ASSERT_EQ(::chdir((project_ + "/a").c_str()), 0);
  auto path = FindTavrinRequirementsFile("");
  EXPECT_EQ(*path, File(project_ + "/a"));
  auto v = GetVersionFromRequirements();
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(errors::IsErrno(v.error(), EISDIR)) << errors::Text(v.error());
}

TEST_F(RequirementsTest, StrictReadingMessages) {
  struct Case {
    std::string text;
    std::string want;  // "%s" stands for the path
  };
  // Positions count bytes from 1. A syntax fault gives the offending byte: in {"a" 1} the 1 is
  // byte 6. Text that ends early gives its length, 26 in the first such case. A type fault gives
  // the last byte of the wrong value: true fills bytes 37 to 40 of the components case, hence 40.
  // In the nesting case 19 bytes come before the brackets, so 531 is the 512th bracket.
  const Case cases[] = {
      {"", "file is empty (%s)"},
      {"\n \n\t\n", "file contains only whitespace (%s)"},
      {"{\"orvoSdkVersion\": \"1.0.0\"", "malformed JSON at position 26 in file (%s)"},
      {"{\"a\" 1}", "malformed JSON at position 6 in file (%s)"},
      // a misplaced token is reported at its first byte
      {"{\"orvoSdkVersion\" \"1\"}", "malformed JSON at position 19 in file (%s)"},
      {"{\"orvoSdkVersion\": \"1\" true}", "malformed JSON at position 24 in file (%s)"},
      {"{\"orvoSdkVersion\": tru}", "malformed JSON at position 23 in file (%s)"},
      // the first byte that cannot continue the text, not the end of the
      // word or number it starts
      {"{\"orvoSdkVersion\": \"1.0.0\"} trailing", "malformed JSON at position 29 in file (%s)"},
      {"{\"orvoSdkVersion\": 01}", "malformed JSON at position 21 in file (%s)"},
      {"{\"orvoSdkVersion\": -x}", "malformed JSON at position 21 in file (%s)"},
      {"{\"orvoSdkVersion\": 1.e5}", "malformed JSON at position 22 in file (%s)"},
      {"{\"orvoSdkVersion\": \"\\q\"}", "malformed JSON at position 22 in file (%s)"},
      // too deep a nesting stops at the bracket that goes too deep
      {"{\"orvoSdkVersion\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
       "malformed JSON at position 531 in file (%s)"},
      {"{\"orvoSdkVersion\": 5}", "invalid JSON type at position 20 in file (%s)"},
      {"{\"components\": {\"x\": \"^1.0.0\", \"y\": true}, \"orvoSdkVersion\": \"1\"}",
       "invalid JSON type at position 40 in file (%s)"},
      {"[1]", "invalid JSON type at position 3 in file (%s)"},
      // a syntax fault is reported even after a type fault
      {"{\"orvoSdkVersion\": 5,}", "malformed JSON at position 22 in file (%s)"},
      {"{\"orvoSdkVersion\": \"\"}", "orvoSdkVersion is missing or empty in file (%s)"},
      {"{\"components\": {}}", "orvoSdkVersion is missing or empty in file (%s)"},
      {"null", "orvoSdkVersion is missing or empty in file (%s)"},
  };
  std::string path = File(project_);
  for (const auto& c : cases) {
    WriteText(path, c.text);
    // The last three cases are valid JSON of accepted types, null included, and fail just because
    // the version ends up empty.
    auto r = LoadTavrinRequirements(path);
    ASSERT_FALSE(r.has_value()) << c.text;
    std::string want = c.want;
    // Each expected text must contain %s: without it find returns npos and replace throws.
    want.replace(want.find("%s"), 2, path);
    EXPECT_EQ(errors::Text(r.error()), want) << c.text;
  }
}

// Beside its message, each error names the file and the place of the fault
// as an editor shows it: lines and columns counted in characters, the
// column of the byte the message's position counts up to.
TEST_F(RequirementsTest, EachFaultNamesTheFileAndItsPlace) {
  struct Case {
    std::string text;
    std::string fault;
  };
  // Columns differ from byte positions when a character takes several bytes. In the third JSON
  // text the x is byte 12 but column 11, because the two bytes c3 a9 count as one character.
  const Case cases[] = {
      {"", "is empty"},
      {"\n \n", "holds only whitespace"},
      // an early end is at the last byte
      {"{\n  \"orvoSdkVersion\": \"1.0.0\"", "is not valid JSON at line 2, column 27"},
      // two bytes, one character
      {"{\"n\": \"\xc3\xa9\" x}", "is not valid JSON at line 1, column 11"},
      {"{\"orvoSdkVersion\":\n  5}", "has a value of the wrong type ending at line 2, column 3"},
  };
  const std::string path = File(project_);
  for (const auto& c : cases) {
    WriteText(path, c.text);
    auto r = LoadTavrinRequirements(path);
    ASSERT_FALSE(r.has_value()) << c.text;
    const FileFaultError* fault = FindFileFault(r.error());
    ASSERT_NE(fault, nullptr) << c.text;
    EXPECT_EQ(fault->Path(), path);
    EXPECT_EQ(fault->What(), kRequirementsFileWhat);
    EXPECT_EQ(fault->Fault(), c.fault) << c.text;
  }
  // The regular file has to go first, as a directory cannot be created over it. The read then
  // fails with EISDIR, and the same error must yield both the file fault and the errno.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);
  auto unreadable = LoadTavrinRequirements(path);
  ASSERT_FALSE(unreadable.has_value());
  ASSERT_NE(FindFileFault(unreadable.error()), nullptr);
  EXPECT_THAT(FindFileFault(unreadable.error())->Fault(), ::testing::StartsWith("cannot be read"));
  EXPECT_TRUE(errors::IsErrno(unreadable.error(), EISDIR));
}

// Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends, so a plain
// open and read would hang on the first and grow without limit on the second. The device is
// reached through a link, so the check must apply to the link's target.
TEST_F(RequirementsTest, OnlyRegularFilesAreRead) {
  const std::string fifo = File(project_ + "/a");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string device = File(project_ + "/a/b");
  std::filesystem::create_symlink("/dev/zero", device);
  for (const std::string& path : {fifo, device}) {
    auto r = LoadTavrinRequirements(path);  // returns at once, never blocks or grows
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_THAT(errors::Text(r.error()), HasSubstr("is not a regular file")) << path;
  }
  const std::string big = File(project_ + "/a/b/c");
  ASSERT_EQ(::truncate(big.c_str(), 0), -1);  // absent so far
  WriteText(big, "");
  // truncate extends the file without writing its content, and needs it to exist, hence the empty
  // write before. The size is 67108865 bytes, one over the limit.
  ASSERT_EQ(::truncate(big.c_str(), (64 << 20) + 1), 0);
  auto r = LoadTavrinRequirements(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(errors::Text(r.error()), HasSubstr("is larger than 64 MiB"));
}

TEST_F(RequirementsTest, FailuresAreLoggedAtErrorLevel) {
  std::string path = File(project_);
  WriteText(path, "");
  logging::Initialize(false, false);
  test_support::CaptureFD err(2);
  auto r = LoadTavrinRequirements(path);
  std::string text = err.Finish();
  logging::InitializeDefaults();
  EXPECT_FALSE(r.has_value());
  // Equality, not a substring match, also proves that the failure is logged once and that nothing
  // else reaches standard error.
  EXPECT_EQ(text, "Error: file is empty (" + path + ")\n");
}

TEST_F(RequirementsTest, LenientKeysAndUnknownKeysDropOnSave) {
  std::string path = File(project_);
  // Both known keys are spelled in another case and still match. The null component is read as an
  // empty string, not dropped, and "extra" has no field to land in, so the save loses it.
  WriteText(path, R"({"OrvoSDKVersion": "main@1.2.3", "extra": [1], "Components": {"b": "1.x",
                      "a": null}})");
  auto r = LoadTavrinRequirements(path);
  ASSERT_TRUE(r.has_value()) << errors::Text(r.error());
  EXPECT_EQ(r->orvo_sdk_version, "main@1.2.3");
  EXPECT_EQ(r->components.at("b"), "1.x");
  ASSERT_EQ(SaveTavrinRequirements(path, *r), nullptr);
  // The components come out as a, then b, although the input has b first, because std::map
  // iterates in key order.
  EXPECT_EQ(ReadText(path),
            "{\n  \"orvoSdkVersion\": \"main@1.2.3\",\n  \"components\": {\n    \"a\": \"\",\n"
            "    \"b\": \"1.x\"\n  }\n}");
}

TEST_F(RequirementsTest, SaveReplacesAtomicallyKeepingModeAndLinks) {
  std::string path = File(project_);
  SDKRequirements req;
  req.orvo_sdk_version = "1.0.0";
  // With an empty mask nothing is stripped from the mode a file is created with, so the 0600 below
  // must come from the save itself. The mask is process-wide and is put back right after.
  mode_t old_mask = ::umask(0);
  ASSERT_EQ(SaveTavrinRequirements(path, req), nullptr);
  ::umask(old_mask);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ReadText(path), "{\n  \"orvoSdkVersion\": \"1.0.0\"\n}");

  ::chmod(path.c_str(), 0644);
  req.orvo_sdk_version = "2.0.0";
  ASSERT_EQ(SaveTavrinRequirements(path, req), nullptr);
  // 0644 differs from the 0600 of a new file, so this tells keeping the mode apart from setting it
  // afresh.
  EXPECT_EQ(ModeOf(path), 0644u);

  // A requirements file kept elsewhere and linked into the project.
  std::string real = root_ + "/shared/reqs.json";
  WriteText(real, "{}");
  std::string link = File(project_ + "/a");
  std::filesystem::create_symlink(real, link);
  // A rename onto the link's own path would replace the link with a regular file and leave the
  // shared file at {}. The two checks below rule out both.
  ASSERT_EQ(SaveTavrinRequirements(link, req), nullptr);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadText(real), "{\n  \"orvoSdkVersion\": \"2.0.0\"\n}");
  // The first two saves wrote directly in project_, so a temporary file left by either would show
  // up here.
  for (const auto& e : std::filesystem::directory_iterator(project_)) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".tmp-")));
  }
}

}  // namespace
}  // namespace orvo::config
