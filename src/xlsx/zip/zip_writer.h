#pragma once

// The zip writer; see zip_writer.cpp for its contract.

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "byte_sink.h"
#include "chunked_deflate.h"
#include "zip_reader.h"

namespace sheetmerge::workbook {

// An entry of an archive being written: either an entry of another archive (`original` set),
// copied as its compressed bytes with its headers when it was read with them, or new content
// deflated here.
struct OutputEntry {
    const ArchiveEntry* original = nullptr;
    std::string name;       // for new content
    std::string_view data;  // for new content
};

// The libdeflate level (1-12) for content written anew; the benchmark reads it. The fastest level
// whose output is no larger than zlib's default level makes of it on text-heavy sheets too: level
// 5 deflates a sheet of numbers and shared strings 1.4 to 1.5 times as fast, 2% smaller than
// zlib's, but sheets of inline strings come out 0.5 to 5% larger than zlib's; level 6 is within
// 0.3% of zlib's on those and 5% smaller on the others.
inline constexpr int deflate_level = 6;

// New content ready for write_archive as an `original`: deflated at deflate_level, or stored when
// deflating does not make it smaller. `entry.compressed` views `bytes`, which moving keeps valid.
// `chunks` tells where the deflated chunks lie in `bytes` (none when stored), so that reading
// the entry back can inflate them one by one.
struct CompressedContent {
    ArchiveEntry entry;
    std::unique_ptr<char, decltype(&std::free)> bytes{nullptr, &std::free};
    std::vector<DeflatedChunk> chunks;
};
CompressedContent compress_content(std::string name, std::string_view data);
// The same for content that `produce` writes to the sink it is given: deflated while it is made,
// so it is never held whole; when it is to be stored, `produce` is called again for the bytes (it
// must write the same ones).
CompressedContent compress_content(std::string name, const std::function<void(ByteSink&)>& produce);
// The same for content that replaces `original`, an entry of the archive it was read from, whose
// bytes `produce` copies in part (ByteSink::write_unchanged): when the original is deflated and
// larger than one chunk, the stretches kept are carried over as the original's compressed blocks
// where they can be (stitched_deflate.h), the rest deflated as above; otherwise, and wherever nothing
// can be carried over, the bytes are those of the overload above.
CompressedContent compress_content(std::string name, const std::function<void(ByteSink&)>& produce,
                                   const ArchiveEntry& original);

// Writes the entries, in order, as a zip archive into `out`, with the comment of `end`; its
// records are copied where nothing before them moved (see zip_writer.cpp). Copied entries keep
// their headers.
void write_archive(ByteSink& out, const std::vector<OutputEntry>& entries, const ArchiveEnd& end);
// The same for an archive of its own, with that comment.
/// Used by tests.
void write_archive(ByteSink& out, const std::vector<OutputEntry>& entries, std::string_view comment = {});

// A copied entry's central directory record (`record`, as read) for its local header now at
// `offset`: the same bytes when that is where the record says it was; else with the offset set,
// in the zip64 field when the offset was there, or when it needs 64 bits (the field is added, or
// widened by 8 bytes, for it). Throws Error when the extra fields would grow beyond 65535 bytes.
std::string central_record_at(std::string_view record, std::uint64_t offset);

}  // namespace sheetmerge::workbook
