// The zip container: reading an archive whole into memory, inflating its entries, writing a new one.
//
// Reading goes through libzip, which checks the archive's structure and hands over each entry's
// compressed bytes. Two header fields libzip does not expose are read from the central directory
// here: the general-purpose bit flags, and the DOS time and date (libzip only gives them converted
// to a time_t, which does not round-trip), so copied entries keep them exactly.
//
// Writing is done by hand: libzip cannot take data already deflated by libdeflate and insists on
// writing files itself, while every save must go through the AtomicFile seam. Copied entries keep
// their compressed bytes and header fields; new content is deflated with libdeflate.

#include "workbook/archive.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>

#include "error.h"
#include "thread_count.h"
#include "workbook/atomic_file.h"
#include "workbook/chunked_deflate.h"

namespace sheetmerge::workbook {
namespace {

// DEFLATE emits at most 258 bytes per 2-bit match, so no real stream inflates beyond ~1032 times
// its size; an entry claiming more is damaged or a zip bomb. Small entries are exempt from the ratio
// check (block headers dominate there).
constexpr std::uint64_t max_inflate_ratio = 1032;
constexpr std::uint64_t ratio_check_from = std::uint64_t{1} << 20;
constexpr std::uint64_t max_inflated_size = std::uint64_t{4} << 30;

constexpr std::uint16_t method_stored = 0;
constexpr std::uint16_t method_deflated = 8;
constexpr std::uint16_t flag_data_descriptor = 1u << 3;
constexpr std::uint16_t flag_utf8_name = 1u << 11;

constexpr std::uint32_t sig_local_header = 0x04034b50;
constexpr std::uint32_t sig_central_header = 0x02014b50;
constexpr std::uint32_t sig_end_of_central_dir = 0x06054b50;
constexpr std::uint32_t sig_zip64_end_of_central_dir = 0x06064b50;
constexpr std::uint32_t sig_zip64_locator = 0x07064b50;
constexpr std::uint16_t zip64_extra_id = 0x0001;
constexpr std::uint32_t max32 = 0xFFFFFFFFu;
constexpr std::uint16_t max16 = 0xFFFFu;

// ---------------------------------------------------------------------------------------------
// Reading the file

std::string os_reason(int error_number) { return std::strerror(error_number); }

std::string read_whole_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) throw Error(fmt::format("File \"{}\" does not exist", path));
        throw Error(fmt::format("Cannot read file \"{}\": {}", path, os_reason(e)));
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        throw Error(fmt::format("Cannot read file \"{}\": {}", path, os_reason(e)));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw Error(fmt::format("\"{}\" is a folder, not an .xlsx workbook", path));
    }
    std::string bytes;
    bytes.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) bytes.resize(bytes.size() + (bytes.size() < 65536 ? 65536 : bytes.size() / 2));
        long got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int e = errno;
            ::close(fd);
            throw Error(fmt::format("Cannot read file \"{}\": {}", path, os_reason(e)));
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    bytes.resize(filled);
    bytes.shrink_to_fit();
    return bytes;
}

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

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
// Little-endian fields

std::uint16_t get16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t get32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(get16(b, at)) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}
std::uint64_t get64(std::string_view b, std::size_t at) {
    return static_cast<std::uint64_t>(get32(b, at)) | static_cast<std::uint64_t>(get32(b, at + 4)) << 32;
}

// ---------------------------------------------------------------------------------------------
// The central directory fields libzip does not give

struct RawHeaderFields {
    std::string_view name;
    std::uint16_t flags;
    std::uint16_t dos_time;
    std::uint16_t dos_date;
};

[[noreturn]] void throw_corrupt(const std::string& path, std::string_view what) {
    throw Error(fmt::format("File \"{}\" is a truncated or corrupt zip archive ({})", path, what));
}

// Where the central directory starts and how many records it holds, from the end records.
std::pair<std::size_t, std::uint64_t> locate_central_directory(std::string_view b, const std::string& path) {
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
    if (cd_offset <= b.size() - 4 && get32(b, cd_offset) == sig_central_header) return {cd_offset, count};
    // Data before the archive (a stub) shifts every offset: the directory then ends where the end
    // records begin.
    if (cd_size <= cd_end && cd_end - cd_size + 4 <= b.size() && get32(b, cd_end - cd_size) == sig_central_header)
        return {cd_end - cd_size, count};
    if (count == 0) return {cd_end, 0};
    throw_corrupt(path, "central directory not found");
}

