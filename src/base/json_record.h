// Records whose JSON is their fields in order declare those fields once, in
// their .cpp file, and take both directions from the list:
//
//   constexpr auto kChannelJson = base::JsonRecord<Channel>("Channel")
//                                     .Field("name", &Channel::name)
//                                     .Field("isDefault", &Channel::is_default)
//                                     .OmitEmpty("description", &Channel::description);
//
//   base::OJson Channel::ToJson() const { return kChannelJson.Write(*this); }
//   Result<Channel> Channel::FromJson(const base::Json& j) { return kChannelJson.Read(j); }
//
// Writing keeps the list's order. Reading is the lenient reader's: a key
// matches exactly or else ignoring case, unknown keys are ignored, a missing
// key or null keeps the default, and a wrong type fails the whole document.
//
// What a member's type means on the wire:
//   text, Boolean, integer, number   the JSON value itself
//   base::Time                       RFC 3339 text
//   a record (ToJson/FromJson)       a nested object, always written
//   std::vector<T>                   a list (of texts, or of records)
//   std::map<std::string, V>         an object in key order (of texts, or of
//                                    records; an empty optional entry is null)
//   std::optional<T>                 T when set; absent keys and null leave it unset
//   base::Json, base::JsonBox        an object of any values, passed through
// and when it is left out:
//   Field          always written
//   OmitEmpty      left out when empty: "", 0, false, an empty list, table or
//                  object, an unset optional
//   NullWhenEmpty  written as null when empty
// and, for reading, Seen(&R::flag) after a field sets `flag` when the
// document holds that key with a value other than null; Valid(check, type)
// refuses a value that fails `check`, OrAbsent(check) takes it as absent,
// OrAbsentIfUnreadable([check]) takes any value it cannot read (or that fails
// `check`) as absent.
//
// A nested record (or a list or optional of them) written under other keys
// than its own ToJson/FromJson takes that field list as a third argument:
//
//   .Field("dependencies", &InfoResponse::dependencies, kNamedDependencyJson)
//
// Only .cpp files include this header; record headers need base/json_fwd.h,
// and base/json_box.h for a free-form JSON member.
#pragma once

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_box.h"
#include "base/time.h"
#include "errors/errors.h"

