/*
 * Defines command-line options, parses arguments into them and reads them back by type. Each
 * option pairs its metadata with a polymorphic value object that writes either to a caller's
 * variable or to storage of its own. Parsing walks the arguments once, finds each option in the
 * set and passes its text to that value, which converts and stores it. Options therefore have to
 * be defined before parsing, and getters return the default until something is set. Failures come
 * back as error values built here, while help text is made from the same option records.
 */
#include "framework/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/strfmt.h"
#include "framework/nearest.h"

namespace orvo::framework {
namespace {

// The parse errors of the number and Boolean readers, in the form the option
// errors quote them ("expected a whole number: parsing "x": invalid syntax").
Err SyntaxError(std::string_view what, const std::string& text) {
  return errors::New(fmt::format("{}: parsing {}: invalid syntax", what, base::Quote(text)));
}
Err RangeError(std::string_view what, const std::string& text) {
  return errors::New(fmt::format("{}: parsing {}: value out of range", what, base::Quote(text)));
}

// Only these twelve exact spellings count; "yes" or "tRue" is a syntax error.
Result<bool> ParseBoolText(const std::string& s) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return errors::Fail(SyntaxError("expected true or false", s));
}

// Signed integer with an optional base prefix (0x, 0o, 0b, leading 0).
Result<int64_t> ParseIntText(const std::string& s, int64_t min, int64_t max) {
  const std::string_view func = "expected a whole number";
  if (s.empty()) return errors::Fail(SyntaxError(func, s));
  size_t i = 0;
  bool neg = false;
  // After this, i is 0 or 1 and never exceeds the length, so the unsigned subtraction below cannot
  // wrap, even for a lone "-".
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  // A prefix needs at least two characters after the sign, so "0" stays decimal while "010" is
  // octal and gives 8. "08" fails, since 8 is no octal digit.
  if (s.size() - i >= 2 && s[i] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so "0X1F" and "0x1f" read alike; digits already
    // have that bit and stay unchanged.
    char p = static_cast<char>(s[i + 1] | 0x20);
    if (p == 'x') {
      base = 16;
      i += 2;
    } else if (p == 'o') {
      base = 8;
      i += 2;
    } else if (p == 'b') {
      base = 2;
      i += 2;
    } else {
      base = 8;
      i += 1;
    }
  }
  // Catches input with no digits left: a lone sign, or a bare prefix such as "0x".
  if (i >= s.size()) return errors::Fail(SyntaxError(func, s));
  uint64_t acc = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return errors::Fail(SyntaxError(func, s));
    }
    // Letters map to 10 through 35 whatever the base, so this is the check that turns away "12a"
    // in decimal or "0b2" in binary.
    if (d >= base) return errors::Fail(SyntaxError(func, s));
    uint64_t next = acc * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Rearranged so that the test itself cannot overflow. The loop carries on after an overflow,
    // because a bad character further along must still be reported as a syntax error rather than a
    // range error; the wrapped acc is never returned.
    if (acc > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      overflow = true;
    acc = next;
  }
  // Magnitudes are compared unsigned so that the most negative value fits.
  const uint64_t limit = neg ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  if (overflow || acc > limit) return errors::Fail(RangeError(func, s));
  // Builds the negative without ever holding its positive magnitude in a signed type: 2147483648
  // becomes -2147483647 - 1. Zero is split off because acc - 1 would wrap.
  if (neg) return acc == 0 ? int64_t{0} : -static_cast<int64_t>(acc - 1) - 1;
  return static_cast<int64_t>(acc);
}

// Gives a value object its storage: the caller's variable if there is one, otherwise own_. A
// caller's variable is not owned and must outlive the option. A copy would keep pointing at the
// source object's own_, so these objects are created in place and held by shared pointer.
template <class T>
class Bound {
 protected:
  // Only the address of own_ is taken here; own_ is initialized after target_, and the derived
  // constructors write the default in their bodies, when both are ready.
  explicit Bound(T* target) : target_(target ? target : &own_) {}
  T* target_;
  T own_{};
};

