/*
 * Tests manifest reading on real files: decoding, validation, lookup in a directory and extraction
 * from archives. The fixture gives each test a new temporary directory and removes it afterwards,
 * so the tests share no files. Archives are written here with libarchive, which lets a test choose
 * the entry order, the entry type and the compression. Where an error ends in text from a lower
 * layer only its beginning is compared, and otherwise the whole message is.
 */
#include "plugin/manifest.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.h"
#include "tests/support/temp_home.h"

namespace orvo::plugin {
namespace {

using test_support::MakeTempDir;
using test_support::WriteText;

// One archive member; when dir is set, data is ignored and the size is written as 0.
struct Entry {
  std::string name;
  std::string data;
  bool dir = false;
};

// A real tar archive, gzip-compressed unless `gzip` is false.
void WriteArchive(const std::string& path, const std::vector<Entry>& entries, bool gzip = true) {
  struct archive* a = archive_write_new();
  // Filter and format have to be chosen before the archive is opened. With no filter added, the
  // tar is written uncompressed.
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // A failed ASSERT returns only from this helper, so the calling test runs on with the failure
  // recorded. It can be used here because the function returns void.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, e.dir ? 0755 : 0644);
    // The tar header comes before the data and states its length, so it has to match the bytes
    // written below.
    archive_entry_set_size(entry, e.dir ? 0 : static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, entry);
    if (!e.dir) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the tar and of the gzip stream, so the file is complete before a
  // test reads or cuts it.
  archive_write_close(a);
  archive_write_free(a);
}

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Lenient means here that "Name" fills the name field despite its capital letter and that the
// unknown key, with a list as its value, is passed over.
TEST_F(ManifestTest, ParsesEveryFieldLeniently) {
  std::string path = dir_ + "/m.json";
  WriteText(path, R"({
    "Name": "my-tool", "version": "1.2.0", "display_name": "My Tool",
    "description": "d", "platform": "linux-x86_64", "unknown": [1, 2],
    "dependencies": [{"package": "base-lib", "version_spec": ">=1.0.0"}],
    "binaries": ["bin/tool"],
    "commands": [{"name": "deploy", "binary": "bin/tool", "aliases": ["dp"]},
                 {"name": "lint", "description": "Lint it", "binary": "bin/lint"}],
    "files": {"count": 3, "total_size_bytes": 9000000000}
  })");
  auto m = ParseManifest(path);
  ASSERT_TRUE(m) << errors::Text(m.error());
  EXPECT_EQ(m->name, "my-tool");
  EXPECT_EQ(m->display_name, "My Tool");
  ASSERT_EQ(m->dependencies.size(), 1u);
  // The JSON key "package" lands in the member called name.
  EXPECT_EQ(m->dependencies[0].name, "base-lib");
  EXPECT_EQ(m->dependencies[0].version_spec, ">=1.0.0");
  ASSERT_EQ(m->commands.size(), 2u);
  EXPECT_EQ(m->commands[0].aliases, std::vector<std::string>{"dp"});
  EXPECT_EQ(m->commands[1].description, "Lint it");
  ASSERT_TRUE(m->files);
  // 9000000000 is above 4294967295, the largest unsigned 32-bit value, so the check fails if the
  // size is narrowed on the way.
  EXPECT_EQ(m->files->total_size_bytes, 9000000000);
}

TEST_F(ManifestTest, MinimalManifestHasNothingElse) {
  std::string path = dir_ + "/m.json";
  // The text is built once without the files key and once with it set to null; both must leave the
  // optional empty.
  for (const char* files : {"", R"(, "files": null)"}) {
    WriteText(path, std::string(R"({"name": "a", "version": "1")") + files + "}");
    auto m = ParseManifest(path);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->commands.empty());
    EXPECT_TRUE(m->dependencies.empty());
    EXPECT_TRUE(m->binaries.empty());
    EXPECT_FALSE(m->files);
  }
}

