// The check of the rows a save rebuilt, on the bytes the save produced for them. The archive check
// (saved_archive_check.h) proves that the saved file holds exactly the bytes produced; this one
// proves that the rebuilt rows among them read as what the merge stored and filled.
//
// Contract: every row the splicer reports is read back from its produced bytes: it must be one
// row element numbered as reported (its r, when it has one), and each of its changes, in column
// order, must be there as the change says:
// - a cell written anew (a stored value, or a new cell a fill made) must be one whole <c> element
//   named by its r for its row and column, with the format a fill gave it, and must read, through
//   the cell reader of an open, as the value it was made for (CellValue equality, by the hash the
//   store recorded);
// - a cell only given a format must be the file's cell with its r and that format: the same type,
//   the same content byte for byte, and a format that shows a number as the file's format does, so
//   it reads as it did;
// - a dropped cell must be written as nothing;
// - a cell the file had there (replaced or dropped) must be one whole cell element of that column,
//   so that no neighbour is cut or lost;
// - what follows each of them in the row must be the start of a cell of a later column, other
//   markup that is not part of a cell, or the row's end;
// - a cell a shared formula's new master was patched into must be a whole cell of its place that
//   has a formula.
// The first fault, in row order and within a row in column order, is thrown as SaveCheckFault
// naming the worksheet part, the row or cell and what is wrong; the same whatever the thread count.
// The splicer hands its rows over a range at a time (the rows rebuilt from about a MiB of the file,
// with their buffer, in row order); worker threads (as many as may run) check the buffers while the
// splicer goes on, at most one more buffer than there are workers in flight, so the check holds a
// few MiB at most. Each buffer is checked to its first
// fault, and the fault of the earliest buffer that has one is the one thrown.
#include "saved_rows_check.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "cell_reference.h"
#include "decimal.h"
#include "save_check_fault.h"
#include "sheet_rows.h"
#include "styles.h"
#include "thread_count.h"
#include "xml_scan.h"

