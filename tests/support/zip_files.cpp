#include "support/zip_files.h"

#include <libdeflate.h>

#include "atomic_file.h"
#include "zip_writer.h"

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
    files::AtomicFile file(path);
    workbook::write_archive(file, out);
    file.commit();
    return path;
}

HandBuiltZip& HandBuiltZip::add(Entry entry) {
    entries_.push_back(std::move(entry));
    return *this;
}

HandBuiltZip& HandBuiltZip::zip64_end_records() {
    zip64_end_ = true;
    return *this;
}

HandBuiltZip& HandBuiltZip::reversed_directory() {
    reversed_ = true;
    return *this;
}

std::string HandBuiltZip::bytes(const std::string& comment) const {
    std::string out, directory;
    for (const Entry& e : entries_) {
        out += e.gap_before;
        const std::uint32_t crc = libdeflate_crc32(0, e.data.data(), e.data.size());
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const bool descriptor = e.descriptor != Descriptor::none;
        const std::uint16_t flags = descriptor ? e.flags | 0x08 : e.flags;
        // With a descriptor the local header holds zeros where the CRC and sizes go.
        const std::uint64_t local_size = descriptor ? 0 : e.data.size();
        const std::string local_extra =
            e.zip64_local_sizes ? field(0x0001, le(local_size, 8) + le(local_size, 8)) + e.local_extra : e.local_extra;
        out += le(0x04034b50, 4) + le(e.version_needed, 2) + le(flags, 2) + le(0, 2) + le(0x6000, 2) + le(0x5A21, 2) +
               le(descriptor ? 0 : crc, 4) + le(e.zip64_local_sizes ? 0xFFFFFFFFu : local_size, 4) +
               le(e.zip64_local_sizes ? 0xFFFFFFFFu : local_size, 4) + le(e.name.size(), 2) +
               le(local_extra.size(), 2) + e.name + local_extra + e.data;
        const bool wide = e.descriptor == Descriptor::plain64 || e.descriptor == Descriptor::signed64;
        if (e.descriptor == Descriptor::signed32 || e.descriptor == Descriptor::signed64) out += le(0x08074b50, 4);
        if (descriptor) out += le(crc, 4) + le(e.data.size(), wide ? 8 : 4) + le(e.data.size(), wide ? 8 : 4);
        const std::string central_extra =
            e.zip64_central
                ? field(0x0001, le(e.data.size(), 8) + le(e.data.size(), 8) + le(offset, 8)) + e.central_extra
                : e.central_extra;
        const std::uint64_t central_size = e.zip64_central ? 0xFFFFFFFFu : e.data.size();
        const std::string record = le(0x02014b50, 4) + le(e.made_by, 2) + le(e.version_needed, 2) + le(flags, 2) +
                                   le(0, 2) + le(0x6000, 2) + le(0x5A21, 2) + le(crc, 4) + le(central_size, 4) +
                                   le(central_size, 4) + le(e.name.size(), 2) + le(central_extra.size(), 2) +
                                   le(e.comment.size(), 2) + le(0, 2) + le(e.internal_attributes, 2) +
                                   le(e.external_attributes, 4) + le(e.zip64_central ? 0xFFFFFFFFu : offset, 4) +
                                   e.name + central_extra + e.comment;
        directory = reversed_ ? record + directory : directory + record;
    }
    std::string end;
    if (zip64_end_) {
        const std::uint64_t record = out.size() + directory.size();
        end += le(0x06064b50, 4) + le(44, 8) + le(0x031E, 2) + le(45, 2) + le(0, 4) + le(0, 4) +
               le(entries_.size(), 8) + le(entries_.size(), 8) + le(directory.size(), 8) + le(out.size(), 8);
        end += le(0x07064b50, 4) + le(0, 4) + le(record, 8) + le(1, 4);
        end += le(0x06054b50, 4) + le(0, 4) + le(0xFFFF, 2) + le(0xFFFF, 2) + le(0xFFFFFFFFu, 4) + le(0xFFFFFFFFu, 4);
    } else {
        end += le(0x06054b50, 4) + le(0, 4) + le(entries_.size(), 2) + le(entries_.size(), 2) +
               le(directory.size(), 4) + le(out.size(), 4);
    }
    return out + directory + end + le(comment.size(), 2) + comment;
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
