// The zip writer: a new archive of entries copied from read archives and of new content.
//
// Contract: write_archive puts out the entries in the order given, then the central directory in
// the same order, then the end records; the same entries always give the same bytes. A copied
// entry (one read, with its headers) is its local header, compressed bytes and data descriptor
// exactly as read, and its central record exactly as read (versions, flags, attributes, disk
// number start, extra fields, comment) but for the local header offset, which follows the entry
// where it moved: set in place, or in the zip64 field when it was there, which gains it (or is
// added, first) only when the offset needs 64 bits; the version needed stays as it was even then.
// So an entry copied to where it was is its own bytes, and one that moved differs in those bytes
// only. New content gets headers made here: version 2.0 (4.5 with zip64 sizes or offset) made on
// MS-DOS, no attributes, sizes in the local header, zip64 fields where a size or offset needs
// them, its extra fields and comment after them.
// When the central directory ends up where the archive given as `end` had it, as large and with
// as many records (nothing before it moved, as in a save that changed no entry), what followed it
// there (the end records, zip64 ones included, with their disk numbers and versions, and the
// comment) is copied as it was; otherwise the end records are made anew for a single-disk archive
// (the reader accepts no other), zip64 ones only when the count, size or offset need them, with
// the comment. So a save that changes no entry of an archive laid out the usual way (entries one
// after the other from its start, in the order of its directory, the directory right after them)
// gives back its bytes. Other layouts are normalised, as every entry that moves must be written
// somewhere: entries go one after the other from the start in the order given, so bytes that
// belong to no entry (a gap between entries or before the first, a digital signature after the
// directory) are not kept, and entries whose directory order differs from the order of their data
// take the directory's.
// Failures throw Error, in this order: an archive comment over 65535 bytes (before anything is
// written), then entry by entry, naming it, content that cannot be compressed, a name or comment
// too long for new content, extra fields with no room left for a zip64 size or offset (the
// offsets of copied records come last, with the directory); and whatever the sink throws. Every
// byte goes through the sink given (for a save, the atomic file, which then leaves the target
// untouched).
//
// Written by hand: libzip cannot take data already deflated by libdeflate and insists on writing
// files itself, while every save must go through the atomic file's seam. New content is deflated
// (compress_content) in parallel chunks joined into one stream (chunked_deflate.h).

#include "zip_writer.h"

#include <fmt/format.h>
#include <libdeflate.h>

#include <cstring>
#include <ctime>
#include <new>

#include "chunked_deflate.h"
#include "error.h"
#include "os_calls.h"
#include "stitched_deflate.h"
#include "thread_count.h"
#include "zip_format.h"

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
    if (!os::local_time(now, local) || local.tm_year < 80 || local.tm_year > 80 + 127) return dos;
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

