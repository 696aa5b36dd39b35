/*
 * Names the hourly metric files, checks the telemetry configuration against the built-in schema,
 * and appends records to the metrics folder as Base64 lines. GetValidConfig reads config.json and
 * hands its bytes to ValidateConfig, which parses, validates and then converts them. GetFilePath
 * only computes a path; WriteRecordToFile takes such a path and opens its folder through
 * HoldMetricsDir before it appends. Making the folder, reading the configuration and writing a
 * record run inside the errorhandler guards, so an exception there becomes an error.
 */
#include "telemetryclient/fileutils/file_utils.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <google/protobuf/message_lite.h>
#include <re2/re2.h>

// The validator reports a schema it cannot use by throwing, which the
// validation below turns into an error; without this it would print to the
// C++ error stream and abort the tool.
#define VALIJSON_USE_EXCEPTIONS 1
// GCC 12 reports a false -Wrestrict inside valijson's JSON-pointer code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>
#pragma GCC diagnostic pop
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/rows.h"
#include "fileops/state_dir.h"
#include "telemetryclient/common/schema.h"
#include "telemetryclient/errorhandler/errorhandler.h"

namespace telemetryclient::fileutils {

namespace errors = orvo::errors;
using common::generated::TelemetryConfiguration;
using orvo::Err;
using orvo::Result;

// The clock behind the hour in GetFilePath, replaceable so that a fixed time can be used. It is
// read without a lock, so replace it only while no other thread asks for a path.
std::function<orvo::base::Time()> Now = [] { return orvo::base::Time::Now(); };

namespace {

constexpr const char* kMetricsDir = "metrics";

// Accepts names such as "comp_2026-12-14_10.metric". In RE2, \w covers ASCII letters, digits and
// the underscore, so a component name with a hyphen, dot or slash does not match.
const RE2& FileNamePattern() {
  static const auto* re = new RE2(
      R"(^\w+_(\d{4})-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])_(0[0-9]|1[0-9]|2[0-3])\.(metric|log)$)");
  return *re;
}

// Standard Base64 (RFC 4648) with padding, on one line.
std::string Base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 input bytes reserve 4 * (6 / 3) = 8.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast through unsigned char keeps bytes of 0x80 and above from sign-extending over their
    // neighbours' bits. "Man" packs to 0x4D616E, whose four 6-bit groups 19, 22, 5 and 46 give
    // "TWFu".
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    // One left-over byte gives two characters and "==", two give three and "=": "M" becomes "TQ=="
    // and "Ma" becomes "TWE=".
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// "<field>: <what>" for one violation; the field path is written without
// the validator's "<root>" and brackets ("(root)" for the document itself).
std::string Describe(const valijson::ValidationResults::Error& e) {
  // A context of "<root>" and "[optIn]" becomes "optIn"; deeper parts are joined with dots.
  std::string where;
  for (const auto& part : e.context) {
    if (part == "<root>") continue;
    std::string name = part;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    if (!where.empty()) where += ".";
    where += name;
  }
  return (where.empty() ? std::string("(root)") : where) + ": " + e.description;
}

// The validator also reports, for each failing property, that the parent
// failed because of it; only the property's own violation is kept.
bool IsSummary(const valijson::ValidationResults::Error& e) {
  // This depends on valijson's own wording; if a release words the message differently, the
  // summaries appear among the violations.
  return e.description.starts_with("Failed to validate against schema associated with property");
}

}  // namespace

Result<std::string> MetricsFileName(const std::string& component_name, const orvo::base::Time& t,
                                    const FileType& file_type) {
  // UTC keeps the hour in the name independent of the host's time zone and of daylight-saving
  // changes.
  std::string stamp = t.UTC().Strftime("%Y-%m-%d_%H");
  std::string name = fmt::format("{}_{}.{}", component_name, stamp, file_type);
  // Checking the finished name covers the component name and the file type together. A component
  // "a/b" is refused here, before its slash could become part of a path.
  if (!RE2::FullMatch(name, FileNamePattern())) {
    return errors::Fail(errors::New(fmt::format("generated invalid filename: {}", name)));
  }
  return name;
}

// Each failure passes through debug_fail, which logs it at Debug level and returns it; a null
// logger only drops the log line.
Result<TelemetryConfiguration> ValidateConfig(const std::string& bytes, const LoggerPtr& logger) {
  auto debug_fail = [&](Err e) {
    if (logger) logger->Debug(e->Message());
    return errors::Fail(e);
  };
  auto schema_text = common::SchemaFS::ReadFile(common::kConfigSchemaPath);
  if (!schema_text) {
    if (logger)
      logger->Debug(fmt::format("Failed to read schema: {}", schema_text.error()->Message()));
    return debug_fail(errors::New("Failed to read the schema"));
  }
  auto document = orvo::base::ParseJson(bytes);
  if (!document) {
    return debug_fail(errors::Wrap(document.error(), "Failed to validate configuration"));
  }
  std::vector<std::string> violations;
  try {
    auto schema_doc = nlohmann::json::parse(*schema_text);
    valijson::Schema schema;
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::NlohmannJsonAdapter schema_adapter(schema_doc);
    parser.populateSchema(schema_adapter, schema);
    // Strong types means no conversion between types: the string "true" does not satisfy the
    // boolean optIn.
    valijson::Validator validator(valijson::Validator::kStrongTypes);
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter target(*document);
    if (!validator.validate(schema, target, &results)) {
      valijson::ValidationResults::Error e;
      while (results.popError(e)) {
        if (!IsSummary(e)) violations.push_back(Describe(e));
      }
      // If every reported error was a summary, the list would be empty and the document would pass
      // the check below. This entry keeps the failure.
      if (violations.empty()) violations.emplace_back("document does not match the schema");
    }
  } catch (const std::exception& ex) {
    return debug_fail(errors::New(fmt::format("Failed to validate configuration: {}", ex.what())));
  }
  if (!violations.empty()) {
    return debug_fail(
        errors::New("Configuration validation errors: " + orvo::base::Join(violations, "; ")));
  }
  // Reached only by a document that matched the schema; a conversion that still fails is reported
  // as an error of its own.
  auto config = TelemetryConfiguration::FromJson(*document);
  if (!config) return debug_fail(errors::Wrap(config.error(), "Failed to unmarshal configuration"));
  return *config;
}

FileUtilsImpl::FileUtilsImpl(LoggerPtr logger, std::string telemetry_directory,
                             std::string component_name)
    : logger_(std::move(logger)),
      telemetry_directory_(std::move(telemetry_directory)),
      component_name_(std::move(component_name)) {}

std::shared_ptr<FileUtilsImpl> NewFileUtils(LoggerPtr logger, std::string telemetry_directory,
                                            std::string component_name) {
  return std::make_shared<FileUtilsImpl>(std::move(logger), std::move(telemetry_directory),
                                         std::move(component_name));
}

namespace {

// The metrics folder of the telemetry folder `telemetry_dir`, held and made
// when missing: by handle from the tool home with no link followed where it
// lies there, by its path elsewhere (a shared or an SDK's folder).
orvo::Result<orvo::fileops::StateDir> HoldMetricsDir(const std::string& telemetry_dir) {
  const std::string dir = orvo::base::JoinPath(telemetry_dir, kMetricsDir);
  // With no usable home directory, or a folder outside the tool home, control falls through to the
  // open by full path at the end.
  if (auto home = orvo::fileops::DefaultFS().UserHomeDir(); home && !home->empty()) {
    const std::string tool_home = orvo::base::JoinPath(*home, orvo::fileops::kToolHomeName);
    if (orvo::base::IsWithin(tool_home, orvo::base::CleanPath(dir))) {
      // The extra 1 skips the slash: with a tool home of "/h/x" and a folder
      // "/h/x/telemetry/metrics", the remainder is "telemetry/metrics".
      const std::string rel = orvo::base::CleanPath(dir).substr(tool_home.size() + 1);
      return orvo::fileops::OpenToolHomeFolder(*home, rel, /*create=*/true,
                                               orvo::fileops::GiveFolders::kToolHomeOnly);
    }
  }
  return orvo::fileops::OpenStateDir(dir, /*create=*/true,
                                     orvo::fileops::GiveFolders::kToolHomeOnly);
}

}  // namespace

void FileUtilsImpl::CreateSubdirectories() {
  Err err = errorhandler::SafeExecute(logger_, [this]() -> Err {
    std::string dir = orvo::base::JoinPath(telemetry_directory_, kMetricsDir);
    // Opening with create set is what makes the folder. The handle lasts only for this if
    // statement, and WriteRecordToFile takes a new one.
    if (auto held = HoldMetricsDir(telemetry_directory_); !held) {
      return errors::New(fmt::format("Couldn't create metrics directory ({}). Error: {}", dir,
                                     held.error()->Message()));
    }
    return nullptr;
  });
  // The failure is logged and not returned, so the caller carries on; each later write tries to
  // make the folder again.
  if (err && logger_)
    logger_->Error(fmt::format("Couldn't create metrics directory: {}", err->Message()));
}

Result<std::string> FileUtilsImpl::GetFilePath(const FileType& file_type) {
  // The clock is read on each call, so a path should not be kept for long: records at 10:59 and
  // 11:00 UTC belong in different files.
  auto name = MetricsFileName(component_name_, Now(), file_type);
  if (!name) return name;
  return orvo::base::JoinPath(telemetry_directory_, kMetricsDir, *name);
}

Result<TelemetryConfiguration> FileUtilsImpl::GetValidConfig() {
  return errorhandler::SafeExecuteWithResult<TelemetryConfiguration>(
      logger_, [this]() -> Result<TelemetryConfiguration> {
        auto debug_fail = [&](Err e) {
          if (logger_) logger_->Debug(e->Message());
          return errors::Fail(e);
        };
        std::string path = orvo::base::JoinPath(telemetry_directory_, "config.json");
        auto st = orvo::fileops::StatPath(path);
        if (!st) return debug_fail(errors::Wrap(st.error(), "Config file does not exist"));
        auto bytes = orvo::fileops::ReadRegularFile(path);
        if (!bytes) return debug_fail(errors::Wrap(bytes.error(), "Failed to load configuration"));
        // Tested after the read, so a file that cannot be read reports that first. Without this
        // test an empty file would go on to the JSON parser.
        if (st->size == 0) return debug_fail(errors::New("Config file is empty"));
        return ValidateConfig(*bytes, logger_);
      });
}

Err FileUtilsImpl::WriteRecordToFile(const std::string& file_path,
                                     const google::protobuf::MessageLite& record,
                                     const FileType& file_type) {
  // Capturing by reference works because SafeExecute runs the operation on this thread before it
  // returns.
  return errorhandler::SafeExecute(logger_, [&]() -> Err {
    std::string bytes;
    if (!record.SerializeToString(&bytes)) {
      return errors::New("Error serializing the record: failed to encode the message");
    }
    // Serialized bytes may contain a line feed but Base64 text does not, so the one added below
    // marks the end of the record.
    std::string line = Base64(bytes);
    line.push_back('\n');
    const std::string dir = orvo::base::DirName(file_path);
    // The path must have the shape GetFilePath gives. For "/t/metrics/a.metric", dir is
    // "/t/metrics", and HoldMetricsDir gets "/t" and adds "metrics" itself; any other folder name
    // would make the held folder differ from dir.
    auto held = HoldMetricsDir(orvo::base::DirName(dir));
    // The service uploads what lands here: a directory someone else owns or
    // points at elsewhere is not written into (the row says why), nor a
    // metric file that is a link, a FIFO or another user's, or has a second
    // name.
    if (orvo::fileops::Verdict may = orvo::fileops::MayWriteMetricsInto(dir); !may.holds()) {
      return errors::Wrap(may.Error(), "refusing to write metrics");
    }
    // Looked at only after the verdict, so when both fail the caller sees the refusal and its
    // reason.
    if (!held) return errors::Wrap(held.error(), "Failed to create directory");
    // Takes the held folder and the bare file name, so the file goes into the folder opened above.
    auto f = orvo::fileops::OpenOwnAppendFile(*held, orvo::base::BaseName(file_path), 0644);
    if (!f) return errors::Wrap(f.error(), fmt::format("Failed to open {} file", file_type));
    // One write per record: lines from concurrent processes never mix.
    if (Err e = f->WriteAtOnce(line)) {
      return errors::Wrap(e, fmt::format("Failed to append to {} file", file_type));
    }
    // An error here comes after the line was written, so a caller that retries may store the same
    // record twice.
    if (Err e = f->Sync()) return errors::Wrap(e, fmt::format("Failed to sync {} file", file_type));
    return nullptr;
  });
}

}  // namespace telemetryclient::fileutils
