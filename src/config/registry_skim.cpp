#include "config/registry_skim.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/time.h"

namespace orvo::config {
namespace {

// Nesting deeper than this inside fields the registry does not know is left
// to the full reader.
constexpr int kMaxDepth = 64;

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A JSON string as it stands in the text: the bytes between the quotes and
// whether any escape occurs among them.
struct RawString {
  std::string_view raw;
  bool escaped = false;
};

class Skimmer {
 public:
  Skimmer(std::string_view text, const SkimQuery* query) : s_(text), query_(query) {}

  std::optional<SkimResult> Run() {
    // A byte-order mark, which the JSON parser skips, is left to it.
    if (!s_.empty() && static_cast<unsigned char>(s_[0]) == 0xEF) return std::nullopt;
    if (!Document()) return std::nullopt;
    SkipWs();
    if (pos_ != s_.size()) return std::nullopt;
    // Names are unique (a repeated one gives no answer): sorted with their
    // spans by name alone.
    std::vector<size_t> order(result_.names.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return result_.names[a] < result_.names[b]; });
    SkimResult sorted;
    sorted.names.reserve(order.size());
    sorted.spans.reserve(order.size());
    for (size_t i : order) {
      sorted.names.push_back(std::move(result_.names[i]));
      sorted.spans.push_back(result_.spans[i]);
    }
    sorted.found = result_.found;
    sorted.path = std::move(result_.path);
    return sorted;
  }

  // The value of one component that is not null, every channel and version
  // recorded into `index`.
  bool RunIndex(ComponentIndex* index) {
    index_ = index;
    if (!Component(false)) return false;
    SkipWs();
    return pos_ == s_.size();
  }

 private:
  // ---- lexical level ----

  void SkipWs() {
#if defined(__SSE2__)
    // Indentation comes in runs of spaces: sixteen bytes at a time.
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i newline = _mm_set1_epi8('\n');
    while (pos_ + 16 <= s_.size()) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + pos_));
      int blank =
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, newline)));
      if (blank != 0xFFFF) {
        pos_ += static_cast<size_t>(__builtin_ctz(~blank));
        break;
      }
      pos_ += 16;
    }
#else
    // Indentation comes in runs of spaces.
    while (pos_ + 8 <= s_.size() && std::memcmp(s_.data() + pos_, "        ", 8) == 0) pos_ += 8;
