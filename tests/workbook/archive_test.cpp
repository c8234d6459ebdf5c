#include "workbook/archive.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>

#include "error.h"
#include "support/test_files.h"
#include "support/xlsx_builder.h"
#include "workbook/atomic_file.h"

namespace sheetmerge::workbook {
namespace {

using testing::error_of;

using testing::python_zipfile_accepts;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

ArchiveEntry deflated_entry(const std::string& name, const std::string& content, std::string& storage) {
    CompressedContent c = compress_content(name, content);
    storage.assign(c.entry.compressed);
    ArchiveEntry e = c.entry;
    e.compressed = storage;
    return e;
}

// Writes an archive of the given entries (copied as they are) and returns its path.
std::string write_entries(const TempDir& dir, const std::string& name, const std::vector<ArchiveEntry>& entries) {
    std::vector<OutputEntry> out;
    for (const ArchiveEntry& e : entries) out.push_back({&e, {}, {}});
    const std::string path = dir.file(name);
    AtomicFile file(path);
    write_archive(file, out);
    file.commit();
    return path;
}

// ---------------------------------------------------------------------------------------------
// Files that are not a readable zip archive

struct BadFile {
    const char* label;
    void (*make)(const std::string& path);
    const char* message;
};

std::string small_zip() {
    testing::XlsxBuilder b;
    b.sheet("Sheet1", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
    return b.bytes();
}

const BadFile bad_files[] = {
    {"missing", [](const std::string&) {}, "does not exist"},
    {"folder", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, "is a folder, not an .xlsx workbook"},
    {"empty", [](const std::string& p) { write_bytes(p, ""); }, "is empty, not an .xlsx workbook"},
    {"csv_renamed", [](const std::string& p) { write_bytes(p, "Key,Price\nA,1\n"); },
     "is not an .xlsx workbook (not a zip archive)"},
    {"ole_compound_file",
     [](const std::string& p) { write_bytes(p, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0')); },
     "is a legacy .xls workbook or a password-protected (encrypted) workbook, not an .xlsx file"},
    {"truncated_zip",
     [](const std::string& p) {
         std::string z = small_zip();
         write_bytes(p, z.substr(0, z.size() / 2));
     },
     "truncated or corrupt zip archive"},
    {"end_record_cut",
     [](const std::string& p) {
         std::string z = small_zip();
         write_bytes(p, z.substr(0, z.size() - 10));
     },
     "truncated or corrupt zip archive"},
    {"pk_then_garbage", [](const std::string& p) { write_bytes(p, "PK\x03\x04 garbage that is no zip at all"); },
     "truncated or corrupt zip archive"},
};

class BadFileTest : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadFileTest, FailsNamingThePath) {
    TempDir dir;
    const std::string path = dir.file("book.xlsx");
    GetParam().make(path);
    const std::string message = error_of([&] { Archive::read_file(path); });
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
    EXPECT_NE(message.find(path), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Archive, BadFileTest, ::testing::ValuesIn(bad_files),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(ArchiveRead, UnreadableFileGivesTheOsReason) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    TempDir dir;
    const std::string path = dir.file("book.xlsx");
    write_bytes(path, small_zip());
    ::chmod(path.c_str(), 0);
    EXPECT_EQ(error_of([&] { Archive::read_file(path); }),
              "Cannot read file \"" + path + "\": Permission denied");
}

// ---------------------------------------------------------------------------------------------
// Reading entries

TEST(ArchiveRead, EntriesComeInOrderAndInflateToTheirContent) {
    testing::XlsxBuilder b;
    b.sheet("Sheet1", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>").shared_strings({"a", "b"});
    Archive archive = Archive::from_bytes(b.bytes(), "book.xlsx");
    const auto parts = b.parts();
    ASSERT_EQ(archive.entries().size(), parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(archive.entries()[i].name, parts[i].first);
        EXPECT_EQ(archive.inflate(archive.entries()[i]), parts[i].second);
    }
    EXPECT_EQ(archive.find("xl/workbook.xml"), &archive.entries()[2]);
    EXPECT_EQ(archive.find("xl/Workbook.xml"), nullptr);
}

TEST(ArchiveRead, ViewsStayValidWhenTheArchiveMoves) {
    // A total of a few compressed bytes is where a small-string buffer would move with the object.
    TempDir dir;
    ArchiveEntry tiny;
    tiny.name = "a";
    tiny.compressed = "xyz";
    tiny.uncompressed_size = 3;
    tiny.crc32 = libdeflate_crc32(0, "xyz", 3);
    const std::string path = write_entries(dir, "tiny.zip", {tiny});
    Archive first = Archive::read_file(path);
    Archive moved = std::move(first);
    Archive again;
    again = std::move(moved);
    EXPECT_EQ(again.inflate(again.entries().at(0)), "xyz");
}

TEST(ArchiveRead, KeepsFlagsAndDosTimeExactly) {
    TempDir dir;
    std::string storage;
    ArchiveEntry e = deflated_entry("x.xml", std::string(1000, 'x'), storage);
    e.flags = 0x0806;  // UTF-8 name, maximum compression
    e.dos_time = 0xBF7D;
    e.dos_date = 0x0000;  // no date, which a time_t cannot carry
    Archive archive = Archive::read_file(write_entries(dir, "a.zip", {e}));
    const ArchiveEntry& read = archive.entries().at(0);
    EXPECT_EQ(read.flags, 0x0806);
    EXPECT_EQ(read.dos_time, 0xBF7D);
    EXPECT_EQ(read.dos_date, 0x0000);
}

// Entries whose header fields lie about their data: each must fail when inflated, naming the entry.
struct BadEntry {
    const char* label;
    ArchiveEntry (*make)(std::string& storage);
    const char* message;
};

const BadEntry bad_entries[] = {
    {"wrong_crc",
     [](std::string& s) {
         ArchiveEntry e = deflated_entry("xl/worksheets/sheet1.xml", std::string(5000, 'a'), s);
         e.crc32 ^= 1;
         return e;
     },
     "is corrupt (its data does not match its CRC)"},
    {"invalid_deflate_data",
     [](std::string& s) {
         s = std::string(64, '\xFF');
         ArchiveEntry e;
         e.name = "xl/worksheets/sheet1.xml";
         e.method = 8;
         e.compressed = s;
         e.uncompressed_size = 100;
         return e;
     },
     "is corrupt (its compressed data is invalid)"},
    {"inflates_to_more_than_declared",
     [](std::string& s) {
         ArchiveEntry e = deflated_entry("xl/worksheets/sheet1.xml", std::string(5000, 'a'), s);
         e.uncompressed_size = 4000;
         return e;
     },
     "inflates to more than the 4000 bytes it declares"},
    {"inflates_to_less_than_declared",
     [](std::string& s) {
         ArchiveEntry e = deflated_entry("xl/worksheets/sheet1.xml", std::string(5000, 'a'), s);
         e.uncompressed_size = 6000;
         return e;
     },
     "inflates to 5000 bytes, not the 6000 it declares"},
    {"stored_size_mismatch",
     [](std::string& s) {
         s = "abc";
         ArchiveEntry e;
         e.name = "xl/worksheets/sheet1.xml";
         e.compressed = s;
         e.uncompressed_size = 4;
         return e;
     },
     "its stored size does not match its declared size"},
    {"zip_bomb_ratio",
     [](std::string& s) {
         ArchiveEntry e = deflated_entry("xl/worksheets/sheet1.xml", std::string(5000, 'a'), s);
         e.uncompressed_size = std::uint64_t{200} << 20;
         return e;
     },
     "more than DEFLATE can produce: the archive is damaged or a zip bomb"},
    {"zip_bomb_absolute",
     [](std::string& s) {
         s = std::string(10 << 20, '\0');  // a ratio DEFLATE could reach, a size it must not
         ArchiveEntry e;
         e.name = "xl/worksheets/sheet1.xml";
         e.method = 8;
         e.compressed = s;
         e.uncompressed_size = std::uint64_t{5} << 30;
         return e;
     },
     "more than the 4 GiB sheetmerge accepts"},
};

class BadEntryTest : public ::testing::TestWithParam<BadEntry> {};

TEST_P(BadEntryTest, InflateFailsNamingFileAndEntry) {
    TempDir dir;
    std::string storage;
    const std::string path = write_entries(dir, "book.xlsx", {GetParam().make(storage)});
    Archive archive = Archive::read_file(path);
    const std::string message = error_of([&] { archive.inflate(archive.entries().at(0)); });
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
    EXPECT_NE(message.find("File \"" + path + "\": entry \"xl/worksheets/sheet1.xml\""), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Archive, BadEntryTest, ::testing::ValuesIn(bad_entries),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(ArchiveRead, HighlyCompressibleEntryUnderTheRatioLimitInflates) {
    // A megabyte of one byte compresses about 1000-fold: real data must not trip the bomb guard.
    TempDir dir;
    std::string storage;
    const std::string content(std::size_t{8} << 20, 'a');
    ArchiveEntry e = deflated_entry("big.xml", content, storage);
    Archive archive = Archive::read_file(write_entries(dir, "a.zip", {e}));
    EXPECT_EQ(archive.inflate(archive.entries().at(0)), content);
}

TEST(ArchiveRead, CommentHoldingTheEndSignatureDoesNotMisleadTheReader) {
    const std::string comment = std::string("PK\x05\x06", 4) + std::string(30, 'c');
    TempDir dir;
    const std::string path = dir.file("commented.zip");
    const std::string command =
        "/usr/bin/python3 -c 'import zipfile,sys\n"
        "z = zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED)\n"
        "z.writestr(\"a.xml\", \"<a/>\" * 100)\n"
        "z.comment = b\"PK\\x05\\x06\" + b\"c\" * 30\n"
        "z.close()' '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_NE(read_bytes(path).find(comment), std::string::npos);
    Archive archive = Archive::read_file(path);
    ASSERT_EQ(archive.entries().size(), 1u);
    EXPECT_EQ(archive.entries()[0].flags, 0);
    EXPECT_EQ(archive.inflate(archive.entries()[0]).size(), 400u);
}

struct UnreadableEntry {
    const char* label;
    std::uint16_t flags;
    std::uint16_t method;
    const char* message;
};

class UnreadableEntryTest : public ::testing::TestWithParam<UnreadableEntry> {};

TEST_P(UnreadableEntryTest, OpeningFailsNamingTheEntry) {
    TempDir dir;
    ArchiveEntry e;
    e.name = "xl/workbook.xml";
    e.flags = GetParam().flags;
    e.method = GetParam().method;
    e.compressed = "0123456789abcdef";
    e.uncompressed_size = 100;
    const std::string path = write_entries(dir, "book.xlsx", {e});
    const std::string message = error_of([&] { Archive::read_file(path); });
    EXPECT_NE(message.find("entry \"xl/workbook.xml\""), std::string::npos) << message;
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Archive, UnreadableEntryTest,
                         ::testing::Values(UnreadableEntry{"encrypted", 1, 8, "is encrypted"},
                                           UnreadableEntry{"bzip2", 0, 12, "uses compression method 12"}),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

// ---------------------------------------------------------------------------------------------
// Writing

TEST(ArchiveWrite, CopiedEntriesKeepTheirBytesAndFields) {
    TempDir dir;
    testing::XlsxBuilder b;
    b.sheet("Sheet1", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
    write_bytes(dir.file("in.xlsx"), b.bytes());
    Archive in = Archive::read_file(dir.file("in.xlsx"));
    const std::string out_path = write_entries(dir, "out.xlsx", in.entries());
    Archive out = Archive::read_file(out_path);
    ASSERT_EQ(out.entries().size(), in.entries().size());
    for (std::size_t i = 0; i < in.entries().size(); ++i) {
        const ArchiveEntry& a = in.entries()[i];
        const ArchiveEntry& c = out.entries()[i];
        EXPECT_EQ(c.name, a.name);
        EXPECT_EQ(c.compressed, a.compressed);
        EXPECT_EQ(c.method, a.method);
        EXPECT_EQ(c.crc32, a.crc32);
        EXPECT_EQ(c.uncompressed_size, a.uncompressed_size);
        EXPECT_EQ(c.flags, a.flags);
        EXPECT_EQ(c.dos_time, a.dos_time);
        EXPECT_EQ(c.dos_date, a.dos_date);
    }
    EXPECT_TRUE(python_zipfile_accepts(out_path));
}

// A zip archive built byte by byte, so that local and central headers can carry what a test wants.
class HandBuiltZip {
public:
    struct Entry {
        std::string name;
        std::string data;  // stored
        std::string local_extra;
        std::string central_extra;
        std::string comment;
        bool zip64_local_sizes = false;  // sizes all ones in the local header, given in its zip64 field
    };

    HandBuiltZip& add(Entry entry) {
        entries_.push_back(std::move(entry));
        return *this;
    }

    std::string bytes(const std::string& comment) const {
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
                         le(0x5A21, 2) + le(crc, 4) + le(e.data.size(), 4) + le(e.data.size(), 4) +
                         le(e.name.size(), 2) + le(e.central_extra.size(), 2) + le(e.comment.size(), 2) + le(0, 2) +
                         le(0, 2) + le(0, 4) + le(offset, 4) + e.name + e.central_extra + e.comment;
        }
        return out + directory + le(0x06054b50, 4) + le(0, 4) + le(entries_.size(), 2) + le(entries_.size(), 2) +
               le(directory.size(), 4) + le(out.size(), 4) + le(comment.size(), 2) + comment;
    }

    // Little-endian bytes of `value`.
    static std::string le(std::uint64_t value, int size) {
        std::string bytes;
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        return bytes;
    }
    // One extra field: its id, its length, its data.
    static std::string field(std::uint16_t id, const std::string& data) { return le(id, 2) + le(data.size(), 2) + data; }

private:
    std::vector<Entry> entries_;
};

// The fields of an extra field block, sorted (libzip lists a field both headers share first).
std::vector<std::string> sorted_fields(std::string_view block) {
    std::vector<std::string> fields;
    for (std::size_t at = 0; at + 4 <= block.size();) {
        const std::size_t length = static_cast<unsigned char>(block[at + 2]) | static_cast<unsigned char>(block[at + 3]) << 8;
        fields.emplace_back(block.substr(at, 4 + length));
        at += 4 + length;
    }
    std::sort(fields.begin(), fields.end());
    return fields;
}

// The extra fields libzip reads for entry `index` from the local or the central header, sorted.
std::vector<std::string> libzip_extra_fields(zip_t* archive, zip_uint64_t index, zip_flags_t which) {
    std::string joined;
    const zip_int16_t count = zip_file_extra_fields_count(archive, index, which);
    for (zip_int16_t i = 0; i < count; ++i) {
        zip_uint16_t id = 0, length = 0;
        const zip_uint8_t* data = zip_file_extra_field_get(archive, index, static_cast<zip_uint16_t>(i), &id, &length, which);
        joined += HandBuiltZip::field(id, std::string(reinterpret_cast<const char*>(data), length));
    }
    return sorted_fields(joined);
}

TEST(ArchiveWrite, CopiedEntriesKeepTheirExtraFieldsAndCommentsAndTheArchiveItsComment) {
    using Z = HandBuiltZip;
    // Extended timestamp: the local header holds modification and access time, the central one
    // only the modification time; Info-ZIP Unix uid/gid; one field of an unknown id.
    const std::string local_time = Z::field(0x5455, Z::le(3, 1) + Z::le(1700000000, 4) + Z::le(1700000500, 4));
    const std::string central_time = Z::field(0x5455, Z::le(3, 1) + Z::le(1700000000, 4));
    const std::string owner = Z::field(0x7875, Z::le(1, 1) + Z::le(4, 1) + Z::le(1000, 4) + Z::le(4, 1) + Z::le(100, 4));
    const std::string unknown = Z::field(0xCAFE, "abc");
    struct Case {
        const char* label;
        Z::Entry entry;
        std::string local_kept, central_kept;
    };
    const Case cases[] = {
        {"different fields in the two headers", {"a.xml", "<a/>", local_time + owner, central_time + owner, "first"},
         local_time + owner, central_time + owner},
        {"comment only", {"b.xml", "<b/>", "", "", "second entry, with a comment"}, "", ""},
        {"nothing", {"c.xml", "<c/>", "", "", ""}, "", ""},
        {"zip64 sizes in the local header are recomputed", {"d.xml", "<d/>", unknown, unknown, "", true}, unknown,
         unknown},
        {"padding after the last field goes", {"e.xml", "<e/>", owner + std::string(2, '\0'), owner, ""}, owner, owner},
    };
    Z zip;
    for (const Case& c : cases) zip.add(c.entry);
    const std::string archive_comment = "Saved by a hand-built writer";
    TempDir dir;
    Archive in = Archive::from_bytes(zip.bytes(archive_comment), "in.zip");
    ASSERT_EQ(in.comment(), archive_comment);
    std::vector<OutputEntry> out;
    for (const ArchiveEntry& e : in.entries()) out.push_back({&e, {}, {}});
    const std::string path = dir.file("out.zip");
    {
        AtomicFile file(path);
        write_archive(file, out, in.comment());
        file.commit();
    }

    int error = 0;
    std::unique_ptr<zip_t, decltype(&zip_discard)> written(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error),
                                                           &zip_discard);
    ASSERT_TRUE(written) << "libzip error " << error;
    EXPECT_EQ(zip_get_archive_comment(written.get(), nullptr, ZIP_FL_ENC_RAW), archive_comment);
    Archive again = Archive::read_file(path);
    EXPECT_EQ(again.comment(), archive_comment);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        EXPECT_EQ(libzip_extra_fields(written.get(), i, ZIP_FL_LOCAL), sorted_fields(c.local_kept));
        EXPECT_EQ(libzip_extra_fields(written.get(), i, ZIP_FL_CENTRAL), sorted_fields(c.central_kept));
        zip_uint32_t length = 0;
        const char* comment = zip_file_get_comment(written.get(), i, &length, ZIP_FL_ENC_RAW);
        EXPECT_EQ(std::string(comment ? comment : "", length), c.entry.comment);
        EXPECT_EQ(in.entries()[i].local_extra, c.local_kept);
        EXPECT_EQ(in.entries()[i].central_extra, c.central_kept);
        EXPECT_EQ(again.entries()[i].local_extra, c.local_kept);
        EXPECT_EQ(again.entries()[i].central_extra, c.central_kept);
        EXPECT_EQ(again.entries()[i].comment, c.entry.comment);
        EXPECT_EQ(again.inflate(again.entries()[i]), c.entry.data);
    }
    EXPECT_TRUE(python_zipfile_accepts(path));
}

TEST(ArchiveWrite, EntriesWithDataDescriptorsAreCopiedWithSizesInTheLocalHeader) {
    // python's zipfile writes data descriptors (flag bit 3) when its output cannot seek.
    TempDir dir;
    const std::string in_path = dir.file("streamed.zip");
    const std::string command =
        "/usr/bin/python3 -c 'import zipfile,sys\n"
        "z = zipfile.ZipFile(sys.stdout.buffer, \"w\", zipfile.ZIP_DEFLATED)\n"
        "z.writestr(\"a.xml\", \"<a>\" * 1000)\n"
        "z.writestr(\"b.xml\", \"<b/>\")\n"
        "z.close()' | cat > '" + in_path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    Archive in = Archive::read_file(in_path);
    ASSERT_EQ(in.entries().size(), 2u);
    ASSERT_TRUE(in.entries()[0].flags & 0x08) << "the input should use data descriptors";
    const std::string out_path = write_entries(dir, "out.zip", in.entries());
    Archive out = Archive::read_file(out_path);
    EXPECT_EQ(out.entries()[0].flags & 0x08, 0);
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += "<a>";
    EXPECT_EQ(out.inflate(out.entries()[0]), expected);
    EXPECT_EQ(out.inflate(out.entries()[1]), "<b/>");
    EXPECT_TRUE(python_zipfile_accepts(out_path));
}

TEST(ArchiveWrite, NewContentIsDeflatedOrStoredWhicheverIsSmaller) {
    TempDir dir;
    std::string random(4096, '\0');
    std::mt19937 generator(7);
    for (char& c : random) c = static_cast<char>(generator());
    const std::string text(100000, 'x');
    const std::string path = dir.file("out.zip");
    {
        AtomicFile file(path);
        write_archive(file, {{nullptr, "text.xml", text}, {nullptr, "noise.bin", random}, {nullptr, "empty", ""}});
        file.commit();
    }
    Archive archive = Archive::read_file(path);
    ASSERT_EQ(archive.entries().size(), 3u);
    EXPECT_EQ(archive.entries()[0].method, 8);
    EXPECT_LT(archive.entries()[0].compressed.size(), 1000u);
    EXPECT_EQ(archive.entries()[1].method, 0);
    EXPECT_EQ(archive.entries()[2].method, 0);
    EXPECT_EQ(archive.inflate(archive.entries()[0]), text);
    EXPECT_EQ(archive.inflate(archive.entries()[1]), random);
    EXPECT_EQ(archive.inflate(archive.entries()[2]), "");
    EXPECT_TRUE(python_zipfile_accepts(path));
}

TEST(ArchiveWrite, NonAsciiNameIsMarkedUtf8) {
    TempDir dir;
    const std::string path = dir.file("out.zip");
    {
        AtomicFile file(path);
        write_archive(file, {{nullptr, "xl/m\xC3\xBCnchen.xml", "<a/>"}});
        file.commit();
    }
    Archive archive = Archive::read_file(path);
    EXPECT_EQ(archive.entries().at(0).flags & 0x0800, 0x0800);
    const std::string command = "/usr/bin/python3 -c 'import zipfile,sys; sys.exit(zipfile.ZipFile(sys.argv[1]).namelist() != "
                                "[\"xl/m\\u00fcnchen.xml\"])' '" + path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(ArchiveWrite, SizesBeyondFourGigabytesUseZip64Records) {
    // The data is not real: only the headers are under test, read back by libzip and python.
    TempDir dir;
    ArchiveEntry e;
    e.name = "huge.xml";
    e.method = 8;
    e.compressed = std::string_view("\x03\x00", 2);
    e.uncompressed_size = std::uint64_t{5} << 30;
    e.local_extra = HandBuiltZip::field(0xCAFE, "local");  // kept after the zip64 field
    e.central_extra = HandBuiltZip::field(0xCAFE, "central");
    const std::string path = write_entries(dir, "zip64.zip", {e});
    Archive archive = Archive::read_file(path);
    EXPECT_EQ(archive.entries().at(0).uncompressed_size, std::uint64_t{5} << 30);
    EXPECT_EQ(archive.entries().at(0).local_extra, e.local_extra);
    EXPECT_EQ(archive.entries().at(0).central_extra, e.central_extra);
    EXPECT_EQ(archive.entries().at(0).compressed, std::string_view("\x03\x00", 2));
    const std::string command = "/usr/bin/python3 -c 'import zipfile,sys; sys.exit(zipfile.ZipFile(sys.argv[1]).infolist()[0]"
                                ".file_size != 5 << 30)' '" + path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(ArchiveWrite, MoreThan65535EntriesUseZip64EndRecords) {
    TempDir dir;
    std::vector<ArchiveEntry> entries(70000);
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].name = "e" + std::to_string(i);
    const std::string path = write_entries(dir, "many.zip", entries);
    Archive archive = Archive::read_file(path);
    ASSERT_EQ(archive.entries().size(), 70000u);
    EXPECT_EQ(archive.entries().back().name, "e69999");
    const std::string command = "/usr/bin/python3 -c 'import zipfile,sys; sys.exit(len(zipfile.ZipFile(sys.argv[1]).infolist())"
                                " != 70000)' '" + path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(ArchiveWrite, NameTooLongForAZipFails) {
    TempDir dir;
    AtomicFile file(dir.file("out.zip"));
    EXPECT_NE(error_of([&] { write_archive(file, {{nullptr, std::string(70000, 'n'), "x"}}); }).find("too long"),
              std::string::npos);
}

}  // namespace
}  // namespace sheetmerge::workbook
