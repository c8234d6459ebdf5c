// The zip reader: an archive read whole into memory, its entries' header fields, headers and
// compressed bytes, and inflating one entry.
//
// Contract: read_file and from_bytes either give every entry of a well-formed archive, in the
// order of its central directory, or throw Error naming the file and what is wrong with it; no
// input makes them read outside the bytes of the file. The same bytes always give the same entries
// or the same error: the first fault found, in this order: the file itself (missing, empty, not a
// zip), libzip's consistency check, the end records, the central directory, then entry by entry
// (encryption and method of all first) its local header, its agreement with its central record,
// its data and its data descriptor. An entry's fields are those of its headers, and its headers
// themselves are kept as they are in the file (the local header, the data descriptor after the
// data, the central record), as is what follows the central directory, so that the writer can
// copy them byte for byte. inflate gives an entry's bytes only when they match its declared size
// and CRC.
//
// The structure comes through libzip, which checks the archive's consistency; the headers are read
// here as well, by hand, each field from its own header: the local ones from the local header, the
// central ones from the central record. A local header must agree with its central record on the
// name, the method, the time and date, the CRC and the sizes (or hold zeros for all three when a
// data descriptor follows), and need no higher version; other fields, the flags among them, may
// differ, as they do in files real writers make. A local header that announces a data descriptor
// must have one after its data that repeats the central record's CRC and sizes. This is libzip's
// own rule, kept here so that it stays whatever libzip's version, and the descriptor's check is
// added to it. The file stays in memory and the entries' compressed bytes and headers are views
// into it, where their local headers say (and where libzip finds them too), so they are neither
// copied nor zero-filled first. Inflating goes through libdeflate, which is several times faster
// than zlib, into a buffer that is not zero-filled first either (large_memory.h).

#include "zip_reader.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "error.h"
#include "os_calls.h"
#include "os_error.h"
#include "zip_format.h"

