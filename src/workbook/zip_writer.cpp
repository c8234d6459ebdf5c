// The zip writer: a new archive of entries copied from read archives and of new content.
//
// Contract: write_archive puts out the entries in the order given, each copied entry with its
// compressed bytes, header fields, extra fields and comment exactly as read (only the data
// descriptor flag goes, since sizes are written in the local header, and the zip64 field, which
// is made anew where a size or offset needs it), then the central directory and the end records,
// zip64 ones when the archive needs them. Every byte goes through the AtomicFile it is given;
// a failure throws Error and the caller's AtomicFile leaves the target untouched.
//
// Written by hand: libzip cannot take data already deflated by libdeflate and insists on writing
// files itself, while every save must go through the AtomicFile seam. New content is deflated
// (compress_content) in parallel chunks joined into one stream (chunked_deflate.h).

#include "workbook/zip_writer.h"

#include <cstring>
#include <ctime>
#include <new>
#include <fmt/format.h>
#include <libdeflate.h>

#include "error.h"
#include "thread_count.h"
#include "workbook/atomic_file.h"
#include "workbook/chunked_deflate.h"
#include "workbook/zip_format.h"

namespace sheetmerge::workbook {

// ---------------------------------------------------------------------------------------------
// Compressing new content

namespace {

using namespace zip_format;

struct DosTime {
    std::uint16_t time = 0;
    std::uint16_t date = (1 << 5) | 1;  // 1980-01-01
};

DosTime dos_now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    DosTime dos;
    if (localtime_r(&now, &local) == nullptr || local.tm_year < 80 || local.tm_year > 80 + 127) return dos;
    dos.time = static_cast<std::uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
    dos.date = static_cast<std::uint16_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
    return dos;
}

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

CompressedContent fresh_content(std::string name) {
    CompressedContent result;
    ArchiveEntry& entry = result.entry;
    entry.name = std::move(name);
    entry.flags = is_ascii(entry.name) ? 0 : flag_utf8_name;
    DosTime now = dos_now();
    entry.dos_time = now.time;
    entry.dos_date = now.date;
    return result;
}

// Keeps the deflated bytes when they are smaller than the content, else a copy of the content,
// stored; `stored` gives the content (it is asked only when needed). Throws std::bad_alloc.
template <typename Content>
void keep_smaller(CompressedContent& result, ChunkedDeflate& deflated, Content&& stored) {
    ArchiveEntry& entry = result.entry;
    entry.crc32 = deflated.crc32;
    if (deflated.size < entry.uncompressed_size) {
        entry.method = method_deflated;
        entry.compressed = std::string_view(deflated.bytes.get(), deflated.size);
        result.bytes = std::move(deflated.bytes);
        result.chunks = std::move(deflated.chunks);
        return;
    }
    deflated = ChunkedDeflate();
    const std::string_view data = stored();
    if (data.size() != entry.uncompressed_size || libdeflate_crc32(0, data.data(), data.size()) != entry.crc32)
        throw Error(fmt::format("internal error: part \"{}\" came out differently when made again", entry.name));
    entry.method = method_stored;
    result.bytes.reset(static_cast<char*>(std::malloc(data.size() > 0 ? data.size() : 1)));
    if (!result.bytes) throw std::bad_alloc();
    if (!data.empty()) std::memcpy(result.bytes.get(), data.data(), data.size());
    entry.compressed = std::string_view(result.bytes.get(), data.size());
}

Error out_of_memory(const std::string& part) {
    return Error(fmt::format("Cannot compress part \"{}\": out of memory", part));
}

}  // namespace

CompressedContent compress_content(std::string name, std::string_view data) {
    CompressedContent result = fresh_content(std::move(name));
    result.entry.uncompressed_size = data.size();
    try {
        ChunkedDeflate deflated = deflate_in_chunks(data, deflate_level, usable_threads());
        keep_smaller(result, deflated, [&] { return data; });
    } catch (const std::bad_alloc&) {
        throw out_of_memory(result.entry.name);
    }
    return result;
}

