#include "base/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "base/strfmt.h"

namespace orvo::base {
namespace {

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
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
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
    return errors::New(fmt::format("json: unsupported value: {}",
                                   std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  r = std::to_chars(buf, buf + sizeof buf, d,
                    sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // "1e-07" -> "1e-7", as the shortest exponent form.
    auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  out += s;
  return nullptr;
}

// Where the encoder puts its text: one string, or pieces handed to a sink
// whenever kJsonPieceSize bytes wait.
class JsonOut {
 public:
  explicit JsonOut(const JsonSink* sink) : sink_(sink) {}
  std::string& Text() { return text_; }
  // Hands a full piece to the sink; false once the sink wants no more.
  bool Flush(bool last) {
    if (!sink_ || stopped_) return !stopped_;
    if (!last && text_.size() < kJsonPieceSize) return true;
    if (!text_.empty() && !(*sink_)(text_)) stopped_ = true;
    text_.clear();
    return !stopped_;
  }

 private:
  const JsonSink* sink_;
  std::string text_;
  bool stopped_ = false;
};

// Scalars, and the opening of a container; false for a container that
// was opened (its members follow).
template <class J>
Result<bool> EncodeScalarOrOpen(const J& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return true;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return true;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return true;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return true;
    case nlohmann::json::value_t::number_float:
      if (Err e = EncodeDouble(v.template get<double>(), out)) return errors::Fail(e);
      return true;
    case nlohmann::json::value_t::string:
      EncodeString(v.template get_ref<const std::string&>(), out);
      return true;
    case nlohmann::json::value_t::array:
      out += v.empty() ? "[]" : "[";
      return v.empty();
    case nlohmann::json::value_t::object:
      out += v.empty() ? "{}" : "{";
      return v.empty();
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      break;
  }
  return errors::Fail(errors::New("json: unsupported value"));
}

// Walks the value with a stack of its open containers instead of recursing,
// so a document of any depth costs heap, not call stack.
template <class J>
Err EncodeValue(const J& root, JsonStyle style, JsonOut& out) {
  const bool pretty = style != JsonStyle::kCompact;
  std::string& text = out.Text();
  auto newline = [&](size_t depth) {
    if (!pretty) return;
    text += '\n';
    text.append(depth * 2, ' ');
  };
  struct Open {
    const J* container;
    typename J::const_iterator next;
  };
  std::vector<Open> open;
  auto start = [&](const J& v) -> Err {
    auto done = EncodeScalarOrOpen(v, text);
    if (!done) return done.error();
    if (!*done) open.push_back({&v, v.cbegin()});
    return nullptr;
  };
  if (Err e = start(root)) return e;
  while (!open.empty()) {
    if (!out.Flush(false)) return nullptr;
    const size_t depth = open.size() - 1;
    Open& top = open.back();
    const bool is_object = top.container->is_object();
    if (top.next == top.container->cend()) {
      newline(depth);
      text += is_object ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) text += ',';
    newline(depth + 1);
    if (is_object) {
      EncodeString(top.next.key(), text);
      text += pretty ? ": " : ":";
    }
    const J& member = *top.next;
    ++top.next;
    if (Err e = start(member)) return e;  // may move `top`
  }
  return nullptr;
}

// Whether every value can be encoded (no NaN, infinity or binary), checked
// before the first piece goes out.
template <class J>
Err CheckEncodable(const J& root) {
  std::vector<const J*> pending{&root};
  std::string scratch;
  while (!pending.empty()) {
    const J* v = pending.back();
    pending.pop_back();
    if (v->is_array() || v->is_object()) {
      for (auto it = v->cbegin(); it != v->cend(); ++it) pending.push_back(&*it);
      continue;
    }
    if (v->is_number_float() || v->is_binary() || v->is_discarded()) {
      scratch.clear();
      auto ok = EncodeScalarOrOpen(*v, scratch);
      if (!ok) return ok.error();
    }
  }
  return nullptr;
}

template <class J>
Result<std::string> Encode(const J& value, JsonStyle style) {
  JsonOut out(nullptr);
  if (Err e = EncodeValue(value, style, out)) return errors::Fail(e);
  if (style == JsonStyle::kResult) out.Text() += '\n';
  return std::move(out.Text());
}

template <class J>
Err EncodeTo(const J& value, JsonStyle style, const JsonSink& sink) {
  if (Err e = CheckEncodable(value)) return e;
  JsonOut out(&sink);
  if (Err e = EncodeValue(value, style, out)) return e;
  if (style == JsonStyle::kResult) out.Text() += '\n';
  out.Flush(true);
  return nullptr;
}

}  // namespace

Result<std::string> EncodeJson(const OJson& value, JsonStyle style) { return Encode(value, style); }
Result<std::string> EncodeJson(const Json& value, JsonStyle style) { return Encode(value, style); }
Err EncodeJson(const OJson& value, JsonStyle style, const JsonSink& sink) {
  return EncodeTo(value, style, sink);
}
Err EncodeJson(const Json& value, JsonStyle style, const JsonSink& sink) {
  return EncodeTo(value, style, sink);
}

size_t JsonStringEnd(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

namespace {

// The offset of the first byte that opens a level deeper than kMaxJsonDepth,
// or npos. Strings are skipped, so brackets inside them do not count.
size_t TooDeepAt(std::string_view t) {
  int depth = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '"') {
      i = JsonStringEnd(t, i) - 1;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::string_view::npos;
}

bool IsDelimiter(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':' || c == '[' ||
         c == ']' || c == '{' || c == '}' || c == '"';
}

// The start of the token that ends at `end`: the parser reports a complete
// but misplaced token (a string where ":" belongs) at its end, while the
// offending byte is its first.
size_t TokenStart(std::string_view t, size_t end) {
  size_t i = 0;
  while (i < t.size() && i < end) {
    char c = t[i];
    size_t next;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '"') {
      next = JsonStringEnd(t, i);
    } else if (IsDelimiter(c)) {
      next = i + 1;
    } else {
      next = i + 1;
      while (next < t.size() && !IsDelimiter(t[next])) ++next;
    }
    if (next >= end) return i;
    i = next;
  }
  return end > 0 ? end - 1 : 0;
}

// The parser's message without the fragment it last read ("last read:
// '...'"), which is content of the document.
std::string WithoutLastRead(std::string message) {
  const std::string kLastRead = "; last read: '";
  size_t p = message.find(kLastRead);
  if (p == std::string::npos) return message;
  size_t q = message.rfind("'; expected ");
  if (q != std::string::npos && q >= p + kLastRead.size() - 1) return message.erase(p, q + 1 - p);
  return message.erase(p);
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  if (size_t at = TooDeepAt(text); at != std::string_view::npos) {
    return errors::Fail(std::make_shared<JsonSyntaxError>(
        fmt::format("json: nesting deeper than {} levels at offset {}", kMaxJsonDepth, at + 1),
        at + 1));
  }
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 5:
    // syntax error while parsing value - ...": the place is given as our own
    // offset, the rest is kept without the fragment last read.
    std::string detail = WithoutLastRead(e.what());
    if (size_t colon = detail.find(": ", detail.find("column")); colon != std::string::npos)
      detail.erase(0, colon + 2);
    size_t offset = std::min(e.byte, text.size());
    const bool misplaced_token = detail.find("- unexpected ") != std::string::npos &&
                                 detail.find("unexpected end of input") == std::string::npos;
    if (misplaced_token && offset > 0 && offset <= text.size())
      offset = TokenStart(text, offset) + 1;
    const std::string kSyntax = "syntax error ";
    std::string message = detail.rfind(kSyntax, 0) == 0
                              ? fmt::format("json: syntax error at offset {} {}", offset,
                                            detail.substr(kSyntax.size()))
                              : fmt::format("json: syntax error at offset {}: {}", offset, detail);
    return errors::Fail(std::make_shared<JsonSyntaxError>(std::move(message), offset));
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(std::make_shared<JsonSyntaxError>(WithoutLastRead(e.what()), 0));
  } catch (const std::bad_alloc&) {
    return errors::Fail(std::make_shared<JsonSyntaxError>("json: document too large", 0));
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

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = Utf8Len(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string EscapeInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = Utf8Len(s, i, &cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

JsonReader::JsonReader(const Json& obj, std::string context)
    : obj_(obj), context_(std::move(context)) {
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
                                 v ? v->type_name() : "value",
                                 context_.empty() ? "" : context_ + ".", key, want));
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
  if (err_) return;
  if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max())
    return Fail(key, "integer");
  out = static_cast<int>(x);
}

void JsonReader::Read(std::string_view key, int64_t& out) {
  if (err_) return;
  const Json* v = Find(key);
  if (!v) return;
  // Numbers outside the 64-bit range are a wrong value, never a wrapped or
  // undefined conversion.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Fail(key, "integer");
    out = static_cast<int64_t>(v->get<uint64_t>());
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>();
  } else if (v->is_number_float() && std::floor(v->get<double>()) == v->get<double>() &&
             v->get<double>() >= -kTwo63 && v->get<double>() < kTwo63) {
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
