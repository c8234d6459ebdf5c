// The key index in two steps. The column's cells are read as views in chunks of rows, on several
// threads where there are many: each chunk notes where its empty cells fall and where a cell could
// not be read, and chunks that the scan cannot reach are not read. Then, on one thread, the scan is
// followed over the chunks in row order to where it ends, and the keys of the rows it reads are
// entered in that order, so the first row of each key wins as in the scan itself.
#include "join_index.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "error.h"
#include "parallel_tasks.h"
#include "worksheet.h"

namespace sheetmerge {

namespace {

// Bytes of a fixed-size number, for the key's byte form.
template <typename Number>
std::string_view number_bytes(const Number& number, char (&buffer)[8]) {
    static_assert(sizeof(Number) == sizeof buffer);
    std::memcpy(buffer, &number, sizeof number);
    return std::string_view(buffer, sizeof buffer);
}

// murmur3's finaliser: every bit of the input reaches the low bits (the slot) and the high ones
// (the stored check).
std::uint64_t mixed(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// CellValue equality by classes: texts by their bytes; integers, truth values (1 and 0) and reals
// that equal an int64 exactly as that integer; other reals by their bits (no zero and no NaN
// among them, so equal bits are equal values); date-times by their microseconds. A NaN equals
// nothing and gets no key.
std::optional<char> encode_key(const CellView& value, char (&buffer)[8], std::string_view& bytes) {
    std::int64_t integer = 0;
    switch (value.kind()) {
        case CellValue::Kind::empty:
            return std::nullopt;
        case CellValue::Kind::text:
            bytes = value.as_text();
            return 't';
        case CellValue::Kind::integer:
            integer = value.as_integer();
            break;
        case CellValue::Kind::boolean:
            integer = value.as_boolean() ? 1 : 0;
            break;
        case CellValue::Kind::real: {
            const double real = value.as_real();
            if (std::isnan(real)) return std::nullopt;
            if (!exact_integer(real, integer)) {
                bytes = number_bytes(real, buffer);
                return 'r';
            }
            break;
        }
        case CellValue::Kind::date_time:
            bytes = number_bytes(value.as_date_time().micros(), buffer);
            return 'd';
    }
    bytes = number_bytes(integer, buffer);
    return 'i';
}

// What reading one chunk of the column found.
struct ColumnChunk {
    bool read = false;
    std::int64_t rows_done = 0;
    std::int64_t empty_cells = 0;  // among the rows done
    std::exception_ptr error;      // an unreadable cell's, at the row after the rows done
    std::exception_ptr failure;    // a fault of the reading itself (no memory)
    TextArena kept;
};

}  // namespace

JoinIndex::JoinIndex(const workbook::Worksheet& sheet, std::int64_t column, std::int64_t max_erow, unsigned threads,
                     std::int64_t chunk_rows) {
    read_column(sheet, column, max_erow, threads, chunk_rows);
    enter_keys();
}

void JoinIndex::read_column(const workbook::Worksheet& sheet, std::int64_t column, std::int64_t max_erow,
                            unsigned threads, std::int64_t chunk_rows) {
    if (max_erow <= 0) return;  // the scan reads no cell
    // Past the last row that holds anything every read is empty: no key can be found there, and
    // an empty key would be found at the first such row if the limit lets the scan get that far.
    const std::int64_t last = std::min<std::int64_t>(sheet.last_row(), workbook::Worksheet::max_rows);
    if (sheet.changed()) return scan_changed_column(sheet, column, max_erow, last);
    const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(last, 0));
    const auto per_chunk = static_cast<std::size_t>(std::max<std::int64_t>(chunk_rows, 1));
    std::vector<ColumnChunk> chunks((rows + per_chunk - 1) / per_chunk);
    cells_.resize(rows);
    const std::int64_t columns[] = {column};
    std::atomic<std::size_t> needed_up_to{chunks.size()};
    const auto read_chunk = [&](std::size_t c) {
        if (c > needed_up_to.load()) return;
        ColumnChunk& chunk = chunks[c];
        const std::size_t first = c * per_chunk;
        const std::span<CellView> views = std::span<CellView>(cells_).subspan(first, std::min(per_chunk, rows - first));
        try {
            try {
                sheet.view_rows(static_cast<std::int64_t>(first) + 1, columns, views, chunk.rows_done, chunk.kept);
            } catch (const Error&) {
                chunk.error = std::current_exception();
            }
            for (std::int64_t i = 0; i < chunk.rows_done; ++i)
                if (views[static_cast<std::size_t>(i)].is_empty()) ++chunk.empty_cells;
        } catch (...) {
            chunk.failure = std::current_exception();
        }
        chunk.read = true;
        // The scan ends in this chunk or at its unreadable cell: those after it are not needed.
        if (chunk.error || chunk.failure || chunk.empty_cells >= max_erow) {
            std::size_t up_to = needed_up_to.load();
            while (c < up_to && !needed_up_to.compare_exchange_weak(up_to, c)) {
            }
        }
    };
    run_tasks(chunks.size(), chunks.size() > 1 ? threads : 1, read_chunk);

