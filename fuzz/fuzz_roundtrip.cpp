// A whole workbook's round trip. The input describes a package (the names and texts of its parts)
// and a list of changes; the target zips the parts (with correct CRCs), opens the workbook, reads
// a window of cells of its first two worksheets, applies the changes, saves, reopens, saves the
// reopened workbook unchanged and reopens that too. A save that fails must leave no file behind.
// A saved file must reopen and read as the changes say: an untouched cell as before (the same
// value, or the same failure up to its line and column), a stored cell as stored (the same kind
// and value; a cell that already read equal keeps what it read), a filled cell keeping its value,
// every text valid UTF-8. Anything else aborts with the sheet, the cell, what was expected and
// what was read; an exception other than Error escaping is a bug as well.
//
// Input: sections separated by a line "====" ("\n====\n"). The first section holds flags, the
// last the operations, one a line; each section between is one zip entry: its name on the first
// line, its bytes after that line.
//   flags (letters anywhere in the section):
//     s   entries stored rather than deflated
//     p   the worksheet opened with the workbook (Workbook::open(path, sheet)), both times
//     n   saved under a name without extension (no check that the name fits the content)
//   operations (a line starting "2 " changes the second worksheet instead of the first):
//     t ROW COL TEXT      store text: the rest of the line, with the escapes \n \r \t \\ \xHH (one
//                         byte) and \u{H..} (a code point); what is then not valid UTF-8 becomes
//                         U+FFFD, as the merge stores only text a workbook gave it
//     i ROW COL INTEGER   store an integer
//     r ROW COL REAL      store a real (inf and nan are refused by the store)
//     b ROW COL 0|1       store a truth value
//     d ROW COL DATE      store a date-time: YYYY-MM-DD[THH:MM:SS[.ffffff]], or microseconds since
//                         0001-01-01 (taken modulo the years 1 to 9999)
//     e ROW COL           store the empty value
//     c ROW COL ROW COL   store what another cell of the sheet reads now, as the merge copies
//     f ROW COL           give the cell the highlight fill
//   Rows and columns are any 64-bit integers: 0, negatives and numbers past the format's limits
//   are refused by the store. Lines that do not parse are ignored.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atomic_file.h"
#include "cell_reference.h"
#include "cell_value.h"
#include "error.h"
#include "workbook.h"
#include "worksheet.h"

using namespace sheetmerge;
using workbook::Workbook;
using workbook::Worksheet;

namespace {

constexpr std::string_view section_break = "\n====\n";
constexpr std::size_t max_parts = 64;
constexpr std::size_t max_operations = 48;
constexpr std::int64_t window_rows = 40;
constexpr std::int64_t window_columns = 20;
constexpr std::size_t checked_sheets = 2;

// ---------------------------------------------------------------------------------------------
// The input

struct Part {
    std::string name;
    std::string_view bytes;
};

struct Operation {
    enum class Kind { store, copy, fill } kind = Kind::store;
    std::size_t sheet = 0;  // 0 the first worksheet, 1 the second
    std::int64_t row = 0;
    std::int64_t column = 0;
    CellValue value;                             // for store
    std::int64_t from_row = 0, from_column = 0;  // for copy
};

struct Input {
    bool stored = false;
    bool open_with_sheet = false;
    bool no_extension = false;
    std::vector<Part> parts;
    std::vector<Operation> operations;
};

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t at = text.find(separator);
        if (at == std::string_view::npos) {
            pieces.push_back(text);
            return pieces;
        }
        pieces.push_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
}

std::string_view next_word(std::string_view& line) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const std::size_t end = std::min(line.find(' '), line.size());
    const std::string_view word = line.substr(0, end);
    line.remove_prefix(end);
    return word;
}

