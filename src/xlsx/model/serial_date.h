#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cell_value.h"

namespace sheetmerge::workbook {

// Serial day numbers as worksheets store date-times. In the 1900 system day 1 is 1900-01-01 and
// serial 60 is the nonexistent 1900-02-29, so serials below 61 are one day off (60 itself reads as
// 1900-02-28); serial 0 ("1900-01-00", where time-only values lie) reads as 1899-12-31. In the
// 1904 system day 0 is 1904-01-01. Results are rounded to the microsecond; a serial that stands for a
// whole second or millisecond, also one written with 15 or 16 significant digits, reads as exactly that.
// No value for serials outside the calendar the format can show (below 0, past 9999-12-31, not finite).
//
// Times of day. A serial below 1 in the 1900 system lies on day 0; one below 1 in the 1904 system
// lies on 1904-01-01, a real day, but under a format that shows a time and no date (`time_format`)
// it shows just a time. Both read as a time of day: that time on 1899-12-31, the 1900 system's day
// 0. So 13:30 from either kind of workbook is one value, and to_serial gives it back as the same
// fraction of a day in both systems.
std::optional<DateTime> from_serial(double serial, bool date1904, bool time_format = false);
// A time of day: `micros` (below one day) into 1899-12-31.
DateTime time_of_day(std::int64_t micros);
bool is_time_of_day(const DateTime& value);
// The serial of a date-time; from_serial(to_serial(t, s), s) == t for every t from 1900-03-01 on
// (1904-01-01 on in the 1904 system) to the millisecond. A double cannot tell every microsecond
// apart late in the calendar: microseconds come back exactly before serial 10000 (1927), and later
// as far as the serial resolves them, except within a few microseconds of a whole millisecond,
// where a read takes the serial for a 15-digit one of that millisecond. Callers that need the
// exact value check the round trip. Dates before the system's day 0 give negative serials, except
// a time of day, which is its fraction of a day in both systems (read back under a time format).
double to_serial(const DateTime& value, bool date1904);

// ISO 8601 as t="d" cells hold it: a date, a date and time (T or blank between), or a time of day
// alone (a time of day as above), without surrounding white space; an optional Z or offset after
// the time is ignored, since values carry no time zone. No value for anything else.
std::optional<DateTime> parse_iso_date_time(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS", with ".ffffff" when the microseconds are not zero.
std::string iso_date_time(const DateTime& value);

}  // namespace sheetmerge::workbook
