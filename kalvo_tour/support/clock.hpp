// Local times: capture times without zone, "now" with UTC offset, and their text forms.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kalvo_tour {

/// A capture time: local date and time without zone, microsecond resolution.
using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

/// Source of "now"; tests pass a fixed clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock system_clock();

/// Builds a LocalTime from its parts (month 1-12, day 1-31).
LocalTime make_local_time(int year, int month, int day, int hour = 0, int minute = 0,
                          int second = 0, int microsecond = 0);

/// Seconds between two capture times (b - a), as a double.
double seconds_between(LocalTime a, LocalTime b);

/// The local time of a system time point, in the host's time zone.
LocalTime to_local(std::chrono::system_clock::time_point tp);

/// "2024-01-21T14:03:05.123" (fraction cut to milliseconds, not rounded).
std::string iso_millis(LocalTime t);
/// "2024-01-21T14:03:05" (fraction cut).
std::string iso_seconds(LocalTime t);
/// "2024-01-21T14:03:05" or "2024-01-21T14:03:05.123456" when the fraction is not zero,
/// the way a date-time without zone is usually written out.
std::string iso_auto(LocalTime t);
/// "21.01.2024".
std::string german_date(LocalTime t);
/// "2024-01-21".
std::string iso_date(LocalTime t);
/// "14:03:05".
std::string clock_time(LocalTime t);
/// Backup stamp "%Y%m%d-%H%M%S": "20240121-140305".
std::string backup_stamp(LocalTime t);

/// "now" as local time with UTC offset to the second: "2024-01-21T14:03:05+01:00".
std::string now_iso_offset(const Clock& clock = system_clock());
/// Local "now" of the clock.
LocalTime now_local(const Clock& clock = system_clock());

/// Parses "YYYY-MM-DDTHH:MM:SS[.ffffff]" (also with a space instead of "T"); nullopt when invalid.
std::optional<LocalTime> parse_iso_local(const std::string& text);

}  // namespace kalvo_tour
