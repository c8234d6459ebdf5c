// Times the save's deflate of a worksheet that kept most of its original's bytes, both ways: the
// stitched deflate that reuses the original's blocks, and the chunked deflate of all of it; and how
// much of the stream was reused. The unchanged stretches are found as the splice makes them: the
// rows of the saved sheet whose bytes are those of the original's row in the same place.
//
// usage: bench_stitch ORIGINAL.xlsx SAVED.xlsx [SHEET_PART] [REPEAT]
// Prints "key value" lines.

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "chunked_deflate.h"
#include "deflate_block_map.h"
#include "stitched_deflate.h"
#include "thread_count.h"
#include "zip_reader.h"
#include "zip_writer.h"

namespace {

using namespace sheetmerge;
using namespace sheetmerge::workbook;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Where each row starts, then the end of the last one.
std::vector<std::size_t> row_starts(std::string_view xml) {
    std::vector<std::size_t> starts;
    for (std::size_t at = xml.find("<row "); at != std::string_view::npos; at = xml.find("<row ", at + 1))
        starts.push_back(at);
    starts.push_back(xml.find("</sheetData>"));
    return starts;
}

// A piece of the saved sheet: unchanged from the original at `offset`, or new (npos).
struct Piece {
    std::string_view bytes;
    std::size_t offset;
};

// `saved` in pieces as the splice hands them on: the rows equal to the original's row at the same
// index, joined where they follow each other, are unchanged.
std::vector<Piece> pieces_of(std::string_view original, std::string_view saved) {
    const std::vector<std::size_t> a = row_starts(original), b = row_starts(saved);
    if (a.size() != b.size() || a.front() != b.front()) throw std::runtime_error("the sheets' rows do not line up");
    std::vector<Piece> pieces;
    const auto add = [&](std::size_t begin, std::size_t end, std::size_t offset) {
        Piece& last = pieces.empty() ? pieces.emplace_back() : pieces.back();
        const bool joins = !pieces.empty() && last.bytes.data() + last.bytes.size() == saved.data() + begin &&
                           (offset == std::string_view::npos) == (last.offset == std::string_view::npos) &&
                           (offset == std::string_view::npos || last.offset + last.bytes.size() == offset);
        if (joins && !last.bytes.empty())
            last.bytes = saved.substr(begin - last.bytes.size(), end - begin + last.bytes.size());
        else if (last.bytes.empty())
            last = {saved.substr(begin, end - begin), offset};
        else
            pieces.push_back({saved.substr(begin, end - begin), offset});
    };
    add(0, b.front(), 0);
    for (std::size_t i = 0; i + 1 < b.size(); ++i) {
        const bool same = saved.substr(b[i], b[i + 1] - b[i]) == original.substr(a[i], a[i + 1] - a[i]);
        add(b[i], b[i + 1], same ? a[i] : std::string_view::npos);
    }
    const bool same_tail = original.substr(a.back()) == saved.substr(b.back());
    add(b.back(), saved.size(), same_tail ? a.back() : std::string_view::npos);
    return pieces;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_stitch ORIGINAL.xlsx SAVED.xlsx [SHEET_PART] [REPEAT]\n");
        return 2;
    }
    try {
        const std::string part = argc > 3 ? argv[3] : "xl/worksheets/sheet1.xml";
        const int repeat = argc > 4 ? std::stoi(argv[4]) : 3;
        const Archive original = Archive::read_file(argv[1]);
        const Archive saved = Archive::read_file(argv[2]);
        const ArchiveEntry* from = original.find(part);
        const ArchiveEntry* to = saved.find(part);
        if (!from || !to) throw std::runtime_error("no such part in both files");
        const std::string xml = original.inflate(*from);
        const std::string now = saved.inflate(*to);
        const unsigned threads = usable_threads();
        const std::vector<Piece> pieces = pieces_of(xml, now);
        std::printf("threads %u\noriginal_compressed %zu\n", threads, from->compressed.size());
        for (int r = 0; r < repeat; ++r) {
            auto start = Clock::now();
            const std::vector<BlockBoundary> blocks = walk_blocks(from->compressed);
            std::printf("walk_s %.3f blocks %zu\n", since(start), blocks.size() - 1);

            start = Clock::now();
            StitchedDeflate stitched(from->compressed, deflate_level, threads);
            for (const Piece& piece : pieces) {
                if (piece.offset == std::string_view::npos)
                    stitched.write(piece.bytes);
                else
                    stitched.write_unchanged(piece.bytes, piece.offset);
            }
            const ChunkedDeflate s = stitched.finish();
            const double stitched_s = since(start);

            start = Clock::now();
            const ChunkedDeflate c = deflate_in_chunks(now, deflate_level, threads);
            const double chunked_s = since(start);
            std::printf(
                "stitched_s %.3f chunked_s %.3f reused_input_share %.4f reused_bits_share %.4f stitched_size %zu "
                "chunked_size %zu chunks %zu crc_ok %d\n",
                stitched_s, chunked_s, static_cast<double>(stitched.reused_input()) / now.size(),
                static_cast<double>(stitched.reused_bits()) / (8.0 * s.size), s.size, c.size, s.chunks.size(),
                s.crc32 == c.crc32 ? 1 : 0);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_stitch: %s\n", e.what());
        return 1;
    }
}