namespace sheetmerge::workbook {
namespace {

using namespace zip_format;

// DEFLATE emits at most 258 bytes per 2-bit match, so no real stream inflates beyond ~1032 times
// its size; an entry claiming more is damaged or a zip bomb. Small entries are exempt from the ratio
// check (block headers dominate there).
constexpr std::uint64_t max_inflate_ratio = 1032;
constexpr std::uint64_t ratio_check_from = std::uint64_t{1} << 20;
constexpr std::uint64_t max_inflated_size = std::uint64_t{4} << 30;

// ---------------------------------------------------------------------------------------------
// Reading the file

struct FdCloser {
    int fd;
    ~FdCloser() { os::close_file(fd); }
};

ByteBuffer read_whole_file(int fd, const std::string& path, bool from_start);

[[noreturn]] void throw_folder(const std::string& path) {
    throw Error(fmt::format("\"{}\" is a folder, not an .xlsx workbook", path));
}

ByteBuffer read_whole_file(const std::string& file, const std::string& path) {
    const os::OpenedFile opened = os::open_for_reading(file);
    if (opened.folder) throw_folder(path);
    if (opened.fd < 0) {
        if (opened.error == ENOENT) throw Error(fmt::format("File \"{}\" does not exist", path));
        throw Error(fmt::format("Cannot read file \"{}\": {}", path, os_reason(opened.error)));
    }
    const FdCloser closer{opened.fd};
    return read_whole_file(opened.fd, path, false);
}

// The file open at `fd`: from where it is (so pipes can be read too), or with `from_start` from
// its first byte, its offset left alone. The buffer is not zero-filled before the file is read
// into it.
ByteBuffer read_whole_file(int fd, const std::string& path, bool from_start) {
    bool folder = false;
    std::uint64_t file_size = 0;
    if (const int error = os::size_of(fd, folder, file_size); error != 0)
        throw Error(fmt::format("Cannot read file \"{}\": {}", path, os_reason(error)));
    if (folder) throw_folder(path);
    // One byte more than the file holds, so that the end of the file is seen without growing the
    // buffer; a file that grows meanwhile (or reports no size) grows it.
    ByteBuffer file(static_cast<std::size_t>(file_size) + 1);
    std::size_t size = 0;
    for (;;) {
        if (size == file.size()) {
            ByteBuffer grown(file.size() + std::max<std::size_t>(65536, file.size() / 2));
            std::memcpy(grown.data(), file.data(), size);
            file = std::move(grown);
        }
        const long got = from_start ? os::read_at(fd, file.data() + size, file.size() - size, size)
                                    : os::read_some(fd, file.data() + size, file.size() - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Error(fmt::format("Cannot read file \"{}\": {}", path, os_reason(errno)));
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
    }
    file.shrink_to(size);
    return file;
}

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) {
    return bytes.substr(0, prefix.size()) == prefix;
}

// Rejects files that are plainly something else, with a message saying what they are.
void check_is_zip(std::string_view bytes, const std::string& path) {
    if (bytes.empty()) throw Error(fmt::format("File \"{}\" is empty, not an .xlsx workbook", path));
    if (starts_with_bytes(bytes, std::string_view("\xD0\xCF\x11\xE0", 4)))
        throw Error(fmt::format(
            "File \"{}\" is a legacy .xls workbook or a password-protected (encrypted) workbook, not an .xlsx file",
            path));
    if (!starts_with_bytes(bytes, "PK"))
        throw Error(fmt::format("File \"{}\" is not an .xlsx workbook (not a zip archive)", path));
}

// ---------------------------------------------------------------------------------------------
// The headers, read by hand

[[noreturn]] void throw_corrupt(const std::string& path, std::string_view what) {
    throw Error(fmt::format("File \"{}\" is a truncated or corrupt zip archive ({})", path, what));
}

struct CentralDirectory {
    std::size_t start;
    std::uint64_t count;
    std::int64_t shift;  // of every offset the archive records: the size of data before it
    ArchiveEnd end;
};

// Where the central directory starts and how many records it holds, from the end records.
CentralDirectory locate_central_directory(std::string_view b, const std::string& path) {
    constexpr std::size_t eocd_size = 22;
    if (b.size() < eocd_size) throw_corrupt(path, "no end of central directory");
    // The record is followed only by its comment; a comment may itself hold the signature, so the
    // record whose comment length reaches exactly to the end wins over the last signature seen.
    const std::size_t lowest = b.size() > eocd_size + 65535 ? b.size() - eocd_size - 65535 : 0;
    std::size_t eocd = std::string_view::npos;
    for (std::size_t at = b.size() - eocd_size + 1; at-- > lowest;) {
        if (get32(b, at) != sig_end_of_central_dir) continue;
        if (eocd == std::string_view::npos) eocd = at;
        if (at + eocd_size + get16(b, at + 20) == b.size()) {
            eocd = at;
            break;
        }
    }
    if (eocd == std::string_view::npos) throw_corrupt(path, "no end of central directory");
    std::uint64_t count = get16(b, eocd + 10);
    std::uint64_t cd_size = get32(b, eocd + 12);
    std::uint64_t cd_offset = get32(b, eocd + 16);
    std::size_t cd_end = eocd;
    if ((count == max16 || cd_size == max32 || cd_offset == max32) && eocd >= 20 &&
        get32(b, eocd - 20) == sig_zip64_locator) {
        std::uint64_t record = get64(b, eocd - 20 + 8);
        if (record > b.size() || b.size() - record < 56 || get32(b, record) != sig_zip64_end_of_central_dir)
            throw_corrupt(path, "bad zip64 end of central directory");
        count = get64(b, record + 32);
        cd_size = get64(b, record + 40);
        cd_offset = get64(b, record + 48);
        cd_end = record;
    }
    CentralDirectory directory{0, count, 0, {b.substr(eocd + eocd_size), {}, cd_offset, cd_size, count}};
    if (cd_offset <= b.size() - 4 && get32(b, cd_offset) == sig_central_header) {
        directory.start = cd_offset;
    } else if (cd_size <= cd_end && cd_end - cd_size + 4 <= b.size() &&
               get32(b, cd_end - cd_size) == sig_central_header) {
        // Data before the archive (a stub) shifts every offset: the directory then ends where the
        // end records begin.
        directory.start = cd_end - cd_size;
        directory.shift = static_cast<std::int64_t>(cd_end - cd_size) - static_cast<std::int64_t>(cd_offset);
    } else if (count == 0) {
        directory.start = cd_end;
    } else {
        throw_corrupt(path, "central directory not found");
    }
    // What follows the directory up to the end of the file can be copied as it is only where the
    // directory lies where the end records say (its place then is the same in a copy).
    if (directory.start == cd_offset && directory.start <= cd_end && cd_size <= cd_end - directory.start)
        directory.end.records = b.substr(directory.start + cd_size);
    return directory;
}

// The values a zip64 extra field holds, in this order, for the fields of its header that are all
// ones (the sizes, then in a central record the local header offset and the disk).
struct Zip64Values {
    std::uint64_t uncompressed_size;
    std::uint64_t compressed_size;
    std::uint64_t local_header_offset;
};

// A central directory record's fields, the zip64 ones resolved, and its parts.
struct CentralRecord {
    std::string_view bytes;  // the whole record
    std::string_view name;
    std::string_view extra;
    std::string_view comment;
    std::uint16_t version_needed;
    std::uint16_t flags;
    std::uint16_t method;
    std::uint16_t dos_time;
    std::uint16_t dos_date;
    std::uint32_t crc32;
    Zip64Values values;
};

// The sizes and offset of a central record at `at` whose extra fields are `extra`: its own fields,
// or the zip64 field's where those are all ones.
Zip64Values central_values(std::string_view b, std::size_t at, std::string_view extra, const std::string& path) {
    Zip64Values v{get32(b, at + central::uncompressed_size), get32(b, at + central::compressed_size),
                  get32(b, at + central::local_header_offset)};
    const bool disk = get16(b, at + central::disk_start) == max16;
    const std::size_t needed =
        8 * (std::size_t{v.uncompressed_size == max32} + std::size_t{v.compressed_size == max32} +
             std::size_t{v.local_header_offset == max32}) +
        (disk ? 4 : 0);
    if (needed == 0) return v;
    const Zip64Field field = find_zip64_field(extra);
    if (!field.found || field.length < needed) throw_corrupt(path, "bad zip64 extra field");
    std::size_t next = field.data_at;
    for (std::uint64_t* value : {&v.uncompressed_size, &v.compressed_size, &v.local_header_offset}) {
        if (*value != max32) continue;
        *value = get64(extra, next);
        next += 8;
    }
    return v;
}

std::vector<CentralRecord> read_central_directory(std::string_view b, const CentralDirectory& directory,
                                                  const std::string& path) {
    std::size_t at = directory.start;
    std::vector<CentralRecord> records;
    for (std::uint64_t i = 0; i < directory.count; ++i) {
        if (b.size() - at < central_header_size || get32(b, at) != sig_central_header)
            throw_corrupt(path, "bad central directory record");
        const std::size_t name_length = get16(b, at + central::name_length);
        const std::size_t extra_length = get16(b, at + central::extra_length);
        const std::size_t comment_length = get16(b, at + central::comment_length);
        if (b.size() - at - central_header_size < name_length + extra_length + comment_length)
            throw_corrupt(path, "bad central directory record");
        const std::size_t name_at = at + central_header_size;
        const std::string_view extra = b.substr(name_at + name_length, extra_length);
        const std::size_t size = central_header_size + name_length + extra_length + comment_length;
        records.push_back({b.substr(at, size), b.substr(name_at, name_length), extra,
                           b.substr(name_at + name_length + extra_length, comment_length), get16(b, at + 6),
                           get16(b, at + 8), get16(b, at + 10), get16(b, at + 12), get16(b, at + 14), get32(b, at + 16),
                           central_values(b, at, extra, path)});
        at += size;
    }
    return records;
}

// A local header's fields, its zip64 sizes resolved, and where the entry's data starts after it.
struct LocalHeader {
    std::string_view bytes;  // the whole header
    std::string_view name;
    std::string_view extra;
    std::uint16_t version_needed;
    std::uint16_t flags;
    std::uint16_t method;
    std::uint16_t dos_time;
    std::uint16_t dos_date;
    std::uint32_t crc32;
    std::uint64_t compressed_size;
    std::uint64_t uncompressed_size;
    bool zip64;             // it has a zip64 extra field
    std::uint64_t data_at;  // an offset in the file
};

// The local header at `at` (an offset in the file). Its zip64 field holds both sizes, the
// uncompressed one first, where either of its own is all ones.
LocalHeader read_local_header(std::string_view b, std::uint64_t at, const std::string& path) {
    if (at > b.size() || b.size() - at < local_header_size || get32(b, at) != sig_local_header)
        throw_corrupt(path, "bad local header");
    const std::size_t name_length = get16(b, at + 26);
    const std::size_t extra_length = get16(b, at + 28);
    if (b.size() - at - local_header_size < name_length + extra_length) throw_corrupt(path, "bad local header");
    const std::size_t size = local_header_size + name_length + extra_length;
    const std::string_view extra = b.substr(at + local_header_size + name_length, extra_length);
    const Zip64Field zip64 = find_zip64_field(extra);
    LocalHeader h{b.substr(at, size),
                  b.substr(at + local_header_size, name_length),
                  extra,
                  get16(b, at + 4),
                  get16(b, at + 6),
                  get16(b, at + 8),
                  get16(b, at + 10),
                  get16(b, at + 12),
                  get32(b, at + 14),
                  get32(b, at + 18),
                  get32(b, at + 22),
                  zip64.found,
                  at + size};
    if (h.uncompressed_size == max32 || h.compressed_size == max32) {
        const std::size_t needed = h.compressed_size == max32 ? 16 : 8;
        if (!zip64.found || zip64.length < needed) throw_corrupt(path, "bad zip64 extra field in a local header");
        if (h.uncompressed_size == max32) h.uncompressed_size = get64(extra, zip64.data_at);
        if (h.compressed_size == max32) h.compressed_size = get64(extra, zip64.data_at + 8);
    }
    return h;
}

// A local header must describe the entry its central record does: the same name, method, time
// and date, a version needed no higher, the same CRC and sizes, or all three zero when a data
// descriptor after the data gives them. Other fields (the flags among them) may differ, as real
// writers make them.
void check_local_matches_central(const LocalHeader& local, const CentralRecord& central, const std::string& path) {
    const char* differs = nullptr;
    if (local.name != central.name)
        differs = "name";
    else if (local.method != central.method)
        differs = "compression method";
    else if (local.dos_time != central.dos_time || local.dos_date != central.dos_date)
        differs = "time";
    else if (local.version_needed > central.version_needed)
        differs = "version needed";
    else if ((local.crc32 != central.crc32 || local.compressed_size != central.values.compressed_size ||
              local.uncompressed_size != central.values.uncompressed_size) &&
             !((local.flags & flag_data_descriptor) && local.crc32 == 0 && local.compressed_size == 0 &&
               local.uncompressed_size == 0))
        differs = "CRC or sizes";
    if (differs != nullptr)
        throw_corrupt(path, fmt::format("entry \"{}\": its local header and its central directory record differ in "
                                        "{}",
                                        central.name, differs));
}

// The data descriptor after an entry's data at `at`, when its local header says one follows: the
// first of its four forms (with or without its signature, sizes of 32 or 64 bits; the 64-bit ones
// first when the local header has a zip64 field) that repeats the central record's CRC and sizes.
std::string_view data_descriptor(std::string_view b, std::uint64_t at, const LocalHeader& local,
                                 const CentralRecord& central, const std::string& path) {
    if (!(local.flags & flag_data_descriptor)) return {};
    const Zip64Values& v = central.values;
    for (const std::size_t width : local.zip64 ? std::array<std::size_t, 2>{8, 4} : std::array<std::size_t, 2>{4, 8}) {
        for (const bool signature : {true, false}) {
            const std::size_t size = (signature ? 4 : 0) + 4 + 2 * width;
            if (at > b.size() || b.size() - at < size) continue;
            std::size_t field = at;
            if (signature && get32(b, field) != sig_data_descriptor) continue;
            if (signature) field += 4;
            const auto sized = [&](std::size_t from) { return width == 8 ? get64(b, from) : get32(b, from); };
            if (get32(b, field) == central.crc32 && sized(field + 4) == v.compressed_size &&
                sized(field + 4 + width) == v.uncompressed_size)
                return b.substr(at, size);
        }
    }
    throw_corrupt(
        path, fmt::format("entry \"{}\": no data descriptor after its data repeats its CRC and sizes", central.name));
}

// The extra fields as they are kept for headers made anew: all but the zip64 field, whose sizes
// and offset the writer recomputes. Fewer than four bytes left at the end are padding and go as
// well.
std::string without_zip64_field(std::string_view extra, const std::string& path) {
    std::string kept;
    std::size_t at = 0;
    for (; extra.size() - at >= 4; at += 4 + get16(extra, at + 2)) {
        const std::size_t length = get16(extra, at + 2);
        if (extra.size() - at - 4 < length) throw_corrupt(path, "bad extra field");
        if (get16(extra, at) != zip64_extra_id) kept.append(extra.substr(at, 4 + length));
    }
    return kept;
}

// ---------------------------------------------------------------------------------------------
// libzip

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileCloser>;

ZipHandle open_zip(std::string_view bytes, const std::string& path) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw Error(fmt::format("Cannot read file \"{}\": {}", path, reason));
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive == nullptr) {
        zip_source_free(source);
        int code = zip_error_code_zip(&error);
        std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        if (code == ZIP_ER_MEMORY) throw Error(fmt::format("Cannot read file \"{}\": out of memory", path));
        throw_corrupt(path, reason);
    }
    zip_error_fini(&error);
    return ZipHandle(archive);
}