#endif
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }

  bool Eat(char c) {
    SkipWs();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  char Peek() {
    SkipWs();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }

  // One UTF-8 sequence starting at pos_ (a lead byte >= 0x80), as strictly
  // as the JSON parser checks it: no overlong forms, no surrogates, nothing
  // above U+10FFFF.
  bool Utf8Sequence() {
    auto byte = [&](size_t i) -> unsigned {
      return pos_ + i < s_.size() ? static_cast<unsigned char>(s_[pos_ + i]) : 0u;
    };
    auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
      unsigned b = byte(i);
      return b >= lo && b <= hi;
    };
    unsigned b0 = byte(0);
    size_t n = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = cont(1) ? 2 : 0;
    } else if (b0 == 0xE0) {
      n = cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
      n = cont(1) && cont(2) ? 3 : 0;
    } else if (b0 == 0xED) {
      n = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    } else if (b0 == 0xF0) {
      n = cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
      n = cont(1) && cont(2) && cont(3) ? 4 : 0;
    } else if (b0 == 0xF4) {
      n = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    }
    if (n == 0) return false;
    pos_ += n;
    return true;
  }

  // The length of the plain start of data[0, n): the bytes before the first
  // quote, backslash, control character or byte above 0x7F (n when there is
  // none). Sixteen bytes at a time where the processor has SSE2; strings are
  // most of the registry's bytes.
  static size_t PlainPrefix(const char* data, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    for (; i + 16 <= n; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      // A signed comparison: bytes above 0x7F count as negative, below 0x20.
      __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmplt_epi8(v, space));
      if (int mask = _mm_movemask_epi8(special))
        return i + static_cast<size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(data[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
    }
    return n;
  }

  // A string value: validated completely (escapes, control characters,
  // UTF-8); `out` gets its raw bytes.
  bool String(RawString* out) {
    SkipWs();
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    const size_t start = pos_;
    // Most strings are plain printable ASCII up to the next quote; the rest
    // is checked byte by byte from the first byte that is not.
    pos_ += PlainPrefix(s_.data() + start, s_.size() - start);
    bool escaped = false;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        if (out) *out = RawString{s_.substr(start, pos_ - start), escaped};
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (pos_ + 1 >= s_.size()) return false;
        char e = s_[pos_ + 1];
        if (e == 'u') {
          if (!UnicodeEscape()) return false;
          continue;
        }
        if (e == '\0' || !std::strchr("\"\\/bfnrt", e)) return false;
        pos_ += 2;
        continue;
      }
      if (c >= 0x80) {
        if (!Utf8Sequence()) return false;
        continue;
      }
      ++pos_;
    }
    return false;
  }

  // \uXXXX at pos_, with a surrogate pair taken whole; a lone surrogate is
  // an error, as the JSON parser has it.
  bool UnicodeEscape() {
    uint32_t first;
    if (!Hex4(pos_ + 2, &first)) return false;
    pos_ += 6;
    if (first >= 0xDC00 && first <= 0xDFFF) return false;
    if (first >= 0xD800 && first <= 0xDBFF) {
      uint32_t second;
      if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
      if (!Hex4(pos_ + 2, &second) || second < 0xDC00 || second > 0xDFFF) return false;
      pos_ += 6;
    }
    return true;
  }

  bool Hex4(size_t at, uint32_t* out) {
    if (at + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
      int h = HexValue(s_[at + i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    *out = v;
    return true;
  }

  // The text of a validated string.
  static std::string Decode(const RawString& r) {
    if (!r.escaped) return std::string(r.raw);
    std::string out;
    std::string_view s = r.raw;
    for (size_t i = 0; i < s.size();) {
      if (s[i] != '\\') {
        out += s[i++];
        continue;
      }
      char e = s[i + 1];
      if (e != 'u') {
        static constexpr std::string_view kFrom = "\"\\/bfnrt";
        static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
        out += kTo[kFrom.find(e)];
        i += 2;
        continue;
      }
      auto hex = [&](size_t at) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<uint32_t>(HexValue(s[at + k]));
        return v;
      };
      uint32_t cp = hex(i + 2);
      i += 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t low = hex(i + 2);
        i += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      AppendUtf8(out, cp);
    }
    return out;
  }

  bool Literal(std::string_view word) {
    SkipWs();
    // Mostly asked of values that are not this word: the first byte decides.
    if (pos_ >= s_.size() || s_[pos_] != word[0] || s_.substr(pos_, word.size()) != word)
      return false;
    pos_ += word.size();
    return true;
  }

  // Any value, validated and passed over. Numbers are left to the full
  // reader (its range rules are its own); the registry holds none.
  bool SkipValue(int depth) {
    if (depth > kMaxDepth) return false;
    switch (Peek()) {
      case '"':
        return String(nullptr);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      case '{': {
        ++pos_;
        if (Eat('}')) return true;
        do {
          if (!String(nullptr) || !Eat(':') || !SkipValue(depth + 1)) return false;
        } while (Eat(','));
        return Eat('}');
      }
      case '[': {
        ++pos_;
        if (Eat(']')) return true;
        do {
          if (!SkipValue(depth + 1)) return false;
        } while (Eat(','));
        return Eat(']');
      }
      default:
        return false;
    }
  }

  // An object whose members `member(key)` reads (after the colon); keys
  // with escapes are left to the full reader.
  template <class F>
  bool Object(F&& member) {
    if (!Eat('{')) return false;
    if (Eat('}')) return true;
    do {
      RawString key;
      if (!String(&key) || key.escaped || !Eat(':')) return false;
      if (!member(key.raw)) return false;
    } while (Eat(','));
    return Eat('}');
  }

  // A key of a record with the fields `known`: the field's index, -1 for
  // a key the reader ignores, -2 for another spelling of a known field
  // (which the reader would match ignoring case: left to it).
  static int Field(std::string_view key, std::initializer_list<std::string_view> known) {
    int i = 0;
    for (std::string_view k : known) {
      if (key == k) return i;
      ++i;
    }
    for (std::string_view k : known) {
      if (AsciiEqualFold(key, k)) return -2;
    }
    for (unsigned char c : key) {
      if (c >= 0x80) return -2;  // left to the full reader's folding
    }
    return -1;
  }

  // ---- the registry's shape ----

  bool Document() {
    bool seen = false;
    return Object([&](std::string_view key) {
      switch (Field(key, {"installedComponents"})) {
        case 0:
          if (seen) return false;
          seen = true;
          if (Literal("null")) return true;
          return Components();
        case -1:
          return SkipValue(1);
        default:
          return false;
      }
    });
  }

  bool Components() {
    std::set<std::string_view> names;
    return Object([&](std::string_view name) {
      if (!names.insert(name).second) return false;
      result_.names.emplace_back(name);
      const bool wanted = query_ && name == query_->dir_name;
      SkipWs();
      const size_t begin = pos_;
      if (Literal("null")) {
        result_.spans.push_back({begin, pos_, true});
        return true;
      }
      if (wanted) result_.found = SkimResult::Found::kNoChannel;
      if (!Component(wanted)) return false;
      result_.spans.push_back({begin, pos_, false});
      return true;
    });
  }

  bool Component(bool wanted) {
    bool seen = false;
    return Object([&](std::string_view key) {
      switch (Field(key, {"channels"})) {
        case 0: {
          if (seen) return false;
          seen = true;
          if (Literal("null")) return true;
          std::set<std::string_view> channels;
          return Object([&](std::string_view channel) {
            if (!channels.insert(channel).second) return false;
            const bool here = wanted && channel == query_->channel;
            if (Literal("null")) return true;
            if (here) result_.found = SkimResult::Found::kNoVersion;
            auto* into = index_ ? &index_->channels[std::string(channel)] : nullptr;
            return ChannelRecord(here, into);
          });
        }
        case -1:
          return SkipValue(3);
        default:
          return false;
      }
    });
  }

  // `into`, when given, gets every version of the channel.
  bool ChannelRecord(bool wanted, std::unordered_map<std::string, ComponentIndex::Version>* into) {
    bool seen = false;
    return Object([&](std::string_view key) {
      switch (Field(key, {"versions"})) {
        case 0: {
          if (seen) return false;
          seen = true;
          if (Literal("null")) return true;
          int matches = 0;
          return Object([&](std::string_view version) {
            const bool here = wanted && version == query_->version;
            // A repeated entry for the wanted version: the full reader keeps
            // the last one and never checks the first.
            if (here && ++matches > 1) return false;
            ComponentIndex::Version* rec = nullptr;
            if (into) {
              auto [it, fresh] = into->try_emplace(std::string(version));
              rec = &it->second;
              if (!fresh) rec->repeated = true;
            }
            if (Literal("null")) {
              if (rec) rec->null = true;
              return true;
            }
            return VersionRecord(here, rec ? &rec->path : nullptr);
          });
        }
        case -1:
          return SkipValue(5);
        default:
          return false;
      }
    });
  }

  // `path_out`, when given, gets the record's path.
  bool VersionRecord(bool wanted, std::string* path_out) {
    bool seen[6] = {};
    std::string path;
    bool ok = Object([&](std::string_view key) {
      int field =
          Field(key, {"version", "path", "installTime", "lastUsed", "dependencies", "depsSource"});
      if (field == -1) return SkipValue(7);
      if (field < 0 || seen[field]) return false;
      seen[field] = true;
      if (Literal("null")) return true;
      switch (field) {
        case 0:
        case 5:
          return String(nullptr);
        case 1: {
          RawString raw;
          if (!String(&raw)) return false;
          if (wanted || path_out) path = Decode(raw);
          return true;
        }
        case 2:
        case 3: {
          RawString raw;
          if (!String(&raw) || raw.escaped) return false;
          // Many records share a time (every version never used has the
          // zero time): the last valid text of each field is not parsed again.
          std::string_view& last = last_time_[field - 2];
          if (!last.empty() && raw.raw == last) return true;
          if (!base::Time::Parse(raw.raw)) return false;
          last = raw.raw;
          return true;
        }
        default:
          return Dependencies();
      }
    });
    if (ok && wanted) {
      result_.found = SkimResult::Found::kVersion;
      result_.path = path;
    }
    if (ok && path_out) *path_out = std::move(path);
    return ok;
  }

  bool Dependencies() {
    if (!Eat('[')) return false;
    if (Eat(']')) return true;
    do {
      bool seen[2] = {};
      bool ok = Object([&](std::string_view key) {
        int field = Field(key, {"name", "version_spec"});
        if (field == -1) return SkipValue(9);
        if (field < 0 || seen[field]) return false;
        seen[field] = true;
        return Literal("null") || String(nullptr);
      });
      if (!ok) return false;
    } while (Eat(','));
    return Eat(']');
  }

  std::string_view s_;
  size_t pos_ = 0;
  const SkimQuery* query_;
  ComponentIndex* index_ = nullptr;
  SkimResult result_;
  std::string_view last_time_[2];  // installTime, lastUsed
};

}  // namespace

std::optional<SkimResult> SkimComponents(std::string_view text, const SkimQuery* query) {
  return Skimmer(text, query).Run();
}

std::optional<ComponentIndex> IndexComponent(std::string_view value) {
  ComponentIndex index;
  if (!Skimmer(value, nullptr).RunIndex(&index)) return std::nullopt;
  return index;
}

std::optional<SkimAnswer> ComponentIndex::Find(const std::string& channel,
                                               const std::string& version) const {
  auto ch = channels.find(channel);
  if (ch == channels.end()) return SkimAnswer{SkimFound::kNoChannel, {}};
  auto v = ch->second.find(version);
  if (v == ch->second.end()) return SkimAnswer{SkimFound::kNoVersion, {}};
  if (v->second.repeated) return std::nullopt;
  if (v->second.null) return SkimAnswer{SkimFound::kNoVersion, {}};
  return SkimAnswer{SkimFound::kVersion, v->second.path};
}

}  // namespace orvo::config
