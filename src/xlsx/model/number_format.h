#pragma once

#include <cstdint>
#include <string_view>

#include "cell_value.h"

namespace sheetmerge::workbook {

// What a number format shows of a date-time value.
struct ShownParts {
    bool date = false;     // a year, month or day
    bool time = false;     // an hour, minute or second
    bool elapsed = false;  // an elapsed-time section ([h], [mm], [ss]): a duration, not a date-time
};

// The parts a custom format code shows. Tokens are y, m, d, h and s in either case outside quoted
// text, backslash escapes, the character after _ or *, [...] sections and the word General; m and
// mm are minutes right after an hour or right before a second token, months otherwise.
ShownParts shown_parts(std::string_view code);
// The parts a built-in format shows: 18-21, 45 and 47 a time alone, and 32 and 33, an hour and
// minutes in every locale; 46 an elapsed time; 22 a date and time; the other date ids (14-17,
// 27-31, 34-36, 50-58, whose codes depend on the locale) a date.
ShownParts builtin_shown_parts(std::uint32_t id);

// The number format code that shows all of `value`, in the same form in every locale and program:
// yyyy-mm-dd for a date at midnight, yyyy-mm-dd hh:mm:ss for a date and time, hh:mm:ss for a time
// of day; with .000 after the seconds when the value has a fraction of a second (formats show at
// most milliseconds; the stored serial keeps the microseconds).
std::string_view format_code_showing(const DateTime& value);

}  // namespace sheetmerge::workbook