class BoolValue : public FlagValue, Bound<bool> {
 public:
  BoolValue(bool* t, bool def) : Bound(t) { *target_ = def; }
  Err Set(const std::string& text) override {
    auto v = ParseBoolText(text);
    // Returning before the assignment keeps the previous value when the text is bad.
    if (!v) return v.error();
    *target_ = *v;
    return nullptr;
  }
  std::string String() const override { return *target_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }
  bool Get() const { return *target_; }
};

class IntValue : public FlagValue, Bound<int> {
 public:
  IntValue(int* t, int def) : Bound(t) { *target_ = def; }
  Err Set(const std::string& text) override {
    // Passing int's own limits makes the narrowing cast below lossless; larger numbers come back
    // as range errors.
    auto v = ParseIntText(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!v) return v.error();
    *target_ = static_cast<int>(*v);
    return nullptr;
  }
  std::string String() const override { return std::to_string(*target_); }
  std::string Type() const override { return "int"; }
  int Get() const { return *target_; }
};

class StringValue : public FlagValue, Bound<std::string> {
 public:
  StringValue(std::string* t, std::string def) : Bound(t) { *target_ = std::move(def); }
  Err Set(const std::string& text) override {
    *target_ = text;
    return nullptr;
  }
  std::string String() const override { return *target_; }
  std::string Type() const override { return "string"; }
  const std::string& Get() const { return *target_; }
};

// Comma-separated values (or, for a string array, each use one whole
// value); the first use on the command line replaces the default, later
// uses append.
class StringSliceValue : public FlagValue, Bound<std::vector<std::string>> {
 public:
  StringSliceValue(std::vector<std::string>* t, std::vector<std::string> def, bool split = true)
      : Bound(t), split_(split) {
    *target_ = std::move(def);
  }
  Err Set(const std::string& text) override {
    // In array mode the text is one element, commas and all, even when empty. In split mode parts
    // starts empty, so empty text adds nothing, though as a first use it still clears the default.
    std::vector<std::string> parts(split_ ? 0 : 1, text);
    if (split_ && !text.empty()) parts = base::Split(text, ",");
    // With default {"x"}, setting "a,b" and then "c" leaves a, b, c. This marker belongs to the
    // value and is separate from the changed mark on the Flag.
    if (!changed_) {
      *target_ = parts;
      changed_ = true;
    } else {
      target_->insert(target_->end(), parts.begin(), parts.end());
    }
    return nullptr;
  }
  std::string String() const override {
    std::string out = "[";
    out += base::Join(*target_, ",");
    out += "]";
    return out;
  }
  std::string Type() const override { return split_ ? "stringSlice" : "stringArray"; }
  const std::vector<std::string>& Get() const { return *target_; }

 private:
  bool split_;
  bool changed_ = false;
};

std::string QuoteChar(char c) {
  if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') return std::string("'") + c + "'";
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  // Control characters and bytes from 0x7f up are shown in hex. The cast matters where char is
  // signed: byte 0xc3 prints as '\xc3' instead of a negative number.
  return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
}

Err NotDefined(std::string_view name) {
  return errors::New(fmt::format("flag accessed but not defined: {}", name));
}

Err WrongType(std::string_view name, const std::string& want, const std::string& got) {
  return errors::New(
      fmt::format("trying to get {} value of flag of type {} ({})", want, got, name));
}

// Yields null when the option holds another value type, which the getters turn into a wrong-type
// error.
template <class V>
const V* Typed(const Flag* f) {
  return f ? dynamic_cast<const V*>(f->value.get()) : nullptr;
}

// Option name as the error texts show it.
std::string DisplayName(const Flag& f) {
  if (!f.shorthand.empty()) return fmt::format("-{}, --{}", f.shorthand, f.name);
  return "--" + f.name;
}

// The parser and FlagSet::Set both store through here, so changed is set only after the value
// accepted the text.
Err SetFlag(Flag& f, const std::string& value) {
  if (Err e = f.value->Set(value)) {
    return errors::New(fmt::format("invalid argument {} for {} flag: {}", base::Quote(value),
                                   base::Quote(DisplayName(f)), errors::Text(e)));
  }
  f.changed = true;
  return nullptr;
}

