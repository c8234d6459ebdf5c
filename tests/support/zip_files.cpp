#include "support/zip_files.h"

#include <libdeflate.h>

#include "workbook/atomic_file.h"
#include "workbook/zip_writer.h"

namespace sheetmerge::testing {

workbook::ArchiveEntry deflated_entry(const std::string& name, const std::string& content, std::string& storage) {
    workbook::CompressedContent c = workbook::compress_content(name, content);
    storage.assign(c.entry.compressed);
    workbook::ArchiveEntry e = c.entry;
    e.compressed = storage;
    return e;
}

std::string write_entries(const TempDir& dir, const std::string& name,
                          const std::vector<workbook::ArchiveEntry>& entries) {
    std::vector<workbook::OutputEntry> out;
    for (const workbook::ArchiveEntry& e : entries) out.push_back({&e, {}, {}});
    const std::string path = dir.file(name);
    workbook::AtomicFile file(path);
    workbook::write_archive(file, out);
    file.commit();
    return path;
}

HandBuiltZip& HandBuiltZip::add(Entry entry) {
    entries_.push_back(std::move(entry));
    return *this;
}

std::string HandBuiltZip::bytes(const std::string& comment) const {
    std::string out, directory;
    for (const Entry& e : entries_) {
        const std::uint32_t crc = libdeflate_crc32(0, e.data.data(), e.data.size());
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const std::string local_extra =
            e.zip64_local_sizes ? field(0x0001, le(e.data.size(), 8) + le(e.data.size(), 8)) + e.local_extra
                                : e.local_extra;
        const std::uint64_t local_size = e.zip64_local_sizes ? 0xFFFFFFFFu : e.data.size();
        out += le(0x04034b50, 4) + le(20, 2) + le(0, 2) + le(0, 2) + le(0x6000, 2) + le(0x5A21, 2) + le(crc, 4) +
               le(local_size, 4) + le(local_size, 4) + le(e.name.size(), 2) + le(local_extra.size(), 2) + e.name +
               local_extra + e.data;
        directory += le(0x02014b50, 4) + le(0x031E, 2) + le(20, 2) + le(0, 2) + le(0, 2) + le(0x6000, 2) +
                     le(0x5A21, 2) + le(crc, 4) + le(e.data.size(), 4) + le(e.data.size(), 4) + le(e.name.size(), 2) +
                     le(e.central_extra.size(), 2) + le(e.comment.size(), 2) + le(0, 2) + le(0, 2) + le(0, 4) +
                     le(offset, 4) + e.name + e.central_extra + e.comment;
    }
    return out + directory + le(0x06054b50, 4) + le(0, 4) + le(entries_.size(), 2) +
           le(entries_.size(), 2) + le(directory.size(), 4) + le(out.size(), 4) + le(comment.size(), 2) + comment;
}

std::string HandBuiltZip::le(std::uint64_t value, int size) {
    std::string bytes;
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return bytes;
}

std::string HandBuiltZip::field(std::uint16_t id, const std::string& data) {
    return le(id, 2) + le(data.size(), 2) + data;
}

}  // namespace sheetmerge::testing