template <typename Number>
bool parse_whole(std::string_view word, Number& out) {
    if (word.empty()) return false;
    const auto result = std::from_chars(word.data(), word.data() + word.size(), out);
    return result.ec == std::errc() && result.ptr == word.data() + word.size();
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_code_point(std::uint32_t cp, std::string& out) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The text with every byte that does not start or continue a well-formed UTF-8 sequence replaced
// by U+FFFD (overlong forms, surrogates and code points past U+10FFFF are not well formed).
std::string valid_utf8(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        std::uint32_t cp = 0, least = 0;
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            length = 2, cp = b & 0x1F, least = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3, cp = b & 0x0F, least = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4, cp = b & 0x07, least = 0x10000;
        }
        bool good = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; good && k < length; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            good = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        good = good && cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (good) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            append_code_point(0xFFFD, out);
            ++i;
        }
    }
    return out;
}

std::string unescaped_text(std::string_view raw) {
    std::string bytes;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            bytes += raw[i];
            continue;
        }
        const char e = raw[++i];
        if (e == 'n') {
            bytes += '\n';
        } else if (e == 'r') {
            bytes += '\r';
        } else if (e == 't') {
            bytes += '\t';
        } else if (e == 'x' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 && hex_digit(raw[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2]));
            i += 2;
        } else if (e == 'u' && i + 1 < raw.size() && raw[i + 1] == '{') {
            std::uint32_t cp = 0;
            std::size_t k = i + 2;
            for (; k < raw.size() && hex_digit(raw[k]) >= 0 && cp <= 0x10FFFF; ++k)
                cp = cp * 16 + static_cast<std::uint32_t>(hex_digit(raw[k]));
            if (k < raw.size() && raw[k] == '}') {
                append_code_point(cp, bytes);
                i = k;
            } else {
                bytes += "\\u";
            }
        } else {
            bytes += e;
        }
    }
    return valid_utf8(bytes);
}

bool parse_fixed(std::string_view text, std::size_t at, std::size_t digits, char after, int& out) {
    if (at + digits > text.size()) return false;
    if (!parse_whole(text.substr(at, digits), out)) return false;
    return after == 0 || (at + digits < text.size() && text[at + digits] == after);
}

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

constexpr std::int64_t micros_per_day = 86'400'000'000;

std::optional<DateTime> parse_date_time(std::string_view word) {
    if (word.find('-') == std::string_view::npos) {
        std::int64_t micros = 0;
        if (!parse_whole(word, micros)) return std::nullopt;
        const std::int64_t span = days_from_civil(10000, 1, 1) * micros_per_day;
        micros %= span;
        if (micros < 0) micros += span;
        return DateTime::from_micros(micros);
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
    if (!parse_fixed(word, 0, 4, '-', year) || !parse_fixed(word, 5, 2, '-', month) || !parse_fixed(word, 8, 2, 0, day))
        return std::nullopt;
    if (word.size() > 10) {
        if ((word[10] != 'T' && word[10] != ' ') || !parse_fixed(word, 11, 2, ':', hour) ||
            !parse_fixed(word, 14, 2, ':', minute) || !parse_fixed(word, 17, 2, 0, second))
            return std::nullopt;
        if (word.size() > 19) {
            if (word[19] != '.' || word.size() > 26 || word.size() < 21) return std::nullopt;
            std::string fraction(word.substr(20));
            fraction.resize(6, '0');
            if (!parse_whole(std::string_view(fraction), micro)) return std::nullopt;
        }
    }
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
        hour > 23 || minute > 59 || second > 59 || micro < 0 || hour < 0 || minute < 0 || second < 0)
        return std::nullopt;
    return DateTime::from_parts(year, month, day, hour, minute, second, micro);
}