// Compares the default's text, as captured when the option was added, with the zero text of its
// type; the help omits defaults that match.
bool DefaultIsZero(const Flag& f) {
  const std::string t = f.value->Type();
  if (t == "bool") return f.default_value == "false";
  if (t == "int") return f.default_value == "0";
  if (t == "string") return f.default_value.empty();
  if (t == "stringSlice") return f.default_value == "[]";
  return f.default_value.empty();
}

// Placeholder shown after the option name in the help; Booleans get none because they need no
// argument.
std::string VarName(const Flag& f) {
  const std::string t = f.value->Type();
  if (t == "bool") return "";
  if (t == "stringSlice") return "strings";
  return t;
}

// A flag of one value type, as the typed definitions below make it.
Flag NewFlag(const std::string& name, const std::string& shorthand, const std::string& usage,
             std::shared_ptr<FlagValue> value) {
  Flag f;
  f.name = name;
  f.shorthand = shorthand;
  f.usage = usage;
  f.value = std::move(value);
  return f;
}

}  // namespace

// The first definition of a name wins: a second one is dropped and the existing option returned.
// Shorthands are not checked for duplicates.
Flag* FlagSet::AddFlag(Flag flag) {
  if (Flag* existing = Lookup(flag.name)) return existing;
  // Must be read before any Set, since String() reports the current value.
  flag.default_value = flag.value->String();
  // Each Flag has its own heap allocation, so pointers handed out stay valid when the vector
  // grows.
  flags_.push_back(std::make_shared<Flag>(std::move(flag)));
  return flags_.back().get();
}

// Shares the Flag instead of copying it, so a value or changed mark set through one set shows in
// the other. A name already present is left alone.
void FlagSet::AddExisting(const std::shared_ptr<Flag>& flag) {
  if (Lookup(flag->name)) return;
  flags_.push_back(flag);
}

void FlagSet::BoolVarP(bool* target, const std::string& name, const std::string& shorthand,
                       bool default_value, const std::string& usage) {
  Flag f = NewFlag(name, shorthand, usage, std::make_shared<BoolValue>(target, default_value));
  // The text used when the option appears without a value, as in "--verbose".
  f.no_opt_default = "true";
  AddFlag(std::move(f));
}

void FlagSet::IntVarP(int* target, const std::string& name, const std::string& shorthand,
                      int default_value, const std::string& usage) {
  AddFlag(NewFlag(name, shorthand, usage, std::make_shared<IntValue>(target, default_value)));
}

void FlagSet::StringVarP(std::string* target, const std::string& name, const std::string& shorthand,
                         const std::string& default_value, const std::string& usage) {
  AddFlag(NewFlag(name, shorthand, usage, std::make_shared<StringValue>(target, default_value)));
}

void FlagSet::StringSliceVarP(std::vector<std::string>* target, const std::string& name,
                              const std::string& shorthand,
                              const std::vector<std::string>& default_value,
                              const std::string& usage) {
  AddFlag(
      NewFlag(name, shorthand, usage, std::make_shared<StringSliceValue>(target, default_value)));
}

void FlagSet::StringArrayVarP(std::vector<std::string>* target, const std::string& name,
                              const std::string& shorthand, const std::string& usage) {
  AddFlag(NewFlag(name, shorthand, usage,
                  std::make_shared<StringSliceValue>(target, std::vector<std::string>{}, false)));
}

void FlagSet::StringArrayP(const std::string& name, const std::string& shorthand,
                           const std::string& usage) {
  // A null target keeps the value inside the option, to be read with a getter; the other
  // definitions without a target work the same way.
  StringArrayVarP(nullptr, name, shorthand, usage);
}

void FlagSet::BoolP(const std::string& name, const std::string& shorthand, bool default_value,
                    const std::string& usage) {
  BoolVarP(nullptr, name, shorthand, default_value, usage);
}
void FlagSet::IntP(const std::string& name, const std::string& shorthand, int default_value,
                   const std::string& usage) {
  IntVarP(nullptr, name, shorthand, default_value, usage);
}
void FlagSet::StringP(const std::string& name, const std::string& shorthand,
                      const std::string& default_value, const std::string& usage) {
  StringVarP(nullptr, name, shorthand, default_value, usage);
}
void FlagSet::StringSliceP(const std::string& name, const std::string& shorthand,
                           const std::vector<std::string>& default_value,
                           const std::string& usage) {
  StringSliceVarP(nullptr, name, shorthand, default_value, usage);
}