std::vector<RawHeaderFields> read_raw_header_fields(std::string_view b, const std::string& path) {
    auto [at, count] = locate_central_directory(b, path);
    std::vector<RawHeaderFields> fields;
    for (std::uint64_t i = 0; i < count; ++i) {
        constexpr std::size_t header_size = 46;
        if (b.size() - at < header_size || get32(b, at) != sig_central_header)
            throw_corrupt(path, "bad central directory record");
        std::size_t name_length = get16(b, at + 28);
        std::size_t rest = name_length + get16(b, at + 30) + get16(b, at + 32);
        if (b.size() - at - header_size < rest) throw_corrupt(path, "bad central directory record");
        fields.push_back({b.substr(at + header_size, name_length), get16(b, at + 8), get16(b, at + 12),
                          get16(b, at + 14)});
        at += header_size + rest;
    }
    return fields;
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Archive

Archive Archive::read_file(const std::string& path) { return from_bytes(read_whole_file(path), path); }

Archive Archive::from_bytes(std::string bytes, const std::string& path) {
    check_is_zip(bytes, path);
    ZipHandle zip = open_zip(bytes, path);
    std::vector<RawHeaderFields> raw = read_raw_header_fields(bytes, path);
    zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0 || static_cast<std::uint64_t>(count) != raw.size())
        throw_corrupt(path, "central directory does not match its end record");

    Archive archive;
    archive.path_ = path;
    std::vector<zip_stat_t> stats(raw.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        zip_stat_t& st = stats[i];
        if (zip_stat_index(zip.get(), i, ZIP_FL_ENC_RAW, &st) != 0)
            throw_corrupt(path, zip_reason(zip.get()));
        if (st.name == nullptr || raw[i].name != st.name)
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

    // All compressed bytes back to back in one buffer. Its capacity is kept above the small-string
    // size so that moving the string moves its heap buffer and the views into it stay valid.
    std::string storage;
    storage.reserve(std::max<std::uint64_t>(total, 64));
    storage.resize(total);
    std::size_t at = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const zip_stat_t& st = stats[i];
        ZipFileHandle file(zip_fopen_index(zip.get(), i, ZIP_FL_COMPRESSED));
        if (!file) throw_corrupt(path, fmt::format("entry \"{}\": {}", st.name, zip_reason(zip.get())));
        std::uint64_t left = st.comp_size;
        while (left > 0) {
            zip_int64_t got = zip_fread(file.get(), storage.data() + at, left);
            if (got <= 0)
                throw_corrupt(path, fmt::format("entry \"{}\": {}", st.name,
                                                got < 0 ? zip_file_strerror(file.get()) : "data cut short"));
            at += static_cast<std::size_t>(got);
            left -= static_cast<std::uint64_t>(got);
        }
        ArchiveEntry entry;
        entry.name = st.name;
        entry.method = st.comp_method;
        entry.flags = raw[i].flags;
        entry.dos_time = raw[i].dos_time;
        entry.dos_date = raw[i].dos_date;
        entry.crc32 = st.crc;
        entry.uncompressed_size = st.size;
        archive.entries_.push_back(std::move(entry));
    }
    zip.reset();
    bytes = std::string();  // the file buffer is no longer needed
    archive.bytes_ = std::move(storage);
    at = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        archive.entries_[i].compressed = std::string_view(archive.bytes_).substr(at, stats[i].comp_size);
        at += stats[i].comp_size;
    }
    return archive;
}

const ArchiveEntry* Archive::find(std::string_view name) const {
    for (const ArchiveEntry& entry : entries_)
        if (entry.name == name) return &entry;
    return nullptr;
}

std::string Archive::inflate(const ArchiveEntry& entry) const {
    auto fail = [&](std::string_view what) {
        return Error(fmt::format("File \"{}\": entry \"{}\" {}", path_, entry.name, what));
    };
    const std::uint64_t declared = entry.uncompressed_size;
    const std::uint64_t compressed = entry.compressed.size();
    if (declared > max_inflated_size)
        throw fail(fmt::format("claims to hold {} bytes, more than the 4 GiB sheetmerge accepts for one part",
                               declared));
    std::string out;
    if (entry.method == method_stored) {
        if (compressed != declared)
            throw fail("is corrupt (its stored size does not match its declared size)");
        out.assign(entry.compressed);
    } else if (entry.method == method_deflated) {
        if (declared > ratio_check_from && declared / max_inflate_ratio > compressed)
            throw fail(fmt::format("claims to inflate from {} to {} bytes, more than DEFLATE can produce: "
                                   "the archive is damaged or a zip bomb",
                                   compressed, declared));
        out.resize(declared);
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
        throw fail(fmt::format("uses compression method {}; only stored and deflated entries can be read",
                               entry.method));
    }
    if (libdeflate_crc32(0, out.data(), out.size()) != entry.crc32)
        throw fail("is corrupt (its data does not match its CRC)");
    return out;
}

// ---------------------------------------------------------------------------------------------
// Compressing new content

