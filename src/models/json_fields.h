// Small helpers that records use to read and write their JSON fields.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace orvo::models {

// Reads a record: checks that `j` is an object, runs fill(reader, record)
// and returns the reader's first error.
template <class T, class F>
Result<T> ReadObject(const base::Json& j, const char* what, F&& fill) {
  if (Err e = base::ExpectObject(j, what)) return errors::Fail(e);
  T out;
  base::JsonReader r(j, what);
  fill(r, out);
  if (r.Error()) return errors::Fail(r.Error());
  return out;
}

// Reads an RFC 3339 text into `out`; a missing key or null keeps `out`, a
// value that is not a text or does not parse fails the reader.
void ReadTime(base::JsonReader& r, std::string_view key, base::Time& out);

// Reads a list of nested records with T::FromJson; null keeps `out`.
template <class T>
void ReadList(base::JsonReader& r, std::string_view key, std::vector<T>& out) {
  r.ReadWith(key, [&](const base::Json& v) -> Err {
    if (Err e = base::ExpectArray(v, key)) return e;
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
void ReadRecord(base::JsonReader& r, std::string_view key, T& out) {
  r.ReadWith(key, [&](const base::Json& v) -> Err {
    auto parsed = T::FromJson(v);
    if (!parsed) return parsed.error();
    out = std::move(*parsed);
    return nullptr;
  });
}

namespace detail {
template <class V>
struct TableEntry {
  using Record = V;
  static constexpr bool kOptional = false;
};
template <class T>
struct TableEntry<std::optional<T>> {
  using Record = T;
  static constexpr bool kOptional = true;
};
}  // namespace detail

// Reads a table (an object of nested records) with FromJson of the entry's
// record type. A null entry reads as an empty record, or as an empty optional
// in a table of optionals. A failure leaves `out` as it was.
template <class V>
Err ReadTable(const base::Json& v, std::string_view what, std::map<std::string, V>& out) {
  if (Err e = base::ExpectObject(v, what)) return e;
  std::map<std::string, V> table;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.value().is_null()) {
      table[it.key()] = V{};
      continue;
    }
    auto parsed = detail::TableEntry<V>::Record::FromJson(it.value());
    if (!parsed) return parsed.error();
    table[it.key()] = std::move(*parsed);
  }
  out = std::move(table);
  return nullptr;
}

// Builds a JSON object from a table of records with ToJson(); an empty
// optional entry writes null.
template <class V>
base::OJson TableToJson(const std::map<std::string, V>& table) {
  base::OJson o = base::OJson::object();
  for (const auto& [k, v] : table) {
    if constexpr (detail::TableEntry<V>::kOptional) {
      o[k] = v ? v->ToJson() : base::OJson(nullptr);
    } else {
      o[k] = v.ToJson();
    }
  }
  return o;
}

// Builds a JSON list from records with ToJson().
template <class T>
base::OJson ListToJson(const std::vector<T>& items) {
  base::OJson a = base::OJson::array();
  for (const auto& item : items) a.push_back(item.ToJson());
  return a;
}

}  // namespace orvo::models
