#pragma once

// The zip reader; see zip_reader.cpp for its contract.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sheetmerge::workbook {

// One entry of a zip archive as read: its header fields and its compressed bytes.
struct ArchiveEntry {
    std::string name;
    std::uint16_t method = 0;  // 0 stored, 8 deflated
    std::uint16_t flags = 0;   // general purpose bits
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t uncompressed_size = 0;
    std::string_view compressed;  // into the file's bytes, owned by the Archive; stays valid when the Archive moves
    // The extra fields of the local and of the central header, each without the zip64 field
    // (0x0001), which the writer makes anew where sizes or offsets need it; the entry's comment.
    std::string local_extra;
    std::string central_extra;
    std::string comment;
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
    // The same for the file open at `fd` (read from its start), named `path` in messages.
    static Archive read_open_file(int fd, const std::string& path);
    static Archive from_bytes(std::string bytes, const std::string& path);

    const std::string& path() const { return path_; }
    const std::vector<ArchiveEntry>& entries() const { return entries_; }
    // The archive's comment, from its end record.
    const std::string& comment() const { return comment_; }
    // nullptr when there is no entry of that exact name.
    const ArchiveEntry* find(std::string_view name) const;
    // The entry's bytes, inflated and checked against its CRC; throws Error for a corrupt entry or
    // one that claims to inflate to more than a sane multiple of its compressed size.
    std::string inflate(const ArchiveEntry& entry) const;

private:
    static Archive from_buffer(std::unique_ptr<char[]> bytes, std::size_t size, const std::string& path);

    std::string path_;
    std::unique_ptr<char[]> bytes_;  // the whole file, which the entries' views point into
    std::vector<ArchiveEntry> entries_;
    std::string comment_;
};

}  // namespace sheetmerge::workbook