std::optional<Operation> parse_operation(std::string_view line) {
    Operation op;
    if (line.size() > 2 && line[0] == '2' && line[1] == ' ') {
        op.sheet = 1;
        line.remove_prefix(2);
    }
    const std::string_view code = next_word(line);
    if (code.size() != 1) return std::nullopt;
    if (!parse_whole(next_word(line), op.row) || !parse_whole(next_word(line), op.column)) return std::nullopt;
    switch (code[0]) {
        case 't':
            if (!line.empty()) line.remove_prefix(1);  // the one space before the text
            op.value = CellValue::text(unescaped_text(line));
            return op;
        case 'i': {
            std::int64_t n = 0;
            if (!parse_whole(next_word(line), n)) return std::nullopt;
            op.value = CellValue::integer(n);
            return op;
        }
        case 'r': {
            const std::string_view word = next_word(line);
            double x = 0;
            if (word == "inf" || word == "-inf") {
                x = word[0] == '-' ? -INFINITY : INFINITY;
            } else if (word == "nan") {
                x = NAN;
            } else if (!parse_whole(word, x)) {
                return std::nullopt;
            }
            op.value = CellValue::real(x);
            return op;
        }
        case 'b': {
            const std::string_view word = next_word(line);
            if (word != "0" && word != "1") return std::nullopt;
            op.value = CellValue::boolean(word == "1");
            return op;
        }
        case 'd': {
            std::string_view word = next_word(line);
            std::string joined(word);
            if (word.size() == 10 && !line.empty()) joined += " " + std::string(next_word(line));  // "date time"
            const std::optional<DateTime> date = parse_date_time(joined);
            if (!date) return std::nullopt;
            op.value = CellValue::date_time(*date);
            return op;
        }
        case 'e':
            return op;
        case 'c':
            op.kind = Operation::Kind::copy;
            if (!parse_whole(next_word(line), op.from_row) || !parse_whole(next_word(line), op.from_column))
                return std::nullopt;
            return op;
        case 'f':
            op.kind = Operation::Kind::fill;
            return op;
        default:
            return std::nullopt;
    }
}

std::optional<Input> parse_input(std::string_view data) {
    const std::vector<std::string_view> sections = split(data, section_break);
    if (sections.size() < 3) return std::nullopt;
    Input input;
    const std::string_view flags = sections.front();
    input.stored = flags.find('s') != std::string_view::npos;
    input.open_with_sheet = flags.find('p') != std::string_view::npos;
    input.no_extension = flags.find('n') != std::string_view::npos;
    for (std::size_t k = 1; k + 1 < sections.size() && input.parts.size() < max_parts; ++k) {
        const std::string_view section = sections[k];
        const std::size_t line_end = std::min(section.find('\n'), section.size());
        input.parts.push_back({std::string(section.substr(0, line_end)),
                               line_end < section.size() ? section.substr(line_end + 1) : std::string_view()});
    }
    for (std::string_view line : split(sections.back(), "\n")) {
        if (input.operations.size() == max_operations) break;
        if (std::optional<Operation> op = parse_operation(line)) input.operations.push_back(std::move(*op));
    }
    return input;
}

// ---------------------------------------------------------------------------------------------
// A zip archive of the parts, written here (not with the code under test): each entry stored or
// raw-deflated by zlib, with its CRC-32, local headers, central directory and end record.

void put_le(std::string& out, std::uint64_t value, int size) {
    for (int k = 0; k < size; ++k) out += static_cast<char>((value >> (8 * k)) & 0xFF);
}

std::string deflated(std::string_view data) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string zip_of(const std::vector<Part>& parts, bool stored) {
    std::string out, central;
    for (const Part& part : parts) {
        const std::uint16_t method = stored ? 0 : 8;
        const std::string data = stored ? std::string(part.bytes) : deflated(part.bytes);
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(part.bytes.data()), static_cast<uInt>(part.bytes.size())));
        const std::size_t offset = out.size();
        const std::string name = part.name.substr(0, 0xFFFF);
        auto common = [&](std::string& header) {
            put_le(header, 20, 2);  // version needed
            put_le(header, 0, 2);   // flags
            put_le(header, method, 2);
            put_le(header, 0, 2);       // time 00:00
            put_le(header, 0x0021, 2);  // date 1980-01-01
            put_le(header, crc, 4);
            put_le(header, data.size(), 4);
            put_le(header, part.bytes.size(), 4);
            put_le(header, name.size(), 2);
            put_le(header, 0, 2);  // extra field length
        };
        put_le(out, 0x04034b50, 4);
        common(out);
        out += name;
        out += data;
        put_le(central, 0x02014b50, 4);
        put_le(central, 20, 2);  // version made by
        common(central);
        put_le(central, 0, 2);  // comment length
        put_le(central, 0, 2);  // disk
        put_le(central, 0, 2);  // internal attributes
        put_le(central, 0, 4);  // external attributes
        put_le(central, offset, 4);
        central += name;
    }
    const std::size_t central_offset = out.size();
    out += central;
    put_le(out, 0x06054b50, 4);
    put_le(out, 0, 4);  // disk numbers
    put_le(out, parts.size(), 2);
    put_le(out, parts.size(), 2);
    put_le(out, central.size(), 4);
    put_le(out, central_offset, 4);
    put_le(out, 0, 2);  // comment length
    return out;
}

