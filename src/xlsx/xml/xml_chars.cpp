// The character check of a part's text. Nearly all of a worksheet is ASCII markup and digits, so the
// scan takes eight bytes at a time while they are all printable ASCII and decodes only the rest.
#include "xml_chars.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "error.h"
#include "parallel_tasks.h"
#include "thread_count.h"
#include "xml_scan.h"
#include "xml_text.h"

namespace sheetmerge::workbook::xml {
namespace {

constexpr std::size_t npos = std::string_view::npos;
// Below this one pass is over before threads would have started well.
constexpr std::size_t min_parallel_bytes = std::size_t{8} << 20;
constexpr std::size_t min_chunk_bytes = std::size_t{1} << 20;
constexpr std::size_t chunks_per_thread = 4;

constexpr std::uint64_t repeated(unsigned char byte) { return 0x0101010101010101ULL * byte; }

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool is_allowed_control(unsigned char byte) { return byte == '\t' || byte == '\n' || byte == '\r'; }

// One UTF-8 sequence as its lead byte announces it.
struct Sequence {
    std::size_t length = 0;    // 0: the byte starts none
    std::uint32_t lowest = 0;  // the lowest code point its shortest form may have
    std::uint32_t bits = 0;    // the code point bits of the lead byte
};

Sequence sequence_of(unsigned char lead) {
    if (lead >= 0xC0 && lead <= 0xDF) return {2, 0x80, lead & 0x1Fu};
    if (lead >= 0xE0 && lead <= 0xEF) return {3, 0x800, lead & 0x0Fu};
    if (lead >= 0xF0 && lead <= 0xF4) return {4, 0x10000, lead & 0x07u};
    return {};
}

// The first fault among the characters that start in [begin, end) of data[0, size); a character
// may end past `end`. npos when there is none.
std::size_t scan(const unsigned char* data, std::size_t size, std::size_t begin, std::size_t end) {
    std::size_t i = begin;
    while (i < end) {
        if (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            // No byte at 0x80 or above, and none below 0x20 (each such byte sets a high bit of the
            // difference, borrowing or not): eight printable ASCII characters.
            if (((word | (word - repeated(0x20))) & repeated(0x80)) == 0) {
                i += 8;
                continue;
            }
        }
        // Decode the characters of those eight bytes one by one, then try the fast path again.
        const std::size_t stop = std::min(end, i + 8);
        while (i < stop) {
            const unsigned char lead = data[i];
            if (lead < 0x80) {
                if (lead < 0x20 && !is_allowed_control(lead)) return i;
                ++i;
                continue;
            }
            const Sequence sequence = sequence_of(lead);
            if (sequence.length == 0 || sequence.length > size - i) return i;
            std::uint32_t code_point = sequence.bits;
            for (std::size_t k = 1; k < sequence.length; ++k) {
                const unsigned char byte = data[i + k];
                if (!is_continuation(byte)) return i;
                code_point = (code_point << 6) | (byte & 0x3Fu);
            }
            if (code_point < sequence.lowest || !is_xml_char(code_point)) return i;
            i += sequence.length;
        }
    }
    return npos;
}

std::string hex_byte(unsigned char byte) { return fmt::format("0x{:02X}", byte); }

std::string hex_bytes(const unsigned char* data, std::size_t length) {
    std::string out;
    for (std::size_t k = 0; k < length; ++k) out += (k ? " " : "") + hex_byte(data[k]);
    return out;
}

std::string code_point_name(std::uint32_t code_point) { return fmt::format("U+{:04X}", code_point); }

// The chunks' starts: every nominal cut moved forward past continuation bytes (at most three, the
// most a character has), so that it falls on a character boundary wherever the text before it is
// valid. Where it still falls on a continuation byte, four continuation bytes come in a row, which
// no valid text holds, and the chunk before the cut meets the fault at or before it.
std::vector<std::size_t> chunk_starts(const unsigned char* data, std::size_t size, std::size_t chunk_bytes) {
    std::vector<std::size_t> starts{0};
    for (std::size_t cut = chunk_bytes; cut < size; cut += chunk_bytes) {
        std::size_t start = cut;
        while (start < size && start < cut + 3 && is_continuation(data[start])) ++start;
        if (start < size && start > starts.back()) starts.push_back(start);
    }
    return starts;
}

}  // namespace

CharacterChecking character_checking_for(std::size_t size) {
    const unsigned threads = usable_threads();
    if (threads < 2 || size < min_parallel_bytes) return {};
    return {threads, std::max(min_chunk_bytes, size / (threads * chunks_per_thread))};
}

std::size_t first_character_fault(std::string_view text, const CharacterChecking& checking) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    if (checking.chunk_bytes == 0 || checking.chunk_bytes >= size) return scan(data, size, 0, size);

