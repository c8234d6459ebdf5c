// The zip reader: files that are no readable archive, entries that lie about their data, and the
// header fields a copy must keep, read exactly.
#include "zip_reader.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <random>

#include "error.h"
#include "support/test_files.h"
#include "support/xlsx_builder.h"
#include "support/zip_files.h"

namespace sheetmerge::workbook {
namespace {

using testing::deflated_entry;
using testing::error_of;
using testing::HandBuiltZip;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using testing::write_entries;

// ---------------------------------------------------------------------------------------------
// Files that are not a readable zip archive

struct BadFile {
    // Becomes part of the test's name, so it is limited to letters, digits and underscores.
    const char* label;
    // Puts the bad file at the given path; a plain function pointer is enough because the lambdas
    // capture nothing. The "missing" case creates nothing on purpose.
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
    {"folder", [](const std::string& p) { std::filesystem::create_directory(testing::native_path(p)); },
     "is a folder, not an .xlsx workbook"},
    {"empty", [](const std::string& p) { write_bytes(p, ""); }, "is empty, not an .xlsx workbook"},
    {"csv_renamed", [](const std::string& p) { write_bytes(p, "Key,Price\nA,1\n"); },
     "is not an .xlsx workbook (not a zip archive)"},
    {"ole_compound_file",
     [](const std::string& p) {
         // The explicit lengths keep the zero bytes in the string: 8 bytes of signature and 504
         // zeros make 512.
         write_bytes(p, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0'));
     },
     "is a legacy .xls workbook or a password-protected (encrypted) workbook, not an .xlsx file"},
    {"truncated_zip",
     [](const std::string& p) {
         std::string z = small_zip();
         // The first half still begins like a zip archive, but the central directory and the end
         // record are gone, so the message must speak of damage and not of a file of another kind.
         write_bytes(p, z.substr(0, z.size() / 2));
     },
     "truncated or corrupt zip archive"},
    {"end_record_cut",
     [](const std::string& p) {
         std::string z = small_zip();
         // The end record takes at least 22 bytes, so losing 10 leaves it incomplete while the
         // entries before it are whole.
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
    // error_of gives an empty string when nothing is thrown, so a file that opens after all fails
    // both searches below.
    const std::string message = error_of([&] { Archive::read_file(path); });
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
    EXPECT_NE(message.find(path), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Archive, BadFileTest, ::testing::ValuesIn(bad_files),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(ArchiveRead, UnreadableFileGivesTheOsReason) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX permission bits: a Windows file is unreadable through its access rights, which Wine "
                    "does not keep";
#else
    // Permission bits do not stop root, so the read would succeed and the test would fail for no
    // good reason.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    TempDir dir;
    const std::string path = dir.file("book.xlsx");
    // The content is a good archive, written before the permissions are taken away, so the refusal
    // can come only from the system.
    write_bytes(path, small_zip());
    ::chmod(path.c_str(), 0);
    EXPECT_EQ(error_of([&] { Archive::read_file(path); }), "Cannot read file \"" + path + "\": Permission denied");
#endif
}

// ---------------------------------------------------------------------------------------------
// Reading entries

TEST(ArchiveRead, EntriesComeInOrderAndInflateToTheirContent) {
    testing::XlsxBuilder b;
    b.sheet("Sheet1", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>").shared_strings({"a", "b"});
    Archive archive = Archive::from_bytes(b.bytes(), "book.xlsx");
    const auto parts = b.parts();
    ASSERT_EQ(archive.entries().size(), parts.size());
    // Names and contents are compared by index, so a reader that sorted or skipped entries would
    // fail here.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(archive.entries()[i].name, parts[i].first);
        EXPECT_EQ(archive.inflate(archive.entries()[i]), parts[i].second);
    }
    // Compares addresses: find must return the entry in the archive's own list, not a copy.
    EXPECT_EQ(archive.find("xl/workbook.xml"), &archive.entries()[2]);
    // Names are matched with their case, so a capital W finds nothing.
    EXPECT_EQ(archive.find("xl/Workbook.xml"), nullptr);
}

TEST(ArchiveRead, ViewsStayValidWhenTheArchiveMoves) {
    // A total of a few compressed bytes is where a small-string buffer would move with the object.
    TempDir dir;
    // No method is set, so the three bytes are stored as they are and the archive holds almost
    // nothing else.
    ArchiveEntry tiny;
    tiny.name = "a";
    tiny.compressed = "xyz";
    tiny.uncompressed_size = 3;
    tiny.crc32 = libdeflate_crc32(0, "xyz", 3);
    const std::string path = write_entries(dir, "tiny.zip", {tiny});
    Archive first = Archive::read_file(path);
    // Goes through both the move constructor and, below, move assignment, since either could leave
    // the entry's view pointing at the old object.
    Archive moved = std::move(first);
    Archive again;
    again = std::move(moved);
    EXPECT_EQ(again.inflate(again.entries().at(0)), "xyz");
}

TEST(ArchiveRead, KeepsFlagsAndDosTimeExactly) {
    TempDir dir;
    std::string storage;
    // The entry only views its compressed bytes; `storage` owns them and has to live until the
    // archive is written.
    ArchiveEntry e = deflated_entry("x.xml", std::string(1000, 'x'), storage);
    e.flags = 0x0806;  // UTF-8 name, maximum compression
    // In the DOS format this is 23:59:58, the latest time it can hold, so several high bits of the
    // field are set.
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
    // Fills `storage` with the compressed bytes and returns an entry that views them, so the
    // caller must keep `storage` alive until the archive is written.
    ArchiveEntry (*make)(std::string& storage);
    const char* message;
};

const BadEntry bad_entries[] = {
    {"wrong_crc",
     [](std::string& s) {
         ArchiveEntry e = deflated_entry("xl/worksheets/sheet1.xml", std::string(5000, 'a'), s);
         // One flipped bit: the data still inflates to its 5000 bytes, so nothing but the CRC
         // comparison can object.
         e.crc32 ^= 1;
         return e;
     },
     "is corrupt (its data does not match its CRC)"},
    {"invalid_deflate_data",
     [](std::string& s) {
         // The first three bits, all ones, announce a final block of the reserved type 3, so the
         // inflater fails at the very start and no size or CRC is reached.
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
         // The content is 5000 bytes, so the output would overrun the declared 4000; the message
         // gives the declared size, as the true one is not known at that point.
         e.uncompressed_size = 4000;
         return e;
     },
     "inflates to more than the 4000 bytes it declares"},
    {"inflates_to_less_than_declared",
     [](std::string& s) {
         ArchiveEntry e = deflated_entry("xl/worksheets/sheet1.xml", std::string(5000, 'a'), s);
         // The stream ends properly after 5000 bytes, so this has to be noticed by comparing
         // sizes, not by an inflate error.
         e.uncompressed_size = 6000;
         return e;
     },
     "inflates to 5000 bytes, not the 6000 it declares"},
    {"stored_size_mismatch",
     [](std::string& s) {
         // Stored data must be as long as its declared size; here 3 bytes stand against a declared
         // 4, and no inflater is involved that could notice.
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
         // DEFLATE expands at most about 1032-fold, so 200 MiB would need some 200 KB of input,
         // while 5000 equal bytes deflate to far less.
         e.uncompressed_size = std::uint64_t{200} << 20;
         return e;
     },
     "more than DEFLATE can produce: the archive is damaged or a zip bomb"},
    {"zip_bomb_absolute",
     [](std::string& s) {
         // 10 MiB declared to become 5 GiB is a 512-fold growth, within what DEFLATE can reach, so
         // the ratio test lets it pass and the fixed limit of 4 GiB has to refuse it.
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
    // `storage` is declared outside the call so that the bytes the entry views are still there
    // while the file is written.
    const std::string path = write_entries(dir, "book.xlsx", {GetParam().make(storage)});
    // Opening has to succeed: these entries are refused only when inflated. An exception here is
    // not caught and fails the test.
    Archive archive = Archive::read_file(path);
    const std::string message = error_of([&] { archive.inflate(archive.entries().at(0)); });
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
    // Checks the start of the message in full, so that a user can tell which file and which entry
    // are meant.
    EXPECT_NE(message.find("File \"" + path + "\": entry \"xl/worksheets/sheet1.xml\""), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Archive, BadEntryTest, ::testing::ValuesIn(bad_entries),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(ArchiveRead, HighlyCompressibleEntryUnderTheRatioLimitInflates) {
    // A megabyte of one byte compresses about 1000-fold: real data must not trip the bomb guard.
    TempDir dir;
    std::string storage;
    // A single repeated byte is the best case for DEFLATE and brings the ratio close to its upper
    // limit of about 1032.
    const std::string content(std::size_t{8} << 20, 'a');
    ArchiveEntry e = deflated_entry("big.xml", content, storage);
    Archive archive = Archive::read_file(write_entries(dir, "a.zip", {e}));
    EXPECT_EQ(archive.inflate(archive.entries().at(0)), content);
}

TEST(ArchiveRead, CommentHoldingTheEndSignatureDoesNotMisleadTheReader) {
    SHEETMERGE_NEEDS_PYTHON();
    // A reader that searches backwards for the end record meets this signature first. Taken as a
    // record, it would have "cc" as its comment length, 25443 bytes, though only 12 follow; the
    // true record lies before it, with a comment of 34 bytes that ends with the file.
    const std::string comment = std::string("PK\x05\x06", 4) + std::string(30, 'c');
    TempDir dir;
    const std::string path = dir.file("commented.zip");
    // The doubled backslashes leave the escapes for Python to interpret, and the single quotes
    // keep the shell from touching the program.
    const std::string command =
        "/usr/bin/python3 -c 'import zipfile,sys\n"
        "z = zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED)\n"
        "z.writestr(\"a.xml\", \"<a/>\" * 100)\n"
        "z.comment = b\"PK\\x05\\x06\" + b\"c\" * 30\n"
        "z.close()' '" +
        path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Makes sure that the misleading signature really got into the file; without it the test would
    // pass while proving nothing.
    ASSERT_NE(read_bytes(path).find(comment), std::string::npos);
    Archive archive = Archive::read_file(path);
    ASSERT_EQ(archive.entries().size(), 1u);
    EXPECT_EQ(archive.entries()[0].flags, 0);
    // "<a/>" written 100 times is 400 bytes.
    EXPECT_EQ(archive.inflate(archive.entries()[0]).size(), 400u);
}

TEST(ArchiveRead, FileWithoutASizeIsReadToItsEnd) {
#ifdef _WIN32
    GTEST_SKIP() << "names a pipe by /proc/self/fd, which Windows has not";
#else
    // A pipe (as from a shell's process substitution) reports no size: the reader must grow its
    // buffer past the first 64 KiB and keep every byte read so far.
    std::mt19937 random(7);
    // More than three times 64 KiB, so the buffer has to grow more than once. Random bytes also
    // show up any piece that is lost, repeated or moved, which a uniform filling would hide.
    std::string data(200000, '\0');
    for (char& c : data) c = static_cast<char>(random());
    ArchiveEntry e;
    e.name = "noise.bin";
    e.compressed = data;
    e.uncompressed_size = data.size();
    e.crc32 = libdeflate_crc32(0, data.data(), data.size());
    TempDir dir;
    const std::string zip = read_bytes(write_entries(dir, "a.zip", {e}));
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // Nobody reads while this thread writes, so the whole archive must fit in the pipe or the
    // write below would block for good. A Linux pipe holds 64 KiB by default; the call returns the
    // capacity really granted, and that is what is compared.
    ASSERT_GE(::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20), static_cast<int>(zip.size()));
    ASSERT_EQ(::write(ends[1], zip.data(), zip.size()), static_cast<ssize_t>(zip.size()));
    ::close(ends[1]);
    // The writing end has been closed by now; as long as it stayed open, the reader would wait for
    // more bytes instead of meeting the end of the file. This path opens the same pipe by name,
    // since read_file takes a path.
    const std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
    Archive archive = Archive::read_file(path);
    ::close(ends[0]);
    ASSERT_EQ(archive.entries().size(), 1u);
    EXPECT_EQ(archive.inflate(archive.entries()[0]), data);
#endif
}

TEST(ArchiveRead, EntriesOfEveryHeaderLayoutInflateToTheirContent) {
    SHEETMERGE_NEEDS_PYTHON();
    // The compressed bytes are found after each local header, whose fields may differ from the
    // central record's: zeros with a data descriptor after the data, or zip64 sizes.
    struct Case {
        const char* label;
        // A Python expression for the archive, and below a statement run once for each entry,
        // where n is the name and d the content.
        const char* open;      // how the archive is opened for writing
        const char* write;     // how an entry is written
        // Stands between two copies of the path in the command. When it is empty, the second copy
        // is just an extra argument that the program does not look at.
        const char* redirect;  // where python's output goes
    };
    // Writing to a pipe matters for the third case: Python cannot go back to fill in the sizes
    // there, so it puts them in a data descriptor after the data.
    const Case cases[] = {
        {"deflated", "zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED)", "z.writestr(n, d)", ""},
        {"stored", "zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_STORED)", "z.writestr(n, d)", ""},
        {"data descriptors, written to a pipe", "zipfile.ZipFile(sys.stdout.buffer, \"w\", zipfile.ZIP_DEFLATED)",
         "z.writestr(n, d)", " | cat >"},
        {"zip64 local headers", "zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED)",
         "z.open(n, \"w\", force_zip64=True).write(d)", ""},
    };
    const std::string first = "<a>" + std::string(3000, 'x') + "</a>";
    const std::string second = "<b/>";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new folder for each layout, so that no case can read the archive of the one before.
        TempDir dir;
        const std::string path = dir.file("book.zip");
        // Builds the program line by line. With the redirect " | cat >" the command ends in the
        // path, which becomes the file that cat writes; otherwise Python opens the path itself, as
        // its first argument.
        const std::string command = std::string("/usr/bin/python3 -c 'import zipfile,sys\n") + "z = " + c.open + "\n" +
                                    "for n, d in ((\"a.xml\", b\"" + first + "\"), (\"b.xml\", b\"" + second +
                                    "\")):\n" + "    " + c.write + "\n" + "z.close()' '" + path + "'" + c.redirect +
                                    " '" + path + "'";
        // For the piped case this is the exit status of cat, so a failure of Python shows up only
        // when the archive is read below.
        ASSERT_EQ(std::system(command.c_str()), 0);
        Archive archive = Archive::read_file(path);
        ASSERT_EQ(archive.entries().size(), 2u);
        EXPECT_EQ(archive.inflate(archive.entries()[0]), first);
        EXPECT_EQ(archive.inflate(archive.entries()[1]), second);
    }
}

struct UnreadableEntry {
    const char* label;
    // Bit 0 marks an encrypted entry.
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
    // Neither this text nor the size below has to make sense, because the entry is refused before
    // its data is looked at.
    e.compressed = "0123456789abcdef";
    e.uncompressed_size = 100;
    const std::string path = write_entries(dir, "book.xlsx", {e});
    // Unlike the entries with wrong sizes or CRCs, these are refused on opening, before anything
    // is inflated.
    const std::string message = error_of([&] { Archive::read_file(path); });
    EXPECT_NE(message.find("entry \"xl/workbook.xml\""), std::string::npos) << message;
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
}

// Each case has a single reason to be refused: the encrypted one uses the ordinary method 8, and
// the one with method 12 has no flags set.
INSTANTIATE_TEST_SUITE_P(Archive, UnreadableEntryTest,
                         ::testing::Values(UnreadableEntry{"encrypted", 1, 8, "is encrypted"},
                                           UnreadableEntry{"bzip2", 0, 12, "uses compression method 12"}),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(ArchiveRead, ExtraFieldsOfBothHeadersAndTheCommentsAreReadAsTheyAre) {
    using Z = HandBuiltZip;
    // Extended timestamp: the local header holds modification and access time, the central one
    // only the modification time; Info-ZIP Unix uid/gid; one field of an unknown id.
    const std::string local_time = Z::field(0x5455, Z::le(3, 1) + Z::le(1700000000, 4) + Z::le(1700000500, 4));
    // The first byte still says 3, two times present, although one follows, as is usual in central
    // records. A reader that trusted that byte instead of the field's length would run past its
    // end.
    const std::string central_time = Z::field(0x5455, Z::le(3, 1) + Z::le(1700000000, 4));
    // Version 1, then a length and a value twice: four bytes for user 1000 and four for group 100.
    const std::string owner =
        Z::field(0x7875, Z::le(1, 1) + Z::le(4, 1) + Z::le(1000, 4) + Z::le(4, 1) + Z::le(100, 4));
    // A field the reader cannot interpret must be kept as well: four bytes of id and length, then
    // the three of its data.
    const std::string unknown = Z::field(0xCAFE, "abc");
    struct Case {
        const char* label;
        Z::Entry entry;
        // What the reader should hand on, which differs from what was written where a zip64 field
        // or padding is left out.
        std::string local_kept, central_kept;
    };
    // Two zero bytes at the end are padding because a field needs at least four bytes for its id
    // and length. Such padding and the zip64 field are the two things that do not come back.
    const Case cases[] = {
        {"different fields in the two headers",
         {"a.xml", "<a/>", local_time + owner, central_time + owner, "first"},
         local_time + owner,
         central_time + owner},
        {"comment only", {"b.xml", "<b/>", "", "", "second entry, with a comment"}, "", ""},
        {"nothing", {"c.xml", "<c/>", "", "", ""}, "", ""},
        {"the zip64 field is left to the writer", {"d.xml", "<d/>", unknown, unknown, "", true}, unknown, unknown},
        {"padding after the last field goes", {"e.xml", "<e/>", owner + std::string(2, '\0'), owner, ""}, owner, owner},
    };
    Z zip;
    // The cases share one archive, so entry i belongs to case i, and a wrongly measured header
    // would also upset the entries after it.
    for (const Case& c : cases) zip.add(c.entry);
    const std::string comment = "Saved by a hand-built writer";
    Archive archive = Archive::from_bytes(zip.bytes(comment), "in.zip");
    EXPECT_EQ(archive.comment(), comment);
    ASSERT_EQ(archive.entries().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        const ArchiveEntry& entry = archive.entries()[i];
        // Local and central fields are compared separately, since in the first case they differ
        // and one must not be put in place of the other.
        EXPECT_EQ(entry.local_extra, c.local_kept);
        EXPECT_EQ(entry.central_extra, c.central_kept);
        EXPECT_EQ(entry.comment, c.entry.comment);
        EXPECT_EQ(archive.inflate(entry), c.entry.data);
    }
}

// ---------------------------------------------------------------------------------------------
// The headers as they are, for a copy

using Descriptor = HandBuiltZip::Descriptor;

TEST(ArchiveRead, HeadersAreTheirBytesAndTheDataDescriptorIsFoundInEachForm) {
    struct Case {
        const char* label;
        Descriptor descriptor;
        bool zip64_local;
        // The CRC takes 4 bytes and the two sizes 4 or 8 each; a signature adds 4. That gives 12
        // or 16 bytes for the 32-bit forms and 20 or 24 for the 64-bit ones.
        std::size_t size;  // of the descriptor
    };
    // The last two cases pair a descriptor of one width with a local header that suggests the
    // other, so the width cannot be taken from the zip64 field alone and has to be found from the
    // bytes.
    const Case cases[] = {
        {"none", Descriptor::none, false, 0},
        {"with signature", Descriptor::signed32, false, 16},
        {"without signature", Descriptor::plain, false, 12},
        {"64-bit with signature", Descriptor::signed64, true, 24},
        {"64-bit without signature", Descriptor::plain64, true, 20},
        {"64-bit without a zip64 field in the local header", Descriptor::plain64, false, 20},
        {"32-bit although the local header has a zip64 field", Descriptor::signed32, true, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The lengths are used below: a name of 5 bytes, data of 4, a local extra field of 5 (4 of
        // header, 1 of data), no central extra field and a comment of 9.
        HandBuiltZip::Entry e{"a.xml", "<a/>", HandBuiltZip::field(0xCAFE, "x"), "", "a comment"};
        e.descriptor = c.descriptor;
        e.zip64_local_sizes = c.zip64_local;
        HandBuiltZip zip;
        // The second entry has no descriptor and starts right after the first one's, so a
        // descriptor measured too long or too short would run into it or leave a gap.
        zip.add(e).add({"b.xml", "<b/>"});
        const std::string bytes = zip.bytes("");
        Archive archive = Archive::from_bytes(bytes, "in.zip");
        const EntryHeaders& headers = archive.entries().at(0).headers;
        // 30 fixed bytes, the name, a zip64 field of 20 where present (4 of header and two sizes
        // of 8) and the extra field of 5: 40 bytes, or 60 with zip64.
        const std::size_t local_size = 30 + 5 + (c.zip64_local ? 20 : 0) + 5;
        EXPECT_EQ(headers.local, bytes.substr(0, local_size));
        // The descriptor begins after the 4 bytes of data; with size 0 the expected text is empty.
        EXPECT_EQ(headers.descriptor, bytes.substr(local_size + 4, c.size));
        EXPECT_EQ(headers.local_header_offset, 0u);
        // For a 32-bit descriptor with signature this is 40 + 4 + 16 = 60, and the directory then
        // starts at 60 + 39 = 99.
        const std::size_t second = local_size + 4 + c.size;
        EXPECT_EQ(archive.entries().at(1).headers.local_header_offset, second);
        const std::size_t directory = second + 30 + 5 + 4;
        // 46 fixed bytes, the name and the comment. The record of the second entry follows at
        // once, with a name and nothing else.
        EXPECT_EQ(headers.central, bytes.substr(directory, 46 + 5 + 9));
        EXPECT_EQ(archive.entries().at(1).headers.central, bytes.substr(directory + 46 + 5 + 9, 46 + 5));
        // The two central records take 92 + 10 + 9 = 111 bytes; everything after them up to the
        // end of the file belongs to the end records.
        EXPECT_EQ(archive.end().records, bytes.substr(directory + 2 * 46 + 2 * 5 + 9));
        EXPECT_EQ(archive.end().directory_offset, directory);
    }
}

// A one-entry archive whose local header (at 0) or central record is changed so that they
// disagree: where they may, the archive opens; where they may not, it is refused.
TEST(ArchiveRead, LocalHeaderAndCentralRecordMustAgree) {
    using Patch = void (*)(std::string & bytes, std::size_t central);
    struct Case {
        const char* label;
        Descriptor descriptor;
        Patch patch;
        const char* message;  // nullptr when the archive opens
    };
    // Static so that the lambdas below can use it without capturing it; with a capture they would
    // no longer convert to the plain function pointer Patch.
    static const auto put16 = [](std::string& b, std::size_t at, std::uint16_t v) {
        b.replace(at, 2, HandBuiltZip::le(v, 2));
    };
    // Offsets in the local header: 4 version, 6 flags, 8 method, 10 time, 12 date, 14 CRC, 18
    // compressed size, 30 name. The descriptor starts at 30 + 5 + 4 = 39; four bytes further on is
    // the CRC when a signature comes first, and the compressed size when there is none.
    const Case cases[] = {
        {"name", Descriptor::none, [](std::string& b, std::size_t) { b[30] = 'b'; }, "truncated or corrupt"},
        {"method", Descriptor::none, [](std::string& b, std::size_t) { put16(b, 8, 8); }, "truncated or corrupt"},
        {"time", Descriptor::none, [](std::string& b, std::size_t) { put16(b, 10, 0x6001); }, "truncated or corrupt"},
        {"date", Descriptor::none, [](std::string& b, std::size_t) { put16(b, 12, 0x5A22); }, "truncated or corrupt"},
        {"CRC", Descriptor::none, [](std::string& b, std::size_t) { b[14] ^= 1; }, "truncated or corrupt"},
        {"size", Descriptor::none, [](std::string& b, std::size_t) { b[18] ^= 1; }, "truncated or corrupt"},
        {"zeros without the descriptor flag", Descriptor::signed32, [](std::string& b, std::size_t) { put16(b, 6, 0); },
         "truncated or corrupt"},
        {"a higher version needed", Descriptor::none, [](std::string& b, std::size_t) { put16(b, 4, 45); },
         "truncated or corrupt"},
        {"a lower version needed", Descriptor::none, [](std::string& b, std::size_t) { put16(b, 4, 10); }, nullptr},
        {"other flags", Descriptor::none, [](std::string& b, std::size_t) { put16(b, 6, 0x0002); }, nullptr},
        {"the descriptor flag in the central record only", Descriptor::none,
         [](std::string& b, std::size_t central) { put16(b, central + 8, 0x0008); }, nullptr},
        {"a descriptor with another CRC", Descriptor::signed32,
         [](std::string& b, std::size_t) { b[30 + 5 + 4 + 4] ^= 1; },
         "(entry \"a.xml\": no data descriptor after its data repeats its CRC and sizes)"},
        {"a descriptor with another size", Descriptor::plain,
         [](std::string& b, std::size_t) { b[30 + 5 + 4 + 4] ^= 1; },
         "(entry \"a.xml\": no data descriptor after its data repeats its CRC and sizes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HandBuiltZip::Entry e{"a.xml", "<a/>"};
        e.descriptor = c.descriptor;
        HandBuiltZip zip;
        zip.add(e);
        std::string bytes = zip.bytes("");
        // Counts back from the end: an end record of 22 bytes without a comment, and one central
        // record of 46 bytes plus a name of 5.
        const std::size_t central = bytes.size() - 22 - 46 - 5;
        c.patch(bytes, central);
        // Opening, inflating and comparing run inside the lambda, so for a refused archive the
        // expectations in it are not reached, and for an accepted one the message stays empty.
        const std::string message = error_of([&] {
            Archive archive = Archive::from_bytes(bytes, "in.zip");
            EXPECT_EQ(archive.inflate(archive.entries().at(0)), "<a/>");
            // The header must come back as it stands in the file, with the patched bytes, and not
            // rebuilt from the central record: 30 bytes and the name make 35.
            EXPECT_EQ(archive.entries().at(0).headers.local, bytes.substr(0, 35));
        });
        if (c.message == nullptr) {
            EXPECT_EQ(message, "");
        } else {
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
            // Whatever the detail, the refusal has to open with the file's name and call the
            // archive damaged.
            EXPECT_NE(message.find("File \"in.zip\" is a truncated or corrupt zip archive"), std::string::npos)
                << message;
        }
    }
}

}  // namespace
}  // namespace sheetmerge::workbook