namespace sheetmerge::workbook {
namespace {

constexpr std::size_t none = SavedRowsCheck::none;

using xml::detail::is_space;

// Whether c[from, to) of a start tag holds only whole attributes (quoted values closed, no '<' or
// '>'), none of them named s; c[from - 1] is a byte of the tag.
bool whole_attributes_but_s(const char* c, std::size_t from, std::size_t to) {
    char quote = 0;
    for (std::size_t q = from; q < to; ++q) {
        const char ch = c[q];
        if (quote != 0) {
            if (ch == quote) quote = 0;
        } else if (ch == '"' || ch == '\'') {
            quote = ch;
        } else if (ch == '<' || ch == '>' || (ch == 's' && is_space(c[q - 1]))) {
            return false;
        }
    }
    return quote == 0;
}

// A start tag read for the check: its name, the raw values of r, s and t, and where it ends. Set
// by read_start_tag (not zeroed before: it is made for every cell checked).
struct TagFields {
    std::string_view name;
    std::string_view r, s, t;
    bool has_r, has_s, has_t;
    std::size_t end;  // one past its '>'
    bool self_closing;
};

// Reads the start tag at buffer[at]: '<', a name, attributes name="value" or name='value' (no '<'
// in a value) each after white space, then '>' or '/>'. False for anything else.
bool read_start_tag(std::string_view buffer, std::size_t at, TagFields& tag) {
    const char* b = buffer.data();
    const std::size_t n = buffer.size();
    if (at >= n || b[at] != '<') return false;
    tag.has_r = tag.has_s = tag.has_t = false;
    std::size_t p = xml::detail::name_chars_end(b, at + 1, n);
    if (p == at + 1) return false;
    tag.name = buffer.substr(at + 1, p - at - 1);
    for (;;) {
        const std::size_t spaces_from = p;
        while (p < n && is_space(b[p])) ++p;
        if (p >= n) return false;
        if (b[p] == '>' || b[p] == '/') {
            tag.self_closing = b[p] == '/';
            if (tag.self_closing && (p + 1 >= n || b[p + 1] != '>')) return false;
            tag.end = p + (tag.self_closing ? 2 : 1);
            return true;
        }
        if (p == spaces_from) return false;
        const std::size_t name_from = p;
        p = xml::detail::name_chars_end(b, p, n);
        if (p == name_from) return false;
        const std::string_view attribute = buffer.substr(name_from, p - name_from);
        while (p < n && is_space(b[p])) ++p;
        if (p >= n || b[p] != '=') return false;
        ++p;
        while (p < n && is_space(b[p])) ++p;
        if (p >= n || (b[p] != '"' && b[p] != '\'')) return false;
        const char quote = b[p++];
        const std::size_t value_from = p;
        while (p < n && b[p] != quote) {
            if (b[p] == '<') return false;
            ++p;
        }
        if (p >= n) return false;
        const std::string_view value = buffer.substr(value_from, p - value_from);
        ++p;
        if (attribute.size() != 1) continue;
        if (attribute[0] == 'r' && !tag.has_r) {
            tag.r = value;
            tag.has_r = true;
        } else if (attribute[0] == 's' && !tag.has_s) {
            tag.s = value;
            tag.has_s = true;
        } else if (attribute[0] == 't' && !tag.has_t) {
            tag.t = value;
            tag.has_t = true;
        }
    }
}

// One past the end of the element whose start tag is `tag`: its first end tag of the same name
// (cells do not nest; comments, CDATA and processing instructions are passed over); none when
// there is none before a start tag of the same name. A plain loop: cell contents are short.
std::size_t element_end(std::string_view buffer, const TagFields& tag) {
    if (tag.self_closing) return tag.end;
    const char* b = buffer.data();
    const std::size_t n = buffer.size();
    const std::string_view name = tag.name;
    for (std::size_t p = tag.end; p < n; ++p) {
        if (b[p] != '<') continue;
        if (p + 1 >= n) return none;
        const char next = b[p + 1];
        if (next == '!' || next == '?') {
            p = xml::detail::skip_special_markup(buffer, p) - 1;
            continue;
        }
        const bool end_tag = next == '/';
        const std::size_t name_at = p + (end_tag ? 2 : 1);
        if (n - name_at <= name.size() || std::memcmp(b + name_at, name.data(), name.size()) != 0 ||
            !xml::detail::ends_name(b[name_at + name.size()]))
            continue;
        if (!end_tag) return none;
        std::size_t q = name_at + name.size();
        while (q < n && is_space(b[q])) ++q;
        return q < n && b[q] == '>' ? q + 1 : none;
    }
    return none;
}

// Where the row's end tag </name> (white space allowed before its '>') begins, when the row's
// bytes end with it; none otherwise.
std::size_t end_tag_at(std::string_view row, std::string_view name) {
    std::size_t p = row.size();
    if (p == 0 || row[p - 1] != '>') return none;
    --p;
    while (p > 0 && is_space(row[p - 1])) --p;
    if (p < name.size() + 2 || row.substr(p - name.size(), name.size()) != name) return none;
    p -= name.size();
    if (row.substr(p - 2, 2) != "</") return none;
    return p - 2;
}

// A cell's XML with ` r="REF"` written right after its name, as a cell without r gets it when the
// cell before it is dropped.
std::string with_reference(std::string_view cell, const std::string& reference) {
    const std::size_t name_end = xml::detail::name_chars_end(cell.data(), 1, cell.size());
    return std::string(cell.substr(0, name_end)) + " r=\"" + reference + "\"" + std::string(cell.substr(name_end));
}

// The fast paths below prove the same as the general checks for rows and cells written the way
// spreadsheet programs and the splicer write them (r first, attributes in double quotes, no
// comments inside cells); anything else they leave to the general checks. They compare bytes
// instead of taking tags apart, as most rows of a large merge are rebuilt.

bool has_at(std::string_view text, std::size_t at, std::string_view part) {
    return at <= text.size() && text.size() - at >= part.size() && xml::detail::same_bytes(text.data() + at, part);
}

// The decimal digits at text[at..] (at most ten), `at` moved past them; false when there are none
// or more.
bool read_digits(std::string_view text, std::size_t& at, std::uint64_t& value) {
    const std::size_t from = at;
    const std::size_t limit = std::min(text.size(), from + 11);
    std::uint64_t v = 0;
    std::size_t p = from;
    for (; p < limit; ++p) {
        const unsigned digit = static_cast<unsigned char>(text[p]) - static_cast<unsigned>('0');
        if (digit > 9) break;
        v = v * 10 + digit;
    }
    if (p == from || p - from > 10) return false;
    at = p;
    value = v;
    return true;
}

// One past the '>' that ends the start tag `text[from..]` is in (quoted values passed over), and
// whether it is '/>'; none at a '<' or the end first.
std::size_t tag_close(std::string_view text, std::size_t from, bool& self_closing) {
    char quote = 0;
    for (std::size_t p = from; p < text.size(); ++p) {
        const char c = text[p];
        if (quote != 0) {
            if (c == quote) quote = 0;
            if (c == '<') return none;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '<') {
            return none;
        } else if (c == '>') {
            self_closing = p > from && text[p - 1] == '/';
            return p + 1;
        }
    }
    return none;
}

// Where the content of an element of `name` whose start tag ends at `tag_end` stops: the element
// must end the text with </name>, with no other tag of that name, comment or processing
// instruction before it. none otherwise.
std::size_t plain_content_end(std::string_view text, std::size_t tag_end, std::string_view name) {
    if (text.size() < tag_end + name.size() + 3) return none;
    const std::size_t close = text.size() - name.size() - 3;
    if (text[close] != '<' || text[close + 1] != '/' || !has_at(text, close + 2, name) || text.back() != '>')
        return none;
    for (std::size_t q = tag_end; q < close; ++q) {
        if (text[q] != '<') continue;
        if (text[q + 1] == '!' || text[q + 1] == '?') return none;
        const std::size_t at = q + (text[q + 1] == '/' ? 2 : 1);
        if (has_at(text, at, name) && xml::detail::ends_name(text[at + name.size()])) return none;
    }
    return close;
}

// A row written `<name r="N" ...>...</name>` or `<name r="N" .../>`: where its start tag ends and
// its content ends. (Its cells are checked where changes went; the rest are the file's.)
bool plain_row(std::string_view row, std::string_view name, std::int64_t number, std::size_t& tag_end,
               std::size_t& content_end) {
    std::size_t p = 1 + name.size();
    std::uint64_t written = 0;
    if (row.empty() || row[0] != '<' || !has_at(row, 1, name) || !has_at(row, p, " r=\"")) return false;
    p += 4;
    if (!read_digits(row, p, written) || written != static_cast<std::uint64_t>(number) || !has_at(row, p, "\""))
        return false;
    bool self_closing = false;
    tag_end = tag_close(row, p + 1, self_closing);
    if (tag_end == none) return false;
    if (self_closing) {
        content_end = tag_end;
        return tag_end == row.size();
    }
    if (row.size() < tag_end + name.size() + 3) return false;
    content_end = row.size() - name.size() - 3;
    return row[content_end] == '<' && row[content_end + 1] == '/' && has_at(row, content_end + 2, name) &&
           row.back() == '>';
}

// How many bytes `a` and `b` share from their start, compared eight at a time.
std::size_t common_prefix(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            std::uint64_t x = 0, y = 0;
            std::memcpy(&x, a.data() + i, 8);
            std::memcpy(&y, b.data() + i, 8);
            if (x != y) return i + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
        }
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// The decimal digits of a row number, as an r writes them, in `buffer`.
std::string_view decimal_digits(std::int64_t number, char (&buffer)[24]) {
    return {buffer, static_cast<std::size_t>(std::to_chars(buffer, buffer + sizeof buffer, number).ptr - buffer)};
}

// One past the closing quote of the r that cell text `cell` starts with, written `<name r="REF"`,
// REF naming `column` and the row whose number is written `row_digits`; none otherwise.
std::size_t after_reference(std::string_view cell, std::string_view name, std::string_view row_digits,
                            std::int64_t column) {
    const char* c = cell.data();
    const std::size_t n = cell.size();
    std::size_t p = 1 + name.size();
    if (n < p + 7 + row_digits.size() || c[0] != '<' || std::memcmp(c + 1, name.data(), name.size()) != 0 ||
        std::memcmp(c + p, " r=\"", 4) != 0)
        return none;
    p += 4;
    std::int64_t letters = 0;
    for (const std::size_t from = p; p < n && static_cast<unsigned>(c[p] - 'A') < 26u; ++p) {
        if (p - from == 3) return none;
        letters = letters * 26 + (c[p] - 'A' + 1);
    }
    if (letters != column || n - p <= row_digits.size() ||
        std::memcmp(c + p, row_digits.data(), row_digits.size()) != 0 || c[p + row_digits.size()] != '"')
        return none;
    return p + row_digits.size() + 1;
}

// How a cell written with another format differs from the file's cell it was made from, when it
// differs in its format alone. Set by format_difference.
struct FormatDifference {
    std::uint64_t written;      // the format written
    std::uint64_t original;     // the file's (0 when it has no s)
    std::size_t between_end;    // where the attributes between r and s end
    std::size_t written_rest;   // where the written cell goes on as the file's cell does
    std::size_t original_rest;  // and where the file's cell does
};

// Whether the first difference between `cell` (as written) and `original` (the file's cell, or
// the file's bytes from it on), which are the same bytes up to `from`, is in the digits of an s
// attribute of both, or is a ` s="N"` added to `cell` where the file's start tag ends.
bool format_difference(std::string_view cell, std::string_view original, std::size_t from,
                       FormatDifference& difference) {
    const char* c = cell.data();
    const std::size_t n = cell.size();
    const std::size_t d = common_prefix(cell, original);
    if (d < from || d >= n) return false;
    std::size_t value = d;
    while (value > from && static_cast<unsigned>(c[value - 1] - '0') < 10u) --value;
    std::size_t at = 0;
    if (value >= from + 4 && std::memcmp(c + value - 4, " s=\"", 4) == 0) {
        at = value;
        std::size_t o = value;
        if (!read_digits(cell, at, difference.written) || !read_digits(original, o, difference.original) || at >= n ||
            c[at] != '"' || o >= original.size() || original[o] != '"' || difference.original > 0xFFFFFFFFu)
            return false;
        difference.between_end = value - 4;
        difference.original_rest = o + 1;
    } else if (n - d > 4 && std::memcmp(c + d, " s=\"", 4) == 0 && d < original.size() &&
               (original[d] == '>' || original[d] == '/')) {
        at = d + 4;
        if (!read_digits(cell, at, difference.written) || at >= n || c[at] != '"') return false;
        difference.original = 0;
        difference.between_end = d;
        difference.original_rest = d;
    } else {
        return false;
    }
    difference.written_rest = at + 1;
    return true;
}

// Whether `cell` (as written) is `original` (the file's cell) with only its format changed to
// `style`: both start `<name r="REF"` with REF naming `column` and the row whose number is written
// `row_digits`; they differ only in the digits of an s attribute, or by ` s="style"` added as the
// last attribute; no other s attribute is between r and it; and the start tag ends. With `whole`,
// also that the cell is one element (self-closing, or ending with </name> and holding no other tag
// of that name), which a row that is the file's row but for its changes shows already.
// `original_style` gets the file's format (0 without s).
bool restyled_in_place(std::string_view cell, std::string_view original, std::string_view name,
                       std::string_view row_digits, std::int64_t column, std::uint32_t style, bool whole,
                       std::uint32_t& original_style) {
    const char* c = cell.data();
    const std::size_t n = cell.size();
    const std::size_t p = after_reference(cell, name, row_digits, column);
    FormatDifference difference;
    if (p == none || !format_difference(cell, original, p, difference)) return false;
    const std::size_t cell_rest = difference.written_rest;
    const std::size_t original_rest = difference.original_rest;
    if (difference.written != style || n - cell_rest != original.size() - original_rest ||
        std::memcmp(c + cell_rest, original.data() + original_rest, n - cell_rest) != 0)
        return false;
    // Between r and s: whole attributes, none of them s.
    if (!whole_attributes_but_s(c, p, difference.between_end)) return false;
    // The tag ends: right after s (as a fill writes it), or after the attributes that follow.
    std::size_t tag_end = none;
    bool self_closing = false;
    if (cell_rest < n && c[cell_rest] == '>') {
        tag_end = cell_rest + 1;
    } else if (cell_rest + 1 < n && c[cell_rest] == '/' && c[cell_rest + 1] == '>') {
        tag_end = cell_rest + 2;
        self_closing = true;
    } else {
        tag_end = tag_close(cell, cell_rest, self_closing);
        if (tag_end == none) return false;
    }
    if (whole && (self_closing ? tag_end != n : plain_content_end(cell, tag_end, name) == none)) return false;
    original_style = static_cast<std::uint32_t>(difference.original);
    return true;
}

}  // namespace

// Worker threads that check the buffers handed over, in any order, keeping the failure of the
// earliest buffer that failed.
class SavedRowsCheck::Workers {
public:
    Workers(const SavedRowsCheck& check, unsigned threads) : check_(check) {
        for (unsigned t = 0; t < threads; ++t) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // those running do the work
            }
        }
        max_in_flight_ = threads_.size() + 1;
    }

    ~Workers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        threads_.clear();  // joins them
    }

    bool running() const { return !threads_.empty(); }

    // Takes the buffer and its rows over, once fewer than max_in_flight_ are being checked, and
    // leaves the buffer empty (a spare one's room reused).
    void submit(std::string& bytes, Batch& batch) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return in_flight_ < max_in_flight_; });
        const std::size_t rows = batch.rows.size(), cells = batch.cells.size();
        jobs_.push_back(Job{next_sequence_++, std::move(bytes), std::move(batch)});
        ++in_flight_;
        bytes = std::string();
        batch = Batch();
        if (!spares_.empty()) {
            bytes = std::move(spares_.back().bytes);
            batch = std::move(spares_.back().batch);
            spares_.pop_back();
        } else {
            batch.rows.reserve(rows);
            batch.cells.reserve(cells);
        }
        lock.unlock();
        work_.notify_one();
    }

    // Waits for every buffer; rethrows the failure of the earliest one that failed.
    void wait() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return in_flight_ == 0; });
        if (first_failure_) std::rethrow_exception(first_failure_);
    }

