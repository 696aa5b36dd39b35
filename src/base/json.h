// The one JSON encoder and the lenient reader every record uses.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "errors/errors.h"

namespace orvo::base {

enum class JsonStyle {
  kCompact,  // log lines and progress records
  kResult,   // command results: two-space indent plus a final newline
  kState,    // state files: two-space indent, no final newline
};

// Encodes with the tool's rules: keys in the order the value holds them,
// "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD,
// numbers in their shortest form; NaN or an infinity is an error.
Result<std::string> EncodeJson(const OJson& value, JsonStyle style);
Result<std::string> EncodeJson(const Json& value, JsonStyle style);

// Takes one piece of an encoded text; returns false to stop the encoding
// (the reader went away).
using JsonSink = std::function<bool(std::string_view piece)>;
// The size the pieces of a streamed encoding reach before they are handed on.
inline constexpr size_t kJsonPieceSize = size_t{1} << 20;
// The same text handed to `sink` in pieces of about kJsonPieceSize bytes, so
// that a document of any size is written without being held whole: a text
// below that size arrives as one piece. A value that cannot be encoded is
// refused before the first piece.
Err EncodeJson(const OJson& value, JsonStyle style, const JsonSink& sink);
Err EncodeJson(const Json& value, JsonStyle style, const JsonSink& sink);

// The encoder's rules for one value, for the record writers that put a
// record's text together without building its tree first (JsonRecordFields::
// WriteCompact in base/json_record.h): the same bytes EncodeJson writes.
namespace json_text {
// A JSON string: escapes as EncodeJson's, invalid UTF-8 as U+FFFD.
void AppendString(std::string_view s, std::string& out);
// A number in its shortest form; NaN or an infinity is an error.
Err AppendDouble(double d, std::string& out);
}  // namespace json_text

// The deepest nesting of arrays and objects a document may have. Deeper
// input is refused before it is parsed, so no reader (or code walking what
// it read) can recurse itself into a crash.
inline constexpr int kMaxJsonDepth = 512;

// A document that does not parse. The message names the place (line,
// column, offset) and what was wrong, never the text found there: the files
// read can hold secrets.
class JsonSyntaxError : public errors::Error {
 public:
  JsonSyntaxError(std::string message, size_t offset)
      : message_(std::move(message)), offset_(offset) {}
  std::string Message() const override { return message_; }
  // The number of bytes up to and including the offending one (the text's
  // length when it ended too early).
  size_t Offset() const { return offset_; }

 private:
  std::string message_;
  size_t offset_;
};

// Parses a document; a syntax error or too deep a nesting becomes a
// JsonSyntaxError.
Result<Json> ParseJson(std::string_view text);

// The offset just past the JSON string whose opening quote is at t[i], or
// t.size() when the text ends inside it.
size_t JsonStringEnd(std::string_view t, size_t i);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string SanitizeUtf8(std::string_view s);
// True when `s` is valid UTF-8 throughout.
bool IsValidUtf8(std::string_view s);
// Every byte that is not part of a valid UTF-8 sequence written as "\xe9";
// the rest kept.
std::string EscapeInvalidUtf8(std::string_view s);

// Lenient field reading: a key matches exactly or else ignoring case; a
// missing key or null keeps the default; a wrong type fails the document.
class JsonReader {
 public:
  explicit JsonReader(const Json& obj, std::string context = "");

  // Find the value for `key` (exact match first, then case-insensitive);
  // null when absent or JSON null.
  const Json* Find(std::string_view key) const;

  void Read(std::string_view key, std::string& out);
  void Read(std::string_view key, bool& out);
  void Read(std::string_view key, int& out);
  void Read(std::string_view key, int64_t& out);
  void Read(std::string_view key, uint64_t& out);
  void Read(std::string_view key, double& out);
  void Read(std::string_view key, std::vector<std::string>& out);
  void Read(std::string_view key, std::map<std::string, std::string>& out);

  // For nested records: calls parse(value) when the key is present and not
  // null; parse returns an Err for a bad value.
  template <class F>
  void ReadWith(std::string_view key, F&& parse) {
    if (err_) return;
    const Json* v = Find(key);
    if (!v) return;
    if (Err e = parse(*v)) err_ = e;
  }

  void Fail(std::string_view key, std::string_view want);
  Err Error() const { return err_; }
  bool IsObject() const { return obj_.is_object(); }
  // The object read.
  const Json& Object() const { return obj_; }

 private:
  const Json& obj_;
  std::string context_;
  Err err_;
};

// Type checks for one value, used by nested readers.
Err ExpectObject(const Json& v, std::string_view what);
Err ExpectArray(const Json& v, std::string_view what);

}  // namespace orvo::base