namespace orvo::base {

// ---- nested values, for the declared fields below ----

namespace json_detail {

// Reads an RFC 3339 text into `out`; a missing key or null keeps `out`, a
// value that is not a text or does not parse fails the reader.
void ReadTime(JsonReader& r, std::string_view key, Time& out);

// Reads a list of nested records with T::FromJson; null keeps `out`. `what`
// names the list when the value is not one (the key when empty).
template <class T>
void ReadList(JsonReader& r, std::string_view key, std::vector<T>& out,
              std::string_view what = {}) {
  r.ReadWith(key, [&](const Json& v) -> Err {
    if (Err e = ExpectArray(v, what.empty() ? key : what)) return e;
    std::vector<T> items;
    items.reserve(v.size());
    for (const auto& item : v) {
      auto parsed = T::FromJson(item);
      if (!parsed) return parsed.error();
      items.push_back(std::move(*parsed));
    }
    out = std::move(items);
    return nullptr;
  });
}

// Reads one nested record with T::FromJson; null keeps `out`.
template <class T>
void ReadRecord(JsonReader& r, std::string_view key, T& out) {
  r.ReadWith(key, [&](const Json& v) -> Err {
    auto parsed = T::FromJson(v);
    if (!parsed) return parsed.error();
    out = std::move(*parsed);
    return nullptr;
  });
}

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;

template <class T>
inline constexpr bool kIsTable = false;
template <class V, class C, class A>
inline constexpr bool kIsTable<std::map<std::string, V, C, A>> = true;

// Lists and tables of texts are read by the reader itself; those of records
// entry by entry.
template <class T>
inline constexpr bool kIsRecordList = kIsVector<T>;
template <class A>
inline constexpr bool kIsRecordList<std::vector<std::string, A>> = false;
template <class T>
inline constexpr bool kIsRecordTable = kIsTable<T>;
template <class C, class A>
inline constexpr bool kIsRecordTable<std::map<std::string, std::string, C, A>> = false;

template <class T>
concept Writable = requires(const T& t) {
  { t.ToJson() } -> std::same_as<OJson>;
};
template <class T>
concept Readable = requires(const Json& j) {
  T::FromJson(j);
};

template <class V>
struct TableEntry {
  using Record = V;
};
template <class T>
struct TableEntry<std::optional<T>> {
  using Record = T;
};

template <class M>
OJson ToValue(const M& v) {
  if constexpr (std::is_same_v<M, Time>) {
    return OJson(v.Format());
  } else if constexpr (std::is_same_v<M, OJson>) {
    return v;
  } else if constexpr (std::is_same_v<M, Json>) {
    return OJson(v);
  } else if constexpr (std::is_same_v<M, JsonBox>) {
    return OJson(v.Get());
  } else if constexpr (kIsOptional<M>) {
    return v ? ToValue(*v) : OJson(nullptr);
  } else if constexpr (kIsVector<M>) {
    OJson a = OJson::array();
    for (const auto& e : v) a.push_back(ToValue(e));
    return a;
  } else if constexpr (kIsTable<M>) {
    OJson o = OJson::object();
    for (const auto& [k, e] : v) o[k] = ToValue(e);
    return o;
  } else if constexpr (Writable<M>) {
    return v.ToJson();
  } else {
    static_assert(std::is_same_v<M, std::string> || std::is_arithmetic_v<M>,
                  "no JSON form for this member type");
    return OJson(v);
  }
}

template <class M>
bool IsEmpty(const M& v) {
  if constexpr (kIsOptional<M>) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<M, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return v == 0;
  } else if constexpr (std::is_same_v<M, Json> || std::is_same_v<M, OJson>) {
    return !v.is_object() || v.empty();
  } else if constexpr (std::is_same_v<M, JsonBox>) {
    return IsEmpty(v.Get());
  } else {
    static_assert(std::is_same_v<M, std::string> || kIsVector<M> || kIsTable<M>,
                  "times and nested records are always written");
    return v.empty();
  }
}

// Reads a table (an object of nested records) with FromJson of the entry's
// record type. A null entry reads as an empty record, or as an empty optional
// in a table of optionals. A failure leaves `out` as it was.
template <class V>
Err ReadTable(const Json& v, std::string_view what, std::map<std::string, V>& out) {
  if (Err e = ExpectObject(v, what)) return e;
  std::map<std::string, V> table;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.value().is_null()) {
      table[it.key()] = V{};
      continue;
    }
    auto parsed = TableEntry<V>::Record::FromJson(it.value());
    if (!parsed) return parsed.error();
    table[it.key()] = std::move(*parsed);
  }
  out = std::move(table);
  return nullptr;
}

}  // namespace json_detail

// ---- declared fields ----

enum class Emit { kAlways, kOmitEmpty, kNullWhenEmpty };

// A field whose nested records use their own ToJson/FromJson.
struct OwnJson {};

namespace json_detail {

// A member's value with the nested records written by `nested`'s fields.
template <class N, class M>
OJson ToValueWith(const N& nested, const M& v) {
  if constexpr (std::is_same_v<N, OwnJson>) {
    return ToValue(v);
  } else if constexpr (kIsOptional<M>) {
    return v ? ToValueWith(nested, *v) : OJson(nullptr);
  } else if constexpr (kIsVector<M>) {
    OJson a = OJson::array();
    for (const auto& e : v) a.push_back(ToValueWith(nested, e));
    return a;
  } else {
    static_assert(!kIsTable<M>, "tables take their records' own JSON");
    return nested.Write(v);
  }
}

// A member's value as the compact text EncodeJson writes for ToValueWith's
// tree: texts, numbers, Booleans, times and records with a field list of
// their own directly, anything else through the tree.
template <class N, class M>
Err AppendCompact(const N& nested, const M& v, std::string& out) {
  if constexpr (std::is_same_v<M, std::string>) {
    json_text::AppendString(v, out);
  } else if constexpr (std::is_same_v<M, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<M>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<M>) {
    return json_text::AppendDouble(static_cast<double>(v), out);
  } else if constexpr (std::is_same_v<M, Time>) {
    json_text::AppendString(v.Format(), out);
  } else if constexpr (!std::is_same_v<N, OwnJson> && !kIsOptional<M> && !kIsVector<M>) {
    return nested.WriteCompact(v, out);
  } else {
    auto text = EncodeJson(ToValueWith(nested, v), JsonStyle::kCompact);
    if (!text) return text.error();
    out += *text;
  }
  return nullptr;
}

}  // namespace json_detail