// ---------------------------------------------------------------------------------------------
// The temporary folder, one a process

// Made by LLVMFuzzerInitialize and never destroyed, so that the exit handler can still remove it.
const std::string* folder_path = nullptr;

const std::string& folder() { return *folder_path; }

void make_folder() {
    // A tmpfs where there is one: the save flushes its file, which on a disk costs milliseconds.
    std::string pattern =
        access("/dev/shm", W_OK) == 0 ? "/dev/shm/sheetmerge-roundtrip-XXXXXX" : "/tmp/sheetmerge-roundtrip-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    folder_path = new std::string(pattern);
}

std::vector<std::string> folder_entries() {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder().c_str())) {
        while (const dirent* entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

void empty_folder() {
    for (const std::string& name : folder_entries()) std::remove((folder() + "/" + name).c_str());
}

void remove_folder() {
    empty_folder();
    rmdir(folder().c_str());
}

bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// ---------------------------------------------------------------------------------------------
// Cells and what they read

struct Outcome {
    bool failed = false;
    CellValue value;
    std::string error;
};

Outcome read_cell(const Worksheet& sheet, std::int64_t row, std::int64_t column) {
    try {
        return {false, sheet.read(row, column), {}};
    } catch (const Error& error) {
        return {true, {}, error.what()};
    }
}

// The message with the digits of every "line N, column M" position left out: a save splices the
// changed rows, which moves what follows them.
std::string without_positions(const std::string& message) {
    std::string out;
    for (std::size_t i = 0; i < message.size();) {
        bool skipped = false;
        for (std::string_view word : {std::string_view("line "), std::string_view("column ")}) {
            if (message.compare(i, word.size(), word) == 0 && i + word.size() < message.size() &&
                std::isdigit(static_cast<unsigned char>(message[i + word.size()]))) {
                out += word;
                out += '#';
                i += word.size();
                while (i < message.size() && std::isdigit(static_cast<unsigned char>(message[i]))) ++i;
                skipped = true;
                break;
            }
        }
        if (!skipped) out += message[i++];
    }
    return out;
}

bool same_value(const CellValue& a, const CellValue& b) {
    if (a.kind() != b.kind() || !(a == b)) return false;
    if (a.kind() != CellValue::Kind::real) return true;
    const double x = a.as_real(), y = b.as_real();
    return std::memcmp(&x, &y, sizeof x) == 0;
}

bool same(const Outcome& expected, const Outcome& got, bool across_save) {
    if (expected.failed != got.failed) return false;
    if (!expected.failed) return same_value(expected.value, got.value);
    return across_save ? without_positions(expected.error) == without_positions(got.error)
                       : expected.error == got.error;
}

const char* kind_name(CellValue::Kind kind) {
    switch (kind) {
        case CellValue::Kind::empty:
            return "empty";
        case CellValue::Kind::text:
            return "text";
        case CellValue::Kind::integer:
            return "integer";
        case CellValue::Kind::real:
            return "real";
        case CellValue::Kind::boolean:
            return "boolean";
        case CellValue::Kind::date_time:
            return "date-time";
    }
    return "?";
}

std::string describe(const Outcome& outcome) {
    if (outcome.failed) return "the error \"" + outcome.error + "\"";
    std::string shown;
    for (const char c : outcome.value.render()) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '"' || c == '\\') {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", u);
            shown += escape;
        } else {
            shown += c;
        }
    }
    return std::string(kind_name(outcome.value.kind())) + " \"" + shown + "\"";
}