private:
    struct Job {
        std::size_t sequence;
        std::string bytes;
        Batch batch;
    };

    void work() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            std::exception_ptr failure;
            try {
                check_.check(job.bytes, job.batch);
            } catch (...) {
                failure = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                if (failure && job.sequence < first_failed_) {
                    first_failed_ = job.sequence;
                    first_failure_ = failure;
                }
                job.bytes.clear();
                job.batch.rows.clear();
                job.batch.cells.clear();
                spares_.push_back(std::move(job));
                --in_flight_;
            }
            done_.notify_all();
        }
    }

    const SavedRowsCheck& check_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Job> jobs_;
    std::vector<Job> spares_;  // checked: their buffers' room is reused
    std::size_t max_in_flight_ = 1;
    std::size_t in_flight_ = 0;
    std::size_t next_sequence_ = 0;
    std::size_t first_failed_ = static_cast<std::size_t>(-1);
    std::exception_ptr first_failure_;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

SavedRowsCheck::SavedRowsCheck(const SheetContext& sheet, const SheetMarkup& markup, const CellChanges& changes)
    : sheet_(sheet),
      markup_(markup),
      changes_(changes),
      threads_(usable_threads()),
      current_(std::make_unique<Rows>(changes)) {}

SavedRowsCheck::Rows::Rows(const CellChanges& changes) : changes_(&changes), batch_(std::make_unique<Batch>()) {}
SavedRowsCheck::Rows::~Rows() = default;
SavedRowsCheck::Rows::Rows(Rows&&) noexcept = default;
SavedRowsCheck::Rows& SavedRowsCheck::Rows::operator=(Rows&&) noexcept = default;