CompressedContent compress_content(std::string name, const std::function<void(ByteSink&)>& produce) {
    CompressedContent result = fresh_content(std::move(name));
    try {
        ChunkedDeflate deflated;
        {
            DeflateStream stream(deflate_level, usable_threads());
            produce(stream);
            deflated = stream.finish();
            result.entry.uncompressed_size = stream.input_size();
        }
        StringSink again;  // made again only when it is to be stored, which is rare
        keep_smaller(result, deflated, [&] {
            produce(again);
            return std::string_view(again.text);
        });
    } catch (const std::bad_alloc&) {
        throw out_of_memory(result.entry.name);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// Collects small header fields and passes large data straight through, tracking the offset.
class ZipOutput {
public:
    explicit ZipOutput(AtomicFile& out) : out_(out) {}

    std::uint64_t offset() const { return offset_ + buffer_.size(); }
    void put16(std::uint64_t v) {
        buffer_.push_back(static_cast<char>(v & 0xFF));
        buffer_.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    void put32(std::uint64_t v) {
        put16(v & 0xFFFF);
        put16((v >> 16) & 0xFFFF);
    }
    void put64(std::uint64_t v) {
        put32(v & max32);
        put32(v >> 32);
    }
    void put(std::string_view bytes) {
        if (bytes.size() < large_write) {
            buffer_.append(bytes);
            if (buffer_.size() >= large_write) flush();
            return;
        }
        flush();
        out_.write(bytes);
        offset_ += bytes.size();
    }
    void flush() {
        if (buffer_.empty()) return;
        out_.write(buffer_);
        offset_ += buffer_.size();
        buffer_.clear();
    }

private:
    static constexpr std::size_t large_write = 1 << 16;
    AtomicFile& out_;
    std::string buffer_;
    std::uint64_t offset_ = 0;
};

// The header fields of one written entry, kept for the central directory after its data is out.
struct DirectoryRecord {
    std::string name;
    std::uint16_t method;
    std::uint16_t flags;
    std::uint16_t dos_time;
    std::uint16_t dos_date;
    std::uint32_t crc32;
    std::uint64_t uncompressed_size;
    std::uint64_t compressed_size;
    std::uint64_t local_header_offset;
    std::string central_extra;
    std::string comment;
};

DirectoryRecord record_for(const ArchiveEntry& e, std::uint64_t offset) {
    return {e.name,
            e.method,
            static_cast<std::uint16_t>(e.flags & ~flag_data_descriptor),
            e.dos_time,
            e.dos_date,
            e.crc32,
            e.uncompressed_size,
            e.compressed.size(),
            offset,
            e.central_extra,
            e.comment};
}

// The length of a header's extra fields: the zip64 field of `zip64_size` bytes, if any, then the
// kept ones.
std::uint16_t extra_length(const std::string& name, std::size_t zip64_size, std::size_t kept_size) {
    const std::size_t length = (zip64_size > 0 ? 4 + zip64_size : 0) + kept_size;
    if (length > max16)
        throw Error(fmt::format("Cannot write entry \"{}\": its extra fields leave no room for its zip64 sizes", name));
    return static_cast<std::uint16_t>(length);
}

constexpr std::uint16_t version_plain = 20;  // deflate
constexpr std::uint16_t version_zip64 = 45;

// The fields both headers hold in the same order: flags, method, DOS time and date, CRC.
void write_entry_fields(ZipOutput& out, const DirectoryRecord& r) {
    out.put16(r.flags);
    out.put16(r.method);
    out.put16(r.dos_time);
    out.put16(r.dos_date);
    out.put32(r.crc32);
}

void write_local_header(ZipOutput& out, const DirectoryRecord& r, std::string_view extra) {
    const bool zip64 = r.uncompressed_size >= max32 || r.compressed_size >= max32;
    const std::uint16_t extra_size = extra_length(r.name, zip64 ? 16 : 0, extra.size());
    out.put32(sig_local_header);
    out.put16(zip64 ? version_zip64 : version_plain);
    write_entry_fields(out, r);
    out.put32(zip64 ? max32 : r.compressed_size);
    out.put32(zip64 ? max32 : r.uncompressed_size);
    out.put16(r.name.size());
    out.put16(extra_size);
    out.put(r.name);
    if (zip64) {
        out.put16(zip64_extra_id);
        out.put16(16);
        out.put64(r.uncompressed_size);
        out.put64(r.compressed_size);
    }
    out.put(extra);
}

void write_central_header(ZipOutput& out, const DirectoryRecord& r) {
    const bool big_uncompressed = r.uncompressed_size >= max32;
    const bool big_compressed = r.compressed_size >= max32;
    const bool big_offset = r.local_header_offset >= max32;
    const int extra = 8 * (int{big_uncompressed} + int{big_compressed} + int{big_offset});
    const std::uint16_t extra_size = extra_length(r.name, static_cast<std::size_t>(extra), r.central_extra.size());
    const std::uint16_t version = extra > 0 ? version_zip64 : version_plain;
    out.put32(sig_central_header);
    out.put16(version);  // made by, on an MS-DOS host
    out.put16(version);  // needed to extract
    write_entry_fields(out, r);
    out.put32(big_compressed ? max32 : r.compressed_size);
    out.put32(big_uncompressed ? max32 : r.uncompressed_size);
    out.put16(r.name.size());
    out.put16(extra_size);
    out.put16(r.comment.size());
    out.put16(0);  // disk
    out.put16(0);  // internal attributes
    out.put32(0);  // external attributes
    out.put32(big_offset ? max32 : r.local_header_offset);
    out.put(r.name);
    if (extra > 0) {
        out.put16(zip64_extra_id);
        out.put16(extra);
        if (big_uncompressed) out.put64(r.uncompressed_size);
        if (big_compressed) out.put64(r.compressed_size);
        if (big_offset) out.put64(r.local_header_offset);
    }
    out.put(r.central_extra);
    out.put(r.comment);
}

void write_end_records(ZipOutput& out, std::uint64_t count, std::uint64_t cd_offset, std::uint64_t cd_size,
                       std::string_view comment) {
    const bool zip64 = count >= max16 || cd_offset >= max32 || cd_size >= max32;
    if (zip64) {
        const std::uint64_t record_offset = out.offset();
        out.put32(sig_zip64_end_of_central_dir);
        out.put64(44);  // size of the rest of this record
        out.put16(version_zip64);
        out.put16(version_zip64);
        out.put32(0);  // this disk
        out.put32(0);  // disk with the central directory
        out.put64(count);
        out.put64(count);
        out.put64(cd_size);
        out.put64(cd_offset);
        out.put32(sig_zip64_locator);
        out.put32(0);
        out.put64(record_offset);
        out.put32(1);  // total disks
    }
    out.put32(sig_end_of_central_dir);
    out.put16(0);
    out.put16(0);
    out.put16(count >= max16 ? max16 : count);
    out.put16(count >= max16 ? max16 : count);
    out.put32(cd_size >= max32 ? max32 : cd_size);
    out.put32(cd_offset >= max32 ? max32 : cd_offset);
    out.put16(comment.size());
    out.put(comment);
}

void check_entry_fields(const ArchiveEntry& entry) {
    if (entry.name.empty()) throw Error("Cannot write a zip entry without a name");
    if (entry.name.size() > max16)
        throw Error(fmt::format("Cannot write entry \"{}...\": its name is too long for a zip archive",
                                entry.name.substr(0, 60)));
    if (entry.comment.size() > max16)
        throw Error(fmt::format("Cannot write entry \"{}\": its comment is too long for a zip archive", entry.name));
}

}  // namespace

void write_archive(AtomicFile& out, const std::vector<OutputEntry>& entries, std::string_view comment) {
    if (comment.size() > max16) throw Error("Cannot write a zip archive whose comment is longer than 65535 bytes");
    ZipOutput zip(out);
    std::vector<DirectoryRecord> directory;
    directory.reserve(entries.size());
    for (const OutputEntry& item : entries) {
        // New content is compressed just before it is written and freed right after.
        CompressedContent fresh;
        const ArchiveEntry& entry = item.original ? *item.original : (fresh = compress_content(item.name, item.data)).entry;
        check_entry_fields(entry);
        directory.push_back(record_for(entry, zip.offset()));
        write_local_header(zip, directory.back(), entry.local_extra);
        zip.put(entry.compressed);
    }
    const std::uint64_t cd_offset = zip.offset();
    for (const DirectoryRecord& record : directory) write_central_header(zip, record);
    write_end_records(zip, directory.size(), cd_offset, zip.offset() - cd_offset, comment);
    zip.flush();
}

}  // namespace sheetmerge::workbook
