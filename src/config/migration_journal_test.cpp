// The move journal's file format: a journal the tool writes reads back the
// same, and the reader refuses every journal it cannot act on before
// anything moves, naming the journal and what is wrong with it.
#include "config/migration_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/json.h"
#include "config/components.h"
#include "tests/support/files.h"
#include "tests/support/temp_home.h"
#include "tests/support/unprivileged.h"

namespace orvo::config {
namespace {

namespace fs = std::filesystem;
using test_support::WriteText;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A journal as this build writes it: one renamed version and one recorded
// copy whose inode number is past what a double holds exactly.
constexpr const char* kWritten = R"({
  "pid": 4242,
  "oldDir": "/srv/old",
  "newDir": "/srv/new",
  "moves": [
    {
      "from": "/srv/old/orvo-sdk/main/1.0.0",
      "to": "/srv/new/orvo-sdk/main/1.0.0"
    },
    {
      "from": "/srv/old/orvo-sdk/beta/2.0.0-rc.1",
      "to": "/srv/new/orvo-sdk/beta/2.0.0-rc.1",
      "copy": {
        "dev": 2049,
        "ino": 1152921504606846979
      }
    }
  ],
  "registryDigests": [
    "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae"
  ]
})";

// The value that kWritten must decode to and encode from. The two are kept in step by hand: a
// change to the text above needs the same change here, or the byte comparison and the field
// comparison fail for a reason unrelated to the format.
MoveJournal Expected() {
  MoveJournal j;
  j.pid = 4242;
  j.old_dir = "/srv/old";
  j.new_dir = "/srv/new";
  // The first move carries no copy, so its "copy" key is absent from the text instead of being
  // null. The second has inode 2^60 + 3 = 1152921504606846979. Doubles of that size lie 256 apart,
  // so a reader that went through a double would come back with 2^60 and fail the comparison.
  j.moves = {{"/srv/old/orvo-sdk/main/1.0.0", "/srv/new/orvo-sdk/main/1.0.0", std::nullopt},
             {"/srv/old/orvo-sdk/beta/2.0.0-rc.1", "/srv/new/orvo-sdk/beta/2.0.0-rc.1",
              EntryIdentity{2049, (uint64_t{1} << 60) + 3}}};
  j.registry_digests = {"2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae"};
  return j;
}

// Compares field by field so that a failure names the field that differs. An ASSERT that fails
// here leaves only this helper, and the calling test runs on.
void ExpectSame(const MoveJournal& got, const MoveJournal& want) {
  EXPECT_EQ(got.pid, want.pid);
  EXPECT_EQ(got.old_dir, want.old_dir);
  EXPECT_EQ(got.new_dir, want.new_dir);
  // Fatal, because the loop below indexes both lists with the length of the first; with lists of
  // unequal length it could read past the end of `want.moves`.
  ASSERT_EQ(got.moves.size(), want.moves.size());
  for (size_t i = 0; i < got.moves.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.moves[i].from, want.moves[i].from);
    EXPECT_EQ(got.moves[i].to, want.moves[i].to);
    EXPECT_EQ(got.moves[i].copy, want.moves[i].copy);
  }
  EXPECT_EQ(got.registry_digests, want.registry_digests);
}

// Fixture whose journal path is derived from the temporary home's config path, so the tests write
// to the same place that MoveJournalPath names for that config file.
class MoveJournalTest : public test_support::TempHomeTest {
 protected:
  std::string JournalPath() const { return MoveJournalPath(ConfigPath()); }
  // The refusal's text around `why`, as every reader of the journal says it.
  void ExpectRefused(const Err& err, const std::string& why) {
    // A null error has no text to match, so the checks stop here. The frame is matched apart from
    // `why`: the start must name the journal's path, the reason may stand anywhere after it, and
    // the closing promise that nothing was touched has to be there too.
    ASSERT_NE(err, nullptr);
    const std::string text = errors::Text(err);
    EXPECT_THAT(text, StartsWith("the journal " + JournalPath() +
                                 " of an unfinished move of the component installation "
                                 "directory cannot be used: "));
    EXPECT_THAT(text, HasSubstr(why));
    EXPECT_THAT(text, HasSubstr("; nothing was moved or deleted."));
  }
};

