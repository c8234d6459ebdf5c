#pragma once

// The check of a saved archive, read back from the file before it replaces anything; see
// saved_archive_check.cpp for its contract.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chunked_deflate.h"

namespace sheetmerge::workbook {

// One entry as the save wrote it.
struct SavedEntry {
    std::string name;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t compressed_size = 0;
    bool written_anew = false;
    std::string_view copied;            // a copied entry's bytes, in the archive it was copied from
    std::vector<DeflatedChunk> chunks;  // how a new entry was deflated, when it was
};

// A part the save rewrote, and how an open reads it: `read` parses the part's text with the
// parsers an open uses and throws Error saying how it differs from what the save meant.
struct RewrittenPart {
    std::string name;
    std::function<void(std::string_view text)> read;
};

// Reads the archive in the file open at `fd` (named `file`) back and checks it against what was
// written; throws SaveCheckFault.
void check_saved_archive(int fd, const std::string& file, const std::vector<SavedEntry>& entries,
                         std::string_view comment, const std::vector<RewrittenPart>& parts);

}  // namespace sheetmerge::workbook