// One field: its key, the member it is kept in, and when it is written;
// `nested` writes and reads its records when they are not written their own
// way.
template <Emit E, class C, class M, class N = OwnJson>
struct JsonField {
  const char* key;
  M C::*member;
  // Names a nested list, table or object in the error for a value that is
  // not one; the key when null.
  const char* what = nullptr;
  // A value read that fails `valid` is a wrong value of type `want`.
  bool (*valid)(const M&) = nullptr;
  const char* want = nullptr;
  // A value read that fails `present` counts as absent: the member keeps
  // what it held before.
  bool (*present)(const M&) = nullptr;
  // Set when the document holds the key with a value other than null.
  bool C::*seen = nullptr;
  // A value that cannot be read as the member (another type, a text that is
  // no time), or that fails `present`, counts as absent.
  bool absent_when_unreadable = false;
  N nested{};

  void Write(OJson& j, const M& v) const {
    if constexpr (E == Emit::kOmitEmpty) {
      if (json_detail::IsEmpty(v)) return;
    } else if constexpr (E == Emit::kNullWhenEmpty) {
      if (json_detail::IsEmpty(v)) {
        j[key] = nullptr;
        return;
      }
    }
    j[key] = json_detail::ToValueWith(nested, v);
  }

  // The field as Write puts it in a compact object's text, after a comma
  // unless it is the `first` written; nothing when it is left out.
  Err WriteCompact(std::string& out, bool& first, const M& v) const {
    if constexpr (E == Emit::kOmitEmpty) {
      if (json_detail::IsEmpty(v)) return nullptr;
    }
    if (!first) out += ',';
    first = false;
    json_text::AppendString(key, out);
    out += ':';
    if constexpr (E == Emit::kNullWhenEmpty) {
      if (json_detail::IsEmpty(v)) {
        out += "null";
        return nullptr;
      }
    }
    return json_detail::AppendCompact(nested, v, out);
  }

  template <class R>
  void Read(JsonReader& r, R& record) const {
    M& out = record.*member;
    if (absent_when_unreadable) {
      // Read by a reader of its own, so that its failure stays its own.
      if (r.IsObject() && r.Find(key)) {
        JsonReader probe(r.Object());
        M value = out;
        ReadValue(probe, value);
        if (!probe.Error() && (!present || present(value))) out = std::move(value);
      }
    } else if constexpr (std::is_arithmetic_v<M>) {
      if (present) {
        const M before = out;
        ReadValue(r, out);
        if (!present(out)) out = before;
      } else {
        ReadValue(r, out);
      }
    } else {
      ReadValue(r, out);
    }
    if (valid && !valid(out)) r.Fail(key, want);
    if (seen && !r.Error() && r.Find(key)) record.*seen = true;
  }

