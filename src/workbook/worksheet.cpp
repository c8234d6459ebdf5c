// The worksheet façade. Opening indexes the part (sheet_index.h); a read finds the cell's row,
// decodes the row's table of cells as far as needed (sheet_rows.h, one row kept decoded), takes
// the cell apart and reads it (cell_read.h). A store or fill writes the cell's new XML into the
// change overlay (cell_writer.h, cell_changes.h) with the cell's place in the row's bytes, taken
// from the row's table; saving splices the changes into the original bytes at those places
// (row_splice.h), so a row is decoded once however it is read and changed. A merge of one value
// finds the cell's row and change once and takes the cell apart once for its read, its store and
// its fill. Every fault of the XML surfaces as xml::SyntaxError inside and leaves here as one
// Error naming the sheet, the part and the position.
#include "worksheet.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "cell_changes.h"
#include "cell_read.h"
#include "cell_writer.h"
#include "decimal.h"
#include "error.h"
#include "row_splice.h"
#include "saved_rows_check.h"
#include "sheet_index.h"
#include "styles.h"
#include "xml_chars.h"

namespace sheetmerge::workbook {
namespace {

constexpr std::size_t npos = std::string_view::npos;
using xml::SyntaxError;

}  // namespace

// What does not change once the sheet is open, shared by the sheet's own changes and its edits.
struct Worksheet::Sheet {
    Sheet(std::string sheet_name, std::string part, ByteBuffer text, const SharedStrings& shared_strings,
          Styles& sheet_styles, bool date1904)
        : name(std::move(sheet_name)),
          part_name(std::move(part)),
          xml(std::move(text)),
          context{name, part_name, xml, index.markup.main, shared_strings, sheet_styles, index.formulas, date1904},
          writer(sheet_styles, date1904),
          decoder(xml, index.markup),
          styles(sheet_styles) {}

    // The text is checked whole before the opening pass reads any of it (xml_chars.h).
    void open() {
        xml::skip_byte_order_mark(xml);
        xml::check_characters(xml);
        index = index_sheet(xml);
    }

    Error malformed(const SyntaxError& error) const {
        return Error(
            xml::malformed_part_at("worksheet \"" + name + "\"", part_name, error.what(), position_of(error.offset())));
    }

    void release_rows_before(std::int64_t row);
    void start_release();
    // "line L, column C" of a byte offset, also once blocks before it are released.
    std::string position_of(std::size_t offset) const;

    std::string name;
    std::string part_name;
    ByteBuffer xml;
    SheetIndex index;  // filled by open()
    SheetContext context;
    CellWriter writer;
    RowDecoder decoder;
    Styles& styles;

    // The XML behind a read from the top, released block by block (release_rows_before): for each
    // block passed over, the newlines before it and the last of them, so that a position after it
    // is still described without reading it.
    mutable std::mutex release_mutex;
    std::size_t release_first = 0;  // the offset of the first whole huge page of the XML
    std::size_t released_blocks = 0;
    std::vector<std::size_t> newlines_before;  // for blocks 0 .. released_blocks
    std::vector<std::size_t> last_newline_before;
    std::vector<bool> kept_blocks;  // blocks holding a shared formula's master text
};

// Changes to an open sheet: the sheet's own, or an edit's of a range of its rows (`first_place`
// and `file_rows`: the places in the row index of the rows it may change).
struct Worksheet::Impl {
    Impl(const Sheet& open_sheet, std::size_t first_place, std::size_t file_rows)
        : sheet(open_sheet),
          name(sheet.name),
          part_name(sheet.part_name),
          xml(sheet.xml),
          index(sheet.index),
          context(sheet.context),
          reader(context),
          writer(sheet.writer),
          decoder(sheet.decoder),
          styles(sheet.styles),
          changes(first_place, file_rows),
          used(index.dimension) {}

    const Sheet& sheet;
    const std::string& name;
    const std::string& part_name;
    const ByteBuffer& xml;
    const SheetIndex& index;
    const SheetContext& context;
    CellReader reader;
    const CellWriter& writer;
    const RowDecoder& decoder;
    Styles& styles;

    CellChanges changes;
    std::set<std::uint32_t> moved_groups;  // shared formula groups whose master was overwritten
    Range used;                            // the used range, grown by stores (with a <dimension>)
    bool changed = false;
    bool removed_formula = false;
    std::string cell_buffer;  // where a stored cell's XML is built

    mutable std::size_t row_hint = 0;
    mutable std::int64_t cached_row = 0;
    mutable RowLayout cached_layout;

    // A cell within the format's limits, found for reading and changing it: its row in the file
    // and the change made to it so far. Valid until a change is made to another cell.
    struct CellAt {
        std::int64_t row = 0;
        std::int64_t column = 0;
        const RowEntry* entry = nullptr;               // the file's row, null when it has none
        std::size_t row_index = CellChanges::new_row;  // the entry's place in the row index
        const CellChange* change = nullptr;            // null while the cell is as in the file
    };

