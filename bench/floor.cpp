// The floor of a merge, timed in one process: inflating the destination's and the source's worksheet
// parts and deflating the saved worksheet part with libdeflate at the tool's level. Also reports the
// sizes the memory goal is measured against (the two worksheet parts and the two shared string
// tables, inflated) and what zlib level 6 makes of the saved worksheet, for the size goal.
//
// usage: bench_floor --dest DEST.xlsx --src SRC.xlsx [--saved OUT.xlsx] [--level N] [--repeat N]
//                    [--sheet PART] [--strings PART] [--zlib] [--sizes]
// Without --saved (or when the file is missing) the destination's worksheet stands in for the saved one.
// --sizes prints the sizes only and times nothing (for comparing the saved files of two builds).
// Prints "key value" lines; times in seconds (medians over --repeat), sizes in bytes. Also, for
// reference, the time of one memchr pass over the destination's sheet (memchr_scan_s), and the floor
// with both shared string tables inflated as well (floor_strings_s), for workbooks whose bulk is in
// their strings.

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The clock is monotonic, so a change of the system time during a run cannot bend or reverse an
// interval.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns the file as one string. Entry views point into such strings, so a caller has to keep the
// string alive for as long as it uses entries found in it.
std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string bytes;
    in.seekg(0, std::ios::end);
    bytes.resize(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A read that delivers fewer bytes than asked sets the fail bit, so a short read ends here
    // instead of leaving zero bytes at the tail of the string.
    if (!in) throw std::runtime_error("cannot read " + path);
    return bytes;
}

// Reads a little-endian number with a bounds check. get32 and get64 are built from this function
// and rely on its check, so a cut-off file ends in an exception.
std::uint16_t get16(std::string_view b, std::size_t at) {
    if (at + 2 > b.size()) throw std::runtime_error("truncated zip");
    // The casts to unsigned char matter where char is signed: a byte 0xFF would otherwise widen to
    // -1 and set the high bits of the result. Bytes 50 4B give 0x4B50.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t get32(std::string_view b, std::size_t at) {
    // The high half is widened before the shift, because a 16-bit value promotes to int and its
    // top bit would land in the sign bit. Bytes 50 4B 03 04 give 0x04034B50.
    return static_cast<std::uint32_t>(get16(b, at)) | (static_cast<std::uint32_t>(get16(b, at + 2)) << 16);
}
std::uint64_t get64(std::string_view b, std::size_t at) {
    return static_cast<std::uint64_t>(get32(b, at)) | (static_cast<std::uint64_t>(get32(b, at + 4)) << 32);
}

// One part of a zip that is held in memory. The data view owns nothing and is valid as long as the
// zip's string lives.
struct Entry {
    // inflate() accepts 0 (stored) and 8 (deflate) and throws for other values.
    std::uint16_t method = 0;
    // Uncompressed size as the central directory states it. It sizes the output buffer and is
    // checked against the number of bytes inflated.
    std::uint64_t usize = 0;
    std::string_view data;  // compressed bytes
};