    // The scan over the chunks in row order, to the row where it ends.
    std::int64_t empty_count = 0;
    std::size_t scanned = 0;  // rows read by the scan
    bool ended = false;
    for (std::size_t c = 0; c < chunks.size() && !ended; ++c) {
        ColumnChunk& chunk = chunks[c];
        if (!chunk.read) throw std::logic_error("the key index skipped a chunk the scan reaches");
        if (chunk.failure) std::rethrow_exception(chunk.failure);
        for (std::int64_t i = 0; i < chunk.rows_done; ++i) {
            if (empty_count >= max_erow) {
                ended = true;
                break;
            }
            if (cells_[scanned].is_empty()) {
                if (!first_empty_row_) first_empty_row_ = static_cast<std::int64_t>(scanned) + 1;
                ++empty_count;
            }
            ++scanned;
        }
        kept_.push_back(std::move(chunk.kept));
        if (ended || empty_count >= max_erow) {
            ended = true;
        } else if (chunk.error) {
            // Every scan that gets here without a match fails here: nothing below can be reached.
            // The cell is read once more as the scan reads it, so that it is noted as such a read
            // notes it (a format the workbook does not have).
            ended = true;
            try {
                (void)sheet.read(static_cast<std::int64_t>(scanned) + 1, column);
                unreadable_ = chunk.error;
            } catch (const Error&) {
                unreadable_ = std::current_exception();
            }
        }
    }
    if (!ended && !first_empty_row_ && last + 1 <= workbook::Worksheet::max_rows) first_empty_row_ = last + 1;
    cells_.resize(scanned);
    if (scanned < cells_.capacity() / 2) cells_.shrink_to_fit();
}

// A sheet already changed is read cell by cell, as the scan reads it, each text kept.
void JoinIndex::scan_changed_column(const workbook::Worksheet& sheet, std::int64_t column, std::int64_t max_erow,
                                    std::int64_t last) {
    cells_.clear();
    TextArena& kept = kept_.emplace_back();
    std::int64_t empty_count = 0;
    for (std::int64_t row = 1; empty_count < max_erow; ++row) {
        if (row > last) {
            if (!first_empty_row_ && row <= workbook::Worksheet::max_rows) first_empty_row_ = row;
            break;
        }
        CellValue value;
        try {
            value = sheet.read(row, column);
        } catch (const Error&) {
            unreadable_ = std::current_exception();
            break;
        }
        if (value.is_empty()) {
            if (!first_empty_row_) first_empty_row_ = row;
            ++empty_count;
        }
        const CellView cell = CellView::of(value);
        cells_.push_back(cell.kind() == CellValue::Kind::text ? CellView::text(kept.keep(cell.as_text())) : cell);
    }
}

void JoinIndex::enter_keys() {
    std::size_t keys = 0;
    for (const CellView& cell : cells_)
        if (!cell.is_empty()) ++keys;
    // At most one key per row, so a table of twice the keys never fills beyond half.
    slots_.assign(std::bit_ceil(2 * std::max<std::size_t>(keys, 4)), Slot{0, 0});
    // Entering a key waits on its slot: each key's slot is fetched when its hash is known, and the
    // key entered a few keys later, still in row order.
    struct Pending {
        std::uint32_t row;
        std::uint64_t hash;
    };
    constexpr std::size_t in_flight = 16;
    std::array<Pending, in_flight> pending{};
    std::size_t queued = 0;
    const auto enter = [&](const Pending& next) {
        char buffer[8];
        std::string_view bytes;
        const Key key{*encode_key(cells_[next.row - 1], buffer, bytes), bytes};
        Slot& slot = slots_[probe(key, next.hash)];
        if (slot.row == 0) slot = Slot{static_cast<std::uint32_t>(next.hash >> 32), next.row};
        // else an earlier row holds the key: the first row wins
    };
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        char buffer[8];
        std::string_view bytes;
        const auto tag = encode_key(cells_[i], buffer, bytes);
        if (!tag) continue;
        const std::uint64_t hash = hash_of(Key{*tag, bytes});
        __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
        Pending& next = pending[queued++ % in_flight];
        if (queued > in_flight) enter(next);
        next = Pending{static_cast<std::uint32_t>(i + 1), hash};
    }
    for (std::size_t i = queued > in_flight ? queued - in_flight : 0; i < queued; ++i) enter(pending[i % in_flight]);
}

