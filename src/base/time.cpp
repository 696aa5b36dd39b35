/*
 * Converts between RFC 3339 text and a count of UTC seconds with nanoseconds and a zone offset.
 * Parse reads the fields, turns the date into days since 1970 and subtracts the offset; FormatImpl
 * adds the offset back and reverses the day count. Values built from seconds pass through
 * FromUnix, which brings the nanoseconds into range. The offset affects only how a time is shown,
 * not which instant it is.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <ctime>

namespace orvo::base {
namespace {

// Days from civil, proleptic Gregorian (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe =
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  // Subtracting 146096 first makes the division round down for negative days, so doe stays within
  // 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

// The offset is looked up for the given instant, so daylight saving time at that moment counts; a
// failed lookup gives 0, which is UTC.
int32_t LocalOffset(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

std::string FormatImpl(const Time& t, bool frac) {
  int64_t local = t.Unix() + t.OffsetSeconds();
  // Rounds down, so times before 1970 keep a rem of 0 to 86399: local = -1 gives day -1 and rem
  // 86399, which is 23:59:59 on 1969-12-31.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, rem / 3600,
                                (rem / 60) % 60, rem % 60);
  if (frac && t.Nanos() != 0) {
    std::string f = fmt::format("{:09d}", t.Nanos());
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.' + f;
  }
  int32_t off = t.OffsetSeconds();
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    int32_t a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
  }
  return out;
}

}  // namespace

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset_sec) {
  Time t;
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  // The remainder keeps its sign, so one second is borrowed to bring nsec into 0 to 999999999:
  // second 0 with -1 ns becomes second -1 with 999999999. Comparing seconds first and then
  // nanoseconds relies on this range.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset_sec;
  return t;
}

Time Time::NowUTC() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), 0);
}

Time Time::Now() {
  Time t = NowUTC();
  t.offset_ = LocalOffset(t.sec_);
  return t;
}

// The zero time keeps offset 0, so it still prints as the first moment of year 1.
Time Time::Local() const { return FromUnix(sec_, nsec_, IsZero() ? 0 : LocalOffset(sec_)); }

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t ns = d.count();
  // The quotient and remainder share the sign of ns and FromUnix settles the borrow or carry; the
  // nanosecond sum stays below 2000000000 and so fits in int32_t.
  return FromUnix(sec_ + ns / 1000000000, nsec_ + static_cast<int32_t>(ns % 1000000000), offset_);
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  return std::chrono::nanoseconds((sec_ - o.sec_) * 1000000000 + (nsec_ - o.nsec_));
}

std::string Time::Format() const { return FormatImpl(*this, true); }
std::string Time::FormatSeconds() const { return FormatImpl(*this, false); }

std::string Time::Strftime(const char* pattern) const {
  time_t t = static_cast<time_t>(sec_ + offset_);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[256];
  // std::strftime returns 0 when the result does not fit in buf, which gives an empty string here.
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&]() {
    return errors::Fail(
        errors::New(fmt::format("parsing time \"{}\" as RFC 3339: invalid format", s)));
  };
  int y, mo, d, h, mi, se;
  // The size test must come before the direct indexing; 20 is the shortest form, whole seconds
  // followed by Z.
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
      !Digits(s, 17, 2, &se))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale is
      // 0, and further digits are read but dropped.
      if (scale > 0) nsec += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  int32_t off = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59)
      return bad();
    off = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The fields are local time, so the offset is subtracted to reach UTC: 1970-01-01T02:00:00+02:00
  // gives 7200 - 7200 = 0.
  int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - off;
  return FromUnix(sec, nsec, off);
}

}  // namespace orvo::base