    const RowEntry* find_row(std::int64_t row) const;
    // The row's place in the row index, or CellChanges::new_row.
    std::size_t row_index_of(std::int64_t row) const {
        const RowEntry* entry = find_row(row);
        return entry ? static_cast<std::size_t>(entry - index.rows.data()) : CellChanges::new_row;
    }
    CellAt locate(std::int64_t row, std::int64_t column) const;
    // The row's table decoded at least as far as `column` into `layout`, which holds the row
    // numbered `held` (0 for none): the one kept for reads, or a bulk read's own.
    const RowLayout& decoded(const RowEntry& entry, std::int64_t column, RowLayout& layout, std::int64_t& held) const;
    const RowLayout& layout_of(const RowEntry& entry, std::int64_t column) const {
        return decoded(entry, column, cached_layout, cached_row);
    }
    // Where the file's cell of the row at `column` starts (decoding into `layout` as decoded()
    // does), npos when the file has none.
    std::size_t cell_at(const RowEntry& entry, std::int64_t column, RowLayout& layout, std::int64_t& held) const;
    // Where the file's cell starts, npos when the file has none.
    std::size_t original_at(const CellAt& at) const;
    // The file's cell taken apart, none when the file has none.
    std::optional<ParsedCell> original_cell(const CellAt& at) const;
    // The cell as it is now, stores and fills included; none when there is no cell.
    std::optional<ParsedCell> current_cell(const CellAt& at) const;
    // What `cell`, the cell at `at` as it is now, reads as: a cell of the file is checked as
    // CellReader::value_of checks it, one this run wrote is not.
    CellValue value_of(const CellAt& at, const std::optional<ParsedCell>& cell) const;
    // The format of the cell as it is now, without decoding its content (its start tag is checked as
    // a read checks it); none when there is no cell.
    std::optional<std::uint32_t> current_style(const CellAt& at) const;
    // The value the cell reads as now, stores included.
    CellValue read(std::int64_t row, std::int64_t column) const;

    // What one bulk read keeps for itself, so that reads on several threads share nothing mutable.
    struct RowCursor {
        CellReader cells;
        RowLayout layout;
        std::int64_t row = 0;  // the row `layout` holds, 0 for none
    };
    // The file's cell at `column` of the row at `entry`: the steps of original_value, in `cursor`.
    CellValue file_value(const RowEntry& entry, RowCursor& cursor, std::int64_t column) const;
    // The file's cells of `columns` in the rows from first_row down, each cell handed to
    // `read_cell` with its row's entry (or null) and the cursor, its result put in `out`.
    template <typename Out, typename ReadCell>
    void read_each_row(std::int64_t first_row, std::span<const std::int64_t> columns, std::span<Out> out,
                       std::int64_t& rows_done, ReadCell&& read_cell) const;
    void read_rows(std::int64_t first_row, std::span<const std::int64_t> columns, std::span<CellValue> values,
                   std::int64_t& rows_done) const;
    void view_rows(std::int64_t first_row, std::span<const std::int64_t> columns, std::span<CellView> views,
                   std::int64_t& rows_done, TextArena& kept) const;

    void check_limits(std::int64_t row, std::int64_t column, const char* action) const;
    void refuse_array_part(std::int64_t row, std::int64_t column) const;
    std::uint32_t inherited_style(std::int64_t row, std::int64_t column) const;
    void decode_for_change(const CellAt& at) const;
    // The shared formula group `cell` (at row, column) is the master of, which saving hands on.
    std::optional<std::uint32_t> handed_on_group(const ParsedCell& cell, std::int64_t row, std::int64_t column) const;
    void check_formula_removal(const ParsedCell& cell, std::int64_t row, std::int64_t column) const;
    void note_formula_removed(const ParsedCell& cell, std::int64_t row, std::int64_t column);
    void check_group_rows(std::uint32_t group) const;
    // The cell's change, made when there is none; `at` then names it.
    CellChange& change_at(CellAt& at);
    // `value`: what the cell's XML reads as.
    void set_cell_xml(CellAt& at, std::string_view cell_xml, const CellValue& value);
    void store(std::int64_t row, std::int64_t column, const CellValue& value);
    // The store of `value` into the cell at `at`, which is `cell` now and reads as another value.
    void store_at(CellAt& at, const std::optional<ParsedCell>& cell, const CellValue& value);
    void fill(std::int64_t row, std::int64_t column);
    // The fill of the cell at `at`, whose format now is `present` (none when there is no cell).
    void fill_at(CellAt& at, std::optional<std::uint32_t> present);
    MergedCell merge_value(std::int64_t row, std::int64_t column, const CellValue& value, const MergeRule& rule);
    // Takes on the changes of `edit`, an edit of rows this one has not changed.
    void join(Impl& edit);

