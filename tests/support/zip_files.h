#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_files.h"
#include "zip_reader.h"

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
    // What follows an entry's data: nothing, or a data descriptor (the flag set, zeros for the CRC
    // and sizes in the local header) with or without its signature, of 32- or 64-bit sizes.
    enum class Descriptor { none, plain, signed32, plain64, signed64 };

    struct Entry {
        std::string name = {};
        std::string data = {};  // stored
        std::string local_extra = {};
        std::string central_extra = {};
        std::string comment = {};
        bool zip64_local_sizes = false;  // sizes all ones in the local header, given in its zip64 field
        Descriptor descriptor = Descriptor::none;
        std::uint16_t made_by = 0x031E;  // 3.0 on Unix
        std::uint16_t version_needed = 20;
        std::uint16_t flags = 0;  // the data descriptor flag is added for a descriptor
        std::uint16_t internal_attributes = 0;
        std::uint32_t external_attributes = 0;
        // Sizes and local header offset all ones in the central record, given in its zip64 field
        // (before the central extra fields).
        bool zip64_central = false;
        std::string gap_before = {};  // bytes of no entry before its local header
    };

    HandBuiltZip& add(Entry entry);
    // A zip64 end record and locator before the end record, which then holds all ones.
    HandBuiltZip& zip64_end_records();
    // The central directory lists the entries in the reverse of the order of their data.
    HandBuiltZip& reversed_directory();
    std::string bytes(const std::string& comment) const;

    // Little-endian bytes of `value`.
    static std::string le(std::uint64_t value, int size);
    // One extra field: its id, its length, its data.
    static std::string field(std::uint16_t id, const std::string& data);

private:
    std::vector<Entry> entries_;
    bool zip64_end_ = false;
    bool reversed_ = false;
};

}  // namespace sheetmerge::testing
