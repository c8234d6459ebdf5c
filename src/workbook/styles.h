#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cell_value.h"

namespace sheetmerge::workbook {

// The cell formats of xl/styles.xml: which ones show a date, and the clones that highlighting
// and stored values need. Clones are made once per distinct original format and reused.
class Styles {
public:
    // A workbook without a styles part: a minimal stylesheet is made if something needs it.
    Styles();
    // Throws Error naming part_name when the XML is malformed.
    Styles(std::string_view xml, const std::string& part_name);
    ~Styles();
    Styles(Styles&&) noexcept;
    Styles& operator=(Styles&&) noexcept;

    // Whether cell format `xf` (an index into cellXfs) has a date or time number format.
    // Unknown indices are not dates. Elapsed-time formats ([h]:mm and the like) are not dates.
    bool is_date(std::uint32_t xf) const;

    // The index of a cell format like `xf` but with a solid fill whose foreground and
    // background are FFFF0000; value format, font, border and alignment stay.
    std::uint32_t highlighted(std::uint32_t xf);
    // Whether `xf` shows a time and no date (h:mm:ss and the like), or a date (with or without a time).
    bool is_time_of_day_format(std::uint32_t xf) const;
    bool shows_date(std::uint32_t xf) const;
    // A format that shows `value`: `xf` itself when it shows a time alone for a time of day, or a
    // date for any other date-time; else a clone of it with a number format that does.
    std::uint32_t for_date_time(std::uint32_t xf, const DateTime& value);
    // `xf` itself when it does not show a date, else a clone of it with the General format.
    std::uint32_t for_number(std::uint32_t xf);

    // How many cell formats there are (cellXfs), those added included.
    std::size_t format_count() const;

    bool changed() const;
    // The whole stylesheet XML, with everything it had plus the added fill and formats.
    std::string serialize() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether a custom number format code shows a date or time: y, m, d, h or s outside quoted text,
// backslash escapes and [...] sections. Codes with an elapsed-time section ([h], [m], [s]) are not.
bool is_date_format_code(std::string_view code);
// Built-in number format ids 14-22, 27-36, 45-47, 50-58.
bool is_builtin_date_format(std::uint32_t id);

}  // namespace sheetmerge::workbook