// Enough of a zip reader to find one entry through the central directory (zip64 sizes included).
Entry find_entry(std::string_view zip, std::string_view name, const std::string& path) {
    // An end record without a comment takes 22 bytes. The check also keeps the subtraction in the
    // loop below from wrapping around.
    if (zip.size() < 22) throw std::runtime_error(path + ": not a zip");
    std::size_t eocd = std::string_view::npos;
    // Searches backwards for the end record, because a comment of up to 65535 bytes may follow it.
    // The first position tried is size - 22 (no comment) and the last is size - 65557 (longest
    // comment), or 0 in a smaller file.
    for (std::size_t i = zip.size() - 22 + 1; i-- > 0 && zip.size() - i < 22 + 65536;) {
        if (get32(zip, i) == 0x06054b50) {
            eocd = i;
            break;
        }
    }
    if (eocd == std::string_view::npos) throw std::runtime_error(path + ": no end of central directory");
    std::uint64_t entries = get16(zip, eocd + 10);
    std::uint64_t dir = get32(zip, eocd + 16);
    // Saturated values mean that the real ones are in the zip64 end record. Its locator takes the
    // 20 bytes directly before the ordinary end record. Without a locator signature there, the
    // values read above stand.
    if ((dir == 0xFFFFFFFF || entries == 0xFFFF) && eocd >= 20 && get32(zip, eocd - 20) == 0x07064b50) {
        // The locator holds the absolute offset of the zip64 end record 8 bytes in.
        const std::uint64_t rec = get64(zip, eocd - 20 + 8);
        if (get32(zip, rec) != 0x06064b50) throw std::runtime_error(path + ": bad zip64 end record");
        entries = get64(zip, rec + 32);
        dir = get64(zip, rec + 48);
    }
    std::size_t at = dir;
    for (std::uint64_t k = 0; k < entries; ++k) {
        // Each step relies on the lengths in the previous record, so the signature check catches a
        // walk that has lost its place.
        if (get32(zip, at) != 0x02014b50) throw std::runtime_error(path + ": bad central directory");
        const std::uint16_t method = get16(zip, at + 10);
        // The sizes come from the central directory because a local header may hold zeros when the
        // writer put them in a data descriptor after the data. They are 64 bits wide so that zip64
        // values can replace them.
        std::uint64_t csize = get32(zip, at + 20);
        std::uint64_t usize = get32(zip, at + 24);
        const std::uint16_t name_len = get16(zip, at + 28);
        const std::uint16_t extra_len = get16(zip, at + 30);
        const std::uint16_t comment_len = get16(zip, at + 32);
        std::uint64_t offset = get32(zip, at + 42);
        const std::string_view entry_name = zip.substr(at + 46, name_len);
        if (entry_name == name) {
            // zip64 extended information: the fields that overflowed, in this order.
            for (std::size_t x = at + 46 + name_len; x + 4 <= at + 46 + name_len + extra_len;) {
                // The extra field is a chain of blocks, each with a 2-byte id, a 2-byte length and
                // that many bytes of content.
                const std::uint16_t id = get16(zip, x), len = get16(zip, x + 2);
                if (id == 0x0001) {
                    // A zip64 block holds just the fields whose 32-bit form is saturated, so f
                    // moves on only past those. If both sizes fit and the offset does not, the
                    // offset is the first value, at x + 4.
                    std::size_t f = x + 4;
                    if (usize == 0xFFFFFFFF) {
                        usize = get64(zip, f);
                        f += 8;
                    }
                    if (csize == 0xFFFFFFFF) {
                        csize = get64(zip, f);
                        f += 8;
                    }
                    if (offset == 0xFFFFFFFF) offset = get64(zip, f);
                }
                // The 4 bytes of id and length are added even for an empty block, so the loop
                // makes progress.
                x += 4 + len;
            }
            if (get32(zip, offset) != 0x04034b50) throw std::runtime_error(path + ": bad local header");
            // The local header has 30 fixed bytes and then its own name and extra field. Its extra
            // field may differ in length from the central one, so both lengths are read again
            // here. With a name of 24 characters and no extra field, the data starts at offset +
            // 54.
            const std::size_t data_at = offset + 30 + get16(zip, offset + 26) + get16(zip, offset + 28);
            // substr would silently shorten a view that runs past the end, so the range is checked
            // first.
            if (data_at + csize > zip.size()) throw std::runtime_error(path + ": truncated entry");
            return Entry{method, usize, zip.substr(data_at, csize)};
        }
        at += 46 + name_len + extra_len + comment_len;
    }
    throw std::runtime_error(path + ": no entry " + std::string(name));
}

// Inflates into a fresh, uninitialised buffer: allocating and faulting in the pages is part of the cost.
std::unique_ptr<char[]> inflate(libdeflate_decompressor* d, const Entry& e) {
    // Plain new leaves the bytes unset. std::make_unique would zero them first and add a second
    // pass over the memory to the timings.
    std::unique_ptr<char[]> out(new char[e.usize + 1]);
    if (e.method == 0) {
        std::memcpy(out.get(), e.data.data(), e.data.size());
        return out;
    }
    if (e.method != 8) throw std::runtime_error("unsupported compression method");
    std::size_t got = 0;
    // Given a place for the actual size, libdeflate reports success for output shorter than the
    // buffer too. The comparison with usize turns that case into an error.
    if (libdeflate_deflate_decompress(d, e.data.data(), e.data.size(), out.get(), e.usize, &got) !=
            LIBDEFLATE_SUCCESS ||
        got != e.usize)
        throw std::runtime_error("inflate failed");
    return out;
}

// Returns the compressed size and drops the bytes. Allocating the compressor and the output buffer
// happens inside, so main's timing of this call includes both.
std::size_t deflate_libdeflate(int level, std::string_view xml) {
    // A level that libdeflate does not support yields null here, so a bad --level is reported at
    // this point and not while parsing arguments.
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    if (!c) throw std::runtime_error("libdeflate_alloc_compressor failed");
    // The bound is the worst case for this input size, so the output fits whatever the data; a
    // result of 0 would mean that it did not.
    const std::size_t bound = libdeflate_deflate_compress_bound(c, xml.size());
    std::unique_ptr<char[]> out(new char[bound]);
    const std::size_t n = libdeflate_deflate_compress(c, xml.data(), xml.size(), out.get(), bound);
    // Freed before the result is checked, so that the throw below does not leak it.
    libdeflate_free_compressor(c);
    if (n == 0) throw std::runtime_error("deflate failed");
    return n;
}

