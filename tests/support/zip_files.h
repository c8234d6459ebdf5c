#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_files.h"
#include "workbook/zip_reader.h"

namespace sheetmerge::testing {

// An entry of `content` deflated by the writer's compress_content; its compressed bytes are kept
// in `storage`, which must outlive it.
workbook::ArchiveEntry deflated_entry(const std::string& name, const std::string& content, std::string& storage);

// Writes an archive of the given entries (copied as they are) with the writer; returns its path.
std::string write_entries(const TempDir& dir, const std::string& name,
                          const std::vector<workbook::ArchiveEntry>& entries);

// A zip archive built byte by byte, independently of the code under test, so that its local and
// central headers can carry whatever a test wants.
class HandBuiltZip {
public:
    struct Entry {
        std::string name;
        std::string data;  // stored
        std::string local_extra;
        std::string central_extra;
        std::string comment;
        bool zip64_local_sizes = false;  // sizes all ones in the local header, given in its zip64 field
    };

    HandBuiltZip& add(Entry entry);
    std::string bytes(const std::string& comment) const;

    // Little-endian bytes of `value`.
    static std::string le(std::uint64_t value, int size);
    // One extra field: its id, its length, its data.
    static std::string field(std::uint16_t id, const std::string& data);

private:
    std::vector<Entry> entries_;
};

}  // namespace sheetmerge::testing