// Returns a mutable Flag from a const set, which lets ParseFlagArgs store values through a const
// FlagSet. Hidden options are found too, so they still parse.
Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::ShorthandLookup(std::string_view shorthand) const {
  // Options without a shorthand store an empty one, so an empty query would otherwise match the
  // first of them.
  if (shorthand.empty()) return nullptr;
  for (const auto& f : flags_) {
    if (f->shorthand == shorthand) return f.get();
  }
  return nullptr;
}

bool FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (!f) return false;
  f->hidden = true;
  return true;
}

bool FlagSet::Changed(std::string_view name) const {
  Flag* f = Lookup(name);
  return f && f->changed;
}

Err FlagSet::Set(std::string_view name, const std::string& value) {
  Flag* f = Lookup(name);
  if (!f) return errors::New(fmt::format("no such flag -{}", name));
  return SetFlag(*f, value);
}

Result<bool> FlagSet::GetBool(std::string_view name) const {
  Flag* f = Lookup(name);
  if (!f) return errors::Fail(NotDefined(name));
  if (auto* v = Typed<BoolValue>(f)) return v->Get();
  return errors::Fail(WrongType(name, "bool", f->value->Type()));
}

Result<int> FlagSet::GetInt(std::string_view name) const {
  Flag* f = Lookup(name);
  if (!f) return errors::Fail(NotDefined(name));
  if (auto* v = Typed<IntValue>(f)) return v->Get();
  return errors::Fail(WrongType(name, "int", f->value->Type()));
}

Result<std::string> FlagSet::GetString(std::string_view name) const {
  Flag* f = Lookup(name);
  if (!f) return errors::Fail(NotDefined(name));
  if (auto* v = Typed<StringValue>(f)) return v->Get();
  return errors::Fail(WrongType(name, "string", f->value->Type()));
}

// Also serves string arrays, which use the same value class.
Result<std::vector<std::string>> FlagSet::GetStringSlice(std::string_view name) const {
  Flag* f = Lookup(name);
  if (!f) return errors::Fail(NotDefined(name));
  if (auto* v = Typed<StringSliceValue>(f)) return v->Get();
  return errors::Fail(WrongType(name, "stringSlice", f->value->Type()));
}

