// Small helpers that records use to read and write their JSON fields.
#pragma once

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

// Builds a JSON list from records with ToJson().
template <class T>
base::OJson ListToJson(const std::vector<T>& items) {
  base::OJson a = base::OJson::array();
  for (const auto& item : items) a.push_back(item.ToJson());
  return a;
}

}  // namespace orvo::models
