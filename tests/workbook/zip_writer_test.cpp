// The zip writer: copied entries keep their bytes and every header field, new content is deflated
// or stored, and the zip64 records where sizes, offsets or the entry count need them.
#include "workbook/zip_writer.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>

#include "error.h"
#include "support/test_files.h"
#include "support/xlsx_builder.h"
#include "support/zip_files.h"
#include "workbook/atomic_file.h"
#include "workbook/chunked_deflate.h"

namespace sheetmerge::workbook {
namespace {

using testing::error_of;
using testing::HandBuiltZip;
using testing::python_zipfile_accepts;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using testing::write_entries;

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
    // Stops the test on a mismatch, because the loop below indexes both lists by the input's
    // count.
    ASSERT_EQ(out.entries().size(), in.entries().size());
    for (std::size_t i = 0; i < in.entries().size(); ++i) {
        const ArchiveEntry& a = in.entries()[i];
        const ArchiveEntry& c = out.entries()[i];
        EXPECT_EQ(c.name, a.name);
        // Comparing the compressed bytes, not the inflated content, is what shows a copy:
        // compressing again could give the same content in other bytes.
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

// The fields of an extra field block, sorted (libzip lists a field both headers share first).
std::vector<std::string> sorted_fields(std::string_view block) {
    // Each field is a two-byte id, a two-byte little-endian length and then that many bytes. The
    // bytes FE CA 01 00 78 give length 1, so one field of 5 bytes is cut out and the walk goes on
    // at 5. Fewer than four bytes left over end the loop.
    std::vector<std::string> fields;
    for (std::size_t at = 0; at + 4 <= block.size();) {
        // The casts keep a byte of 0x80 or more from being sign-extended, which would turn the
        // length into a huge number.
        const std::size_t length = static_cast<unsigned char>(block[at + 2]) | static_cast<unsigned char>(block[at + 3]) << 8;
        fields.emplace_back(block.substr(at, 4 + length));
        at += 4 + length;
    }
    std::sort(fields.begin(), fields.end());
    return fields;
}

// The extra fields libzip reads for entry `index` from the local or the central header, sorted.
std::vector<std::string> libzip_extra_fields(zip_t* archive, zip_uint64_t index, zip_flags_t which) {
    // libzip hands out id and data separately, so each field is packed again with its header
    // before sorted_fields() cuts and sorts the block. Both sides of a comparison thus have the
    // same form.
    std::string joined;
    const zip_int16_t count = zip_file_extra_fields_count(archive, index, which);
    for (zip_int16_t i = 0; i < count; ++i) {
        zip_uint16_t id = 0, length = 0;
        const zip_uint8_t* data = zip_file_extra_field_get(archive, index, static_cast<zip_uint16_t>(i), &id, &length, which);
        joined += HandBuiltZip::field(id, std::string(reinterpret_cast<const char*>(data), length));
    }
    return sorted_fields(joined);
}

// The entries are built by hand so that the two headers can differ: in the first case one field
// has a longer payload locally than centrally. A writer that used one block for both headers would
// fail on it.
TEST(ArchiveWrite, CopiedEntriesKeepTheirExtraFieldsAndCommentsAndTheArchiveItsComment) {
    using Z = HandBuiltZip;
    struct Case {
        const char* label;
        std::string local_extra, central_extra, comment;
    };
    const Case cases[] = {
        {"a field that differs between the headers, one they share",
         Z::field(0x5455, Z::le(3, 1) + Z::le(1600000000, 4) + Z::le(1600000900, 4)) + Z::field(0xCAFE, "x"),
         Z::field(0x5455, Z::le(3, 1) + Z::le(1600000000, 4)) + Z::field(0xCAFE, "x"), "an entry comment"},
        {"comment only", "", "", "another comment"},
        {"nothing", "", "", ""},
    };
    std::vector<ArchiveEntry> entries;
    for (const Case& c : cases) {
        ArchiveEntry& e = entries.emplace_back();
        e.name = std::string(c.label) + ".xml";
        e.compressed = "<a/>";
        // The same four bytes serve as compressed and uncompressed data, so the checksum and both
        // sizes have to describe them for readers to accept the entry.
        e.crc32 = libdeflate_crc32(0, "<a/>", 4);
        e.uncompressed_size = 4;
        e.local_extra = c.local_extra;
        e.central_extra = c.central_extra;
        e.comment = c.comment;
    }
    std::vector<OutputEntry> out;
    // Each output entry points into the entries vector, which must not grow from here on, as that
    // could move its elements. That is why this is a second loop.
    for (const ArchiveEntry& e : entries) out.push_back({&e, {}, {}});
    TempDir dir;
    const std::string path = dir.file("out.zip");
    const std::string archive_comment = "the archive's comment";
    {
        // The inner block ends the AtomicFile's life, after the commit, before the archive is
        // opened for reading.
        AtomicFile file(path);
        write_archive(file, out, archive_comment);
        file.commit();
    }

    int error = 0;
    // ZIP_CHECKCONS makes libzip compare local and central headers while opening. The deleter is
    // zip_discard because nothing is to be written back.
    std::unique_ptr<zip_t, decltype(&zip_discard)> written(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error),
                                                           &zip_discard);
    ASSERT_TRUE(written) << "libzip error " << error;
    EXPECT_EQ(zip_get_archive_comment(written.get(), nullptr, ZIP_FL_ENC_RAW), archive_comment);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        EXPECT_EQ(libzip_extra_fields(written.get(), i, ZIP_FL_LOCAL), sorted_fields(c.local_extra));
        EXPECT_EQ(libzip_extra_fields(written.get(), i, ZIP_FL_CENTRAL), sorted_fields(c.central_extra));
        zip_uint32_t length = 0;
        const char* comment = zip_file_get_comment(written.get(), i, &length, ZIP_FL_ENC_RAW);
        // libzip gives a null pointer for an entry without a comment, and std::string must not be
        // built from null, hence the empty literal with length 0.
        EXPECT_EQ(std::string(comment ? comment : "", length), c.comment);
    }
    EXPECT_TRUE(python_zipfile_accepts(path));
}

TEST(ArchiveWrite, EntriesWithDataDescriptorsAreCopiedWithTheirDescriptors) {
    // python's zipfile writes data descriptors (flag bit 3) when its output cannot seek.
    TempDir dir;
    const std::string in_path = dir.file("streamed.zip");
    // The pipe through cat is what makes the output unseekable; redirected straight into the file,
    // Python could seek back and would write no descriptors.
    const std::string command =
        "/usr/bin/python3 -c 'import zipfile,sys\n"
        "z = zipfile.ZipFile(sys.stdout.buffer, \"w\", zipfile.ZIP_DEFLATED)\n"
        "z.writestr(\"a.xml\", \"<a>\" * 1000)\n"
        "z.writestr(\"b.xml\", \"<b/>\")\n"
        "z.close()' | cat > '" + in_path + "'";
    // The shell reports the status of cat, the last command in the pipe, so it is the checks on
    // the entries below that show Python wrote its archive.
    ASSERT_EQ(std::system(command.c_str()), 0);
    Archive in = Archive::read_file(in_path);
    ASSERT_EQ(in.entries().size(), 2u);
    ASSERT_TRUE(in.entries()[0].flags & 0x08) << "the input should use data descriptors";
    std::vector<OutputEntry> out;
    for (const ArchiveEntry& e : in.entries()) out.push_back({&e, {}, {}});
    const std::string out_path = dir.file("out.zip");
    {
        AtomicFile file(out_path);
        write_archive(file, out, in.end());
        file.commit();
    }
    // Equality of the whole files covers what the parsed entries may not show: descriptors,
    // offsets, the central directory and the end record.
    EXPECT_EQ(read_bytes(out_path), read_bytes(in_path));
}

TEST(ArchiveWrite, NewContentIsDeflatedOrStoredWhicheverIsSmaller) {
    TempDir dir;
    std::string random(4096, '\0');
    // The fixed seed gives the same noise in every run, as the standard defines this generator's
    // output exactly.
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
    // Even empty input takes two bytes once deflated, which is more than none, so the empty entry
    // is stored.
    EXPECT_EQ(archive.entries()[2].method, 0);
    EXPECT_EQ(archive.inflate(archive.entries()[0]), text);
    EXPECT_EQ(archive.inflate(archive.entries()[1]), random);
    EXPECT_EQ(archive.inflate(archive.entries()[2]), "");
    EXPECT_TRUE(python_zipfile_accepts(path));
}

// Content written to a sink gives the entry the same content as a whole string does: deflated, or
// made a second time and stored when deflating does not make it smaller.
TEST(ArchiveWrite, ContentWrittenToASinkIsCompressedAsTheWholeString) {
    // Three full chunks and five bytes more make the content cross chunk borders and end in a
    // short chunk.
    std::string random(3 * deflate_chunk_size + 5, '\0');
    std::mt19937 generator(11);
    for (char& c : random) c = static_cast<char>(generator());
    std::string text;
    while (text.size() < 3 * deflate_chunk_size) text += "<row r=\"" + std::to_string(text.size()) + "\"/>";
    for (const std::string& content : {std::string(), std::string("<a/>"), text, random}) {
        int calls = 0;
        // The callback may run twice, so it has to write the whole content from the start each
        // time; the offset is therefore local to it. For empty content it writes nothing.
        const CompressedContent streamed = compress_content("part", [&](ByteSink& sink) {
            ++calls;
            for (std::size_t at = 0; at < content.size(); at += 70000)
                sink.write(std::string_view(content).substr(at, 70000));
        });
        const CompressedContent whole = compress_content("part", content);
        EXPECT_EQ(streamed.entry.method, whole.entry.method) << content.size();
        EXPECT_EQ(streamed.entry.crc32, whole.entry.crc32) << content.size();
        EXPECT_EQ(streamed.entry.uncompressed_size, content.size());
        // Compared inside EXPECT_TRUE so that a failure does not print the compressed bytes.
        EXPECT_TRUE(streamed.entry.compressed == whole.entry.compressed) << content.size();
        // A stored result costs a second call. The four bytes of the short content would take six
        // deflated, 3 + 4 * 8 + 7 = 42 bits, so it is stored and made twice, while the long text
        // is deflated and made once.
        EXPECT_EQ(calls, whole.entry.method == 0 ? 2 : 1) << content.size();
    }
}

// The content must be noise: it does not shrink, so it is asked for again in order to be stored.
// Something compressible would be made once, and the difference would never come up.
TEST(ArchiveWrite, ContentMadeDifferentlyTheSecondTimeIsAnError) {
    std::string random(5000, '\0');
    std::mt19937 generator(13);
    for (char& c : random) c = static_cast<char>(generator());
    bool first = true;
    const auto produce = [&](ByteSink& sink) {
        // The first call gives all 5000 bytes, the next just 10.
        sink.write(std::string_view(random).substr(0, first ? random.size() : 10));
        first = false;
    };
    EXPECT_NE(error_of([&] { compress_content("part", produce); }).find("came out differently"), std::string::npos);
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
    // Bit 11 of the flags says that the name is UTF-8. Without it Python would decode the two
    // bytes of the u umlaut as two other characters, and the comparison below would fail.
    EXPECT_EQ(archive.entries().at(0).flags & 0x0800, 0x0800);
    // sys.exit() turns a true comparison into status 1 and a false one into 0, so status 0 means
    // that the names are equal.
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
    // The length is given because the second byte is NUL, where a plain C string would end.
    e.compressed = std::string_view("\x03\x00", 2);
    // This is 5368709120, above the 4294967295 that a 32-bit size field can hold.
    e.uncompressed_size = std::uint64_t{5} << 30;
    e.local_extra = HandBuiltZip::field(0xCAFE, "local");  // kept after the zip64 field
    e.central_extra = HandBuiltZip::field(0xCAFE, "central");
    const std::string path = write_entries(dir, "zip64.zip", {e});
    Archive archive = Archive::read_file(path);
    EXPECT_EQ(archive.entries().at(0).uncompressed_size, std::uint64_t{5} << 30);
    // The field read back equals the one put in, so the zip64 field added on writing must not show
    // up here.
    EXPECT_EQ(archive.entries().at(0).local_extra, e.local_extra);
    EXPECT_EQ(archive.entries().at(0).central_extra, e.central_extra);
    EXPECT_EQ(archive.entries().at(0).compressed, std::string_view("\x03\x00", 2));
    const std::string command = "/usr/bin/python3 -c 'import zipfile,sys; sys.exit(zipfile.ZipFile(sys.argv[1]).infolist()[0]"
                                ".file_size != 5 << 30)' '" + path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// The classic end record counts entries in 16 bits. Cut down to that, 70000 would read as 4464,
// which the count check would catch.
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

// A zip header holds the name's length in 16 bits, so 65535 bytes is the most, and 70000 has to be
// refused, not cut short.
TEST(ArchiveWrite, NameTooLongForAZipFails) {
    TempDir dir;
    AtomicFile file(dir.file("out.zip"));
    EXPECT_NE(error_of([&] { write_archive(file, {{nullptr, std::string(70000, 'n'), "x"}}); }).find("too long"),
              std::string::npos);
}

}  // namespace
}  // namespace sheetmerge::workbook
