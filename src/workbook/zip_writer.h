#pragma once

// The zip writer; see zip_writer.cpp for its contract.

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "workbook/byte_sink.h"
#include "workbook/chunked_deflate.h"
#include "workbook/zip_reader.h"

namespace sheetmerge::workbook {

class AtomicFile;

// An entry of an archive being written: either copied from an old one as its compressed bytes
// (`original` set), or new content deflated here.
struct OutputEntry {
    const ArchiveEntry* original = nullptr;
    std::string name;       // for new content
    std::string_view data;  // for new content
};

// The libdeflate level (1-12) for content written anew; the benchmark reads it.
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

// Writes the entries, in order, as a zip archive with that comment into `out`. Copied entries keep
// their header fields, extra fields and comment.
void write_archive(AtomicFile& out, const std::vector<OutputEntry>& entries, std::string_view comment = {});

}  // namespace sheetmerge::workbook