std::string cell_text(std::int64_t row, std::int64_t column) {
    std::string text = "row " + std::to_string(row) + ", column " + std::to_string(column);
    if (row >= 1 && row <= sheetmerge::max_rows && column >= 1 && column <= sheetmerge::max_columns)
        text += " (" + workbook::cell_name(row, column) + ")";
    return text;
}

// With ROUNDTRIP_TRACE set, what an input did: the refusals, whether it was saved. For reading a
// minimised input.
void trace(const std::string& what) {
    static const bool on = std::getenv("ROUNDTRIP_TRACE") != nullptr;
    if (on) std::fprintf(stderr, "roundtrip: %s\n", what.c_str());
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "\nroundtrip mismatch: %s\n", what.c_str());
    remove_folder();
    std::abort();
}

using Cell = std::pair<std::int64_t, std::int64_t>;

// What a cell should read: as it read before any change, until a store changes it.
struct Expectation {
    Outcome outcome;
    bool stored = false;  // a store changed it; else it reads as it read before the changes
};

struct CheckedSheet {
    std::string name;
    std::map<Cell, Expectation> cells;
};

void check_sheet(const Worksheet& sheet, const CheckedSheet& checked, const char* when, bool across_save) {
    for (const auto& [cell, expected] : checked.cells) {
        const Outcome got = read_cell(sheet, cell.first, cell.second);
        // What a saved workbook gives is checked text: valid UTF-8, whatever the input held.
        if (across_save && !got.failed && got.value.kind() == CellValue::Kind::text &&
            valid_utf8(got.value.as_text()) != got.value.as_text())
            fail(std::string(when) + ": worksheet \"" + checked.name + "\", " + cell_text(cell.first, cell.second) +
                 " reads text that is not valid UTF-8: " + describe(got));
        if (!same(expected.outcome, got, across_save))
            fail(std::string(when) + ": worksheet \"" + checked.name + "\", " + cell_text(cell.first, cell.second) +
                 (expected.stored ? " (stored)" : " (untouched)") + ": expected " + describe(expected.outcome) +
                 ", got " + describe(got));
    }
}

std::unique_ptr<Workbook> open_workbook(const std::string& path, const std::string& first_sheet, bool with_sheet) {
    return with_sheet && !first_sheet.empty() ? Workbook::open(path, first_sheet) : Workbook::open(path);
}

// The workbook at `path`, which a save wrote, with the checked sheets reading as expected.
std::unique_ptr<Workbook> reopen_and_check(const std::string& path, const std::vector<std::string>& names,
                                           const std::vector<CheckedSheet>& sheets, bool with_sheet, const char* when) {
    std::unique_ptr<Workbook> book;
    try {
        book = open_workbook(path, sheets.front().name, with_sheet);
        if (book->sheet_names() != names) fail(std::string(when) + ": the sheet names changed");
        for (const CheckedSheet& checked : sheets) check_sheet(book->worksheet(checked.name), checked, when, true);
    } catch (const Error& error) {
        fail(std::string(when) + ": the saved workbook does not reopen: " + error.what());
    }
    return book;
}

void apply(Worksheet& sheet, CheckedSheet& checked, const Operation& op) {
    Expectation& target = checked.cells.at({op.row, op.column});
    if (op.kind == Operation::Kind::fill) {
        try {
            sheet.fill(op.row, op.column);
        } catch (const Error& error) {
            trace("fill refused: " + std::string(error.what()));
        }
        return;  // filled or not, the cell keeps its value
    }
    CellValue value = op.value;
    if (op.kind == Operation::Kind::copy) {
        const Outcome source = read_cell(sheet, op.from_row, op.from_column);
        if (source.failed) {
            trace("copy source fails: " + source.error);
            return;
        }
        value = source.value;
    }
    try {
        sheet.store(op.row, op.column, value);
    } catch (const Error& error) {
        trace("store refused: " + std::string(error.what()));
        return;  // refused: nothing changed
    }
    // A cell that already read equal to the value keeps its content, and so what it reads.
    if (target.outcome.failed || !(target.outcome.value == value)) target = {{false, value, {}}, true};
}