TEST_F(ManifestTest, ValidationAndDecodeErrors) {
  struct Case {
    std::string text;
    std::string want;  // full message, or a prefix ending in ": "
  };
  std::string path = dir_ + "/m.json";
  // The first three rows decode and then fail validation, so their messages hold no path; the last
  // three fail while decoding and are wrapped with it. An empty name is treated like a missing
  // one.
  std::vector<Case> cases = {
      {"{}", "plugin: manifest missing required field 'name'"},
      {R"({"name": "", "version": "1"})", "plugin: manifest missing required field 'name'"},
      {R"({"name": "a"})", "plugin: manifest missing required field 'version'"},
      {R"({"name": "a", "version": "1", "files": {"count": "3"}})",
       "plugin: parse manifest " + path + ": "},
      {R"({"name": "a", "version": "1", "commands": {}})", "plugin: parse manifest " + path + ": "},
      {"{", "plugin: parse manifest " + path + ": "},
  };
  for (const auto& c : cases) {
    WriteText(path, c.text);
    auto m = ParseManifest(path);
    ASSERT_FALSE(m) << c.text;
    std::string msg = m.error()->Message();
    if (c.want.ends_with(": ")) {
      // The length check makes sure that a cause follows the colon, without fixing its wording,
      // which comes from the JSON layer.
      EXPECT_TRUE(msg.starts_with(c.want) && msg.size() > c.want.size()) << msg;
      EXPECT_NE(m.error()->Unwrap(), nullptr);
    } else {
      EXPECT_EQ(msg, c.want);
    }
  }
  EXPECT_EQ(ValidateManifest(nullptr)->Message(), "plugin: manifest is nil");
  auto missing = ParseManifest(dir_ + "/none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error()->Message().starts_with("plugin: read manifest " + dir_ + "/none.json: "));
  // The added prefix must not hide the kind of failure, so that callers can still tell a missing
  // file from other read errors.
  EXPECT_TRUE(errors::IsNotExist(missing.error()));
}

// Each manifest is written straight back without validation, so the expected text also shows the
// defaults. A null in a list keeps its place as an empty record: [null,{"package":"p"}] gives two
// dependencies, the first with both strings empty.
TEST_F(ManifestTest, DecodingTakesNullAsEmptyAndNamesTheListTypes) {
  struct Case {
    const char* text;
    std::string want;  // the manifest written back, or "error: " and the message
  };
  const std::vector<Case> cases = {
      {"null", R"({"name":"","version":""})"},
      {R"({"name":"a","version":"1","dependencies":[null,{"package":"p"}],"commands":[null],)"
       R"("binaries":[null],"files":{}})",
       R"({"name":"a","version":"1","dependencies":[{"package":"","version_spec":""},)"
       R"({"package":"p","version_spec":""}],"binaries":[""],"commands":[{"name":"","binary":""}],)"
       R"("files":{"count":0,"total_size_bytes":0}})"},
      {R"({"dependencies":{}})", "error: json: cannot read object as []ManifestDependency"},
      {R"({"commands":"deploy"})", "error: json: cannot read string as []ManifestCommand"},
      {R"({"commands":[{"aliases":"dp"}]})",
       "error: json: cannot read string as field ManifestCommand.aliases of type list of text"},
      {"[]", "error: json: cannot read array as Manifest"},
  };
  for (const auto& c : cases) {
    auto m = DecodeManifest(c.text);
    // Success and failure end up in one string, so a row that decodes when it should fail shows
    // what it decoded to.
    std::string got = m ? base::EncodeJson(m->ToJson(), base::JsonStyle::kCompact).value()
                        : "error: " + m.error()->Message();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST_F(ManifestTest, ReadFromDirectory) {
  auto none = ReadManifestFromDirectory(dir_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error()->Message(),
            "plugin: no orvo-component-manifest.json found in directory " + dir_);

  std::filesystem::create_directories(dir_ + "/orvo-component-manifest.json");
  auto is_dir = ReadManifestFromDirectory(dir_);
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error()->Message(),
            "plugin: " + dir_ + "/orvo-component-manifest.json is a directory, not a file");

  // The valid manifest goes into a subdirectory because the directory made above still holds that
  // name in dir_.
  std::string sub = dir_ + "/pkg";
  WriteText(sub + "/orvo-component-manifest.json", R"({"name": "a", "version": "2"})");
  auto ok = ReadManifestFromDirectory(sub);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version, "2");
}

TEST_F(ManifestTest, ExtractFromArchive) {
  std::string archive = dir_ + "/pkg.tar.gz";
  // Two levels deep, and a second manifest later in the archive.
  WriteArchive(archive,
               {{"pkg/", "", true},
                {"pkg/bin/tool", "#!/bin/sh\n"},
                {"pkg/inner/orvo-component-manifest.json", R"({"name": "first", "version": "1"})"},
                {"orvo-component-manifest.json", R"({"name": "second", "version": "1"})"}});
  // The nested manifest comes earlier in the archive than the one at the top level, so "first"
  // shows that archive order decides and not depth.
  auto m = ExtractManifestFromArchive(archive);
  ASSERT_TRUE(m) << errors::Text(m.error());
  EXPECT_EQ(m->name, "first");
}

TEST_F(ManifestTest, ExtractFromArchiveErrors) {
  std::string no_manifest = dir_ + "/none.tar.gz";
  WriteArchive(no_manifest, {{"bin/tool", "x"}});
  auto none = ExtractManifestFromArchive(no_manifest);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error()->Message(),
            "plugin: no orvo-component-manifest.json found in archive " + no_manifest);

  // A directory entry with the manifest's name counts as the match, trailing slash included,
  // although a valid manifest follows it. It has no contents, so empty text reaches the JSON
  // parser and the error is a parse error.
  std::string dir_entry = dir_ + "/dir.tar.gz";
  WriteArchive(dir_entry, {{"x/orvo-component-manifest.json/", "", true},
                           {"orvo-component-manifest.json", R"({"name": "a", "version": "1"})"}});
  auto dir = ExtractManifestFromArchive(dir_entry);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error()->Message().starts_with("plugin: parse manifest in " + dir_entry + ": "))
      << dir.error()->Message();

  // This tar is well formed and libarchive can read it, so only the separate check for gzip
  // framing turns it away.
  std::string plain = dir_ + "/plain.tar";
  WriteArchive(plain, {{"orvo-component-manifest.json", R"({"name": "a", "version": "1"})"}},
               /*gzip=*/false);
  auto not_gzip = ExtractManifestFromArchive(plain);
  ASSERT_FALSE(not_gzip);
  EXPECT_TRUE(not_gzip.error()->Message().starts_with("plugin: " + plain +
                                                      " is not a valid gzip archive: "))
      << not_gzip.error()->Message();

  auto missing = ExtractManifestFromArchive(dir_ + "/missing.tar.gz");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error()->Message().starts_with("plugin: open archive "));

  // A stream cut off inside the manifest's contents.
  std::string big = dir_ + "/big.tar.gz";
  // Random letters compress badly: 400000 of them at about 4.7 bits each still take some 235000
  // bytes, so half the file ends well inside the manifest. Repeated text would shrink to almost
  // nothing and leave the cut close to the headers. The fixed seed gives the same bytes on each
  // run.
  std::string noise;
  uint32_t seed = 12345;
  for (int i = 0; i < 400000; ++i) {
    // Unsigned arithmetic wraps at 32 bits by definition. The upper bits pick the letter because
    // the low bits of such a generator repeat after short cycles.
    seed = seed * 1103515245 + 12345;
    noise.push_back(static_cast<char>('a' + (seed >> 16) % 26));
  }
  std::string payload = R"({"name": "a", "version": "1", "description": ")" + noise + "\"}";
  WriteArchive(big, {{"orvo-component-manifest.json", payload}});
  // Half the file still holds the gzip and tar headers, so the archive opens and the entry is
  // found; the failure appears only while its data is read.
  std::filesystem::resize_file(big, std::filesystem::file_size(big) / 2);
  auto cut = ExtractManifestFromArchive(big);
  ASSERT_FALSE(cut);
  // The prefix is that of the read step, which shows that a partial manifest is not passed on to
  // the decoder.
  EXPECT_TRUE(cut.error()->Message().starts_with("plugin: read manifest entry from " + big + ": "))
      << cut.error()->Message();
}

}  // namespace
}  // namespace orvo::plugin
