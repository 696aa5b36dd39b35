/*
 * Exercises the telemetry file code against real files in a test directory. For metrics,
 * GetFilePath turns the current hour into a path, WriteRecordToFile adds a record there, and the
 * test reads the disk back; ScopedNow pins the clock where the hour matters. The configuration
 * tests write config.json first and then look at the value or error text that GetValidConfig
 * returns.
 */
#include "telemetryclient/fileutils/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "telemetryclient/common/generated/record.h"
#include "tests/support/fake_telemetry_service.h"

namespace telemetryclient::fileutils {
namespace {

using orvo::Err;
using orvo::base::Time;
using orvo::test_support::DecodeBase64;
using orvo::test_support::ReadText;
using orvo::test_support::WriteText;

// The map gets a single entry, so equal records serialize to equal bytes. With more entries
// protobuf promises no order, and the byte comparison of records below could fail.
generated::TelemetryRecord Record(const std::string& op) {
  generated::TelemetryRecord r;
  r.mutable_basepayload()->set_operationname(op);
  r.mutable_basepayload()->set_metricvalue(1);
  (*r.mutable_basepayload()->mutable_additionalproperties())["command"] = "install";
  r.set_isoperational(true);
  return r;
}

class FileUtilsTest : public orvo::test_support::TelemetryHomeTest {
 protected:
  void SetUp() override {
    TelemetryHomeTest::SetUp();
    dir_ = TelemetryDir();
    files_ = NewFileUtils(nullptr, dir_, "orvo_version_manager");
  }
  std::string dir_;
  std::shared_ptr<FileUtilsImpl> files_;
};

TEST(MetricsFileNameTest, UtcHourAndPattern) {
  // 10:42 UTC written with a +05:00 offset is still hour 10.
  auto t = *Time::Parse("2026-12-14T15:42:00+05:00");
  EXPECT_EQ(MetricsFileName("orvo_version_manager", t, "metric").value(),
            "orvo_version_manager_2026-12-14_10.metric");
  EXPECT_EQ(MetricsFileName("c", *Time::Parse("2026-01-02T23:59:59Z"), "log").value(),
            "c_2026-01-02_23.log");
  // A hyphen in the component name breaks the pattern, and the error quotes the whole rejected
  // name.
  EXPECT_EQ(MetricsFileName("orvo-version", t, "metric").error()->Message(),
            "generated invalid filename: orvo-version_2026-12-14_10.metric");
  EXPECT_FALSE(MetricsFileName("c", t, "txt").has_value());
}

TEST_F(FileUtilsTest, RecordsOfOneHourShareAFileAndDecodeBack) {
  files_->CreateSubdirectories();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/metrics").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  std::string t = "2026-12-14T10:59:59Z";
  // The lambda holds t by reference, so assigning t later moves the clock without a second
  // override. From 10:59:59 to 11:00:00 the suffix goes from _10 to _11.
  ScopedNow now([&] { return *Time::Parse(t); });
  auto first = files_->GetFilePath("metric").value();
  EXPECT_EQ(first, dir_ + "/metrics/orvo_version_manager_2026-12-14_10.metric");
  ASSERT_EQ(files_->WriteRecordToFile(first, Record("a"), "metric"), nullptr);
  ASSERT_EQ(files_->WriteRecordToFile(first, Record("b"), "metric"), nullptr);
  t = "2026-12-14T11:00:00Z";
  EXPECT_EQ(files_->GetFilePath("metric").value(),
            dir_ + "/metrics/orvo_version_manager_2026-12-14_11.metric");

  // Each record is one base64 line ended by a line feed, and the second write must append, not
  // replace.
  std::string content = ReadText(first);
  ASSERT_TRUE(content.ends_with("\n"));
  auto lines = orvo::test_support::Lines(content);
  ASSERT_EQ(lines.size(), 2u);
  for (size_t i = 0; i < lines.size(); ++i) {
    generated::TelemetryRecord back;
    ASSERT_TRUE(back.ParseFromString(DecodeBase64(lines[i])));
    EXPECT_EQ(back.SerializeAsString(), Record(i == 0 ? "a" : "b").SerializeAsString());
  }
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  // The expected mode is 0644 less the process umask: umask 022 leaves 0644, umask 077 gives 0600.
  // umask() can only be read by setting it, so the lambda sets 0 and puts the old value back at
  // once.
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST_F(FileUtilsTest, WriteRecreatesTheMetricsFolder) {
  files_->CreateSubdirectories();
  std::filesystem::remove_all(dir_ + "/metrics");
  auto path = files_->GetFilePath("metric").value();
  ASSERT_EQ(files_->WriteRecordToFile(path, Record("a"), "metric"), nullptr);
  EXPECT_EQ(orvo::test_support::Lines(ReadText(path)).size(), 1u);

  // A folder in the way of the file: the open fails with the file type named.
  std::filesystem::create_directories(dir_ + "/metrics/blocked.metric");
  Err err = files_->WriteRecordToFile(dir_ + "/metrics/blocked.metric", Record("a"), "metric");
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->Message().starts_with("Failed to open metric file: ")) << err->Message();
}

// Metrics go where the service uploads from: not through a link, not into
// a folder of another user, not through a metric file that is a link.
TEST_F(FileUtilsTest, MetricsAreNotWrittenWhereOthersControlThePlace) {
  const std::string metrics = dir_ + "/metrics";
  const std::string elsewhere = root_ + "/elsewhere";
  // Taken once, so that the link made in the third case and the later write use the same name even
  // if the hour turns.
  const std::string path = files_->GetFilePath("metric").value();
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"metrics/ a link to a folder",
       [&] { std::filesystem::create_directory_symlink(elsewhere, metrics); },
       "refusing to write metrics: " + metrics + " is a symbolic link"},
      {"metrics/ of another user",
       [&] {
         std::filesystem::create_directories(metrics);
         // Giving a folder to another uid needs privilege on Linux, so this case depends on
         // running with it. A failed ASSERT here leaves just the lambda, not the test.
         ASSERT_EQ(::chown(metrics.c_str(), 12345, 12345), 0);
       },
       "refusing to write metrics: " + metrics +
           " is owned by uid 12345, neither this user nor root"},
      {"the metric file a link",
       [&] {
         std::filesystem::create_directories(metrics);
         std::filesystem::create_symlink(elsewhere + "/target", path);
       },
       "Failed to open metric file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all deletes a link itself and not what it points to, so elsewhere is cleared
    // separately; it has to be empty for the check after the write.
    std::filesystem::remove_all(metrics);
    std::filesystem::remove_all(elsewhere);
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directories(dir_);
    c.make();
    Err err = files_->WriteRecordToFile(path, Record("a"), "metric");
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(err->Message().starts_with(c.error)) << err->Message();
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    // If metrics/ is a link, path would resolve inside elsewhere, which was just found empty.
    // Otherwise symlink_status looks at the last part without following it, so the third case sees
    // a link, not a regular file.
    if (!std::filesystem::is_symlink(metrics)) {
      EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    }
  }
}

TEST_F(FileUtilsTest, ConfigValidation) {
  struct Case {
    const char* name;
    const char* content;       // nullptr: no file
    std::string error_prefix;  // empty: valid
  };
  // Shared by documents that parse as JSON but break the schema, such as {} without optIn or a
  // top-level array. Text that is not JSON fails earlier, with another prefix.
  const std::string violation = "Configuration validation errors: ";
  std::vector<Case> cases = {
      {"missing", nullptr, "Config file does not exist: "},
      {"empty", "", "Config file is empty"},
      {"not JSON", "optIn: yes", "Failed to validate configuration: "},
      {"empty object", "{}", violation},
      {"only optIn", R"({"optIn": true})", ""},
      {"all keys and extra ones",
       R"({"optIn": false, "customerType": "SDK_DEVELOPER", "endpointLevel": "GAMMA",
           "tavrinInstallationPath": "/x", "directedId": "d", "unknown": [1]})",
       ""},
      {"optIn as text", R"({"optIn": "true"})", violation},
      {"customerType outside its list", R"({"optIn": true, "customerType": "4P"})", violation},
      {"endpointLevel in lower case", R"({"optIn": true, "endpointLevel": "prod"})", violation},
      {"not an object", "[true]", violation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ + "/config.json");
    // Null content leaves the file absent, while "" creates a file of zero bytes; the two give
    // different errors.
    if (c.content) WriteText(dir_ + "/config.json", c.content);
    auto config = files_->GetValidConfig();
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(config.has_value()) << config.error()->Message();
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_TRUE(config.error()->Message().starts_with(c.error_prefix))
          << config.error()->Message();
    }
  }
}

TEST_F(FileUtilsTest, ViolationsNameTheFieldAndAreJoined) {
  // Three rules are broken at once: optIn is missing and two values lie outside their lists. One
  // message has to name all three, in whatever order.
  WriteText(dir_ + "/config.json", R"({"customerType": "4P", "endpointLevel": "prod"})");
  auto config = files_->GetValidConfig();
  ASSERT_FALSE(config.has_value());
  std::string msg = config.error()->Message();
  EXPECT_NE(msg.find("optIn"), std::string::npos) << msg;
  EXPECT_NE(msg.find("customerType"), std::string::npos) << msg;
  EXPECT_NE(msg.find("endpointLevel"), std::string::npos) << msg;
  EXPECT_NE(msg.find("; "), std::string::npos) << msg;

  WriteText(dir_ + "/config.json", R"({"optIn": true, "customerType": "3P"})");
  auto ok = files_->GetValidConfig();
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->opt_in);
  EXPECT_EQ(ok->customer_type, "3P");
  EXPECT_FALSE(ok->directed_id.has_value());
}

}  // namespace
}  // namespace telemetryclient::fileutils