 private:
  template <class T>
  void ReadValue(JsonReader& r, T& out) const {
    using namespace json_detail;
    const std::string_view name = what ? std::string_view(what) : std::string_view(key);
    if constexpr (std::is_same_v<T, Time>) {
      ReadTime(r, key, out);
    } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, JsonBox>) {
      r.ReadWith(key, [&](const Json& v) -> Err {
        if (Err e = ExpectObject(v, name)) return e;
        out = v;
        return nullptr;
      });
    } else if constexpr (kIsOptional<T>) {
      if (!r.Find(key)) return;
      typename T::value_type value{};
      ReadValue(r, value);
      out = std::move(value);
    } else if constexpr (!std::is_same_v<N, OwnJson> && kIsVector<T>) {
      r.ReadWith(key, [&](const Json& v) -> Err {
        if (Err e = ExpectArray(v, name)) return e;
        T items;
        items.reserve(v.size());
        for (const auto& item : v) {
          auto parsed = nested.Read(item);
          if (!parsed) return parsed.error();
          items.push_back(std::move(*parsed));
        }
        out = std::move(items);
        return nullptr;
      });
    } else if constexpr (!std::is_same_v<N, OwnJson>) {
      r.ReadWith(key, [&](const Json& v) -> Err {
        auto parsed = nested.Read(v);
        if (!parsed) return parsed.error();
        out = std::move(*parsed);
        return nullptr;
      });
    } else if constexpr (kIsRecordList<T>) {
      ReadList(r, key, out, name);
    } else if constexpr (kIsRecordTable<T>) {
      r.ReadWith(key, [&](const Json& v) { return ReadTable(v, name, out); });
    } else if constexpr (Readable<T>) {
      ReadRecord(r, key, out);
    } else {
      r.Read(key, out);  // text, Boolean, number, list or table of texts
    }
  }
};

// How a record reads a value that is not an object.
enum class OnNull {
  kFails,      // null fails like any other non-object
  kReadsEmpty  // null reads as the empty record
};

// A record's JSON: its name in error texts and its fields in order. Built
// with JsonRecord<R>(name) and one call per field, each of which returns the
// list with that field appended.
template <class R, class... F>
struct JsonRecordFields {
  // "json: cannot read array as <what>".
  const char* what;
  // Prefix of a field's error ("as field <context>.<key> of type ..."); none
  // when empty.
  const char* context;
  OnNull on_null;
  std::tuple<F...> fields;

  // ---- the fields, in order ----

  // Always written.
  template <class C, class M>
  constexpr auto Field(const char* key, M C::*member) const {
    static_assert(std::is_base_of_v<C, R>, "a member of another record");
    return Append(JsonField<Emit::kAlways, C, M>{key, member});
  }
  template <class C, class M, class N>
  constexpr auto Field(const char* key, M C::*member, const N& nested) const {
    return AppendNested<Emit::kAlways>(key, member, nested);
  }
  // Left out when empty: "", 0, false, an empty list, table or object, an
  // unset optional. Times and nested records have no empty form.
  template <class C, class M>
  constexpr auto OmitEmpty(const char* key, M C::*member) const {
    static_assert(std::is_base_of_v<C, R>, "a member of another record");
    return Append(JsonField<Emit::kOmitEmpty, C, M>{key, member});
  }
  template <class C, class M, class N>
  constexpr auto OmitEmpty(const char* key, M C::*member, const N& nested) const {
    return AppendNested<Emit::kOmitEmpty>(key, member, nested);
  }
  // Written as null when empty.
  template <class C, class M>
  constexpr auto NullWhenEmpty(const char* key, M C::*member) const {
    static_assert(std::is_base_of_v<C, R>, "a member of another record");
    return Append(JsonField<Emit::kNullWhenEmpty, C, M>{key, member});
  }
  template <class C, class M, class N>
  constexpr auto NullWhenEmpty(const char* key, M C::*member, const N& nested) const {
    return AppendNested<Emit::kNullWhenEmpty>(key, member, nested);
  }

  // ---- changes to the field just added ----

  // The name its errors give a list, table or object that is not one.
  constexpr JsonRecordFields Named(const char* name) const {
    JsonRecordFields c = *this;
    Last(c).what = name;
    return c;
  }
  // A value read that fails `check` is a wrong value of `type`.
  template <class M>
  constexpr JsonRecordFields Valid(bool (*check)(const M&), const char* type) const {
    JsonRecordFields c = *this;
    Last(c).valid = check;
    Last(c).want = type;
    return c;
  }

  // A number read that fails `check` counts as absent, the member keeping
  // its default: for what a reply only informs about, where one odd value
  // must not spoil the rest. Values of another type still fail the record.
  template <class M>
  constexpr JsonRecordFields OrAbsent(bool (*check)(const M&)) const {
    static_assert(std::is_arithmetic_v<M>, "only numbers and Booleans count as absent");
    JsonRecordFields c = *this;
    Last(c).present = check;
    return c;
  }

