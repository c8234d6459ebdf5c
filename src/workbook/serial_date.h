#pragma once

#include <optional>

#include "cell_value.h"

namespace sheetmerge::workbook {

// Serial day numbers as worksheets store date-times. In the 1900 system day 1 is 1900-01-01 and
// serial 60 is the nonexistent 1900-02-29, so serials below 61 are one day off (60 itself reads as
// 1900-02-28); in the 1904 system day 0 is 1904-01-01. Results are rounded to the microsecond.
// No value for serials outside the calendar the format can show (below 0, past 9999-12-31, not finite).
std::optional<DateTime> from_serial(double serial, bool date1904);
// The serial of a date-time; from_serial(to_serial(t, s), s) == t for every t from 1900-03-01 on
// (1904-01-01 on in the 1904 system).
double to_serial(const DateTime& value, bool date1904);

}  // namespace sheetmerge::workbook
