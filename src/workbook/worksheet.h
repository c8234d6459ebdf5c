#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cell_value.h"
#include "cell_view.h"
#include "error.h"
#include "large_memory.h"
#include "sheet_limits.h"
#include "text_arena.h"

namespace sheetmerge {
class ByteSink;
}

namespace sheetmerge::workbook {

class SharedStrings;
class Styles;

// How Worksheet::merge_value treats a cell that does not read as the value already.
struct MergeRule {
    bool replace = false;    // store over a non-empty cell (otherwise it is kept)
    bool may_change = true;  // false: refuse, rather than store, where a cell not kept would change
    bool highlight = false;  // fill the cell once it holds the value
};

// What Worksheet::merge_value did with a cell, and what the cell read as before.
struct MergedCell {
    enum class Outcome {
        stored,   // the cell reads as the value now (it may have read so before), filled when asked
        kept,     // a non-empty cell with another value, not to be replaced: nothing changed
        refused,  // the cell would have changed, which the rule forbids: nothing changed
    };
    Outcome outcome = Outcome::stored;
    CellValue before;
};

// What Worksheet::merge_value throws when the store itself fails, rather than reading the cell or
// filling it, so that the caller can say which store it was. The message is the one store() throws.
class StoreRefused : public Error {
public:
    using Error::Error;
};

// One worksheet part. The XML is kept as inflated; a scanner indexes its rows by number when the
// sheet is opened and decodes a row's cells when the row is first read. Saving copies the XML with
// the changed rows spliced in, so untouched rows and everything outside <sheetData> keep their bytes.
class Worksheet {
    struct Sheet;  // what the sheet and its edits share
    struct Impl;   // changes to it

public:
    static constexpr std::int64_t max_rows = sheetmerge::max_rows;
    static constexpr std::int64_t max_columns = sheetmerge::max_columns;

    // Checks the text (xml_chars.h), then indexes the rows; throws Error naming the sheet and part
    // when the XML is malformed, the text's first fault before any other.
    Worksheet(std::string name, std::string part_name, ByteBuffer xml, const SharedStrings& strings, Styles& styles,
              bool date1904);
    // The same on a copy of `xml`.
    Worksheet(std::string name, std::string part_name, std::string_view xml, const SharedStrings& strings,
              Styles& styles, bool date1904);
    ~Worksheet();
    Worksheet(const Worksheet&) = delete;
    Worksheet& operator=(const Worksheet&) = delete;

    /// Used by tests.
    const std::string& name() const;
    const std::string& part_name() const;

    // The value of the cell at (row, column), both from 1. Beyond the format's limits, or where the
    // sheet holds nothing, the cell is empty. Never changes anything but what the styles note of a
    // cell refused for naming a cell format the workbook does not have (cell_read.h: value_of),
    // which no format added later may then take.
    CellValue read(std::int64_t row, std::int64_t column) const;
    // The cells of `columns` in the rows from `first_row` down, row after row: `values` holds
    // columns.size() cells a row (in the order of `columns`), as many rows as it has room for. Each
    // is exactly what read() gives, each row's cells decoded once for all the columns. Uses nothing
    // of the sheet's own state, so several threads may read at once, as long as nothing is stored
    // or filled: a sheet that has been changed is refused (std::logic_error). `rows_done` counts the
    // rows complete so far; at the first cell that read() would refuse (cells in row order, and in
    // the order of `columns` within a row) it throws read()'s error, the rows before it complete.
    void read_rows(std::int64_t first_row, std::span<const std::int64_t> columns, std::span<CellValue> values,
                   std::int64_t& rows_done) const;
    // The same cells as views of what read() gives, with the same checks, failures and threads
    // (but a cell refused for its format is not noted as read() notes it: a scan that reaches it
    // reads it to fail there): a
    // text the file holds as it reads (a shared string, plain character data) is viewed where it
    // lies, in the sheet's XML or the workbook's shared strings, and any other is decoded into
    // `kept`, so reading a long text costs no copy of it. The views stay valid while the workbook
    // and `kept` live and the sheet is neither changed nor released.
    void view_rows(std::int64_t first_row, std::span<const std::int64_t> columns, std::span<CellView> views,
                   std::int64_t& rows_done, TextArena& kept) const;
    // Puts `value` into the cell, replacing any formula; the cell reads back as `value` in this run
    // and after saving. A cell that already reads equal to `value` (CellValue equality) keeps its
    // content exactly, formula and array included. Throws Error for any other store into a cell
    // that is part of a multi-cell array formula, for a cell that read() refuses, for a new cell
    // whose row or column names a cell format the workbook does not have, and where the value needs
    // a cell format added once such a refused cell has been met (styles.h: note_refused).
    void store(std::int64_t row, std::int64_t column, const CellValue& value);
    // Gives the cell the red solid highlight fill, keeping its value and other formatting. Refused
    // as store() is for a format the workbook does not have: the cell's, its row's or column's for
    // a new cell, or where the highlighted format would be added once such a cell has been met.
    void fill(std::int64_t row, std::int64_t column);
    // Reads the cell, then keeps it (a non-empty cell of another value, without rule.replace),
    // refuses it (any other cell of another value, without rule.may_change) or stores `value` into
    // it and, with rule.highlight, fills it; the cell is found and decoded once. Does exactly what
    // read(), then store() and fill() do one after the other, and fails where they fail, with their
    // messages: read()'s and fill()'s failures throw Error, store()'s throw StoreRefused. A cell that
    // reads as `value` is never kept nor refused.
    MergedCell merge_value(std::int64_t row, std::int64_t column, const CellValue& value, const MergeRule& rule);

