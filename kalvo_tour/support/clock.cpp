/*
 * Converts between system time points, zone-free LocalTime values and text. The LocalTime
 * formatters split their value with parts_of and cut fractions they do not print. Time points pass
 * through local_tm, which applies the host's time zone. now_iso_offset formats straight from that
 * std::tm, because a LocalTime no longer knows its UTC offset. "Now" comes in through a Clock, so
 * callers can fix it.
 */
#include "kalvo_tour/support/clock.hpp"

#include <ctime>
#include <regex>

#include <fmt/format.h>

namespace kalvo_tour {
namespace {

using namespace std::chrono;

struct Parts {
  int year, month, day, hour, minute, second, micro;
};

// Rounds down to midnight and splits the rest. floor, unlike a truncating cast, also works before
// 1970: one second before the epoch gives 1969-12-31 with 23:59:59 left over, not a negative time
// of day.
Parts parts_of(LocalTime t) {
  const auto day_point = floor<days>(t);
  const year_month_day ymd{day_point};
  const auto since_midnight = t - day_point;
  const hh_mm_ss<microseconds> hms{since_midnight};
  return {int(ymd.year()),        int(unsigned(ymd.month())),
          int(unsigned(ymd.day())), int(hms.hours().count()),
          int(hms.minutes().count()), int(hms.seconds().count()),
          int(hms.subseconds().count())};
}

std::tm local_tm(system_clock::time_point tp) {
  const std::time_t tt = system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

}  // namespace

Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

LocalTime make_local_time(int year, int month, int day, int hour, int minute, int second,
                          int microsecond) {
  // The parts are added up without range checks: hour 24 would run over into the next day.
  // parse_iso_local therefore checks its numbers before it calls this.
  const local_days d{std::chrono::year{year} / month / day};
  return LocalTime{d} + hours{hour} + minutes{minute} + seconds{second} +
         microseconds{microsecond};
}

double seconds_between(LocalTime a, LocalTime b) {
  return duration<double>(b - a).count();
}

LocalTime to_local(system_clock::time_point tp) {
  const std::tm tm = local_tm(tp);
  // std::tm stops at whole seconds, so the fraction has to be taken from the time point itself.
  const auto micro = duration_cast<microseconds>(tp.time_since_epoch()) % seconds{1};
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  auto t = make_local_time(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                           tm.tm_sec);
  return t + (micro.count() < 0 ? micro + seconds{1} : micro);
}

std::string iso_millis(LocalTime t) {
  const Parts p = parts_of(t);
  // Integer division cuts the fraction: 123999 microseconds print as .123, never as .124.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", p.year, p.month, p.day, p.hour,
                     p.minute, p.second, p.micro / 1000);
}

std::string iso_seconds(LocalTime t) {
  const Parts p = parts_of(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour,
                     p.minute, p.second);
}

std::string iso_auto(LocalTime t) {
  const Parts p = parts_of(t);
  if (p.micro == 0) return iso_seconds(t);
  return fmt::format("{}.{:06}", iso_seconds(t), p.micro);
}

std::string german_date(LocalTime t) {
  const Parts p = parts_of(t);
  return fmt::format("{:02}.{:02}.{:04}", p.day, p.month, p.year);
}

std::string iso_date(LocalTime t) {
  const Parts p = parts_of(t);
  return fmt::format("{:04}-{:02}-{:02}", p.year, p.month, p.day);
}

std::string clock_time(LocalTime t) {
  const Parts p = parts_of(t);
  return fmt::format("{:02}:{:02}:{:02}", p.hour, p.minute, p.second);
}

std::string backup_stamp(LocalTime t) {
  const Parts p = parts_of(t);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", p.year, p.month, p.day, p.hour, p.minute,
                     p.second);
}

LocalTime now_local(const Clock& clock) { return to_local(clock()); }

std::string now_iso_offset(const Clock& clock) {
  const auto tp = clock();
  const std::tm tm = local_tm(tp);
  const long offset = tm.tm_gmtoff;
  // The sign is printed separately, so hours and minutes are taken from the absolute value: -12600
  // seconds become "-03:30".
  const long abs_offset = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     offset < 0 ? '-' : '+', abs_offset / 3600, (abs_offset % 3600) / 60);
}

std::optional<LocalTime> parse_iso_local(const std::string& text) {
  // Compiled once, on the first call. regex_match must cover the whole text, so a trailing "Z" or
  // UTC offset makes it invalid.
  static const std::regex pattern(
      R"((\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,6}))?)");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return std::nullopt;
  const int month = std::stoi(m[2]), day = std::stoi(m[3]);
  const int hour = std::stoi(m[4]), minute = std::stoi(m[5]), second = std::stoi(m[6]);
  const year_month_day ymd{std::chrono::year{std::stoi(m[1])}, std::chrono::month(unsigned(month)),
                           std::chrono::day(unsigned(day))};
  // The pattern only checks digits; ok() rejects dates such as February 30 or month 13. A leap
  // second written as 60 is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  int micro = 0;
  if (m[7].matched) {
    std::string frac = m[7].str();
    // The digits are a decimal fraction, so they are filled with zeros on the right: ".5" becomes
    // "500000" microseconds, not 5.
    frac.resize(6, '0');
    micro = std::stoi(frac);
  }
  return make_local_time(std::stoi(m[1]), month, day, hour, minute, second, micro);
}

}  // namespace kalvo_tour
