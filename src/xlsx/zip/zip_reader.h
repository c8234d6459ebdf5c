#pragma once

// The zip reader; see zip_reader.cpp for its contract.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "large_memory.h"

namespace sheetmerge::workbook {

// An entry's headers as they are in the file, byte for byte, for a copy that keeps them.
struct EntryHeaders {
    std::string_view local;                 // the local header: its fixed fields, the name, the extra fields
    std::string_view descriptor;            // the data descriptor after the data, as it is; empty without one
    std::string_view central;               // the central directory record: fixed fields, name, extra fields, comment
    std::uint64_t local_header_offset = 0;  // as the central record gives it
};

// One entry of a zip archive as read: its header fields and its compressed bytes.
struct ArchiveEntry {
    std::string name;
    std::uint16_t method = 0;  // 0 stored, 8 deflated
    std::uint16_t flags = 0;   // general purpose bits, of the central record
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t uncompressed_size = 0;
    std::string_view compressed;  // into the file's bytes, owned by the Archive; stays valid when the Archive moves
    // The extra fields of the local and of the central header, each without the zip64 field
    // (0x0001), for headers made anew (which get a zip64 field where sizes or offsets need it);
    // the entry's comment.
    std::string local_extra;
    std::string central_extra;
    std::string comment;
    // Views into the file's bytes like `compressed`, set by the reader only. The writer copies an
    // entry that has them with these headers; one without them (new content) gets headers made
    // from the fields above. Whoever changes a field of a read entry must clear them.
    EntryHeaders headers;
};

// How an archive as read ends: its comment, and the bytes from the end of its central directory to
// the end of the file (the end records, zip64 ones included, and the comment) with the place, size
// and entry count of the directory they describe. `records` is empty when the file's layout gives
// no such bytes that a copy could reuse (data before the archive).
struct ArchiveEnd {
    std::string_view comment;
    std::string_view records;
    std::uint64_t directory_offset = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t entry_count = 0;
};

// A zip container read whole into memory (no file stays open).
class Archive {
public:
    Archive() = default;
    // Moving keeps the entries' views valid; a copy's would point into the original, so there is none.
    Archive(Archive&&) noexcept = default;
    Archive& operator=(Archive&&) noexcept = default;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Throws Error naming the path: missing, a folder, unreadable, empty, an OLE compound file
    // (legacy .xls or password-protected workbook), not a zip, truncated or corrupt.
    static Archive read_file(const std::string& path);
    // The same for the file at `file`, named `path` in messages: for a path already resolved.
    static Archive read_file(const std::string& file, const std::string& path);
    // The same for the file open at `fd` (read from its start), named `path` in messages.
    static Archive read_open_file(int fd, const std::string& path);
    /// Used by tests and the fuzz targets.
    static Archive from_bytes(std::string bytes, const std::string& path);

    const std::string& path() const { return path_; }
    const std::vector<ArchiveEntry>& entries() const { return entries_; }
    // The archive's comment, from its end record.
    const std::string& comment() const { return comment_; }
    // Its end, for a writer that copies it (views into the file's bytes, valid while the Archive is).
    const ArchiveEnd& end() const { return end_; }
    // nullptr when there is no entry of that exact name.
    const ArchiveEntry* find(std::string_view name) const;
    // The entry's bytes, inflated and checked against its CRC; throws Error for a corrupt entry or
    // one that claims to inflate to more than a sane multiple of its compressed size.
    std::string inflate(const ArchiveEntry& entry) const;
    // The same in a ByteBuffer, which is not zero-filled before the entry is inflated into it and is
    // backed by huge pages when large: for the large parts (worksheets, shared strings).
    ByteBuffer inflate_buffer(const ArchiveEntry& entry) const;

private:
    static Archive from_buffer(ByteBuffer bytes, const std::string& path);

    std::string path_;
    ByteBuffer bytes_;  // the whole file, which the entries' views point into
    std::vector<ArchiveEntry> entries_;
    std::string comment_;
    ArchiveEnd end_;
};

}  // namespace sheetmerge::workbook