    const std::vector<std::size_t> starts = chunk_starts(data, size, checking.chunk_bytes);
    std::vector<std::size_t> faults(starts.size(), npos);
    // A chunk after one with a fault cannot hold the first fault: it is not checked.
    std::atomic<std::size_t> first_faulty{starts.size()};
    const unsigned threads = std::min(checking.threads, usable_threads());
    run_tasks(starts.size(), threads, [&](std::size_t chunk) {
        if (chunk > first_faulty.load(std::memory_order_relaxed)) return;
        const std::size_t end = chunk + 1 < starts.size() ? starts[chunk + 1] : size;
        faults[chunk] = scan(data, size, starts[chunk], end);
        if (faults[chunk] == npos) return;
        std::size_t seen = first_faulty.load(std::memory_order_relaxed);
        while (chunk < seen && !first_faulty.compare_exchange_weak(seen, chunk, std::memory_order_relaxed)) {
        }
    });
    for (const std::size_t fault : faults)
        if (fault != npos) return fault;
    return npos;
}

std::string describe_character_fault(std::string_view text, std::size_t offset) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    const unsigned char lead = data[offset];
    if (lead < 0x80) return "character " + code_point_name(lead) + " is not allowed in XML";
    const std::string starts_none = "byte " + hex_byte(lead) + " does not start a valid UTF-8 character";
    if (is_continuation(lead)) return starts_none + ": it is a continuation byte, which only follows a lead byte";
    // C0 and C1 lead only two-byte forms of code points below U+0080, all of them overlong.
    const Sequence sequence = (lead == 0xC0 || lead == 0xC1) ? Sequence{2, 0x80, lead & 0x1Fu} : sequence_of(lead);
    if (sequence.length == 0) return starts_none + ": no UTF-8 character starts with it";
    std::uint32_t code_point = sequence.bits;
    for (std::size_t k = 1; k < sequence.length; ++k) {
        if (offset + k >= size) return starts_none + ": the text ends inside it";
        const unsigned char byte = data[offset + k];
        if (!is_continuation(byte)) return starts_none + ": byte " + hex_byte(byte) + " does not continue it";
        code_point = (code_point << 6) | (byte & 0x3Fu);
    }
    const std::string bytes = "bytes " + hex_bytes(data + offset, sequence.length);
    if (code_point < sequence.lowest)
        return bytes + " are an overlong form of " + code_point_name(code_point) +
               ", which UTF-8 does not allow (only the shortest form is valid)";
    if (code_point >= 0xD800 && code_point <= 0xDFFF)
        return bytes + " encode the surrogate " + code_point_name(code_point) + ", which is not a character";
    if (code_point > 0x10FFFF)
        return bytes + " encode " + code_point_name(code_point) + ", beyond U+10FFFF, the last Unicode character";
    return "character " + code_point_name(code_point) + " is not allowed in XML";
}

void check_characters(std::string_view text) {
    const std::size_t fault = first_character_fault(text, character_checking_for(text.size()));
    if (fault != npos) throw SyntaxError(describe_character_fault(text, fault), fault);
}

namespace {

// UTF-16 after its byte order mark as UTF-8 into `out`; throws SyntaxError at the end of `out`.
void transcode_utf16(std::string_view units, bool big_endian, std::string& out) {
    out.reserve(units.size() / 2 * 3 / 2 + 16);
    const auto unit_at = [&](std::size_t at) -> std::uint32_t {
        const auto first = static_cast<unsigned char>(units[at]);
        const auto second = static_cast<unsigned char>(units[at + 1]);
        return big_endian ? (first << 8 | second) : (second << 8 | first);
    };
    for (std::size_t at = 0; at < units.size(); at += 2) {
        if (at + 1 == units.size()) throw SyntaxError("the part ends inside a UTF-16 code unit", out.size());
        std::uint32_t code_point = unit_at(at);
        if (code_point >= 0xD800 && code_point <= 0xDFFF) {
            const bool paired =
                code_point <= 0xDBFF && at + 3 < units.size() && unit_at(at + 2) >= 0xDC00 && unit_at(at + 2) <= 0xDFFF;
            if (!paired)
                throw SyntaxError(
                    fmt::format("the UTF-16 code unit 0x{:04X} is a surrogate without its pair", code_point),
                    out.size());
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (unit_at(at + 2) - 0xDC00);
            at += 2;
        }
        append_utf8(code_point, out);
    }
}

}  // namespace

std::string_view checked_part_text(std::string_view xml, std::string& transcoded, std::string_view subject,
                                   std::string_view part_name) {
    const bool utf32 =
        xml.starts_with(std::string_view("\xFF\xFE\0\0", 4)) || xml.starts_with(std::string_view("\0\0\xFE\xFF", 4));
    const bool little_endian = !utf32 && xml.starts_with("\xFF\xFE");
    const bool big_endian = !utf32 && xml.starts_with("\xFE\xFF");
    std::string_view text = xml;
    try {
        if (utf32) throw SyntaxError("the part is encoded in UTF-32, which a package may not use", 0);
        if (little_endian || big_endian) {
            transcoded.clear();
            transcode_utf16(xml.substr(2), big_endian, transcoded);
            text = transcoded;
        }
        check_characters(text);
    } catch (const SyntaxError& error) {
        const std::string_view buffer = little_endian || big_endian ? std::string_view(transcoded) : xml;
        throw Error(malformed_part(subject, part_name, error.what(), buffer, error.offset()));
    }
    return text;
}

}  // namespace sheetmerge::workbook::xml