bool SavedRowsCheck::Rows::empty() const { return batch_->rows.empty(); }

void SavedRowsCheck::Rows::row_begins(std::int64_t number, std::size_t at, std::size_t original_begin,
                                      std::size_t original_end) {
    batch_->rows.push_back({number, at, at, original_begin, original_end, batch_->cells.size(), 0});
}

void SavedRowsCheck::Rows::cell_written(const CellChange& change, std::size_t begin, std::size_t end,
                                        std::size_t original_begin, std::size_t original_end) {
    using Kind = Cell::Kind;
    const Kind kind = change.dropped ? Kind::dropped : change.xml_size > 0 ? Kind::stored : Kind::restyled;
    batch_->cells.push_back({begin, end, original_begin, original_end,
                             kind == Kind::stored ? changes_->value_hash(change) : 0, change.column, change.style, kind,
                             change.restyled});
    ++batch_->rows.back().cell_count;
}

void SavedRowsCheck::Rows::patch_written(std::int64_t column, std::size_t begin, std::size_t end,
                                         std::size_t original_begin, std::size_t original_end) {
    batch_->cells.push_back({begin, end, original_begin, original_end, 0, column, 0, Cell::Kind::patched, false});
    ++batch_->rows.back().cell_count;
}

void SavedRowsCheck::Rows::row_ends(std::size_t at) { batch_->rows.back().end = at; }