    // Visiting many rows in an order of their own waits mostly on memory. Asking for a row's
    // entry some visits ahead, then for its cells a few visits ahead, lets those waits overlap.
    // Changes nothing and throws nothing.
    void prefetch_entry(std::int64_t row) const;
    void prefetch_cells(std::int64_t row) const;

    // Upper bounds: every row above last_row() and every cell of `row` right of last_column(row)
    // reads as empty. 0 when there is nothing.
    std::int64_t last_row() const;
    std::int64_t last_column(std::int64_t row) const;

    bool changed() const;          // a value or a fill was stored
    bool removed_formula() const;  // a stored value replaced a formula (calcChain.xml must go)

    // The part's XML with the changed rows spliced in and <dimension> grown if the used range grew.
    // Each rebuilt row is read back from the bytes made for it (saved_rows_check.h): one that does
    // not read as what was stored and filled, a fault of the tool, throws SaveCheckFault.
    /// Used by tests and the fuzz targets.
    std::string serialize() const;
    // The same bytes, written to `sink` a piece at a time as they are made.
    void serialize(ByteSink& sink) const;
    // For a read that goes once through the rows from the top, as the export does: returns to the
    // system the memory of the XML before row `row`, in whole huge pages, but for what reading a
    // later row may need (a shared formula's text). A row above `row` must not be read again (nor
    // anything stored or saved); rows from `row` on read as before, also while this runs on another
    // thread, and the line and column that a later error names stay right. A call with a row
    // above one released before releases nothing more.
    void release_rows_before(std::int64_t row);
    // Frees the XML and the row index, for a sheet that will not be read again.
    /// Used by tests.
    void release();

    // Merges into one range of the sheet's rows, kept apart from the sheet until it is joined to it,
    // so that the ranges of one sheet can be merged on several threads at once, each range on one.
    class RowsEdit {
    public:
        RowsEdit(RowsEdit&&) noexcept;
        RowsEdit& operator=(RowsEdit&&) noexcept;
        ~RowsEdit();

        // Worksheet::merge_value for a cell of the range's rows, as the sheet would do it with the
        // edit's earlier merges made to it. With `in_order` false the merge may run beside others:
        // where it would change the workbook's styles (add a cell format, note a refused cell) it
        // throws StylesFrozen (styles.h) instead; the cell then holds its value already, or nothing
        // changed, and merging it again in order does the rest, as the one merge would have.
        // Throws std::logic_error for a row outside the range.
        MergedCell merge_value(std::int64_t row, std::int64_t column, const CellValue& value, const MergeRule& rule,
                               bool in_order);
        // Worksheet::prefetch_entry and prefetch_cells, for this edit.
        void prefetch_entry(std::int64_t row) const;
        void prefetch_cells(std::int64_t row) const;

    private:
        friend class Worksheet;
        RowsEdit(std::unique_ptr<Impl> impl, std::int64_t first_row, std::int64_t end_row);
        std::unique_ptr<Impl> impl_;
        std::int64_t first_row_;
        std::int64_t end_row_;
    };
    // Edits of the rows from first_rows[i] up to first_rows[i + 1] (the last of all rows from its own),
    // `first_rows` rising. The sheet must not have been changed (std::logic_error otherwise), nor be
    // changed or read while the edits are made: until they are joined it does not show them.
    std::vector<RowsEdit> edit_rows(std::span<const std::int64_t> first_rows);
    // Takes on the changes of `edits` (made by edit_rows), in row order, and lets them go: the sheet
    // is then as if every merge of each edit had been made to it, whatever the order between edits.
    void join(std::vector<RowsEdit>& edits);

private:
    std::unique_ptr<Sheet> sheet_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sheetmerge::workbook