std::string zip_reason(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

// The entry's compressed bytes, where its local header says they start.
std::string_view entry_data(std::string_view b, std::uint64_t data_at, const zip_stat_t& st, const std::string& path) {
    if (data_at > b.size() || b.size() - data_at < st.comp_size)
        throw_corrupt(path, fmt::format("entry \"{}\": data cut short", st.name));
    return b.substr(data_at, st.comp_size);
}

// The entry opened through libzip, for its compressed bytes.
ZipFileHandle open_entry(zip_t* zip, std::size_t index, const zip_stat_t& st, const std::string& path) {
    ZipFileHandle file(zip_fopen_index(zip, index, ZIP_FL_COMPRESSED));
    if (!file) throw_corrupt(path, fmt::format("entry \"{}\": {}", st.name, zip_reason(zip)));
    return file;
}

// libzip, which checked the headers' consistency, must find the entry's data where this reader
// does: the first bytes it reads from the opened entry are compared with `data`.
void check_libzip_agrees(zip_file_t* file, const zip_stat_t& st, std::string_view data, const std::string& path) {
    char head[64];
    const std::size_t want = std::min(sizeof head, data.size());
    std::size_t have = 0;
    while (have < want) {
        const zip_int64_t got = zip_fread(file, head + have, want - have);
        if (got <= 0)
            throw_corrupt(
                path, fmt::format("entry \"{}\": {}", st.name, got < 0 ? zip_file_strerror(file) : "data cut short"));
        have += static_cast<std::size_t>(got);
    }
    if (data.substr(0, want) != std::string_view(head, want))
        throw_corrupt(path, fmt::format("entry \"{}\": its data is not where its local header says", st.name));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Archive

Archive Archive::read_file(const std::string& path) { return read_file(path, path); }

Archive Archive::read_file(const std::string& file, const std::string& path) {
    return from_buffer(read_whole_file(file, path), path);
}

Archive Archive::read_open_file(int fd, const std::string& path) {
    return from_buffer(read_whole_file(fd, path, true), path);
}

Archive Archive::from_bytes(std::string bytes, const std::string& path) {
    return from_buffer(ByteBuffer::copy_of(bytes), path);
}

Archive Archive::from_buffer(ByteBuffer buffer, const std::string& path) {
    // The buffer moves into the Archive unchanged, so views into it stay valid.
    const std::string_view bytes = buffer.view();
    check_is_zip(bytes, path);
    ZipHandle zip = open_zip(bytes, path);
    const CentralDirectory directory = locate_central_directory(bytes, path);
    const std::vector<CentralRecord> central = read_central_directory(bytes, directory, path);
    zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0 || static_cast<std::uint64_t>(count) != central.size())
        throw_corrupt(path, "central directory does not match its end record");

    Archive archive;
    archive.path_ = path;
    archive.comment_ = directory.end.comment;
    archive.end_ = directory.end;
    std::vector<zip_stat_t> stats(central.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < central.size(); ++i) {
        zip_stat_t& st = stats[i];
        const CentralRecord& record = central[i];
        if (zip_stat_index(zip.get(), i, ZIP_FL_ENC_RAW, &st) != 0) throw_corrupt(path, zip_reason(zip.get()));
        if (st.name == nullptr || record.name != st.name || st.crc != record.crc32 ||
            st.comp_size != record.values.compressed_size || st.size != record.values.uncompressed_size)
            throw_corrupt(path, "central directory does not match what libzip read");
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            throw Error(fmt::format("File \"{}\": entry \"{}\" is encrypted; sheetmerge cannot read encrypted entries",
                                    path, st.name));
        if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
            throw Error(fmt::format(
                "File \"{}\": entry \"{}\" uses compression method {}; only stored and deflated entries can be read",
                path, st.name, st.comp_method));
        total += st.comp_size;
    }
    if (total > bytes.size()) throw_corrupt(path, "entries larger than the file");

    for (std::size_t i = 0; i < central.size(); ++i) {
        const zip_stat_t& st = stats[i];
        const CentralRecord& record = central[i];
        const ZipFileHandle file = open_entry(zip.get(), i, st, path);
        const std::uint64_t local_at = record.values.local_header_offset + static_cast<std::uint64_t>(directory.shift);
        const LocalHeader local = read_local_header(bytes, local_at, path);
        check_local_matches_central(local, record, path);
        ArchiveEntry entry;
        entry.compressed = entry_data(bytes, local.data_at, st, path);
        check_libzip_agrees(file.get(), st, entry.compressed, path);
        entry.name = st.name;
        entry.method = record.method;
        entry.flags = record.flags;
        entry.dos_time = record.dos_time;
        entry.dos_date = record.dos_date;
        entry.crc32 = record.crc32;
        entry.uncompressed_size = record.values.uncompressed_size;
        entry.local_extra = without_zip64_field(local.extra, path);
        entry.central_extra = without_zip64_field(record.extra, path);
        entry.comment = record.comment;
        entry.headers = {local.bytes,
                         data_descriptor(bytes, local.data_at + entry.compressed.size(), local, record, path),
                         record.bytes, record.values.local_header_offset};
        archive.entries_.push_back(std::move(entry));
    }
    archive.bytes_ = std::move(buffer);
    return archive;
}

const ArchiveEntry* Archive::find(std::string_view name) const {
    for (const ArchiveEntry& entry : entries_)
        if (entry.name == name) return &entry;
    return nullptr;
}

std::string Archive::inflate(const ArchiveEntry& entry) const { return std::string(inflate_buffer(entry).view()); }

ByteBuffer Archive::inflate_buffer(const ArchiveEntry& entry) const {
    auto fail = [&](std::string_view what) {
        return Error(fmt::format("File \"{}\": entry \"{}\" {}", path_, entry.name, what));
    };
    const std::uint64_t declared = entry.uncompressed_size;
    const std::uint64_t compressed = entry.compressed.size();
    if (declared > max_inflated_size)
        throw fail(
            fmt::format("claims to hold {} bytes, more than the 4 GiB sheetmerge accepts for one part", declared));
    ByteBuffer out;
    if (entry.method == method_stored) {
        if (compressed != declared) throw fail("is corrupt (its stored size does not match its declared size)");
        out = ByteBuffer::copy_of(entry.compressed);
    } else if (entry.method == method_deflated) {
        if (declared > ratio_check_from && declared / max_inflate_ratio > compressed)
            throw fail(
                fmt::format("claims to inflate from {} to {} bytes, more than DEFLATE can produce: "
                            "the archive is damaged or a zip bomb",
                            compressed, declared));
        out = ByteBuffer(declared);
        libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
        if (decompressor == nullptr) throw fail("cannot be inflated: out of memory");
        std::size_t actual = 0;
        libdeflate_result result = libdeflate_deflate_decompress(decompressor, entry.compressed.data(), compressed,
                                                                 out.data(), out.size(), &actual);
        libdeflate_free_decompressor(decompressor);
        if (result == LIBDEFLATE_INSUFFICIENT_SPACE)
            throw fail(fmt::format("is corrupt (it inflates to more than the {} bytes it declares)", declared));
        if (result != LIBDEFLATE_SUCCESS) throw fail("is corrupt (its compressed data is invalid)");
        if (actual != declared)
            throw fail(fmt::format("is corrupt (it inflates to {} bytes, not the {} it declares)", actual, declared));
    } else {
        throw fail(
            fmt::format("uses compression method {}; only stored and deflated entries can be read", entry.method));
    }
    if (libdeflate_crc32(0, out.data(), out.size()) != entry.crc32)
        throw fail("is corrupt (its data does not match its CRC)");
    return out;
}

}  // namespace sheetmerge::workbook