std::optional<std::int64_t> JoinIndex::find(const CellValue& key) const {
    std::optional<std::int64_t> row;
    char buffer[8];
    std::string_view bytes;
    if (key.is_empty()) {
        row = first_empty_row_;
    } else if (const auto tag = encode_key(CellView::of(key), buffer, bytes)) {
        const Key sought{*tag, bytes};
        const Slot& slot = slots_[probe(sought, hash_of(sought))];
        if (slot.row != 0) row = slot.row;
    }
    if (!row && unreadable_) std::rethrow_exception(unreadable_);
    return row;
}

void JoinIndex::prefetch_slot(const CellValue& key) const {
    char buffer[8];
    std::string_view bytes;
    if (const auto tag = encode_key(CellView::of(key), buffer, bytes))
        __builtin_prefetch(&slots_[hash_of(Key{*tag, bytes}) & (slots_.size() - 1)]);
}

void JoinIndex::prefetch_key(const CellValue& key) const {
    char buffer[8];
    std::string_view bytes;
    if (const auto tag = encode_key(CellView::of(key), buffer, bytes)) {
        const Slot& slot = slots_[hash_of(Key{*tag, bytes}) & (slots_.size() - 1)];
        if (slot.row != 0) {
            const CellView& cell = cells_[slot.row - 1];
            __builtin_prefetch(&cell);
        }
    }
}

std::uint64_t JoinIndex::hash_of(const Key& key) {
    const std::uint64_t h = std::hash<std::string_view>{}(key.bytes);
    return mixed(h ^ (static_cast<std::uint64_t>(static_cast<unsigned char>(key.tag)) * 0x9e3779b97f4a7c15ULL));
}

bool JoinIndex::row_holds(std::uint32_t row, const Key& key) const {
    char buffer[8];
    std::string_view bytes;
    const auto tag = encode_key(cells_[row - 1], buffer, bytes);
    return tag == key.tag && bytes == key.bytes;
}

std::size_t JoinIndex::probe(const Key& key, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    const auto check = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const Slot& slot = slots_[at];
        if (slot.row == 0 || (slot.check == check && row_holds(slot.row, key))) return at;
    }
}

}  // namespace sheetmerge
