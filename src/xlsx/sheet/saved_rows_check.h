#pragma once

// The check of the rows a save rebuilt, made on the bytes the save produced for them, as they are
// produced; see saved_rows_check.cpp for its contract.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cell_changes.h"
#include "cell_read.h"
#include "sheet_rows.h"

namespace sheetmerge::workbook {

class SavedRowsCheck {
public:
    static constexpr std::size_t none = std::string_view::npos;

    // `sheet` reads the cells (its XML is the file's), `markup` names the sheet's elements and
    // `changes` are what the rows were rebuilt from; all must outlive the check.
    SavedRowsCheck(const SheetContext& sheet, const SheetMarkup& markup, const CellChanges& changes);
    // Stops the checks still running, without their results.
    ~SavedRowsCheck();
    SavedRowsCheck(const SavedRowsCheck&) = delete;
    SavedRowsCheck& operator=(const SavedRowsCheck&) = delete;

    // What the splicer reports while it builds rebuilt rows into its buffer, as offsets into it: a
    // row's start (with the file's row, none for a new row) and its end, and between them every
    // change of the row in column order (begin == end for a dropped cell: where it was) and every
    // cell a shared formula's new master was patched into, each with the file's cell it replaces
    // (original_begin == original_end where the file has none: where it goes in the file's row;
    // none in a new row). Offsets into the file are offsets of its XML.
    void row_begins(std::int64_t number, std::size_t at, std::size_t original_begin, std::size_t original_end);
    void cell_written(const CellChange& change, std::size_t begin, std::size_t end, std::size_t original_begin,
                      std::size_t original_end);
    void patch_written(std::int64_t column, std::size_t begin, std::size_t end, std::size_t original_begin,
                       std::size_t original_end);
    void row_ends(std::size_t at);

    // The splicer's buffer, once it holds enough rows (and the sink has its bytes): taken over, left
    // empty, and its rows checked on a worker thread while the splicer goes on (here, when one
    // thread is all there is).
    void take(std::string& buffer);
    // The splicer's last rows: checks them, waits for every check, and throws SaveCheckFault for
    // the first fault in row order.
    void finish(std::string& buffer);

private:
    struct Batch;

public:
    // Rows made into a buffer of their own (a range of rows spliced on another thread): reported
    // to a Rows as they would be to the check, with offsets into that buffer, then handed over
    // with it by take(buffer, rows), in row order among the check's other rows.
    class Rows;
    void take(std::string& buffer, Rows& rows);

private:
    // What the check needs of a change, copied while the splicer has it at hand.
    struct Cell {
        enum class Kind : std::uint8_t { stored, restyled, dropped, patched };
        std::size_t begin;
        std::size_t end;
        std::size_t original_begin;
        std::size_t original_end;
        std::uint64_t value_hash;  // stored: of the value its XML was made for
        std::int64_t column;
        std::uint32_t style;  // the format a fill gave it
        Kind kind;
        bool restyled;
    };
    struct Row {
        std::int64_t number;
        std::size_t begin;
        std::size_t end;
        std::size_t original_begin;
        std::size_t original_end;
        std::size_t first_cell;
        std::size_t cell_count;
    };
    struct Batch {
        std::vector<Row> rows;
        std::vector<Cell> cells;
    };
    class Workers;
    friend class Rows;

    void check(std::string_view bytes, const Batch& batch) const;
    // Pairs of formats found to show a number alike.
    struct StyleMemo {
        static constexpr std::size_t size = 64;
        struct Pair {
            std::uint32_t style = 0;
            std::uint32_t original_style = 0;
        };
        Pair pairs[size];
    };
    void check_row(std::string_view bytes, const Batch& batch, const Row& row, const CellReader& reader,
                   StyleMemo& memo) const;
    bool same_between_changes(std::string_view produced, std::size_t tag_end, std::size_t content_end,
                              std::string_view name, const Batch& batch, const Row& row) const;
    void check_cells_accounted(std::string_view produced, const Batch& batch, const Row& row) const;
    bool restyled_row(std::string_view produced, const Batch& batch, const Row& row, StyleMemo& memo) const;

    const SheetContext& sheet_;
    const SheetMarkup& markup_;
    const CellChanges& changes_;
    unsigned threads_;
    std::unique_ptr<Rows> current_;  // the rows in the splicer's buffer
    std::unique_ptr<Workers> workers_;
};

class SavedRowsCheck::Rows {
public:
    explicit Rows(const CellChanges& changes);
    ~Rows();
    Rows(Rows&&) noexcept;
    Rows& operator=(Rows&&) noexcept;

    // As SavedRowsCheck's reports of the same names.
    void row_begins(std::int64_t number, std::size_t at, std::size_t original_begin, std::size_t original_end);
    void cell_written(const CellChange& change, std::size_t begin, std::size_t end, std::size_t original_begin,
                      std::size_t original_end);
    void patch_written(std::int64_t column, std::size_t begin, std::size_t end, std::size_t original_begin,
                       std::size_t original_end);
    void row_ends(std::size_t at);

    bool empty() const;

private:
    friend class SavedRowsCheck;
    const CellChanges* changes_;
    std::unique_ptr<Batch> batch_;
};

}  // namespace sheetmerge::workbook
