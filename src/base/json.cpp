#include "base/json.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "base/strfmt.h"

namespace orvo::base {

namespace json_text {

namespace {

// Bytes written as they are: printable ASCII other than the quote, the
// backslash and the three HTML characters.
constexpr bool IsPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void AppendString(std::string_view s, std::string& out) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run of plain bytes goes in at once.
    size_t run = i;
    while (run < s.size() && IsPlain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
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
        default:  // "<", ">", "&" and the other control characters
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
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

Err AppendDouble(double d, std::string& out) {
  if (std::isnan(d) || std::isinf(d)) {
    return errors::New(fmt::format("json: unsupported value: {}",
                                   std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
  }
  char buf[64];
  double a = std::fabs(d);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  std::to_chars_result r = std::to_chars(
      buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  if (sci) {
    // "1e-07" -> "1e-7", as the shortest exponent form.
    auto e = text.find('e');
    if (e != std::string_view::npos && e + 2 < text.size() && text[e + 2] == '0') {
      out.append(text.substr(0, e + 2));
      out.append(text.substr(e + 3));
      return nullptr;
    }
  }
  out.append(text);
  return nullptr;
}

}  // namespace json_text

namespace {

using json_text::AppendDouble;
using json_text::AppendString;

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
      if (Err e = AppendDouble(v.template get<double>(), out)) return errors::Fail(e);
      return true;
    case nlohmann::json::value_t::string:
      AppendString(v.template get_ref<const std::string&>(), out);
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
      AppendString(top.next.key(), text);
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

// A byte-at-a-time scan of a JSON text: each byte continues the text read
// so far, or is the first that cannot.
class SyntaxScan {
 public:
  // Whether `c` can continue the text read so far.
  bool Take(char c);
  // Whether the text read so far is one whole document.
  bool Complete() const {
    return open_.empty() &&
           (state_ == State::kEnd || state_ == State::kZero || state_ == State::kInt ||
            state_ == State::kFraction || state_ == State::kExponent);
  }

 private:
  enum class State {
    kValue,       // a value must begin
    kValueOrEnd,  // just after "[": a value or "]"
    kKeyOrEnd,    // just after "{": a key or "}"
    kKey,         // after "," in an object: a key
    kColon,       // after a key
    kEnd,         // after a value
    kString,
    kEscape,
    kHex,  // inside "\u", `hex_left_` digits to go
    kMinus,
    kZero,
    kInt,
    kDot,
    kFraction,
    kExpMark,
    kExpSign,
    kExponent,
    kLiteral,  // inside true, false or null; `literal_rest_` to come
  };

  static bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  bool NumberGoesOn(char c);
  bool BeginValue(char c);
  bool BeginKey(char c);
  bool AfterValue(char c);
  bool InString(char c);
  bool NumberMustGoOn(char c);
  bool InLiteral(char c);

  std::vector<char> open_;  // '[' or '{' of each level
  State state_ = State::kValue;
  bool key_ = false;  // the string being read is an object's key
  int hex_left_ = 0;
  std::string_view literal_rest_;
};

bool SyntaxScan::Take(char c) {
  if (NumberGoesOn(c)) return true;
  switch (state_) {
    case State::kValueOrEnd:
      if (c == ']') {
        open_.pop_back();
        state_ = State::kEnd;
        return true;
      }
      [[fallthrough]];
    case State::kValue:
      return BeginValue(c);
    case State::kKeyOrEnd:
      if (c == '}') {
        open_.pop_back();
        state_ = State::kEnd;
        return true;
      }
      [[fallthrough]];
    case State::kKey:
      return BeginKey(c);
    case State::kColon:
      if (Space(c)) return true;
      if (c != ':') return false;
      state_ = State::kValue;
      return true;
    case State::kEnd:
      return AfterValue(c);
    case State::kString:
    case State::kEscape:
    case State::kHex:
      return InString(c);
    case State::kMinus:
    case State::kDot:
    case State::kExpMark:
    case State::kExpSign:
      return NumberMustGoOn(c);
    case State::kLiteral:
      return InLiteral(c);
    case State::kZero:
    case State::kInt:
    case State::kFraction:
    case State::kExponent:
      break;  // NumberGoesOn has ended the number
  }
  return true;
}

// In a number that may end here (after its "0", a digit of its integer
// part, its fraction or its exponent): whether `c` continues it. A number
// ends at the first byte that cannot continue it; that byte is then read as
// what follows the value.
bool SyntaxScan::NumberGoesOn(char c) {
  const bool exponent = c == 'e' || c == 'E';
  switch (state_) {
    case State::kZero:
      if (c == '.') {
        state_ = State::kDot;
        return true;
      }
      if (exponent) {
        state_ = State::kExpMark;
        return true;
      }
      break;
    case State::kInt:
      if (Digit(c)) return true;
      if (c == '.') {
        state_ = State::kDot;
        return true;
      }
      if (exponent) {
        state_ = State::kExpMark;
        return true;
      }
      break;
    case State::kFraction:
      if (Digit(c)) return true;
      if (exponent) {
        state_ = State::kExpMark;
        return true;
      }
      break;
    case State::kExponent:
      if (Digit(c)) return true;
      break;
    default:
      return false;
  }
  state_ = State::kEnd;
  return false;
}

// Where a value must begin: blanks, then the first byte of one.
bool SyntaxScan::BeginValue(char c) {
  if (Space(c)) {
    return true;
  } else if (c == '{') {
    open_.push_back('{');
    state_ = State::kKeyOrEnd;
  } else if (c == '[') {
    open_.push_back('[');
    state_ = State::kValueOrEnd;
  } else if (c == '"') {
    key_ = false;
    state_ = State::kString;
  } else if (c == '-') {
    state_ = State::kMinus;
  } else if (c == '0') {
    state_ = State::kZero;
  } else if (Digit(c)) {
    state_ = State::kInt;
  } else if (c == 't') {
    literal_rest_ = "rue";
    state_ = State::kLiteral;
  } else if (c == 'f') {
    literal_rest_ = "alse";
    state_ = State::kLiteral;
  } else if (c == 'n') {
    literal_rest_ = "ull";
    state_ = State::kLiteral;
  } else {
    return false;
  }
  return true;
}

// Where an object's key must begin: blanks, then its opening quote.
bool SyntaxScan::BeginKey(char c) {
  if (Space(c)) return true;
  if (c != '"') return false;
  key_ = true;
  state_ = State::kString;
  return true;
}

// After a value: blanks, then the "," before the next member or element, or
// the bracket that closes its level; nothing after the document.
bool SyntaxScan::AfterValue(char c) {
  if (Space(c)) return true;
  if (open_.empty()) return false;  // text after the document
  if (c == ',') {
    state_ = open_.back() == '{' ? State::kKey : State::kValue;
  } else if (c == (open_.back() == '{' ? '}' : ']')) {
    open_.pop_back();
  } else {
    return false;
  }
  return true;
}

// Inside a string: its characters, escapes and the hex digits of "\u".
bool SyntaxScan::InString(char c) {
  switch (state_) {
    case State::kString:
      if (c == '"') {
        state_ = key_ ? State::kColon : State::kEnd;
      } else if (c == '\\') {
        state_ = State::kEscape;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
      return true;
    case State::kEscape:
      if (c == 'u') {
        hex_left_ = 4;
        state_ = State::kHex;
      } else if (std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos) {
        state_ = State::kString;
      } else {
        return false;
      }
      return true;
    case State::kHex:
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      if (--hex_left_ == 0) state_ = State::kString;
      return true;
    default:
      return false;
  }
}

// In a number where it cannot end yet (after its "-", its "." or its
// exponent's mark or sign): the byte must continue it.
bool SyntaxScan::NumberMustGoOn(char c) {
  switch (state_) {
    case State::kMinus:
      if (c == '0') {
        state_ = State::kZero;
      } else if (Digit(c)) {
        state_ = State::kInt;
      } else {
        return false;
      }
      return true;
    case State::kDot:
      if (!Digit(c)) return false;
      state_ = State::kFraction;
      return true;
    case State::kExpMark:
      if (c == '+' || c == '-') {
        state_ = State::kExpSign;
        return true;
      }
      [[fallthrough]];
    case State::kExpSign:
      if (!Digit(c)) return false;
      state_ = State::kExponent;
      return true;
    default:
      return false;
  }
}

// Inside true, false or null: the byte must be the next of the word.
bool SyntaxScan::InLiteral(char c) {
  if (c != literal_rest_.front()) return false;
  literal_rest_.remove_prefix(1);
  if (literal_rest_.empty()) state_ = State::kEnd;
  return true;
}

// The place of a syntax fault as a byte-at-a-time scan finds it: the number
// of bytes up to and including the first one that cannot continue a JSON
// text, the text's length when it ends too early, 0 when there is no fault.
// The parser's own place is not that byte: it reads a whole token first
// ("01", "trailing") and reports where the token ended.
size_t SyntaxFaultAt(std::string_view t) {
  SyntaxScan scan;
  for (size_t i = 0; i < t.size(); ++i) {
    if (!scan.Take(t[i])) return i + 1;
  }
  return scan.Complete() ? 0 : t.size();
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
    // Bytes the scan accepts but the parser refuses (ill-formed UTF-8) keep
    // the parser's place.
    size_t offset = SyntaxFaultAt(text);
    if (offset == 0) offset = std::min(e.byte, text.size());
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