TEST_F(MoveJournalTest, WhatTheToolWritesReadsBackTheSame) {
  // Pins the name itself: the suffix is appended to the whole file name, extension included, which
  // puts the journal in the same directory as config.json.
  EXPECT_EQ(MoveJournalPath("/h/orvo/config.json"), "/h/orvo/config.json.move-journal");

  // The bytes, key order and number forms stay what earlier runs wrote, so
  // a journal an earlier build left is read by this one.
  auto encoded = EncodeJournal(Expected());
  ASSERT_TRUE(encoded.has_value()) << errors::Text(encoded.error());
  // Compares whole bytes, not parsed values, so a change of indentation, key order or number form
  // fails here even though the result would still parse to the same journal.
  EXPECT_EQ(*encoded, kWritten);

  // Mode 0600 matters: the reader refuses a file that other users can write, and this test is
  // about the contents alone.
  WriteText(JournalPath(), kWritten, 0600);
  auto read = ReadMoveJournal(JournalPath());
  ASSERT_TRUE(read.has_value()) << errors::Text(read.error());
  // The result has two layers. The outer one tells a refusal from a successful look, the inner one
  // tells whether a journal was there at all. Both must hold before the double dereference below.
  ASSERT_TRUE(read->has_value());
  ExpectSame(**read, Expected());

  // An empty journal (written before the first version's entry) too.
  MoveJournal bare;
  // Moves and digests stay at their empty defaults. A journal without a "moves" key is refused in
  // the malformed cases below, so this round trip works only if the encoder writes the list even
  // when it has no entries.
  bare.pid = 1;
  bare.old_dir = "/a";
  bare.new_dir = "/b";
  auto bare_bytes = EncodeJournal(bare);
  ASSERT_TRUE(bare_bytes.has_value());
  auto bare_read = DecodeJournal(*bare_bytes);
  ASSERT_TRUE(bare_read.has_value()) << errors::Text(bare_read.error());
  ExpectSame(*bare_read, bare);

  // No journal: nothing to act on, and no error.
  fs::remove(JournalPath());
  // A missing file gives the outer success with an empty inner value, so a caller can tell "no
  // move is pending" from "a journal is there but cannot be used".
  auto none = ReadMoveJournal(JournalPath());
  ASSERT_TRUE(none.has_value()) << errors::Text(none.error());
  EXPECT_FALSE(none->has_value());
}

TEST_F(MoveJournalTest, MalformedJournalsAreRefused) {
  // kWritten with one part replaced.
  auto with = [](const std::function<void(base::Json&)>& change) {
    // Parsed afresh on each call, so one case's change never carries into the next. Because the
    // rest of the document stays valid, the refusal has to come from the part that was changed.
    base::Json j = base::Json::parse(kWritten);
    change(j);
    return j.dump();
  };
  // Needed as a std::string for the two cases that work on raw bytes: half the text ends in the
  // middle of the document, and one extra closing brace leaves something after it. Neither could
  // be made by changing a parsed document.
  const std::string written = kWritten;
  struct Case {
    const char* name;
    std::string bytes;
    std::string why;
  } cases[] = {
      {"empty", "", "it is empty"},
      {"truncated", written.substr(0, written.size() / 2), "it is not valid JSON"},
      {"text after the document", written + "}", "it is not valid JSON"},
      {"a list", "[]", "it is not a JSON object"},
      {"null", "null", "it is not a JSON object"},
      {"pid as text", with([](auto& j) { j["pid"] = "4242"; }),
       "field move journal.pid of type integer"},
      {"a fractional pid", with([](auto& j) { j["pid"] = 1.5; }),
       "field move journal.pid of type integer"},
      {"a directory as a number", with([](auto& j) { j["oldDir"] = 7; }),
       "field move journal.oldDir of type text"},
      {"digests as text", with([](auto& j) { j["registryDigests"] = "abc"; }),
       "field move journal.registryDigests of type list of text"},
      {"no moves", with([](auto& j) { j.erase("moves"); }), "it holds no list of moves"},
      {"moves as an object", with([](auto& j) { j["moves"] = base::Json::object(); }),
       "it holds no list of moves"},
      {"a move as text", with([](auto& j) { j["moves"][0] = "/srv/old/orvo-sdk/main/1.0.0"; }),
       "a move is not a JSON object"},
      {"a move's path as a number", with([](auto& j) { j["moves"][0]["from"] = 1; }),
       "field move.from of type text"},
      {"a copy as text", with([](auto& j) { j["moves"][1]["copy"] = "2049:3"; }),
       "a copy is not a JSON object"},
      {"a negative inode", with([](auto& j) { j["moves"][1]["copy"]["ino"] = -3; }),
       "field copy.ino of type unsigned integer"},
      {"a move with no origin", with([](auto& j) { j["moves"][0].erase("from"); }),
       "a move does not name two clean absolute paths"},
      {"a relative origin",
       with([](auto& j) { j["moves"][0]["from"] = "srv/old/orvo-sdk/main/1.0.0"; }),
       "a move does not name two clean absolute paths"},
      {"a destination climbing out",
       with([](auto& j) { j["moves"][0]["to"] = "/srv/new/orvo-sdk/main/../../../../etc"; }),
       "a move does not name two clean absolute paths"},
      {"an upper-case digest", with([](auto& j) {
         // The same 64 hexadecimal digits as in kWritten, differing only in letter case. This
         // shows that the form of a digest is exactly lower case, which keeps comparing digests as
         // plain strings meaningful.
         j["registryDigests"][0] =
             "2C26B46B68FFC68FF99B453C1D30413413422D706483BFA0F98A5E886266E7AE";
       }),
       "a registry digest is not a SHA-256"},
      {"a short digest", with([](auto& j) { j["registryDigests"][0] = "2c26b46b"; }),
       "a registry digest is not a SHA-256"},
      {"no new directory", with([](auto& j) { j.erase("newDir"); }),
       "it does not name two different absolute directories"},
      {"the same directory twice", with([](auto& j) { j["newDir"] = "/srv/old"; }),
       "it does not name two different absolute directories"},
      {"the file system's root", with([](auto& j) { j["newDir"] = "/"; }),
       "it does not name two different absolute directories"},
      {"a relative directory", with([](auto& j) { j["oldDir"] = "srv/old"; }),
       "it does not name two different absolute directories"},
      {"an unclean directory", with([](auto& j) { j["oldDir"] = "/srv/old/"; }),
       "it does not name two different absolute directories"},
  };
  // Each case goes through a real file and ReadMoveJournal, not DecodeJournal, so the expected
  // text includes the journal's path. The check is non-fatal, so one wrong case does not hide
  // those after it, and the error is only fetched when there is one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(JournalPath(), c.bytes, 0600);
    auto read = ReadMoveJournal(JournalPath());
    EXPECT_FALSE(read.has_value());
    if (!read) ExpectRefused(read.error(), c.why);
  }
}

