// A wall-clock time that writes and reads RFC 3339 exactly, keeps the zone
// offset it was read with, and can hold the zero time (year 1).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace orvo::base {

class Time {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  Time() = default;
  static Time Now();  // local zone offset
  static Time NowUTC();
  static Time FromUnix(int64_t sec, int32_t nsec = 0, int32_t offset_sec = 0);
  static Result<Time> Parse(std::string_view rfc3339);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int32_t OffsetSeconds() const { return offset_; }
  Time UTC() const { return FromUnix(sec_, nsec_, 0); }
  Time Local() const;
  Time Add(std::chrono::nanoseconds d) const;
  // this - other
  std::chrono::nanoseconds Sub(const Time& other) const;

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped.
  std::string Format() const;
  // RFC 3339 with whole seconds.
  std::string FormatSeconds() const;
  // strftime-style pattern applied to this time in its own zone.
  std::string Strftime(const char* pattern) const;

  auto operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  // Seconds from 1970 to 0001-01-01.
  static constexpr int64_t kZeroUnix = -62135596800;

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

}  // namespace orvo::base