std::size_t deflate_zlib(int level, std::string_view xml) {
    z_stream z{};
    // Negative window bits ask for raw deflate with a 32 KiB window and no zlib header or
    // checksum, the form a zip entry holds. That makes the size comparable with saved_sheet_zip
    // and libdeflate_size.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    const uLong bound = deflateBound(&z, static_cast<uLong>(xml.size()));
    std::unique_ptr<Bytef[]> out(new Bytef[bound]);
    // zlib's next_in is not const by default, hence the cast; deflate only reads the input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(xml.data()));
    z.avail_in = static_cast<uInt>(xml.size());
    z.next_out = out.get();
    z.avail_out = static_cast<uInt>(bound);
    // The buffer has the size of the bound, so one call with Z_FINISH must reach the end of the
    // stream. Another return code is treated as a failure, after the stream has been released.
    const int rc = deflate(&z, Z_FINISH);
    const std::size_t n = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("zlib deflate failed");
    return n;
}

// Sorts its own copy, so the caller's samples keep their order. Needs at least one sample, which
// main ensures by raising --repeat to 1. For 1, 2, 3 and 10 the result is 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print(const char* key, double value) { std::printf("%s %.3f\n", key, value); }
// Callers cast int and size_t values to pick this overload: an int converts equally well to
// double, so the call would be ambiguous.
void print(const char* key, std::uint64_t value) {
    std::printf("%s %llu\n", key, static_cast<unsigned long long>(value));
}

}  // namespace

