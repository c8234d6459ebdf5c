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
    // Throws Error naming part_name when the XML is malformed; its text is checked first, whole
    // (xml_chars.h: checked_part_text, which also reads UTF-16).
    Styles(std::string_view xml, const std::string& part_name);
    ~Styles();
    Styles(Styles&&) noexcept;
    Styles& operator=(Styles&&) noexcept;

    // How many cell formats the stylesheet had when it was read (1 for a workbook without styles).
    // A cell of the file can name only these; formats added since are the run's own, numbered after
    // them, so a cell that names one past them (a broken file) would take on an added format's
    // meaning: the worksheet refuses such a cell (names_file_format) and notes it here
    // (note_refused). Once one is noted, no cell format is added at all, so that the cell reads
    // as it did, refusal and all, in this run and in the saved file: the store or fill that needs
    // one throws Error naming the cell. Cells never read cannot be noted.
    std::uint32_t file_formats() const;
    // Whether a cell of the file may name cell format `xf`: format 0, the default, always; any
    // other while it is one of file_formats().
    bool names_file_format(std::uint32_t xf) const { return xf < file_format_limit_; }
    // Notes that the cell described by `where` (which sheet, which cell) names format `xf`, past
    // file_formats(). The first cell noted is the one a refused addition names. Safe to call from
    // several threads at once.
    void note_refused(std::uint32_t xf, const std::string& where) const;

    // Whether cell format `xf` (an index into cellXfs) has a date or time number format.
    // Unknown indices are not dates. Elapsed-time formats ([h]:mm and the like) are not dates.
    bool is_date(std::uint32_t xf) const;

    // The changes below may add a cell format, numbered after the last; each throws Error, having
    // added nothing, where it would add one once a refused cell has been noted (note_refused).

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

    // While one lives on a thread, a call on that thread that would change the styles (add a cell
    // format, a fill or a number format, remember a clone made, or note a refused cell) throws
    // StylesFrozen instead, having changed nothing; one that finds what it needs already there
    // gives what it would give at any later time. So several threads may use the formats made so
    // far at once, the changes left for one thread to make in order. Nests.
    class Frozen {
    public:
        Frozen();
        ~Frozen();
        Frozen(const Frozen&) = delete;
        Frozen& operator=(const Frozen&) = delete;
    };

    // The whole stylesheet XML, with everything it had plus the added fill and formats.
    std::string serialize() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint32_t file_format_limit_ = 1;  // file_formats(), at least 1
};

// What a change of frozen styles throws. Not an Error, so that no handler on its way takes it for
// the failure of a read or a store.
struct StylesFrozen {};

// "1 cell format", "3 cell formats": a count of cell formats as messages write it.
std::string cell_format_count(std::uint32_t count);

// Whether a custom number format code shows a date or time: y, m, d, h or s outside quoted text,
// backslash escapes and [...] sections. Codes with an elapsed-time section ([h], [m], [s]) are not.
/// Used by tests.
bool is_date_format_code(std::string_view code);
// Built-in number format ids 14-22, 27-36, 45-47, 50-58.
/// Used by tests.
bool is_builtin_date_format(std::uint32_t id);

}  // namespace sheetmerge::workbook
