// Why a file the tool reads (config.json, components.json, the project's
// requirements file) could not be used, kept in the error chain of the read
// so that whatever the failed read stops can name the file and the place of
// the fault, rather than report what it could not find ("no SDK installed").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/strfmt.h"
#include "errors/errors.h"

namespace orvo::config {

inline constexpr const char* kConfigFileWhat = "the configuration file";
inline constexpr const char* kComponentsFileWhat = "the registry of installed components";
inline constexpr const char* kRequirementsFileWhat = "the project's requirements file";

// Where a byte lies in a text (base/strfmt.h).
using base::PlaceOfOffset;
using base::TextPlace;

// A link of the chain that adds the file and the fault to its cause and
// shows the cause's text unchanged: every message built from the read's
// error stays as it was.
class FileFaultError : public errors::Error {
 public:
  FileFaultError(std::string what, std::string path, std::string fault, Err cause)
      : what_(std::move(what)),
        path_(std::move(path)),
        fault_(std::move(fault)),
        cause_(std::move(cause)) {}
  std::string Message() const override { return errors::Text(cause_); }
  Err Unwrap() const override { return cause_; }

  // Which file ("the configuration file").
  const std::string& What() const { return what_; }
  const std::string& Path() const { return path_; }
  // What is wrong with it, as the end of a sentence about it ("is not valid
  // JSON at line 2, column 7"). It names places and fields, never content.
  const std::string& Fault() const { return fault_; }

 private:
  std::string what_;
  std::string path_;
  std::string fault_;
  Err cause_;
};

// A file that could not be read (`cause` is the read's error).
Err ReadFault(std::string what, std::string path, Err cause);
// A file whose text `text` did not decode: `cause` is ParseJson's error (a
// syntax fault, whose line and column are named) or the record reader's (a
// value of the wrong type, whose field is named).
Err DecodeFault(std::string what, std::string path, std::string_view text, Err cause);
// As DecodeFault, for a value of the wrong type that ends at byte `end`.
Err TypeFaultAt(std::string what, std::string path, std::string_view text, size_t end, Err cause);

// The first FileFaultError of the chain, or null.
const FileFaultError* FindFileFault(const Err& err);

// "<what> <path> <fault>", the path shown as outside text.
std::string DescribeFileFault(const FileFaultError& fault);

// When the chain holds a FileFaultError, logs at Error level (a log record
// on standard error in JSON mode) that the file cannot be used, where and
// why, and that it is to be mended or removed: once per file and process,
// however many reads it stopped. True when the chain holds one.
bool ReportFileFault(const Err& err);

}  // namespace orvo::config