void run(const Input& input) {
    const std::string in_path = folder() + "/in.xlsx";
    const std::string out_path = folder() + (input.no_extension ? "/out" : "/out.xlsx");
    const std::string again_path = folder() + (input.no_extension ? "/again" : "/again.xlsx");
    {
        const std::string bytes = zip_of(input.parts, input.stored);
        std::FILE* file = std::fopen(in_path.c_str(), "wb");
        if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
            std::perror(in_path.c_str());
            std::abort();
        }
    }

    std::unique_ptr<Workbook> book;
    std::vector<std::string> names;
    std::vector<CheckedSheet> sheets;
    std::vector<Worksheet*> opened;
    try {
        book = Workbook::open(in_path);
        names = book->sheet_names();
        if (names.empty()) return;
        if (input.open_with_sheet) book = Workbook::open(in_path, names.front());
        for (const std::string& name : names) {
            if (sheets.size() == checked_sheets) break;
            try {
                Worksheet& sheet = book->worksheet(name);
                // A name given twice is one sheet; two sheets on one part are one part's cells.
                if (!opened.empty() && (opened.front() == &sheet || opened.front()->part_name() == sheet.part_name()))
                    continue;
                opened.push_back(&sheet);
                sheets.push_back({name, {}});
            } catch (const Error& error) {
                trace("sheet not opened: " + std::string(error.what()));
                if (sheets.empty()) return;  // the first worksheet must open
            }
        }
    } catch (const Error& error) {
        trace("not opened: " + std::string(error.what()));
        return;
    }

    // Every cell of the windows and every cell an operation names is read before any change.
    for (std::size_t k = 0; k < sheets.size(); ++k) {
        for (std::int64_t row = 1; row <= window_rows; ++row)
            for (std::int64_t column = 1; column <= window_columns; ++column) sheets[k].cells[{row, column}];
    }
    for (const Operation& op : input.operations) {
        if (op.sheet >= sheets.size()) continue;
        sheets[op.sheet].cells[{op.row, op.column}];
        if (op.kind == Operation::Kind::copy) sheets[op.sheet].cells[{op.from_row, op.from_column}];
    }
    for (std::size_t k = 0; k < sheets.size(); ++k)
        for (auto& [cell, expected] : sheets[k].cells)
            expected.outcome = read_cell(*opened[k], cell.first, cell.second);

    for (const Operation& op : input.operations)
        if (op.sheet < sheets.size()) apply(*opened[op.sheet], sheets[op.sheet], op);
    for (std::size_t k = 0; k < sheets.size(); ++k) check_sheet(*opened[k], sheets[k], "after the changes", false);

    try {
        book->save(out_path);
    } catch (const Error& error) {
        trace("save refused: " + std::string(error.what()));
        if (exists(out_path)) fail("a failed save left its target behind: " + std::string(error.what()));
        const std::vector<std::string> left = folder_entries();
        if (left.size() != 1)
            fail("a failed save left a file behind (" + std::to_string(left.size()) +
                 " files in the folder): " + error.what());
        return;
    }
    book.reset();

    std::unique_ptr<Workbook> again = reopen_and_check(out_path, names, sheets, input.open_with_sheet, "after saving");
    try {
        again->save(again_path);
    } catch (const Error& error) {
        fail(std::string("the reopened workbook does not save unchanged: ") + error.what());
    }
    again.reset();
    reopen_and_check(again_path, names, sheets, input.open_with_sheet, "after saving the reopened workbook");
    trace("saved, reopened, saved again and reopened: " + std::to_string(input.operations.size()) + " operations");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Durability is not under test, and a flush on every save would dominate each run.
    files::file_system_ops().sync = [](int) { return 0; };
    make_folder();
    std::atexit(remove_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<Input> input = parse_input(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!input) return 0;
    run(*input);
    empty_folder();
    return 0;
}