void SavedRowsCheck::row_begins(std::int64_t number, std::size_t at, std::size_t original_begin,
                                std::size_t original_end) {
    current_->row_begins(number, at, original_begin, original_end);
}

void SavedRowsCheck::cell_written(const CellChange& change, std::size_t begin, std::size_t end,
                                  std::size_t original_begin, std::size_t original_end) {
    current_->cell_written(change, begin, end, original_begin, original_end);
}

void SavedRowsCheck::patch_written(std::int64_t column, std::size_t begin, std::size_t end, std::size_t original_begin,
                                   std::size_t original_end) {
    current_->patch_written(column, begin, end, original_begin, original_end);
}

void SavedRowsCheck::row_ends(std::size_t at) { current_->row_ends(at); }

SavedRowsCheck::~SavedRowsCheck() = default;

void SavedRowsCheck::take(std::string& buffer) { take(buffer, *current_); }

void SavedRowsCheck::take(std::string& buffer, Rows& rows) {
    if (!workers_ && threads_ > 1) workers_ = std::make_unique<Workers>(*this, threads_);
    if (workers_ && workers_->running()) {
        workers_->submit(buffer, *rows.batch_);
        return;
    }
    check(buffer, *rows.batch_);
    rows.batch_->rows.clear();
    rows.batch_->cells.clear();
    buffer.clear();
}

void SavedRowsCheck::finish(std::string& buffer) {
    if (!workers_) {
        check(buffer, *current_->batch_);
        current_->batch_->rows.clear();
        current_->batch_->cells.clear();
        return;
    }
    if (!current_->empty()) take(buffer);
    workers_->wait();
}

// The rows in order; the bytes of a row a few ahead and of the file's cells it replaced are asked
// for early, since the rows were written on another thread and the file's cells lie far apart.
void SavedRowsCheck::check(std::string_view bytes, const Batch& batch) const {
    const CellReader reader(sheet_);
    StyleMemo memo;
    constexpr std::size_t ahead = 4;
    const auto prefetch = [&](std::size_t i) {
        if (i >= batch.rows.size()) return;
        const Row& row = batch.rows[i];
        for (std::size_t at = row.begin; at < row.end; at += 64) __builtin_prefetch(bytes.data() + at);
        for (std::size_t c = row.first_cell; c < row.first_cell + row.cell_count; ++c)
            if (batch.cells[c].original_begin != none)
                __builtin_prefetch(sheet_.xml.data() + batch.cells[c].original_begin);
    };
    for (std::size_t i = 0; i < ahead; ++i) prefetch(i);
    for (std::size_t i = 0; i < batch.rows.size(); ++i) {
        prefetch(i + ahead);
        check_row(bytes, batch, batch.rows[i], reader, memo);
    }
}

// Whether the written row is the file's row but for its changes: the bytes from the end of its
// start tag to its first change, between its changes and from its last change to its end tag are
// those between the same places of the file's row. Then whatever follows a change is what followed
// the file's cell there.
bool SavedRowsCheck::same_between_changes(std::string_view produced, std::size_t tag_end, std::size_t content_end,
                                          std::string_view name, const Batch& batch, const Row& row) const {
    if (row.original_begin == none || row.original_end < row.original_begin) return false;
    const std::string_view file_row =
        std::string_view(sheet_.xml).substr(row.original_begin, row.original_end - row.original_begin);
    // The start tag, when it was written as the file's (as it is unless spans had to go).
    std::size_t original_tag_end = tag_end;
    if (file_row.size() < tag_end || std::memcmp(file_row.data(), produced.data(), tag_end) != 0) {
        bool self_closing = false;
        original_tag_end = tag_close(file_row, 1, self_closing);
        if (original_tag_end == none || self_closing) return false;
    } else if (file_row[tag_end - 2] == '/') {
        return false;
    }
    const std::size_t original_content_end = end_tag_at(file_row, name);
    if (original_content_end == none || original_content_end < original_tag_end) return false;
    std::size_t p = tag_end, o = original_tag_end;
    const auto same = [&](std::size_t produced_to, std::size_t original_to) {
        return produced_to >= p && original_to >= o && produced_to - p == original_to - o &&
               std::memcmp(produced.data() + p, file_row.data() + o, produced_to - p) == 0;
    };
    for (std::size_t i = row.first_cell; i < row.first_cell + row.cell_count; ++i) {
        const Cell& cell = batch.cells[i];
        if (cell.original_begin == none || cell.original_begin < row.original_begin) return false;
        const std::size_t original_begin = cell.original_begin - row.original_begin;
        const std::size_t original_end = cell.original_end - row.original_begin;
        if (original_end < original_begin || original_end > original_content_end ||
            !same(cell.begin - row.begin, original_begin))
            return false;
        p = cell.end - row.begin;
        o = original_end;
    }
    return same(content_end, original_content_end);
}

