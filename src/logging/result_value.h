// A value printed as a command's result: a text, a record or a key/value table.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "errors/errors.h"
#include "logging/logger.h"

namespace orvo::logging {

template <class T>
concept HasToJson = requires(const T& t) {
  { t.ToJson() } -> std::convertible_to<base::OJson>;
};

class ResultValue {
 public:
  // A text: printed as is in human mode, as one JSON string in JSON mode.
  ResultValue(const char* text) : value_(std::string(text)) {}
  ResultValue(std::string text) : value_(std::move(text)) {}
  ResultValue(std::string_view text) : value_(std::string(text)) {}
  // A record: keys in the order the record wrote them.
  ResultValue(base::OJson record) : value_(std::move(record)) {}
  // A key/value table: keys in ascending byte order.
  ResultValue(base::Json table) : value_(std::move(table)) {}
  // Any record with `OJson ToJson() const`.
  template <HasToJson T>
  ResultValue(const T& record) : value_(base::OJson(record.ToJson())) {}

  // JSON mode: indented by two spaces, final newline, in pieces
  // (base::EncodeJson with a sink).
  Err JsonPieces(const base::JsonSink& sink) const;
  // Human mode: the default text form, without the final newline: a text as
  // is, a record as "{" + field values separated by blanks + "}", a table as
  // "map[k:v k:v]", a list as "[a b]".
  std::string HumanText() const;

 private:
  std::variant<std::string, base::OJson, base::Json> value_;
};

// Prints a command's result: in JSON mode the record itself, in human mode
// the text `render(record)` makes of it. A handler computes the record; the
// command's renderer is the one place that turns it into text.
template <HasToJson Record, class Render>
Err OutputRecord(const Record& record, Render&& render) {
  if (IsJSONMode()) return OutputResult(record);
  return OutputResult(ResultValue(std::string(render(record))));
}

}  // namespace orvo::logging