// Reusing the original's compressed blocks: the same as above with the deflate stream swapped.
CompressedContent compress_content(std::string name, const std::function<void(ByteSink&)>& produce,
                                   const ArchiveEntry& original) {
    if (original.method != method_deflated || original.uncompressed_size <= deflate_chunk_size)
        return compress_content(std::move(name), produce);
    CompressedContent result = fresh_content(std::move(name));
    try {
        ChunkedDeflate deflated;
        {
            StitchedDeflate stream(original.compressed, deflate_level, usable_threads());
            produce(stream);
            deflated = stream.finish();
            result.entry.uncompressed_size = stream.input_size();
        }
        StringSink again;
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
    explicit ZipOutput(ByteSink& out) : out_(out) {}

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
    ByteSink& out_;
    std::string buffer_;
    std::uint64_t offset_ = 0;
};

// The header fields of one written entry, kept for the central directory after its data is out:
// the copied record (a view into the archive it came from), or the fields its record is made of.
struct DirectoryRecord {
    std::string_view copied;
    std::uint64_t recorded_offset = 0;  // of the copied record
    std::uint64_t local_header_offset = 0;
    std::string name;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t compressed_size = 0;
    std::string central_extra;
    std::string comment;
};

// An entry read with its headers, which are copied; one without them gets headers made anew.
bool copies_headers(const ArchiveEntry& e) { return !e.headers.local.empty() && !e.headers.central.empty(); }

DirectoryRecord record_for(const ArchiveEntry& e, std::uint64_t offset) {
    if (copies_headers(e)) {
        DirectoryRecord r;
        r.copied = e.headers.central;
        r.recorded_offset = e.headers.local_header_offset;
        r.local_header_offset = offset;
        return r;
    }
    return {{},
            0,
            offset,
            e.name,
            e.method,
            static_cast<std::uint16_t>(e.flags & ~flag_data_descriptor),
            e.dos_time,
            e.dos_date,
            e.crc32,
            e.uncompressed_size,
            e.compressed.size(),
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
    if (!r.copied.empty()) {
        if (r.local_header_offset == r.recorded_offset)
            out.put(r.copied);
        else
            out.put(central_record_at(r.copied, r.local_header_offset));
        return;
    }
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
    if (copies_headers(entry)) return;  // as read, so as a zip archive can hold them
    if (entry.name.empty()) throw Error("Cannot write a zip entry without a name");
    if (entry.name.size() > max16)
        throw Error(fmt::format("Cannot write entry \"{}...\": its name is too long for a zip archive",
                                entry.name.substr(0, 60)));
    if (entry.comment.size() > max16)
        throw Error(fmt::format("Cannot write entry \"{}\": its comment is too long for a zip archive", entry.name));
}

void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::string central_record_at(std::string_view record, std::uint64_t offset) {
    if (record.size() < central_header_size) throw Error("internal error: a central record is cut short");
    const std::size_t name_length = get16(record, central::name_length);
    const std::size_t extra_length = get16(record, central::extra_length);
    const std::string_view name = record.substr(central_header_size, name_length);
    const std::size_t extra_at = central_header_size + name_length;
    if (record.size() < extra_at + extra_length)
        throw Error(fmt::format("internal error: the central record of entry \"{}\" is cut short", name));
    const Zip64Field zip64 = find_zip64_field(record.substr(extra_at, extra_length));
    // In the zip64 field the offset follows the sizes whose own fields are all ones.
    const std::size_t sizes = 8 * (std::size_t{get32(record, central::uncompressed_size) == max32} +
                                   std::size_t{get32(record, central::compressed_size) == max32});
    std::string moved(record);
    if (get32(record, central::local_header_offset) == max32) {
        if (!zip64.found || zip64.length < sizes + 8)
            throw Error(fmt::format("internal error: the central record of entry \"{}\" has no zip64 offset", name));
        put_le(moved, extra_at + zip64.data_at + sizes, offset, 8);
        return moved;
    }
    if (offset < max32) {
        put_le(moved, central::local_header_offset, offset, 4);
        return moved;
    }
    const std::size_t growth = zip64.found ? 8 : 12;
    if (extra_length + growth > max16)
        throw Error(
            fmt::format("Cannot write entry \"{}\": its extra fields leave no room for its zip64 offset", name));
    std::string value(8, '\0');
    put_le(value, 0, offset, 8);
    if (zip64.found) {
        if (zip64.length < sizes)
            throw Error(fmt::format("internal error: the central record of entry \"{}\" has no zip64 sizes", name));
        put_le(moved, extra_at + zip64.data_at - 2, zip64.length + 8, 2);
        moved.insert(extra_at + zip64.data_at + sizes, value);
    } else {
        if (sizes > 0)
            throw Error(fmt::format("internal error: the central record of entry \"{}\" has no zip64 sizes", name));
        moved.insert(extra_at,
                     std::string("\x01\x00\x08\x00", 4) + value);  // a zip64 field first, for the offset alone
    }
    put_le(moved, central::extra_length, extra_length + growth, 2);
    put_le(moved, central::local_header_offset, max32, 4);
    return moved;
}

void write_archive(ByteSink& sink, const std::vector<OutputEntry>& entries, const ArchiveEnd& end) {
    if (end.comment.size() > max16) throw Error("Cannot write a zip archive whose comment is longer than 65535 bytes");
    ZipOutput zip(sink);
    std::vector<DirectoryRecord> directory;
    directory.reserve(entries.size());
    for (const OutputEntry& item : entries) {
        // New content is compressed just before it is written and freed right after.
        CompressedContent fresh;
        const ArchiveEntry& entry =
            item.original ? *item.original : (fresh = compress_content(item.name, item.data)).entry;
        check_entry_fields(entry);
        directory.push_back(record_for(entry, zip.offset()));
        if (copies_headers(entry)) {
            zip.put(entry.headers.local);
            zip.put(entry.compressed);
            zip.put(entry.headers.descriptor);
        } else {
            write_local_header(zip, directory.back(), entry.local_extra);
            zip.put(entry.compressed);
        }
    }
    const std::uint64_t cd_offset = zip.offset();
    for (const DirectoryRecord& record : directory) write_central_header(zip, record);
    const std::uint64_t cd_size = zip.offset() - cd_offset;
    if (!end.records.empty() && cd_offset == end.directory_offset && cd_size == end.directory_size &&
        directory.size() == end.entry_count)
        zip.put(end.records);
    else
        write_end_records(zip, directory.size(), cd_offset, cd_size, end.comment);
    zip.flush();
}

void write_archive(ByteSink& out, const std::vector<OutputEntry>& entries, std::string_view comment) {
    ArchiveEnd end;
    end.comment = comment;
    write_archive(out, entries, end);
}

}  // namespace sheetmerge::workbook