// The common row of a large merge, where every change gave a cell of the file a format: proven by
// one walk over the written row and the file's row together, which must be the same bytes but for
// the digits of each such cell's s attribute (or its s attribute added as the last one), each in
// the start tag of the cell its change names, written `<c r="REF"`. False when the row is not so
// (it is then checked the general way); a format that shows a number otherwise is a fault.
bool SavedRowsCheck::restyled_row(std::string_view produced, const Batch& batch, const Row& row,
                                  StyleMemo& memo) const {
    if (!markup_.main.is_single() || row.original_begin == none || row.original_end < row.original_begin) return false;
    for (std::size_t i = row.first_cell; i < row.first_cell + row.cell_count; ++i)
        if (batch.cells[i].kind != Cell::Kind::restyled || batch.cells[i].original_begin == none) return false;
    const std::string_view file_row =
        std::string_view(sheet_.xml).substr(row.original_begin, row.original_end - row.original_begin);
    const std::string_view name = markup_.cell_tag;
    char digits[24];
    const std::string_view row_digits = decimal_digits(row.number, digits);
    const char* w = produced.data();
    const char* f = file_row.data();
    std::size_t p = 0, o = 0;
    for (std::size_t i = row.first_cell; i < row.first_cell + row.cell_count; ++i) {
        const Cell& cell = batch.cells[i];
        if (cell.original_begin < row.original_begin || cell.end < cell.begin || cell.end - row.begin > produced.size())
            return false;
        const std::size_t begin = cell.begin - row.begin;
        const std::size_t original_begin = cell.original_begin - row.original_begin;
        // The same bytes up to the cell: the row's start tag and what lies between the changes.
        if (begin < p || original_begin < o || begin - p != original_begin - o || original_begin > file_row.size() ||
            std::memcmp(w + p, f + o, begin - p) != 0)
            return false;
        // <c r="REF" with REF naming the cell, the same in both; then the first difference, in the s
        // attribute's digits or where the s attribute was added.
        const std::string_view cell_text = produced.substr(begin, cell.end - cell.begin);
        const std::size_t after_r = after_reference(cell_text, name, row_digits, cell.column);
        FormatDifference difference;
        if (after_r == none || !format_difference(cell_text, file_row.substr(original_begin), after_r, difference) ||
            difference.written != cell.style)
            return false;
        // Between r and s: whole attributes of the start tag, none of them s.
        if (!whole_attributes_but_s(cell_text.data(), after_r, difference.between_end)) return false;
        const std::uint32_t original_style = static_cast<std::uint32_t>(difference.original);
        if (difference.written != original_style) {
            StyleMemo::Pair& known = memo.pairs[(cell.style * 31u + original_style) % StyleMemo::size];
            if (known.style != cell.style || known.original_style != original_style) {
                const Styles& styles = sheet_.styles;
                if (styles.is_date(cell.style) != styles.is_date(original_style) ||
                    styles.is_time_of_day_format(cell.style) != styles.is_time_of_day_format(original_style))
                    return false;  // the general check names the fault
                known = {cell.style, original_style};
            }
        }
        p = begin + difference.written_rest;
        o = original_begin + difference.original_rest;
    }
    // The rest of the row, its end tag included.
    return produced.size() - p == file_row.size() - o && std::memcmp(w + p, f + o, produced.size() - p) == 0;
}

// A row that is not the file's row but for its changes (its cells put in column order, a cell
// given the r a dropped neighbour made necessary, a new row) is decoded whole, and so is the file's:
// the written row must hold, in column order, a cell for every change that is not a drop (checked
// one by one already), the cell patched into each place a formula was handed on to, and every
// other cell of the file's row as the file has it (or with its r written).
void SavedRowsCheck::check_cells_accounted(std::string_view produced, const Batch& batch, const Row& row) const {
    const auto fault = [&](std::int64_t column, const std::string& what) {
        return SaveCheckFault(sheet_.part_name, "cell " + cell_name(row.number, column) + " " + what);
    };
    const std::uint32_t number = static_cast<std::uint32_t>(row.number);
    RowLayout written;
    RowDecoder(produced, markup_).decode_whole(RowEntry{0, produced.size(), number, 0, true}, written);
    RowLayout file_cells;
    const std::string_view file = sheet_.xml;
    if (row.original_begin != none)
        RowDecoder(file, markup_)
            .decode_whole(RowEntry{row.original_begin, row.original_end, number, 0, false}, file_cells);
    std::size_t next_change = row.first_cell;
    const std::size_t changes_end = row.first_cell + row.cell_count;
    std::size_t next_file_cell = 0;
    for (const CellSlot& slot : written.cells) {
        while (next_file_cell < file_cells.cells.size() &&
               file_cells.by_column_at(next_file_cell).column < slot.column) {
            const std::int64_t missing = file_cells.by_column_at(next_file_cell).column;
            while (next_change < changes_end && batch.cells[next_change].column < missing) ++next_change;
            if (next_change >= changes_end || batch.cells[next_change].column != missing)
                throw fault(missing, "of the file is missing from its row");
            ++next_file_cell;
        }
        while (next_change < changes_end && batch.cells[next_change].column < slot.column) {
            if (batch.cells[next_change].kind != Cell::Kind::dropped)
                throw fault(batch.cells[next_change].column, "is missing from its row");
            ++next_change;
        }
        const bool at_file_cell =
            next_file_cell < file_cells.cells.size() && file_cells.by_column_at(next_file_cell).column == slot.column;
        if (next_change < changes_end && batch.cells[next_change].column == slot.column) {
            if (batch.cells[next_change].kind == Cell::Kind::dropped)
                throw fault(slot.column, "was written although it was dropped");
            ++next_change;
        } else if (at_file_cell) {
            const CellSlot& original = file_cells.by_column_at(next_file_cell);
            const std::string_view mine = produced.substr(slot.begin, slot.end - slot.begin);
            const std::string_view theirs = file.substr(original.begin, original.end - original.begin);
            if (mine != theirs && !(slot.has_reference && !original.has_reference &&
                                    with_reference(theirs, cell_name(row.number, slot.column)) == mine))
                throw fault(slot.column, "is not written as the file has it");
        } else {
            throw fault(slot.column, "was written where nothing was stored");
        }
        if (at_file_cell) ++next_file_cell;
    }
    for (; next_file_cell < file_cells.cells.size(); ++next_file_cell) {
        const std::int64_t missing = file_cells.by_column_at(next_file_cell).column;
        while (next_change < changes_end && batch.cells[next_change].column < missing) {
            if (batch.cells[next_change].kind != Cell::Kind::dropped)
                throw fault(batch.cells[next_change].column, "is missing from its row");
            ++next_change;
        }
        if (next_change >= changes_end || batch.cells[next_change].column != missing)
            throw fault(missing, "of the file is missing from its row");
        if (batch.cells[next_change].kind != Cell::Kind::dropped) throw fault(missing, "is missing from its row");
        ++next_change;
    }
    for (; next_change < changes_end; ++next_change)
        if (batch.cells[next_change].kind != Cell::Kind::dropped)
            throw fault(batch.cells[next_change].column, "is missing from its row");
}