namespace {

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

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

CompressedContent compress_content(std::string name, std::string_view data) {
    CompressedContent result;
    ArchiveEntry& entry = result.entry;
    entry.name = std::move(name);
    entry.flags = is_ascii(entry.name) ? 0 : flag_utf8_name;
    DosTime now = dos_now();
    entry.dos_time = now.time;
    entry.dos_date = now.date;
    entry.uncompressed_size = data.size();

    try {
        ChunkedDeflate deflated = deflate_in_chunks(data, deflate_level, usable_threads());
        entry.crc32 = deflated.crc32;
        if (deflated.size < data.size()) {
            entry.method = method_deflated;
            entry.compressed = std::string_view(deflated.bytes.get(), deflated.size);
            result.bytes = std::move(deflated.bytes);
            return result;
        }
        deflated = ChunkedDeflate();  // stored when deflating does not make it smaller
        entry.method = method_stored;
        result.bytes.reset(static_cast<char*>(std::malloc(data.size() > 0 ? data.size() : 1)));
        if (!result.bytes) throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
        throw Error(fmt::format("Cannot compress part \"{}\": out of memory", entry.name));
    }
    if (!data.empty()) std::memcpy(result.bytes.get(), data.data(), data.size());
    entry.compressed = std::string_view(result.bytes.get(), data.size());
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
            offset};
}

constexpr std::uint16_t version_plain = 20;  // deflate
constexpr std::uint16_t version_zip64 = 45;

void write_local_header(ZipOutput& out, const DirectoryRecord& r) {
    const bool zip64 = r.uncompressed_size >= max32 || r.compressed_size >= max32;
    out.put32(sig_local_header);
    out.put16(zip64 ? version_zip64 : version_plain);
    out.put16(r.flags);
    out.put16(r.method);
    out.put16(r.dos_time);
    out.put16(r.dos_date);
    out.put32(r.crc32);
    out.put32(zip64 ? max32 : r.compressed_size);
    out.put32(zip64 ? max32 : r.uncompressed_size);
    out.put16(r.name.size());
    out.put16(zip64 ? 20 : 0);
    out.put(r.name);
    if (zip64) {
        out.put16(zip64_extra_id);
        out.put16(16);
        out.put64(r.uncompressed_size);
        out.put64(r.compressed_size);
    }
}

void write_central_header(ZipOutput& out, const DirectoryRecord& r) {
    const bool big_uncompressed = r.uncompressed_size >= max32;
    const bool big_compressed = r.compressed_size >= max32;
    const bool big_offset = r.local_header_offset >= max32;
    const int extra = 8 * (int{big_uncompressed} + int{big_compressed} + int{big_offset});
    const std::uint16_t version = extra > 0 ? version_zip64 : version_plain;
    out.put32(sig_central_header);
    out.put16(version);  // made by, on an MS-DOS host
    out.put16(version);  // needed to extract
    out.put16(r.flags);
    out.put16(r.method);
    out.put16(r.dos_time);
    out.put16(r.dos_date);
    out.put32(r.crc32);
    out.put32(big_compressed ? max32 : r.compressed_size);
    out.put32(big_uncompressed ? max32 : r.uncompressed_size);
    out.put16(r.name.size());
    out.put16(extra > 0 ? extra + 4 : 0);
    out.put16(0);  // comment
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
}

void write_end_records(ZipOutput& out, std::uint64_t count, std::uint64_t cd_offset, std::uint64_t cd_size) {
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
    out.put16(0);  // comment
}

void check_entry_name(const std::string& name) {
    if (name.empty()) throw Error("Cannot write a zip entry without a name");
    if (name.size() > max16)
        throw Error(fmt::format("Cannot write entry \"{}...\": its name is too long for a zip archive",
                                name.substr(0, 60)));
}

}  // namespace

void write_archive(AtomicFile& out, const std::vector<OutputEntry>& entries) {
    ZipOutput zip(out);
    std::vector<DirectoryRecord> directory;
    directory.reserve(entries.size());
    for (const OutputEntry& item : entries) {
        // New content is compressed just before it is written and freed right after.
        CompressedContent fresh;
        const ArchiveEntry& entry = item.original ? *item.original : (fresh = compress_content(item.name, item.data)).entry;
        check_entry_name(entry.name);
        directory.push_back(record_for(entry, zip.offset()));
        write_local_header(zip, directory.back());
        zip.put(entry.compressed);
    }
    const std::uint64_t cd_offset = zip.offset();
    for (const DirectoryRecord& record : directory) write_central_header(zip, record);
    write_end_records(zip, directory.size(), cd_offset, zip.offset() - cd_offset);
    zip.flush();
}

}  // namespace sheetmerge::workbook