// What stands at the journal's place must be this user's own regular file
// that nobody else can write, and of a journal's size.
TEST_F(MoveJournalTest, OnlyThisUsersOwnPrivateFileIsRead) {
  // These cases differ in what kind of file stands at the path, not in its bytes, so each holds a
  // function that sets the scene. It runs inside the loop, after the previous case's leftovers are
  // gone.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string why;
  } cases[] = {
      {"a symbolic link to a journal",
       [&] {
         // The link's target is a valid journal with mode 0600, so following the link would
         // succeed. Only the link itself can be the cause of the refusal.
         WriteText(root_ + "/elsewhere", kWritten, 0600);
         fs::create_symlink(root_ + "/elsewhere", JournalPath());
       },
       "it is a symbolic link"},
      {"a directory", [&] { fs::create_directories(JournalPath()); }, "it is a directory"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(JournalPath().c_str(), 0600), 0); },
       "it is not a regular file"},
      {"writable by others", [&] { WriteText(JournalPath(), kWritten, 0666); },
       "other users can write it (mode 0666)"},
      {"larger than any journal",
       [&] {
         // A valid journal stretched with zero bytes to 65 × 2^20 = 68157440 bytes. The expected
         // reason is the size, so the limit has to be checked before the contents are parsed;
         // otherwise the trailing zeros would be reported as invalid JSON.
         WriteText(JournalPath(), kWritten, 0600);
         fs::resize_file(JournalPath(), 65u << 20);  // sparse
       },
       "it is larger than any journal the tool writes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // mkfifo and create_symlink make no parent directories, so the directory is ensured first.
    // Then whatever the previous case left is cleared: mkfifo would fail on an existing entry, and
    // a file cannot be written over a directory. remove_all takes a symbolic link away without
    // touching its target.
    fs::create_directories(OvmDir());
    fs::remove_all(JournalPath());
    c.arrange();
    auto read = ReadMoveJournal(JournalPath());
    EXPECT_FALSE(read.has_value());
    if (!read) ExpectRefused(read.error(), c.why);
  }
}

TEST_F(MoveJournalTest, AnotherUsersJournalIsRefused) {
  // Only root can give a file to another uid, so an ordinary run skips this test instead of
  // failing it. Root can also read the file whatever its owner, so the refusal must come from the
  // ownership check and not from a failed open.
  if (!test_support::IsRoot()) GTEST_SKIP() << "handing a file to another user needs root";
  WriteText(JournalPath(), kWritten, 0600);
  ASSERT_EQ(
      ::chown(JournalPath().c_str(), test_support::kUnprivilegedId, test_support::kUnprivilegedId),
      0);
  auto read = ReadMoveJournal(JournalPath());
  ASSERT_FALSE(read.has_value());
  ExpectRefused(read.error(), "it belongs to another user (uid " +
                                  std::to_string(test_support::kUnprivilegedId) + ")");
}