// Sorts a list of pointers by name, leaving the set's definition order untouched.
std::vector<Flag*> FlagSet::Sorted() const {
  std::vector<Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

bool FlagSet::HasAvailableFlags() const {
  return std::any_of(flags_.begin(), flags_.end(), [](const auto& f) { return !f->hidden; });
}

std::string FlagSet::FlagUsages() const {
  struct Line {
    std::string head, usage;
  };
  std::vector<Line> lines;
  size_t maxlen = 0;
  for (const Flag* f : Sorted()) {
    if (f->hidden) continue;
    // Six spaces stand in for the width of "  -v, ", so the long names line up with or without a
    // shorthand.
    std::string head = f->shorthand.empty() ? fmt::format("      --{}", f->name)
                                            : fmt::format("  -{}, --{}", f->shorthand, f->name);
    std::string var = VarName(*f);
    if (!var.empty()) head += " " + var;
    if (f->IsBoolean() && f->no_opt_default != "true") head += "[=" + f->no_opt_default + "]";
    maxlen = std::max(maxlen, head.size());
    std::string usage = f->usage;
    if (!DefaultIsZero(*f)) {
      usage += f->value->Type() == "string"
                   ? fmt::format(" (default {})", base::Quote(f->default_value))
                   : fmt::format(" (default {})", f->default_value);
    }
    lines.push_back({std::move(head), std::move(usage)});
  }
  std::string out;
  for (const auto& l : lines) {
    out += l.head;
    // Pads to the longest head plus three. If "      --name string" (19) is longest, "  -v,
    // --verbose" (15) gets 19 - 15 + 3 = 7 spaces.
    out.append(maxlen - l.head.size() + 3, ' ');
    out += l.usage;
    out += "\n";
  }
  return out;
}

namespace {

// "unknown flag: --name", and the nearest visible option of the set when one
// is near: a mistyped option is seldom far from the one meant.
Err UnknownFlag(const FlagSet& flags, const std::string& name) {
  std::string message = fmt::format("unknown flag: --{}", name);
  std::vector<NameOffer> offers;
  for (const auto& f : flags.All()) {
    // Hidden options are left out so that a suggestion never reveals one.
    if (!f->hidden) offers.push_back({f->name, {f->name}});
  }
  // A prefix counts from three characters on: "--v" is no "--verbose".
  const std::vector<std::string> near = NearestNames(name, offers, 3);
  if (!near.empty()) message += fmt::format(" (did you mean --{}?)", near.front());
  return errors::New(std::move(message));
}

}  // namespace

// Values are stored as the arguments are read, so when a later one fails, the options before it
// have already been set.
Result<ParsedArgs> ParseFlagArgs(const FlagSet& flags, const std::vector<std::string>& args) {
  ParsedArgs parsed;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i++];
    // A lone "-" and an empty string count as positional. Options may follow positional arguments.
    if (s.size() < 2 || s[0] != '-') {
      parsed.positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the options
        // Records how many positional arguments came before the dash: "a -- -b" gives 1, with a
        // and -b both positional.
        parsed.args_len_at_dash = static_cast<int>(parsed.positional.size());
        parsed.positional.insert(parsed.positional.end(), args.begin() + static_cast<long>(i),
                                 args.end());
        break;
      }
      std::string name = s.substr(2);
      if (name[0] == '-' || name[0] == '=') {
        return errors::Fail(errors::New(fmt::format("bad flag syntax: {}", s)));
      }
      std::string value;
      bool has_value = false;
      // Splits at the first "=", so "--name=a=b" has the value "a=b". The separate has_value keeps
      // "--name=" as an explicit empty value instead of taking the next argument.
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        has_value = true;
      }
      Flag* f = flags.Lookup(name);
      if (!f) return errors::Fail(UnknownFlag(flags, name));
      if (!has_value) {
        // A Boolean never takes the next argument: in "--verbose false", "false" becomes
        // positional, and "--verbose=false" is needed to turn it off.
        if (f->IsBoolean()) {
          value = f->no_opt_default;
        } else if (i < args.size()) {
          // Taken whatever it looks like, so "--count -5" passes "-5".
          value = args[i++];
        } else {
          return errors::Fail(errors::New(fmt::format("flag needs an argument: {}", s)));
        }
      }
      if (Err e = SetFlag(*f, value)) return errors::Fail(e);
      continue;
    }
    // One or more short forms: "-abc", "-s3", "-s 3", "-s=3".
    std::string shorts = s.substr(1);
    // Each round handles the first letter and leaves the rest. In "-vs3", with v Boolean, v is set
    // first, then "s3" gives s the value "3".
    while (!shorts.empty()) {
      char c = shorts[0];
      Flag* f = flags.ShorthandLookup(std::string(1, c));
      if (!f) {
        return errors::Fail(
            errors::New(fmt::format("unknown shorthand flag: {} in -{}", QuoteChar(c), shorts)));
      }
      std::string value;
      std::string rest = shorts.substr(1);
      // Tested before the Boolean case so that "-v=false" works; otherwise "=" would be looked up
      // as the next shorthand.
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        rest.clear();
      } else if (f->IsBoolean()) {
        value = f->no_opt_default;
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        rest.clear();
      } else if (i < args.size()) {
        value = args[i++];
      } else {
        return errors::Fail(
            errors::New(fmt::format("flag needs an argument: {} in -{}", QuoteChar(c), shorts)));
      }
      if (Err e = SetFlag(*f, value)) return errors::Fail(e);
      shorts = rest;
    }
  }
  return parsed;
}

}  // namespace orvo::framework