  // A value read that cannot be read as the member at all (a text where a
  // number belongs, a text that is no time) counts as absent too, and so,
  // with `check`, does one that fails it: for what a list, a summary or an
  // answer only informs about, where one odd entry must not spoil the rest.
  template <class M>
  constexpr JsonRecordFields OrAbsentIfUnreadable(bool (*check)(const M&)) const {
    JsonRecordFields c = *this;
    Last(c).present = check;
    Last(c).absent_when_unreadable = true;
    return c;
  }
  constexpr JsonRecordFields OrAbsentIfUnreadable() const {
    JsonRecordFields c = *this;
    Last(c).absent_when_unreadable = true;
    return c;
  }

  // Sets the record's `flag` when the document holds the field's key with a
  // value other than null (an empty one too), so a record can tell a table
  // it was given from one it never had.
  template <class C>
  constexpr JsonRecordFields Seen(bool C::*flag) const {
    static_assert(std::is_base_of_v<C, R>, "a member of another record");
    JsonRecordFields c = *this;
    Last(c).seen = flag;
    return c;
  }

  // ---- reading the record ----

  constexpr JsonRecordFields NullReadsEmpty() const {
    JsonRecordFields c = *this;
    c.on_null = OnNull::kReadsEmpty;
    return c;
  }
  // Field errors with another prefix than the record's name.
  constexpr JsonRecordFields FieldContext(const char* prefix) const {
    JsonRecordFields c = *this;
    c.context = prefix;
    return c;
  }

  OJson Write(const R& record) const {
    OJson j = OJson::object();
    std::apply([&](const auto&... f) { (f.Write(j, record.*f.member), ...); }, fields);
    return j;
  }

  // Appends the bytes EncodeJson(Write(record), JsonStyle::kCompact) gives,
  // without building the tree in between: for records written many times a
  // second (progress). After a failure `out` holds part of the text.
  Err WriteCompact(const R& record, std::string& out) const {
    out += '{';
    bool first = true;
    Err err;
    std::apply(
        [&](const auto&... f) {
          (void)(... && !(err = f.WriteCompact(out, first, record.*f.member)));
        },
        fields);
    if (err) return err;
    out += '}';
    return nullptr;
  }

  Result<R> Read(const Json& j) const {
    if (on_null == OnNull::kFails) {
      if (Err e = ExpectObject(j, what)) return errors::Fail(e);
    }
    R out{};
    JsonReader r(j, context);
    std::apply([&](const auto&... f) { (f.Read(r, out), ...); }, fields);
    if (Err e = r.Error()) return errors::Fail(e);
    return out;
  }

 private:
  template <class G>
  constexpr JsonRecordFields<R, F..., G> Append(G field) const {
    return {what, context, on_null, std::tuple_cat(fields, std::tuple<G>(field))};
  }
  template <Emit E, class C, class M, class N>
  constexpr auto AppendNested(const char* key, M C::*member, const N& nested) const {
    static_assert(std::is_base_of_v<C, R>, "a member of another record");
    JsonField<E, C, M, N> field{key, member};
    field.nested = nested;
    return Append(field);
  }
  static constexpr auto& Last(JsonRecordFields& c) {
    static_assert(sizeof...(F) > 0, "no field to change");
    return std::get<sizeof...(F) - 1>(c.fields);
  }
};

// The JSON of record R, named `what` in error texts; its fields follow.
template <class R>
constexpr JsonRecordFields<R> JsonRecord(const char* what) {
  return {what, what, OnNull::kFails, {}};
}

// A record that embeds another writes and reads the embedded one's fields
// first.
template <class R, class B, class... BF>
requires std::is_base_of_v<B, R>
constexpr JsonRecordFields<R, BF...> JsonRecord(const char* what,
                                                const JsonRecordFields<B, BF...>& embedded) {
  return {what, what, OnNull::kFails, embedded.fields};
}

}  // namespace orvo::base