    Error malformed(const SyntaxError& error) const { return sheet.malformed(error); }
};

// ---------------------------------------------------------------------------------------------
// Reading

const RowEntry* Worksheet::Impl::find_row(std::int64_t row) const {
    const std::vector<RowEntry>& rows = index.rows;
    if (row_hint < rows.size()) {
        if (rows[row_hint].number == row) return &rows[row_hint];
        if (row_hint + 1 < rows.size() && rows[row_hint + 1].number == row) return &rows[++row_hint];
    }
    const std::size_t place = index.first_row_from(row);
    if (place == rows.size() || rows[place].number != row) return nullptr;
    row_hint = place;
    return &rows[place];
}

const RowLayout& Worksheet::Impl::decoded(const RowEntry& entry, std::int64_t column, RowLayout& layout,
                                          std::int64_t& held) const {
    if (held != entry.number) {
        held = 0;
        decoder.start(entry, layout);
        held = entry.number;
    }
    decoder.extend(layout, column);
    return layout;
}

std::size_t Worksheet::Impl::cell_at(const RowEntry& entry, std::int64_t column, RowLayout& layout,
                                     std::int64_t& held) const {
    if (column > entry.last_column) return npos;
    const CellSlot* found = RowDecoder::find(decoded(entry, column, layout, held), column);
    return found ? found->begin : npos;
}

Worksheet::Impl::CellAt Worksheet::Impl::locate(std::int64_t row, std::int64_t column) const {
    CellAt at;
    at.row = row;
    at.column = column;
    at.entry = find_row(row);
    if (at.entry) at.row_index = static_cast<std::size_t>(at.entry - index.rows.data());
    if (!changes.empty()) at.change = changes.find(at.row_index, row, column);
    return at;
}

std::size_t Worksheet::Impl::original_at(const CellAt& at) const {
    return at.entry ? cell_at(*at.entry, at.column, cached_layout, cached_row) : npos;
}

std::optional<ParsedCell> Worksheet::Impl::original_cell(const CellAt& at) const {
    const std::size_t begin = original_at(at);
    if (begin == npos) return std::nullopt;
    return parse_cell(xml, begin, index.markup.main);
}

std::optional<ParsedCell> Worksheet::Impl::current_cell(const CellAt& at) const {
    const CellChange* change = at.change;
    if (!change) return original_cell(at);
    if (change->dropped) return std::nullopt;
    std::optional<ParsedCell> cell =
        change->xml_size > 0 ? parse_cell(changes.xml(*change), 0, index.markup.main) : original_cell(at);
    if (cell && change->restyled) {
        cell->style = change->style;
        cell->has_style = true;
    }
    return cell;
}

CellValue Worksheet::Impl::value_of(const CellAt& at, const std::optional<ParsedCell>& cell) const {
    if (!cell) return CellValue();
    return at.change ? reader.written_value_of(*cell, at.row, at.column) : reader.value_of(*cell, at.row, at.column);
}

std::optional<std::uint32_t> Worksheet::Impl::current_style(const CellAt& at) const {
    if (const CellChange* change = at.change) {
        if (change->dropped) return std::nullopt;
        if (change->restyled) return change->style;
        if (change->xml_size > 0) return checked_cell_style(changes.xml(*change), 0);
    }
    const std::size_t begin = original_at(at);
    if (begin == npos) return std::nullopt;
    return reader.checked_style(checked_cell_style(xml, begin), at.row, at.column);
}

CellValue Worksheet::Impl::read(std::int64_t row, std::int64_t column) const {
    const CellAt at = locate(row, column);
    return value_of(at, current_cell(at));
}

CellValue Worksheet::Impl::file_value(const RowEntry& entry, RowCursor& cursor, std::int64_t column) const {
    if (column < 1 || column > max_columns) return CellValue();
    const std::size_t at = cell_at(entry, column, cursor.layout, cursor.row);
    if (at == npos) return CellValue();
    return cursor.cells.value_of(parse_cell(xml, at, index.markup.main), entry.number, column);
}

template <typename Out, typename ReadCell>
void Worksheet::Impl::read_each_row(std::int64_t first_row, std::span<const std::int64_t> columns, std::span<Out> out,
                                    std::int64_t& rows_done, ReadCell&& read_cell) const {
    rows_done = 0;
    if (changed) throw std::logic_error("worksheet \"" + name + "\": a bulk read sees only the file's cells");
    if (columns.empty()) return;
    const std::size_t width = columns.size();
    const std::size_t rows = out.size() / width;
    RowCursor cursor{CellReader(context), RowLayout(), 0};
    std::size_t place = index.first_row_from(first_row);
    for (std::size_t i = 0; i < rows; ++i) {
        const std::int64_t row = first_row + static_cast<std::int64_t>(i);
        while (place < index.rows.size() && index.rows[place].number < row) ++place;
        const RowEntry* entry =
            place < index.rows.size() && index.rows[place].number == row ? &index.rows[place] : nullptr;
        for (std::size_t k = 0; k < width; ++k)
            out[i * width + k] = entry ? read_cell(*entry, cursor, columns[k]) : Out();
        ++rows_done;
    }
}

void Worksheet::Impl::read_rows(std::int64_t first_row, std::span<const std::int64_t> columns,
                                std::span<CellValue> values, std::int64_t& rows_done) const {
    read_each_row(first_row, columns, values, rows_done,
                  [this](const RowEntry& entry, RowCursor& cursor, std::int64_t column) {
                      return file_value(entry, cursor, column);
                  });
}

void Worksheet::Impl::view_rows(std::int64_t first_row, std::span<const std::int64_t> columns,
                                std::span<CellView> views, std::int64_t& rows_done, TextArena& kept) const {
    read_each_row(first_row, columns, views, rows_done,
                  [this, &kept](const RowEntry& entry, RowCursor& cursor, std::int64_t column) {
                      if (column < 1 || column > max_columns) return CellView();
                      const std::size_t at = cell_at(entry, column, cursor.layout, cursor.row);
                      if (at == npos) return CellView();
                      return cursor.cells.view_of(parse_cell(xml, at, index.markup.main), entry.number, column, kept);
                  });
}

// ---------------------------------------------------------------------------------------------
// Releasing the XML behind a read from the top

void Worksheet::Sheet::start_release() {
    const auto at = reinterpret_cast<std::uintptr_t>(xml.data());
    release_first = std::min(((at + huge_page_size - 1) & ~(huge_page_size - 1)) - at, xml.size());
    const std::string_view before = std::string_view(xml).substr(0, release_first);
    newlines_before.push_back(static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')));
    last_newline_before.push_back(before.rfind('\n'));
    // A dependent of a shared formula without a cached value reads its master's text, wherever
    // that lies: the blocks holding such a text are kept.
    kept_blocks.assign((xml.size() - release_first) / huge_page_size + 1, false);
    for (const std::size_t formula_at : index.formulas.master_formulas()) {
        xml::Scanner scanner(xml, formula_at);
        const xml::Token start = scanner.next();
        const std::size_t end = xml::skip_element(scanner, start).end;
        if (end <= release_first) continue;
        const std::size_t from = formula_at < release_first ? 0 : (formula_at - release_first) / huge_page_size;
        for (std::size_t block = from; block <= (end - 1 - release_first) / huge_page_size; ++block)
            kept_blocks[block] = true;
    }
}

void Worksheet::Sheet::release_rows_before(std::int64_t row) {
    const std::size_t place = index.first_row_from(row);
    const std::size_t end =
        place < index.rows.size() ? static_cast<std::size_t>(index.rows[place].begin) : index.rows_end;
    const std::lock_guard lock(release_mutex);
    if (newlines_before.empty()) start_release();
    for (;;) {
        const std::size_t begin = release_first + released_blocks * huge_page_size;
        if (begin + huge_page_size > end) break;
        const std::string_view block = std::string_view(xml).substr(begin, huge_page_size);
        const std::size_t last = block.rfind('\n');
        newlines_before.push_back(newlines_before.back() +
                                  static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n')));
        last_newline_before.push_back(last == npos ? last_newline_before.back() : begin + last);
        if (!kept_blocks[released_blocks]) release_huge_pages(xml.data() + begin, huge_page_size);
        ++released_blocks;
    }
}

std::string Worksheet::Sheet::position_of(std::size_t offset) const {
    const std::lock_guard lock(release_mutex);
    offset = std::min(offset, xml.size());
    if (released_blocks == 0 || offset < release_first) return xml::describe_position(xml, offset);
    // From the start of the block the offset lies in (one kept, when it lies before the blocks not
    // yet released), or of the first block not released.
    const std::size_t block = std::min((offset - release_first) / huge_page_size, released_blocks);
    const std::size_t base = release_first + block * huge_page_size;
    const std::string_view between = std::string_view(xml).substr(base, offset - base);
    const std::size_t line =
        newlines_before[block] + static_cast<std::size_t>(std::count(between.begin(), between.end(), '\n')) + 1;
    const std::size_t in_between = between.rfind('\n');
    const std::size_t last = in_between == npos ? last_newline_before[block] : base + in_between;
    const std::size_t column = last == npos ? offset + 1 : offset - last;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// ---------------------------------------------------------------------------------------------
// Changing

void Worksheet::Impl::check_limits(std::int64_t row, std::int64_t column, const char* action) const {
    if (row < 1 || row > max_rows || column < 1 || column > max_columns)
        throw Error("cannot " + std::string(action) + " row " + std::to_string(row) + ", column " +
                    std::to_string(column) + " of worksheet \"" + name + "\": a worksheet has rows 1 to " +
                    std::to_string(max_rows) + " and columns 1 to " + std::to_string(max_columns));
}

void Worksheet::Impl::refuse_array_part(std::int64_t row, std::int64_t column) const {
    const ArrayFormula* array = index.formulas.array_at(row, column);
    if (!array) return;
    throw Error("cannot change cell " + cell_name(row, column) + " of worksheet \"" + name + "\": it is part of " +
                (array->data_table ? "the data table " : "the array formula ") + array->ref.text());
}

// The format an absent cell shows: its row's when the row has customFormat, else its column's.
// One past the workbook's cell formats is refused as a cell's is (CellReader::value_of): the new
// cell would take on the meaning of a format the run adds.
std::uint32_t Worksheet::Impl::inherited_style(std::int64_t row, std::int64_t column) const {
    auto checked = [&](std::uint32_t style, const std::string& owner) {
        if (styles.names_file_format(style)) return style;
        styles.note_refused(style, owner + " of worksheet \"" + name + "\" (" + part_name + ")");
        throw Error("worksheet \"" + name + "\" (" + part_name + "): " + owner + " " +
                    style_past_formats(style, styles));
    };
    if (const RowEntry* entry = find_row(row)) {
        xml::Scanner scanner(xml, entry->begin);
        const xml::Token start = scanner.next();
        std::string_view custom, style_text;
        std::uint32_t style = 0;
        if (start.attribute("customFormat", custom) && (custom == "1" || custom == "true") &&
            start.attribute("s", style_text) && parse_index(style_text, style))
            return checked(style, "row " + std::to_string(row));
    }
    return checked(index.column_style(column), "column " + column_letters(column));
}

// A change is placed from its row's table decoded up to the first cell after it (which may lack r
// and need one once this cell is dropped); decoding that far now also finds any fault there while
// the caller can still say which file it is in, as saving decodes no further than that.
void Worksheet::Impl::decode_for_change(const CellAt& at) const {
    if (at.entry) layout_of(*at.entry, at.column + 1);
}

// The group whose master the cell is. Another cell with a ref naming the same group defines it a
// second time; no cell reads through it, so overwriting it hands nothing on.
std::optional<std::uint32_t> Worksheet::Impl::handed_on_group(const ParsedCell& cell, std::int64_t row,
                                                              std::int64_t column) const {
    if (cell.formula_attribute("ref").empty()) return std::nullopt;
    const std::optional<std::uint32_t> group = shared_group(cell);
    if (!group) return std::nullopt;
    const SharedFormula* master = index.formulas.master(*group);
    if (!master || master->row != row || master->column != column) return std::nullopt;
    return group;
}

// What replacing the cell's formula needs checked, checked before anything changes.
void Worksheet::Impl::check_formula_removal(const ParsedCell& cell, std::int64_t row, std::int64_t column) const {
    if (const std::optional<std::uint32_t> group = handed_on_group(cell, row, column);
        group && !moved_groups.contains(*group))
        check_group_rows(*group);
}

void Worksheet::Impl::note_formula_removed(const ParsedCell& cell, std::int64_t row, std::int64_t column) {
    removed_formula = true;
    if (const std::optional<std::uint32_t> group = handed_on_group(cell, row, column)) moved_groups.insert(*group);
}

// Saving hands a moved group's formula on by reading every cell of the range that holds the
// group's ref and cells: they are checked now, for the same reason as decode_for_change.
void Worksheet::Impl::check_group_rows(std::uint32_t group) const {
    if (!index.formulas.master(group)) return;
    const Range& cells = *index.formulas.cells(group);
    RowLayout layout;
    for (std::size_t place = index.first_row_from(cells.first_row);
         place < index.rows.size() && index.rows[place].number <= cells.last_row; ++place) {
        decoder.decode_whole(index.rows[place], layout);
        for (const CellSlot& slot : layout.cells)
            if (slot.column >= cells.first_column && slot.column <= cells.last_column)
                parse_cell(xml, slot.begin, index.markup.main);
    }
}

// The cell's change, placed in its row from the row's table (decoded by decode_for_change), so
// that saving splices it in without decoding the row again.
CellChange& Worksheet::Impl::change_at(CellAt& at) {
    CellChange& change = at.change ? changes.edit(*at.change) : changes.obtain(at.row_index, at.row, at.column);
    at.change = &change;
    if (!change.placed() && at.entry) {
        if (const std::optional<CellPlacement> placement =
                place_in_row(*at.entry, layout_of(*at.entry, at.column + 1), at.column))
            changes.place(change, *placement);
    }
    return change;
}

void Worksheet::Impl::set_cell_xml(CellAt& at, std::string_view cell_xml, const CellValue& value) {
    CellChange& change = change_at(at);
    changes.set_xml(change, cell_xml, value.hash());
    change.dropped = false;
    change.restyled = false;
    changed = true;
}

void Worksheet::Impl::store(std::int64_t row, std::int64_t column, const CellValue& value) {
    check_limits(row, column, "store a value into");
    CellAt at = locate(row, column);
    const std::optional<ParsedCell> cell = current_cell(at);
    // The cell already reads as this value: it keeps its content exactly (formula, array, cm/vm).
    if (value_of(at, cell) == value) return;
    store_at(at, cell, value);
}

void Worksheet::Impl::store_at(CellAt& at, const std::optional<ParsedCell>& cell, const CellValue& value) {
    const std::int64_t row = at.row, column = at.column;
    refuse_array_part(row, column);
    if (value.kind() == CellValue::Kind::real && !std::isfinite(value.as_real()))
        throw Error("cannot store " + value.render() + " into cell " + cell_name(row, column) + " of worksheet \"" +
                    name + "\": a worksheet holds only finite numbers");
    decode_for_change(at);
    // Everything that may refuse the store (a fault in a moved formula group, a format the styles
    // cannot add) comes before the first change.
    const bool formula = cell && cell->has_formula();
    if (formula) check_formula_removal(*cell, row, column);
    const bool drop = value.is_empty() && !cell->has_style;
    if (!drop) {
        cell_buffer.clear();
        writer.append_stored_cell(cell_buffer, cell ? &*cell : nullptr, index.cell_tag_for_new,
                                  cell ? 0 : inherited_style(row, column), row, column, value);
    }
    if (formula) note_formula_removed(*cell, row, column);
    if (drop) {
        CellChanges::drop(change_at(at));
        changed = true;
        return;
    }
    set_cell_xml(at, cell_buffer, value);
    if (index.has_dimension && !value.is_empty()) used.include(row, column);
}

// The cell's start tag is checked before the row is decoded past the cell, so a fault in it throws
// what a read of the cell would throw.
void Worksheet::Impl::fill(std::int64_t row, std::int64_t column) {
    check_limits(row, column, "fill");
    CellAt at = locate(row, column);
    fill_at(at, current_style(at));
}

void Worksheet::Impl::fill_at(CellAt& at, std::optional<std::uint32_t> present) {
    decode_for_change(at);
    if (present) {
        // The format first: the styles may refuse to add it, and then nothing has changed.
        const std::uint32_t style = styles.highlighted(*present);
        CellChange& change = change_at(at);
        change.restyled = true;
        change.style = style;
        changed = true;
    } else {
        cell_buffer.clear();
        cell_buffer += '<';
        cell_buffer += index.cell_tag_for_new;
        cell_buffer += " r=\"";
        cell_buffer += cell_name(at.row, at.column);
        cell_buffer += '"';
        append_number_attribute(cell_buffer, "s", styles.highlighted(inherited_style(at.row, at.column)));
        cell_buffer += "/>";
        set_cell_xml(at, cell_buffer, CellValue());
    }
    if (index.has_dimension) used.include(at.row, at.column);
}

// read(), then store() and fill() as the rule asks, on one finding of the cell. Beyond the
// format's limits the cell reads as empty and every store is refused by check_limits, as store()
// refuses it. The store's faults leave as StoreRefused, its malformed XML with the message the
// façade gives it; the read's and the fill's leave as they are, for the façade.
MergedCell Worksheet::Impl::merge_value(std::int64_t row, std::int64_t column, const CellValue& value,
                                        const MergeRule& rule) {
    const bool inside = row >= 1 && row <= max_rows && column >= 1 && column <= max_columns;
    CellAt at;
    std::optional<ParsedCell> cell;
    MergedCell merged;
    if (inside) {
        at = locate(row, column);
        cell = current_cell(at);
        merged.before = value_of(at, cell);
    }
    const bool same = merged.before == value;
    if (!same && !rule.replace && !merged.before.is_empty()) {
        merged.outcome = MergedCell::Outcome::kept;
        return merged;
    }
    if (!same && !rule.may_change) {
        merged.outcome = MergedCell::Outcome::refused;
        return merged;
    }
    try {
        check_limits(row, column, "store a value into");
        if (!same) store_at(at, cell, value);
    } catch (const SyntaxError& error) {
        throw StoreRefused(malformed(error).what());
    } catch (const Error& error) {
        throw StoreRefused(error.what());
    }
    if (rule.highlight) {
        // A cell of the file left as it was has the format it was read with (and checked by the
        // read); a changed one, the one its change gives it.
        std::optional<std::uint32_t> present;
        if (at.change)
            present = current_style(at);
        else if (cell)
            present = cell->style;
        fill_at(at, present);
    }
    return merged;
}

// ---------------------------------------------------------------------------------------------
// The façade: every SyntaxError becomes the one message of a malformed sheet.

namespace {

template <typename Impl, typename Operation>
auto checked(const Impl& impl, Operation&& operation) {
    try {
        return operation();
    } catch (const SyntaxError& error) {
        throw impl.malformed(error);
    }
}

}  // namespace

Worksheet::Worksheet(std::string name, std::string part_name, ByteBuffer xml, const SharedStrings& strings,
                     Styles& styles, bool date1904)
    : sheet_(
          std::make_unique<Sheet>(std::move(name), std::move(part_name), std::move(xml), strings, styles, date1904)) {
    checked(*sheet_, [&] { sheet_->open(); });
    impl_ = std::make_unique<Impl>(*sheet_, 0, sheet_->index.rows.size());
}

Worksheet::Worksheet(std::string name, std::string part_name, std::string_view xml, const SharedStrings& strings,
                     Styles& styles, bool date1904)
    : Worksheet(std::move(name), std::move(part_name), ByteBuffer::copy_of(xml), strings, styles, date1904) {}

Worksheet::~Worksheet() = default;

const std::string& Worksheet::name() const { return impl_->name; }
const std::string& Worksheet::part_name() const { return impl_->part_name; }

CellValue Worksheet::read(std::int64_t row, std::int64_t column) const {
    if (row < 1 || row > max_rows || column < 1 || column > max_columns) return CellValue();
    return checked(*impl_, [&] { return impl_->read(row, column); });
}

void Worksheet::read_rows(std::int64_t first_row, std::span<const std::int64_t> columns, std::span<CellValue> values,
                          std::int64_t& rows_done) const {
    checked(*impl_, [&] { impl_->read_rows(first_row, columns, values, rows_done); });
}

void Worksheet::view_rows(std::int64_t first_row, std::span<const std::int64_t> columns, std::span<CellView> views,
                          std::int64_t& rows_done, TextArena& kept) const {
    checked(*impl_, [&] { impl_->view_rows(first_row, columns, views, rows_done, kept); });
}

void Worksheet::store(std::int64_t row, std::int64_t column, const CellValue& value) {
    checked(*impl_, [&] { impl_->store(row, column, value); });
}

void Worksheet::fill(std::int64_t row, std::int64_t column) {
    checked(*impl_, [&] { impl_->fill(row, column); });
}

MergedCell Worksheet::merge_value(std::int64_t row, std::int64_t column, const CellValue& value,
                                  const MergeRule& rule) {
    return checked(*impl_, [&] { return impl_->merge_value(row, column, value, rule); });
}

namespace {

void prefetch_entry_of(const SheetIndex& index, std::int64_t row) {
    if (const std::size_t place = index.place_without_gaps(row); place != SheetIndex::no_place)
        __builtin_prefetch(&index.rows[place]);
}

// The row's start tag and first cells (a row of ten cells is a few hundred bytes), and where its
// changes are chained.
void prefetch_cells_of(const SheetIndex& index, const ByteBuffer& xml, const CellChanges& changes, std::int64_t row) {
    const std::size_t place = index.place_without_gaps(row);
    if (place == SheetIndex::no_place || index.rows[place].number != row) return;
    const RowEntry& entry = index.rows[place];
    constexpr std::uint64_t line = 64, lines = 6;
    for (std::uint64_t at = entry.begin; at < entry.end && at < entry.begin + lines * line; at += line)
        __builtin_prefetch(xml.data() + at);
    changes.prefetch(place);
}

}  // namespace

void Worksheet::prefetch_entry(std::int64_t row) const { prefetch_entry_of(impl_->index, row); }

void Worksheet::prefetch_cells(std::int64_t row) const {
    prefetch_cells_of(impl_->index, impl_->xml, impl_->changes, row);
}

std::int64_t Worksheet::last_row() const {
    const std::vector<RowEntry>& rows = impl_->index.rows;
    return std::max<std::int64_t>(rows.empty() ? 0 : rows.back().number, impl_->changes.last_new_row());
}

std::int64_t Worksheet::last_column(std::int64_t row) const {
    std::int64_t last = 0;
    if (const RowEntry* entry = impl_->find_row(row)) last = entry->last_column;
    if (!impl_->changes.empty()) last = std::max(last, impl_->changes.last_column(impl_->row_index_of(row), row));
    return last;
}

bool Worksheet::changed() const { return impl_->changed; }
bool Worksheet::removed_formula() const { return impl_->removed_formula; }

std::string Worksheet::serialize() const {
    return checked(*impl_, [&] {
        SavedRowsCheck check(impl_->context, impl_->index.markup, impl_->changes);
        return splice_rows(impl_->xml, impl_->index, SheetEdits{impl_->changes, impl_->moved_groups, impl_->used},
                           check);
    });
}

void Worksheet::serialize(ByteSink& sink) const {
    checked(*impl_, [&] {
        SavedRowsCheck check(impl_->context, impl_->index.markup, impl_->changes);
        splice_rows(impl_->xml, impl_->index, SheetEdits{impl_->changes, impl_->moved_groups, impl_->used}, sink,
                    check);
    });
}

void Worksheet::release_rows_before(std::int64_t row) {
    checked(*sheet_, [&] { sheet_->release_rows_before(row); });
}

void Worksheet::release() {
    Impl& impl = *impl_;
    sheet_->xml = ByteBuffer();
    std::vector<RowEntry>().swap(sheet_->index.rows);
    sheet_->index.formulas.clear();
    impl.changes = CellChanges();
    impl.moved_groups.clear();
    impl.cached_row = 0;
    impl.cached_layout = RowLayout();
    impl.row_hint = 0;
}

// ---------------------------------------------------------------------------------------------
// Edits of ranges of rows, joined in row order.

void Worksheet::Impl::join(Impl& edit) {
    changes.append(edit.changes);
    moved_groups.merge(edit.moved_groups);
    if (edit.used != index.dimension) {
        used.include(edit.used.first_row, edit.used.first_column);
        used.include(edit.used.last_row, edit.used.last_column);
    }
    changed = changed || edit.changed;
    removed_formula = removed_formula || edit.removed_formula;
}

Worksheet::RowsEdit::RowsEdit(std::unique_ptr<Impl> impl, std::int64_t first_row, std::int64_t end_row)
    : impl_(std::move(impl)), first_row_(first_row), end_row_(end_row) {}
Worksheet::RowsEdit::RowsEdit(RowsEdit&&) noexcept = default;
Worksheet::RowsEdit& Worksheet::RowsEdit::operator=(RowsEdit&&) noexcept = default;
Worksheet::RowsEdit::~RowsEdit() = default;

MergedCell Worksheet::RowsEdit::merge_value(std::int64_t row, std::int64_t column, const CellValue& value,
                                            const MergeRule& rule, bool in_order) {
    if (row < first_row_ || row >= end_row_)
        throw std::logic_error("worksheet \"" + impl_->name + "\": row " + std::to_string(row) +
                               " merged into an edit of other rows");
    if (in_order) return checked(*impl_, [&] { return impl_->merge_value(row, column, value, rule); });
    const Styles::Frozen frozen;
    return checked(*impl_, [&] { return impl_->merge_value(row, column, value, rule); });
}

void Worksheet::RowsEdit::prefetch_entry(std::int64_t row) const { prefetch_entry_of(impl_->index, row); }

void Worksheet::RowsEdit::prefetch_cells(std::int64_t row) const {
    prefetch_cells_of(impl_->index, impl_->xml, impl_->changes, row);
}

std::vector<Worksheet::RowsEdit> Worksheet::edit_rows(std::span<const std::int64_t> first_rows) {
    if (impl_->changed || !impl_->changes.empty())
        throw std::logic_error("worksheet \"" + impl_->name + "\": edits of rows start from an unchanged sheet");
    const SheetIndex& index = sheet_->index;
    std::vector<RowsEdit> edits;
    edits.reserve(first_rows.size());
    for (std::size_t i = 0; i < first_rows.size(); ++i) {
        const std::int64_t first = first_rows[i];
        // The last range has no end: a row past the format's limits is refused as the sheet refuses it.
        const std::int64_t end =
            i + 1 < first_rows.size() ? first_rows[i + 1] : std::numeric_limits<std::int64_t>::max();
        if (end <= first) throw std::logic_error("edits of rows: the ranges are not in order");
        const std::size_t first_place = index.first_row_from(first);
        const std::size_t end_place = index.first_row_from(end);
        edits.push_back(RowsEdit(std::make_unique<Impl>(*sheet_, first_place, end_place - first_place), first, end));
    }
    return edits;
}

void Worksheet::join(std::vector<RowsEdit>& edits) {
    std::size_t changes = 0, xml_bytes = 0;
    for (const RowsEdit& edit : edits) {
        changes += edit.impl_->changes.count();
        xml_bytes += edit.impl_->changes.xml_bytes();
    }
    impl_->changes.reserve_more(changes, xml_bytes);
    for (RowsEdit& edit : edits) {
        impl_->join(*edit.impl_);
        edit.impl_.reset();  // its memory goes back before the next is copied
    }
    edits.clear();
}

}  // namespace sheetmerge::workbook