// A journal of the right form is acted on only when each entry is a version
// directory of the tool's shape that the configured directory's registry
// records, and no two entries share a tree.
TEST_F(MoveJournalTest, EntriesMustBeVersionsTheRegistryRecords) {
  // The old directory gets a registry recording exactly one version, orvo-sdk/main/1.0.0. The
  // cases below then vary the journal's entry or the configured directory around that one record.
  const std::string old_dir = root_ + "/old", new_dir = root_ + "/new";
  const std::string from = old_dir + "/orvo-sdk/main/1.0.0", to = new_dir + "/orvo-sdk/main/1.0.0";
  ComponentsConfig registry;
  registry.has_installed_components_table = true;
  InstalledVersion record;
  record.version = "1.0.0";
  record.path = from;
  Channel channel;
  // Built from the inside out: the record goes into the channel, the channel into the component
  // and the component into the registry, each filled before it is assigned to the next.
  channel.versions["1.0.0"] = record;
  InstalledComponent component;
  component.channels["main"] = channel;
  registry.installed_components["orvo-sdk"] = component;
  auto bytes = base::EncodeJson(registry.ToJson(), base::JsonStyle::kState);
  ASSERT_TRUE(bytes.has_value());
  WriteText(old_dir + "/" + kComponentsFileName, *bytes, 0600);

  // Encodes through the tool's own writer, so these journals are well formed by construction.
  // Unlike the malformed cases, a refusal here must come from comparing the entries with the
  // directories and the registry.
  auto journal = [&](std::vector<VersionMove> moves) {
    MoveJournal j;
    j.pid = 1;
    j.old_dir = old_dir;
    j.new_dir = new_dir;
    j.moves = std::move(moves);
    return *EncodeJournal(j);
  };
  // Spelled out where the file above was written through kComponentsFileName, so the expected
  // messages also pin the registry's file name.
  const std::string registry_path = old_dir + "/components.json";
  struct Case {
    const char* name;
    std::string bytes;
    std::string configured;
    std::string why;  // "" when the journal holds
  } cases[] = {
      {"the recorded version", journal({{from, to, std::nullopt}}), old_dir, ""},
      {"config.json names neither directory", journal({{from, to, std::nullopt}}), root_ + "/third",
       "config.json names " + root_ + "/third, neither the directory"},
      {"a destination outside the new directory", journal({{from, "/etc/cron.d/x", std::nullopt}}),
       old_dir, "does not lead to a component/channel/version directory of the new directory"},
      {"a destination deeper than a version", journal({{from, to + "/bin", std::nullopt}}), old_dir,
       "does not lead to a component/channel/version directory of the new directory"},
      {"an origin outside the old directory",
       journal({{root_ + "/precious/orvo-sdk/main/1.0.0", to, std::nullopt}}), old_dir,
       "is not what " + registry_path + " records"},
      {"a version the registry does not record",
       journal(
           {{old_dir + "/orvo-sdk/main/9.9.9", new_dir + "/orvo-sdk/main/9.9.9", std::nullopt}}),
       old_dir, "is for a version " + registry_path + " does not record"},
      {"the same move twice", journal({{from, to, std::nullopt}, {from, to, std::nullopt}}),
       old_dir, "its moves overlap: two entries name the same directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(JournalPath(), c.bytes, 0600);
    // Unlike ReadMoveJournal, this also takes the directory that config.json names, since the same
    // journal is accepted or refused depending on it: with root_/third configured, the otherwise
    // valid entry of the first case is refused.
    auto loaded = LoadMoveJournal(JournalPath(), c.configured);
    if (c.why.empty()) {
      ASSERT_TRUE(loaded.has_value()) << errors::Text(loaded.error());
      ASSERT_TRUE(loaded->has_value());
      // In the one accepted case config.json still names the old directory, and the load reports
      // the move as not committed.
      EXPECT_FALSE((*loaded)->committed);
      EXPECT_EQ((*loaded)->journal.moves.size(), 1u);
    } else {
      EXPECT_FALSE(loaded.has_value());
      if (!loaded) ExpectRefused(loaded.error(), c.why);
    }
  }
}

}  // namespace
}  // namespace orvo::config