int main(int argc, char** argv) {
    std::string dest_path, src_path, saved_path, sheet = "xl/worksheets/sheet1.xml",
                                                 strings = "xl/sharedStrings.xml";
    int level = 6, repeat = 1;
    bool zlib = false, sizes_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Advances the loop's own i, so the value is not parsed as an option in the next turn.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(std::string(a) + " needs a value");
            return argv[++i];
        };
        // Exceptions from std::stoi are caught here as well, so a value that is not a number ends
        // with status 2, like an unknown argument. Failures in the work further down end with
        // status 1.
        try {
            if (a == "--dest") dest_path = value();
            else if (a == "--src") src_path = value();
            else if (a == "--saved") saved_path = value();
            else if (a == "--level") level = std::stoi(value());
            else if (a == "--repeat") repeat = std::max(1, std::stoi(value()));
            else if (a == "--sheet") sheet = value();
            else if (a == "--strings") strings = value();
            else if (a == "--zlib") zlib = true;
            else if (a == "--sizes") sizes_only = true;
            else throw std::runtime_error("unknown argument " + std::string(a));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_floor: %s\n", e.what());
            return 2;
        }
    }
    if (dest_path.empty() || src_path.empty()) {
        std::fprintf(stderr,
                     "usage: %s --dest DEST.xlsx --src SRC.xlsx [--saved OUT.xlsx] [--level N] [--repeat N] "
                     "[--sheet PART] [--strings PART] [--zlib] [--sizes]\n",
                     argv[0]);
        return 2;
    }
    try {
        const std::string dest_zip = read_whole(dest_path), src_zip = read_whole(src_path);
        const bool have_saved = !saved_path.empty() && std::filesystem::exists(saved_path);
        const std::string saved_zip = have_saved ? read_whole(saved_path) : std::string();
        const Entry dest_sheet = find_entry(dest_zip, sheet, dest_path);
        const Entry src_sheet = find_entry(src_zip, sheet, src_path);
        // A workbook without the strings part ends the run here, even if only the sheet times are
        // wanted.
        const Entry dest_sst = find_entry(dest_zip, strings, dest_path);
        const Entry src_sst = find_entry(src_zip, strings, src_path);
        // The fallback copies the entry, not the bytes: both entries then view dest_zip.
        const Entry saved_sheet = have_saved ? find_entry(saved_zip, sheet, saved_path) : dest_sheet;

        // The sizes come from the central directories, so nothing is inflated in this mode.
        if (sizes_only) {
            print("dest_sheet_xml", dest_sheet.usize);
            print("src_sheet_xml", src_sheet.usize);
            print("dest_strings_xml", dest_sst.usize);
            print("src_strings_xml", src_sst.usize);
            print("memory_base", dest_sheet.usize + src_sheet.usize + dest_sst.usize + src_sst.usize);
            std::printf("saved_from %s\n", have_saved ? "saved" : "dest");
            print("saved_sheet_xml", saved_sheet.usize);
            print("saved_sheet_zip", static_cast<std::uint64_t>(saved_sheet.data.size()));
            return 0;
        }
        // Shared by the inflate calls below, so its allocation is not part of a timing.
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        if (!d) throw std::runtime_error("libdeflate_alloc_decompressor failed");
        const std::unique_ptr<char[]> saved_xml = inflate(d, saved_sheet);  // untimed: the input of deflating
        const std::string_view saved_view(saved_xml.get(), saved_sheet.usize);

        std::vector<double> t_dest, t_src, t_deflate, t_total, t_dest_sst, t_src_sst, t_total_sst;
        std::size_t libdeflate_size = 0;
        for (int r = 0; r < repeat; ++r) {
            auto t0 = Clock::now();
            { const auto buf = inflate(d, dest_sheet); }
            // The buffer has been freed by now, at the closing brace above, so its release is
            // counted and it does not overlap with the next one.
            t_dest.push_back(seconds_since(t0));
            t0 = Clock::now();
            { const auto buf = inflate(d, src_sheet); }
            t_src.push_back(seconds_since(t0));
            t0 = Clock::now();
            libdeflate_size = deflate_libdeflate(level, saved_view);
            t_deflate.push_back(seconds_since(t0));
            // Summed within the round, so floor_s is the median of real totals and may differ from
            // the sum of the three medians. Rounds of 1+1+4, 1+4+1 and 4+1+1 have medians of 1 for
            // each step but a median total of 6.
            t_total.push_back(t_dest.back() + t_src.back() + t_deflate.back());
            t0 = Clock::now();
            { const auto buf = inflate(d, dest_sst); }
            t_dest_sst.push_back(seconds_since(t0));
            t0 = Clock::now();
            { const auto buf = inflate(d, src_sst); }
            t_src_sst.push_back(seconds_since(t0));
            t_total_sst.push_back(t_total.back() + t_dest_sst.back() + t_src_sst.back());
        }

        // For reference, not part of the floor: one memchr pass over the destination's sheet that
        // finds every '<' and counts the row and cell start tags, the least a scanner can do.
        double scan_s = 0;
        std::uint64_t row_tags = 0, cell_tags = 0;
        {
            // Inflated before the clock starts, so the scan reads memory that is already paged in.
            const auto xml = inflate(d, dest_sheet);
            const char* p = xml.get();
            const char* const end = p + dest_sheet.usize;
            const auto t0 = Clock::now();
            // Moving p past the '<' makes each search start after the last hit. When no '<' is
            // left, or p has reached the end, memchr returns null and the loop stops.
            while ((p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p))))) {
                ++p;
                // The character after the name is checked so that tags such as <rowBreaks> or
                // <cols> are not counted. The length checks keep the look-ahead inside the buffer.
                if (end - p >= 4 && p[0] == 'r' && p[1] == 'o' && p[2] == 'w' && (p[3] == ' ' || p[3] == '>'))
                    ++row_tags;
                else if (end - p >= 2 && p[0] == 'c' && (p[1] == ' ' || p[1] == '>'))
                    ++cell_tags;
            }
            scan_s = seconds_since(t0);
        }
        libdeflate_free_decompressor(d);

        print("level", static_cast<std::uint64_t>(level));
        print("repeat", static_cast<std::uint64_t>(repeat));
        std::printf("saved_from %s\n", have_saved ? "saved" : "dest");
        print("inflate_dest_s", median(t_dest));
        print("inflate_src_s", median(t_src));
        print("deflate_saved_s", median(t_deflate));
        print("floor_s", median(t_total));
        print("inflate_dest_strings_s", median(t_dest_sst));
        print("inflate_src_strings_s", median(t_src_sst));
        print("floor_strings_s", median(t_total_sst));
        print("memchr_scan_s", scan_s);
        print("row_tags", row_tags);
        print("cell_tags", cell_tags);
        print("dest_sheet_xml", dest_sheet.usize);
        print("src_sheet_xml", src_sheet.usize);
        print("dest_strings_xml", dest_sst.usize);
        print("src_strings_xml", src_sst.usize);
        print("memory_base", dest_sheet.usize + src_sheet.usize + dest_sst.usize + src_sst.usize);
        print("dest_sheet_zip", static_cast<std::uint64_t>(dest_sheet.data.size()));
        print("saved_sheet_xml", saved_sheet.usize);
        print("saved_sheet_zip", static_cast<std::uint64_t>(saved_sheet.data.size()));
        print("libdeflate_size", static_cast<std::uint64_t>(libdeflate_size));
        if (zlib) {
            const auto t0 = Clock::now();
            // Runs once on the same input as the libdeflate rounds, at level 6 whatever --level
            // says.
            const std::size_t n = deflate_zlib(6, saved_view);
            print("zlib6_s", seconds_since(t0));
            print("zlib6_size", static_cast<std::uint64_t>(n));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_floor: %s\n", e.what());
        return 1;
    }
    return 0;
}
