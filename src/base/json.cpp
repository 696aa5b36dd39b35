#include "base/json.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace orvo::base {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i, uint32_t* cp) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  uint32_t v;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10FFFF ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *cp = v;
  return n;
}

void EncodeString(std::string_view s, std::string& out) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = Utf8Len(s, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out += "\\u00";
            out += kHex[(c >> 4) & 0xF];
            out += kHex[c & 0xF];
          } else {
            out += c;
          }
      }
    } else if (cp == 0x2028) {
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

Err EncodeDouble(double d, std::string& out) {
  if (std::isnan(d) || std::isinf(d)) {
    return errors::New(fmt::format("json: unsupported value: {}", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  r = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // "1e-07" -> "1e-7", as the shortest exponent form.
    auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  out += s;
  return nullptr;
}

template <class J>
Err EncodeValue(const J& v, JsonStyle style, int depth, std::string& out) {
  bool pretty = style != JsonStyle::kCompact;
  auto newline = [&](int d) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; return nullptr;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return nullptr;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); return nullptr;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); return nullptr;
    case nlohmann::json::value_t::number_float: return EncodeDouble(v.template get<double>(), out);
    case nlohmann::json::value_t::string: EncodeString(v.template get_ref<const std::string&>(), out); return nullptr;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return nullptr;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        if (Err err = EncodeValue(e, style, depth + 1, out)) return err;
      }
      newline(depth);
      out += ']';
      return nullptr;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return nullptr;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        EncodeString(it.key(), out);
        out += pretty ? ": " : ":";
        if (Err err = EncodeValue(it.value(), style, depth + 1, out)) return err;
      }
      newline(depth);
      out += '}';
      return nullptr;
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return errors::New("json: unsupported value");
  }
  return nullptr;
}

template <class J>
Result<std::string> Encode(const J& value, JsonStyle style) {
  std::string out;
  if (Err e = EncodeValue(value, style, 0, out)) return errors::Fail(e);
  if (style == JsonStyle::kResult) out += '\n';
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

Result<std::string> EncodeJson(const OJson& value, JsonStyle style) { return Encode(value, style); }
Result<std::string> EncodeJson(const Json& value, JsonStyle style) { return Encode(value, style); }

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::New(e.what()));
  }
}

std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = Utf8Len(s, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

JsonReader::JsonReader(const Json& obj, std::string context) : obj_(obj), context_(std::move(context)) {
  if (!obj_.is_null() && !obj_.is_object()) {
    err_ = errors::New(fmt::format("json: cannot read {} as {}", obj_.type_name(),
                                   context_.empty() ? "object" : context_));
  }
}

const Json* JsonReader::Find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(std::string(key));
  const Json* found = nullptr;
  if (it != obj_.end()) {
    found = &*it;
  } else {
    for (auto i = obj_.begin(); i != obj_.end(); ++i) {
      if (EqualFold(i.key(), key)) {
        found = &i.value();
        break;
      }
    }
  }
  if (found && found->is_null()) return nullptr;
  return found;
}

void JsonReader::Fail(std::string_view key, std::string_view want) {
  if (err_) return;
  const Json* v = Find(key);
  err_ = errors::New(fmt::format("json: cannot read {} as field {}{} of type {}",
                                 v ? v->type_name() : "value", context_.empty() ? "" : context_ + ".",
                                 key, want));
}

void JsonReader::Read(std::string_view key, std::string& out) {
  if (err_) return;
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Fail(key, "text");
  out = v->get<std::string>();
}

void JsonReader::Read(std::string_view key, bool& out) {
  if (err_) return;
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_boolean()) return Fail(key, "boolean");
  out = v->get<bool>();
}

void JsonReader::Read(std::string_view key, int& out) {
  int64_t x = out;
  Read(key, x);
  out = static_cast<int>(x);
}

void JsonReader::Read(std::string_view key, int64_t& out) {
  if (err_) return;
  const Json* v = Find(key);
  if (!v) return;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
  } else if (v->is_number_float() && std::floor(v->get<double>()) == v->get<double>()) {
    out = static_cast<int64_t>(v->get<double>());
  } else {
    Fail(key, "integer");
  }
}

void JsonReader::Read(std::string_view key, uint64_t& out) {
  if (err_) return;
  const Json* v = Find(key);
  if (!v) return;
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
  } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v->get<int64_t>());
  } else {
    Fail(key, "unsigned integer");
  }
}

void JsonReader::Read(std::string_view key, double& out) {
  if (err_) return;
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_number()) return Fail(key, "number");
  out = v->get<double>();
}

void JsonReader::Read(std::string_view key, std::vector<std::string>& out) {
  if (err_) return;
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_array()) return Fail(key, "list of text");
  std::vector<std::string> r;
  for (const auto& e : *v) {
    if (e.is_null()) {
      r.emplace_back();
      continue;
    }
    if (!e.is_string()) return Fail(key, "list of text");
    r.push_back(e.get<std::string>());
  }
  out = std::move(r);
}

void JsonReader::Read(std::string_view key, std::map<std::string, std::string>& out) {
  if (err_) return;
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_object()) return Fail(key, "table of text");
  std::map<std::string, std::string> r;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) {
      r[it.key()] = "";
      continue;
    }
    if (!it.value().is_string()) return Fail(key, "table of text");
    r[it.key()] = it.value().get<std::string>();
  }
  out = std::move(r);
}

Err ExpectObject(const Json& v, std::string_view what) {
  if (v.is_object()) return nullptr;
  return errors::New(fmt::format("json: cannot read {} as {}", v.type_name(), what));
}

Err ExpectArray(const Json& v, std::string_view what) {
  if (v.is_array()) return nullptr;
  return errors::New(fmt::format("json: cannot read {} as {}", v.type_name(), what));
}

}  // namespace orvo::base
