/*
 * Renders a command's result from one variant in two ways: as JSON handed to a sink in pieces, or
 * as human text. A held string is returned directly; the two JSON types share one recursive walk
 * that appends to a single buffer, and which of them is held decides how objects look.
 */
#include "logging/result_value.h"

#include <fmt/format.h>

namespace orvo::logging {
namespace {

// The default text form of a value: records as "{v1 v2}", tables as
// "map[k:v]", lists as "[a b]", null as "<nil>", texts unquoted.
template <class J>
void AppendText(const J& v, bool objects_are_tables, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "<nil>";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    // Kept apart from signed integers because values above the int64 maximum would come out
    // negative: 18446744073709551615 read as int64_t prints -1.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += fmt::format("{}", v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      out += v.template get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendText(e, objects_are_tables, out);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += objects_are_tables ? "map[" : "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        // The flag is passed down unchanged, so nested objects take the outer style:
        // {"a":1,"b":[true,null]} gives "{1 [true <nil>]}" as a record and "map[a:1 b:[true
        // <nil>]]" as a table.
        if (objects_are_tables) {
          out += it.key();
          out += ':';
        }
        AppendText(it.value(), objects_are_tables, out);
      }
      out += objects_are_tables ? "]" : "}";
      return;
    }
    default:
      out += v.dump();
      return;
  }
}

}  // namespace

Err ResultValue::JsonPieces(const base::JsonSink& sink) const {
  if (const auto* s = std::get_if<std::string>(&value_)) {
    // Wrapped as a JSON string value so that the encoder adds the quotes and escapes.
    return base::EncodeJson(base::OJson(*s), base::JsonStyle::kResult, sink);
  }
  if (const auto* o = std::get_if<base::OJson>(&value_)) {
    return base::EncodeJson(*o, base::JsonStyle::kResult, sink);
  }
  return base::EncodeJson(std::get<base::Json>(value_), base::JsonStyle::kResult, sink);
}

std::string ResultValue::HumanText() const {
  if (const auto* s = std::get_if<std::string>(&value_)) return *s;
  std::string out;
  if (const auto* o = std::get_if<base::OJson>(&value_)) {
    AppendText(*o, false, out);
  } else {
    AppendText(std::get<base::Json>(value_), true, out);
  }
  return out;
}

}  // namespace orvo::logging
