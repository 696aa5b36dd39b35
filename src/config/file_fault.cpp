/*
 * Turns a failed read or decode into an error that names its file, finds that error again in a
 * chain, and logs it. The three builders word the fault as the end of a sentence and wrap the
 * cause in a FileFaultError. FindFileFault fetches that link, and ReportFileFault logs the
 * sentence DescribeFileFault makes of it, under a process-wide set of paths already reported.
 */
#include "config/file_fault.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <set>

#include "base/json.h"
#include "base/strfmt.h"
#include "logging/op_logger.h"
#include "logging/outside.h"

namespace orvo::config {

Err ReadFault(std::string what, std::string path, Err cause) {
  // The text is taken from `cause` here because the call below moves it away.
  std::string fault = fmt::format("cannot be read ({})", errors::Text(cause));
  return std::make_shared<FileFaultError>(std::move(what), std::move(path), std::move(fault),
                                          std::move(cause));
}

Err DecodeFault(std::string what, std::string path, std::string_view text, Err cause) {
  std::string fault;
  // Tested before the whitespace case, since an empty text trims to nothing too and would get the
  // wrong wording.
  if (text.empty()) {
    fault = "is empty";
  } else if (base::TrimSpace(text).empty()) {
    fault = "holds only whitespace";
  } else if (const auto* syntax = errors::As<base::JsonSyntaxError>(cause)) {
    // An offset of 0 counts as no known place, so the cause's own text stands in for line and
    // column.
    if (syntax->Offset() > 0) {
      const TextPlace place = PlaceOfOffset(text, syntax->Offset());
      fault = fmt::format("is not valid JSON at line {}, column {}", place.line, place.column);
    } else {
      fault = fmt::format("is not valid JSON ({})", errors::Text(cause));
    }
  } else {
    // The record reader names the field and the types, never the value.
    fault = fmt::format("has a value of the wrong type ({})", errors::Text(cause));
  }
  return std::make_shared<FileFaultError>(std::move(what), std::move(path), std::move(fault),
                                          std::move(cause));
}

Err TypeFaultAt(std::string what, std::string path, std::string_view text, size_t end, Err cause) {
  // The place named is where the value ends, as the position of the
  // message beside it counts.
  const TextPlace place = PlaceOfOffset(text, end);
  std::string fault = fmt::format("has a value of the wrong type ending at line {}, column {}",
                                  place.line, place.column);
  return std::make_shared<FileFaultError>(std::move(what), std::move(path), std::move(fault),
                                          std::move(cause));
}

const FileFaultError* FindFileFault(const Err& err) { return errors::As<FileFaultError>(err); }

std::string DescribeFileFault(const FileFaultError& fault) {
  return fmt::format("{} {} {}", fault.What(), logging::Outside{fault.Path()},
                     logging::Outside{fault.Fault()});
}

bool ReportFileFault(const Err& err) {
  const FileFaultError* fault = FindFileFault(err);
  if (!fault) return false;
  static std::mutex mu;
  // Never freed, so a report made during static destruction still finds the set.
  static auto* reported = new std::set<std::string>;
  {
    std::lock_guard lock(mu);
    // A repeat still returns true, because the chain does hold a fault. The path alone is the key:
    // a second, different fault of the same file is not logged.
    if (!reported->insert(fault->Path()).second) return true;
  }
  std::string text = DescribeFileFault(*fault);
  // "the configuration file ..." becomes "The configuration file ...". toupper is undefined for a
  // negative char, hence the unsigned cast.
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  logging::OpLogger("command").Error(fmt::format("{}. Mend the file or remove it.", text));
  return true;
}

}  // namespace orvo::config