void SavedRowsCheck::check_row(std::string_view bytes, const Batch& batch, const Row& row, const CellReader& reader,
                               StyleMemo& memo) const {
    const std::string_view produced = bytes.substr(row.begin, row.end - row.begin);
    const std::string_view file = sheet_.xml;
    const auto row_fault = [&](const std::string& what) {
        return SaveCheckFault(sheet_.part_name, "row " + std::to_string(row.number) + " " + what);
    };
    std::int64_t column = 0;  // of the cell being checked, 0 while the row's own tags are
    const auto fault = [&](const std::string& what) {
        return column == 0 ? row_fault(what)
                           : SaveCheckFault(sheet_.part_name, "cell " + cell_name(row.number, column) + " " + what);
    };
    const auto is_cell = [&](std::string_view name) {
        return markup_.main.is_single() ? name == markup_.cell_tag : markup_.main.matches(name, "c");
    };
    if (restyled_row(produced, batch, row, memo)) return;
    try {
        std::size_t tag_end = 0, content_end = 0;
        std::string_view row_name = markup_.row_tag;
        if (!markup_.main.is_single() || !plain_row(produced, markup_.row_tag, row.number, tag_end, content_end)) {
            TagFields start;
            if (!read_start_tag(produced, 0, start) || !markup_.main.matches(start.name, "row"))
                throw row_fault("was not written as a row element");
            std::uint32_t number = 0;
            if (start.has_r && (!parse_index(start.r, number) || number != row.number))
                throw row_fault("was written as row \"" + std::string(start.r) + "\"");
            tag_end = start.end;
            row_name = start.name;
            content_end = start.self_closing ? start.end : end_tag_at(produced, start.name);
            if (content_end == none || content_end < start.end || (start.self_closing && start.end != produced.size()))
                throw row_fault("does not end where it was written");
        }

        // The cell the file had where a change went: a cell element, with `whole` one of that
        // column that ends where the change said.
        const auto read_file_cell = [&](const Cell& cell, TagFields& tag, bool whole) {
            if (!read_start_tag(file, cell.original_begin, tag) || !is_cell(tag.name))
                throw fault("replaced something in the file that is not a cell");
            if (!whole) return;
            std::int64_t r_row = 0, r_column = 0;
            if (tag.has_r && (!parse_cell_reference(tag.r, r_row, r_column) || r_column != column))
                throw fault("replaced the file's cell \"" + std::string(tag.r) + "\"");
            if (element_end(file, tag) != cell.original_end)
                throw fault("replaced part of a cell of the file, or more than one cell");
        };
        // What follows a cell put where the file had none, or where a dropped one was: the start
        // of a cell of a later column, markup that is not part of a cell, or the row's end. (What
        // follows a cell that replaced one of the file is what followed that one.)
        const auto check_follower = [&](std::size_t at) {
            std::size_t position = at;
            xml::TagMark mark;
            if (!xml::skim_to_tag(produced, position, mark) || mark.begin >= content_end) return;
            if (mark.is_end_tag) throw fault("is followed by an end tag inside its row");
            TagFields next;
            if (!read_start_tag(produced, mark.begin, next)) throw fault("is followed by a malformed start tag");
            if (is_cell(next.name)) {
                std::int64_t r_row = 0, r_column = 0;
                if (next.has_r &&
                    (!parse_cell_reference(next.r, r_row, r_column) || r_row != row.number || r_column <= column))
                    throw fault("is followed by cell \"" + std::string(next.r) + "\"");
            } else if (markup_.main.matches(next.name, "v") || markup_.main.matches(next.name, "f") ||
                       markup_.main.matches(next.name, "is")) {
                throw fault("is followed by <" + std::string(next.name) + ">, which belongs inside a cell");
            }
        };

        // A fill keeps how a number reads: as a date-time, a time of day or a number.
        const auto check_style_shows_alike = [&](std::uint32_t style, std::uint32_t old_style) {
            if (style == old_style) return;
            StyleMemo::Pair& known = memo.pairs[(style * 31u + old_style) % StyleMemo::size];
            if (known.style == style && known.original_style == old_style) return;
            const Styles& styles = sheet_.styles;
            if (styles.is_date(style) != styles.is_date(old_style) ||
                styles.is_time_of_day_format(style) != styles.is_time_of_day_format(old_style))
                throw fault("has format " + std::to_string(style) +
                            ", which shows its value otherwise than the file's format " + std::to_string(old_style));
            known = {style, old_style};
        };

        const bool spliced = same_between_changes(produced, tag_end, content_end, row_name, batch, row);
        char digits[24];
        const std::string_view row_digits = decimal_digits(row.number, digits);
        for (std::size_t i = row.first_cell; i < row.first_cell + row.cell_count; ++i) {
            const Cell& cell = batch.cells[i];
            column = cell.column;
            if (cell.begin < row.begin + tag_end || cell.end < cell.begin || cell.end > row.begin + content_end)
                throw fault("was written outside its row");
            const std::size_t begin = cell.begin - row.begin;
            const std::size_t end = cell.end - row.begin;
            const bool has_original = cell.original_begin != none && cell.original_end > cell.original_begin;
            if (cell.kind == Cell::Kind::dropped) {
                if (begin != end) throw fault("was written although it was dropped");
                TagFields old;
                if (has_original) read_file_cell(cell, old, true);
                continue;
            }
            if (begin == end) throw fault("is missing: nothing was written for it");
            std::uint32_t old_style = 0;
            if (cell.kind == Cell::Kind::restyled && has_original && markup_.main.is_single() &&
                restyled_in_place(produced.substr(begin, end - begin),
                                  file.substr(cell.original_begin, cell.original_end - cell.original_begin),
                                  markup_.cell_tag, row_digits, column, cell.style, !spliced, old_style)) {
                check_style_shows_alike(cell.style, old_style);
                continue;
            }
            TagFields tag;
            if (!read_start_tag(produced, begin, tag) || !is_cell(tag.name))
                throw fault("was not written as a cell element");
            std::int64_t r_row = 0, r_column = 0;
            if (!tag.has_r) throw fault("was written without its reference");
            if (!parse_cell_reference(tag.r, r_row, r_column) || r_row != row.number || r_column != column)
                throw fault("was written as cell \"" + std::string(tag.r) + "\"");
            std::uint32_t style = 0;
            if (tag.has_s && !parse_index(tag.s, style))
                throw fault("was written with the format \"" + std::string(tag.s) + "\"");
            if (cell.restyled && (!tag.has_s || style != cell.style))
                throw fault("has format " + std::to_string(style) + ", not the " + std::to_string(cell.style) +
                            " it was given");
            if (element_end(produced, tag) != end) throw fault("does not end where it was written");

            TagFields old;
            if (cell.kind == Cell::Kind::patched) {
                if (!parse_cell(produced, begin, markup_.main).has_formula())
                    throw fault("lost the formula handed on to it");
                if (has_original) read_file_cell(cell, old, true);
            } else if (cell.kind == Cell::Kind::stored) {
                const CellValue value =
                    reader.written_value_of(parse_cell(produced, begin, markup_.main), row.number, column);
                if (value.hash() != cell.value_hash)
                    throw fault("reads back as " + value.render() + ", not as the value stored");
                if (has_original)
                    read_file_cell(cell, old, true);
                else if (spliced)
                    check_follower(end);
            } else {
                // The file's cell with another start tag: its r (so it is the cell of this column),
                // its type and its content (so, as the written cell is one whole element, the file's
                // cell ends where the change said) are kept, and its format shows a number alike.
                if (!has_original) throw fault("was given a format but has no cell in the file");
                read_file_cell(cell, old, false);
                if (old.has_r && old.r != tag.r) throw fault("replaced the file's cell \"" + std::string(old.r) + "\"");
                if (tag.self_closing != old.self_closing || cell.original_end < old.end ||
                    produced.substr(tag.end, end - tag.end) != file.substr(old.end, cell.original_end - old.end))
                    throw fault("does not keep the content of the file's cell");
                if (tag.has_t != old.has_t || tag.t != old.t) throw fault("does not keep the type of the file's cell");
                if (old.has_s && !parse_index(old.s, old_style))
                    throw fault("replaced a cell of the file whose format is \"" + std::string(old.s) + "\"");
                check_style_shows_alike(style, old_style);
            }
        }
        column = 0;
        if (!spliced) check_cells_accounted(produced, batch, row);
    } catch (const xml::SyntaxError& error) {
        throw fault(std::string("is malformed: ") + error.what());
    } catch (const SaveCheckFault&) {
        throw;
    } catch (const Error& error) {
        throw fault(std::string("cannot be read back: ") + error.what());
    }
}

}  // namespace sheetmerge::workbook
