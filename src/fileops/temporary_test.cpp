// The holder of the run's temporaries: each kind goes when its holder does,
// and only while its name still leads to what was made; whatever was
// swapped in under that name stays, and so does what was kept.
#include "fileops/temporary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fileops/staging.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir_test.h"

namespace orvo::fileops {
namespace {

namespace fs = std::filesystem;

class TemporaryTest : public test_support::TempDirTest {
 protected:
  TemporaryTest() : TempDirTest("orvo-temporary") {}

  // Each way the run makes a temporary, in the folder P("t").
  struct Kind {
    const char* name;
    std::function<Result<Temporary>(const std::string& dir)> make;
  };
  static std::vector<Kind> Kinds() {
    return {
        {"staging directory",
         [](const std::string& dir) -> Result<Temporary> {
           auto made = MakeStagingDir(dir, "tavrin-install-");
           if (made) test_support::WriteText(base::JoinPath(made->Path(), "installer"), "x");
           return made;
         }},
        {"staging file",
         [](const std::string& dir) -> Result<Temporary> {
           int fd = -1;
           auto made = MakeStagingFile(dir, "orvo-install-a-1.0.0-", ".tar.gz", &fd);
           if (fd >= 0) ::close(fd);
           return made;
         }},
        {"download beside its destination",
         [](const std::string& dir) -> Result<Temporary> {
           File write;
           auto made = CreateTmpBeside(Place::InDirectoryOf(base::JoinPath(dir, "pkg")), &write);
           if (made) {
             EXPECT_EQ(write.Write("partial"), nullptr);
           }
           return made;
         }},
        {"link",
         [](const std::string& dir) -> Result<Temporary> {
           auto held = Dir::AtPath(dir);
           if (!held) return errors::Fail(held.error());
           if (Err e = held->Symlink("/nowhere", "v.link-1")) return errors::Fail(e);
           return Temporary::AdoptLink(*held, "v.link-1");
         }},
    };
  }

  static bool Present(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
};

TEST_F(TemporaryTest, EachKindGoesWithItsHolderAndStaysWhenKept) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    fs::create_directories(P("t"));
    std::string path;
    {
      auto made = kind.make(P("t"));
      ASSERT_TRUE(made) << errors::Text(made.error());
      path = made->Path();
      EXPECT_TRUE(Present(path));
    }
    EXPECT_FALSE(Present(path)) << "left behind: " << path;

    auto kept = kind.make(P("t"));
    ASSERT_TRUE(kept);
    path = kept->Path();
    kept->Keep();
    EXPECT_FALSE(kept->held());
    { Temporary gone = std::move(*kept); }
    EXPECT_TRUE(Present(path)) << "a kept temporary went: " << path;
    fs::remove_all(P("t"));
  }
}

// Another file, a link (to a directory with contents) or a directory put
// at the name meanwhile is not what the run made: none of it goes, and
// neither does what the link leads to.
TEST_F(TemporaryTest, WhatWasSwappedInUnderItsNameStays) {
  struct Swap {
    const char* name;
    std::function<void(const std::string& at)> put;
  } swaps[] = {
      {"another file", [](const std::string& at) { test_support::WriteText(at, "theirs"); }},
      {"a link",
       [this](const std::string& at) {
         fs::create_directories(P("theirs"));
         test_support::WriteText(P("theirs/keep"), "theirs");
         fs::create_directory_symlink(P("theirs"), at);
       }},
      {"a directory",
       [](const std::string& at) {
         fs::create_directories(at);
         test_support::WriteText(at + "/keep", "theirs");
       }},
  };
  for (const Kind& kind : Kinds()) {
    for (const Swap& swap : swaps) {
      SCOPED_TRACE(std::string(kind.name) + ", " + swap.name);
      fs::create_directories(P("t"));
      std::string path;
      {
        auto made = kind.make(P("t"));
        ASSERT_TRUE(made) << errors::Text(made.error());
        path = made->Path();
        fs::rename(path, P("t/moved"));
        swap.put(path);
        EXPECT_EQ(made->Remove(), nullptr);
        EXPECT_FALSE(made->held());
      }
      EXPECT_TRUE(Present(path)) << "what was swapped in went";
      EXPECT_TRUE(Present(P("t/moved"))) << "the holder went after its entry";
      if (fs::is_directory(path)) {
        EXPECT_TRUE(Present(path + "/keep"));
      }
      if (Present(P("theirs"))) {
        EXPECT_EQ(test_support::ReadText(P("theirs/keep")), "theirs");
      }
      fs::remove_all(P("t"));
      fs::remove_all(P("theirs"));
    }
  }
}

// A holder moved into another goes once, from the one that holds it last;
// one assigned over goes at once.
// The download's temporary has a fixed name: a file of this user's left
// there by a stopped run is emptied and reused, but one another user left
// in a directory both may write is neither emptied nor taken.
TEST_F(TemporaryTest, ADownloadsFixedNameEmptiesOnlyThisUsersFile) {
  ::mkdir(P("t").c_str(), 0777);
  ::chmod(P("t").c_str(), 0777);
  const std::string tmp = P("t/pkg.tmp");
  test_support::WriteText(tmp, "left by a stopped run");
  {
    File write;
    auto made = CreateTmpBeside(Place::InDirectoryOf(P("t/pkg")), &write);
    ASSERT_TRUE(made) << errors::Text(made.error());
    struct stat st {};
    ASSERT_EQ(::fstat(write.fd(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  test_support::WriteText(tmp, "another user's");
  ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
  File write;
  auto made = CreateTmpBeside(Place::InDirectoryOf(P("t/pkg")), &write);
  ASSERT_FALSE(made);
  EXPECT_NE(errors::Text(made.error()).find("is not a regular file of this user's"),
            std::string::npos)
      << errors::Text(made.error());
  EXPECT_EQ(test_support::ReadText(tmp), "another user's");
}

TEST_F(TemporaryTest, AMovedHolderRemovesOnce) {
  fs::create_directories(P("t"));
  auto first = MakeStagingDir(P("t"), "tavrin-install-");
  auto second = MakeStagingDir(P("t"), "tavrin-install-");
  ASSERT_TRUE(first && second);
  const std::string a = first->Path(), b = second->Path();
  {
    Temporary held = std::move(*first);
    EXPECT_FALSE(first->held());
    held = std::move(*second);
    EXPECT_FALSE(Present(a));
    EXPECT_TRUE(Present(b));
  }
  EXPECT_FALSE(Present(b));
}

}  // namespace
}  // namespace orvo::fileops
