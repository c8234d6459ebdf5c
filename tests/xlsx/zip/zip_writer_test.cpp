// The zip writer: copied entries keep their bytes and every header field, new content is deflated
// or stored, and the zip64 records where sizes, offsets or the entry count need them.
#include "zip_writer.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>

#include "atomic_file.h"
#include "chunked_deflate.h"
#include "error.h"
#include "support/test_files.h"
#include "support/xlsx_builder.h"
#include "support/zip_files.h"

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
    SHEETMERGE_NEEDS_PYTHON();
    TempDir dir;
    testing::XlsxBuilder b;
    b.sheet("Sheet1", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
    write_bytes(dir.file("in.xlsx"), b.bytes());
    // `in` has to stay alive until the copy is written and compared, since its entries are handed
    // straight to the writer and then serve as the expected values.
    Archive in = Archive::read_file(dir.file("in.xlsx"));
    const std::string out_path = write_entries(dir, "out.xlsx", in.entries());
    Archive out = Archive::read_file(out_path);
    // A fatal check, because the loop below uses one index for both lists and would read past the
    // end of a shorter `out`.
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

// The fields of an extra field block, sorted (libzip lists a field both headers share first).
std::vector<std::string> sorted_fields(std::string_view block) {
    // Walks the block field by field: a 2-byte id, a 2-byte length, then that many bytes. Fewer
    // than 4 bytes left over cannot hold a field header, so trailing padding is dropped.
    std::vector<std::string> fields;
    for (std::size_t at = 0; at + 4 <= block.size();) {
        // The length is little-endian. The bytes are made unsigned first, as a plain char of 0x80
        // or more could be negative and set high bits in the result. Bytes 09 00 give 9, so the
        // piece taken is 4 + 9 = 13 bytes.
        const std::size_t length = static_cast<unsigned char>(block[at + 2]) | static_cast<unsigned char>(block[at + 3])
                                                                                   << 8;
        fields.emplace_back(block.substr(at, 4 + length));
        at += 4 + length;
    }
    std::sort(fields.begin(), fields.end());
    return fields;
}

// The extra fields libzip reads for entry `index` from the local or the central header, sorted.
std::vector<std::string> libzip_extra_fields(zip_t* archive, zip_uint64_t index, zip_flags_t which) {
    // libzip hands over id and payload apart. The header is put back on each so that the result
    // can go through the same split and sort as the expected block.
    std::string joined;
    // libzip answers -1 on failure; the loop then does not run and the list comes out empty.
    const zip_int16_t count = zip_file_extra_fields_count(archive, index, which);
    for (zip_int16_t i = 0; i < count; ++i) {
        zip_uint16_t id = 0, length = 0;
        const zip_uint8_t* data =
            zip_file_extra_field_get(archive, index, static_cast<zip_uint16_t>(i), &id, &length, which);
        joined += HandBuiltZip::field(id, std::string(reinterpret_cast<const char*>(data), length));
    }
    return sorted_fields(joined);
}

// The entries are built by hand instead of being read from an archive, so the headers have to be
// made from the single fields. libzip reads them back, which keeps the project's own reader out of
// the comparison.
TEST(ArchiveWrite, CopiedEntriesKeepTheirExtraFieldsAndCommentsAndTheArchiveItsComment) {
    SHEETMERGE_NEEDS_PYTHON();
    using Z = HandBuiltZip;
    struct Case {
        const char* label;
        std::string local_extra, central_extra, comment;
    };
    // In the first case the 0x5455 field has 9 bytes of payload locally and 5 centrally, so
    // writing one header's extras into both would be noticed. The 0xCAFE field is the same in
    // both.
    const Case cases[] = {
        {"a field that differs between the headers, one they share",
         Z::field(0x5455, Z::le(3, 1) + Z::le(1600000000, 4) + Z::le(1600000900, 4)) + Z::field(0xCAFE, "x"),
         Z::field(0x5455, Z::le(3, 1) + Z::le(1600000000, 4)) + Z::field(0xCAFE, "x"), "an entry comment"},
        {"comment only", "", "", "another comment"},
        {"nothing", "", "", ""},
    };
    std::vector<ArchiveEntry> entries;
    for (const Case& c : cases) {
        // The reference is good until the vector next grows, which is after its last use in this
        // round.
        ArchiveEntry& e = entries.emplace_back();
        e.name = std::string(c.label) + ".xml";
        e.compressed = "<a/>";
        // `compressed` holds the plain text, so checksum and size are both those of the same four
        // bytes.
        e.crc32 = libdeflate_crc32(0, "<a/>", 4);
        e.uncompressed_size = 4;
        e.local_extra = c.local_extra;
        e.central_extra = c.central_extra;
        e.comment = c.comment;
    }
    std::vector<OutputEntry> out;
    // Each output entry holds a pointer into `entries`, so this can start only once that vector
    // has stopped growing. The two empty members are for new content, which a copied entry does
    // not have.
    for (const ArchiveEntry& e : entries) out.push_back({&e, {}, {}});
    TempDir dir;
    const std::string path = dir.file("out.zip");
    const std::string archive_comment = "the archive's comment";
    {
        // The inner block commits and then destroys the AtomicFile before the path is opened for
        // reading.
        files::AtomicFile file(path);
        write_archive(file, out, archive_comment);
        file.commit();
    }

    int error = 0;
    // ZIP_CHECKCONS makes libzip compare local headers with the directory and refuse the archive
    // if they disagree. Closing with zip_discard leaves the file untouched.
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
        // An entry without a comment may give a null pointer. It becomes an empty string of length
        // 0, which is what those cases expect.
        EXPECT_EQ(std::string(comment ? comment : "", length), c.comment);
    }
    EXPECT_TRUE(python_zipfile_accepts(path));
}

TEST(ArchiveWrite, EntriesWithDataDescriptorsAreCopiedWithTheirDescriptors) {
    SHEETMERGE_NEEDS_PYTHON();
    // python's zipfile writes data descriptors (flag bit 3) when its output cannot seek.
    TempDir dir;
    // The pipe into cat is what takes seeking away from python: it cannot go back to fill in sizes
    // and checksum, so they follow the data.
    const std::string in_path = dir.file("streamed.zip");
    const std::string command =
        "/usr/bin/python3 -c 'import zipfile,sys\n"
        "z = zipfile.ZipFile(sys.stdout.buffer, \"w\", zipfile.ZIP_DEFLATED)\n"
        "z.writestr(\"a.xml\", \"<a>\" * 1000)\n"
        "z.writestr(\"b.xml\", \"<b/>\")\n"
        "z.close()' | cat > '" +
        in_path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    Archive in = Archive::read_file(in_path);
    ASSERT_EQ(in.entries().size(), 2u);
    // Without this flag the byte comparison at the end would still pass but say nothing about
    // descriptors.
    ASSERT_TRUE(in.entries()[0].flags & 0x08) << "the input should use data descriptors";
    std::vector<OutputEntry> out;
    for (const ArchiveEntry& e : in.entries()) out.push_back({&e, {}, {}});
    const std::string out_path = dir.file("out.zip");
    {
        files::AtomicFile file(out_path);
        // Passing the input's own end records as well makes the whole file comparable, down to its
        // last byte.
        write_archive(file, out, in.end());
        file.commit();
    }
    // Equal bytes cover the descriptors too, which the comparison of single entry fields in the
    // first test does not look at.
    EXPECT_EQ(read_bytes(out_path), read_bytes(in_path));
}

TEST(ArchiveWrite, NewContentIsDeflatedOrStoredWhicheverIsSmaller) {
    SHEETMERGE_NEEDS_PYTHON();
    TempDir dir;
    std::string random(4096, '\0');
    // A fixed seed gives the same noise on each run. Each call yields 32 bits, of which the cast
    // keeps the low 8.
    std::mt19937 generator(7);
    for (char& c : random) c = static_cast<char>(generator());
    const std::string text(100000, 'x');
    const std::string path = dir.file("out.zip");
    {
        files::AtomicFile file(path);
        // A null entry pointer marks new content: the name and the bytes come from the other two
        // members, and the writer picks the method itself.
        write_archive(file, {{nullptr, "text.xml", text}, {nullptr, "noise.bin", random}, {nullptr, "empty", ""}});
        file.commit();
    }
    Archive archive = Archive::read_file(path);
    ASSERT_EQ(archive.entries().size(), 3u);
    // Method 8 is deflate and 0 is stored. A run of 100000 equal characters shrinks to a small
    // fraction, while random bytes would grow slightly.
    EXPECT_EQ(archive.entries()[0].method, 8);
    EXPECT_LT(archive.entries()[0].compressed.size(), 1000u);
    EXPECT_EQ(archive.entries()[1].method, 0);
    // Even an empty deflate stream takes some bytes, so storing nothing at all is smaller.
    EXPECT_EQ(archive.entries()[2].method, 0);
    EXPECT_EQ(archive.inflate(archive.entries()[0]), text);
    EXPECT_EQ(archive.inflate(archive.entries()[1]), random);
    EXPECT_EQ(archive.inflate(archive.entries()[2]), "");
    EXPECT_TRUE(python_zipfile_accepts(path));
}

// Content written to a sink gives the entry the same content as a whole string does: deflated, or
// made a second time and stored when deflating does not make it smaller.
TEST(ArchiveWrite, ContentWrittenToASinkIsCompressedAsTheWholeString) {
    // Three whole chunks and 5 bytes: the content crosses chunk boundaries and ends in a short
    // chunk.
    std::string random(3 * deflate_chunk_size + 5, '\0');
    std::mt19937 generator(11);
    for (char& c : random) c = static_cast<char>(generator());
    // Each row carries the length of the text so far, so the rows differ: the first has r="0" and
    // is 12 characters long, the second has r="12". The result compresses well without being a
    // single repeated pattern.
    std::string text;
    while (text.size() < 3 * deflate_chunk_size) text += "<row r=\"" + std::to_string(text.size()) + "\"/>";
    // The four contents cover nothing at all, text too short to gain from deflating, long text
    // that shrinks, and long noise that does not.
    for (const std::string& content : {std::string(), std::string("<a/>"), text, random}) {
        int calls = 0;
        // The producer may be called more than once, so it must write its content from the start
        // each time. It counts its calls for the check below.
        const CompressedContent streamed = compress_content("part", [&](ByteSink& sink) {
            ++calls;
            // Pieces of 70000 bytes show that the way content is cut up does not reach the result.
            // For empty content the loop does not run and the sink gets no write.
            for (std::size_t at = 0; at < content.size(); at += 70000)
                sink.write(std::string_view(content).substr(at, 70000));
        });
        const CompressedContent whole = compress_content("part", content);
        EXPECT_EQ(streamed.entry.method, whole.entry.method) << content.size();
        EXPECT_EQ(streamed.entry.crc32, whole.entry.crc32) << content.size();
        EXPECT_EQ(streamed.entry.uncompressed_size, content.size());
        // Compared inside EXPECT_TRUE so that a failure prints the size and not hundreds of
        // kilobytes of data.
        EXPECT_TRUE(streamed.entry.compressed == whole.entry.compressed) << content.size();
        // Stored content is produced twice, once to try deflating and once to keep the plain
        // bytes; deflated content once. "<a/>" would take 6 bytes deflated instead of 4, so it is
        // stored and counts 2 calls.
        EXPECT_EQ(calls, whole.entry.method == 0 ? 2 : 1) << content.size();
    }
}

// The second pass must be checked against the first, or the stored bytes could belong to other
// content than the recorded size and checksum.
TEST(ArchiveWrite, ContentMadeDifferentlyTheSecondTimeIsAnError) {
    // The content has to be noise: text that shrinks would be settled in the first pass, and the
    // producer would not be asked again.
    std::string random(5000, '\0');
    std::mt19937 generator(13);
    for (char& c : random) c = static_cast<char>(generator());
    bool first = true;
    const auto produce = [&](ByteSink& sink) {
        // The first call writes all 5000 bytes and later ones 10. `first` is cleared after the
        // write, so the choice is made on its old value.
        sink.write(std::string_view(random).substr(0, first ? random.size() : 10));
        first = false;
    };
    EXPECT_NE(error_of([&] { compress_content("part", produce); }).find("came out differently"), std::string::npos);
}

TEST(ArchiveWrite, NonAsciiNameIsMarkedUtf8) {
    SHEETMERGE_NEEDS_PYTHON();
    TempDir dir;
    const std::string path = dir.file("out.zip");
    {
        files::AtomicFile file(path);
        // C3 BC is the UTF-8 form of u with an umlaut. The escape ends by itself at the "n", which
        // is not a hex digit.
        write_archive(file, {{nullptr, "xl/m\xC3\xBCnchen.xml", "<a/>"}});
        file.commit();
    }
    Archive archive = Archive::read_file(path);
    // Bit 11 of the flags says that the name is UTF-8; readers that do not see it may take the
    // name for an old code page.
    EXPECT_EQ(archive.entries().at(0).flags & 0x0800, 0x0800);
    // The doubled backslash leaves the escape for python to resolve, so the command itself is
    // plain ASCII. The test is written with != because sys.exit(True) gives status 1 and
    // sys.exit(False) gives 0.
    const std::string command =
        "/usr/bin/python3 -c 'import zipfile,sys; sys.exit(zipfile.ZipFile(sys.argv[1]).namelist() != "
        "[\"xl/m\\u00fcnchen.xml\"])' '" +
        path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(ArchiveWrite, SizesBeyondFourGigabytesUseZip64Records) {
    // The data is not real: only the headers are under test, read back by libzip and python.
    TempDir dir;
    ArchiveEntry e;
    e.name = "huge.xml";
    e.method = 8;
    // The length is given because the second byte is a NUL, where a view made from the bare
    // literal would stop.
    e.compressed = std::string_view("\x03\x00", 2);
    // 5 << 30 is 5368709120, above the 4294967295 a 32-bit field can hold. The operand is made
    // 64-bit before the shift, as an int would overflow.
    e.uncompressed_size = std::uint64_t{5} << 30;
    e.local_extra = HandBuiltZip::field(0xCAFE, "local");  // kept after the zip64 field
    e.central_extra = HandBuiltZip::field(0xCAFE, "central");
    const std::string path = write_entries(dir, "zip64.zip", {e});
    Archive archive = Archive::read_file(path);
    EXPECT_EQ(archive.entries().at(0).uncompressed_size, std::uint64_t{5} << 30);
    // The zip64 field the writer adds is not among the extras read back, so they compare equal to
    // what was given.
    EXPECT_EQ(archive.entries().at(0).local_extra, e.local_extra);
    EXPECT_EQ(archive.entries().at(0).central_extra, e.central_extra);
    EXPECT_EQ(archive.entries().at(0).compressed, std::string_view("\x03\x00", 2));
    const std::string command =
        "/usr/bin/python3 -c 'import zipfile,sys; sys.exit(zipfile.ZipFile(sys.argv[1]).infolist()[0]"
        ".file_size != 5 << 30)' '" +
        path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(ArchiveWrite, MoreThan65535EntriesUseZip64EndRecords) {
    SHEETMERGE_NEEDS_PYTHON();
    TempDir dir;
    // The classic end record counts entries in 16 bits, at most 65535. The entries get a name and
    // nothing else, which keeps the file small.
    std::vector<ArchiveEntry> entries(70000);
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].name = "e" + std::to_string(i);
    const std::string path = write_entries(dir, "many.zip", entries);
    Archive archive = Archive::read_file(path);
    ASSERT_EQ(archive.entries().size(), 70000u);
    // The last name shows that the directory was read to its end and in order, beyond the number
    // in the header.
    EXPECT_EQ(archive.entries().back().name, "e69999");
    const std::string command =
        "/usr/bin/python3 -c 'import zipfile,sys; sys.exit(len(zipfile.ZipFile(sys.argv[1]).infolist())"
        " != 70000)' '" +
        path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// ---------------------------------------------------------------------------------------------
// Copying archives as their producers made them

using Descriptor = HandBuiltZip::Descriptor;
using Z = HandBuiltZip;

// The bytes python's zipfile writes with `script`, which writes the archive to sys.argv[1]
// (through a pipe, so without seeking, when `piped`).
std::string python_zip(const std::string& script, bool piped = false) {
    // The directory is a local, so the bytes are read into the return value before it goes away.
    TempDir dir;
    write_bytes(dir.file("make.py"), "import sys, zipfile\n" + script);
    const std::string out = dir.file("out.zip");
    // When piped, the script's argv[1] is /dev/stdout and cat writes the file, so the scripts can
    // open the same argument in both modes.
    const std::string command = "/usr/bin/python3 '" + dir.file("make.py") + "' " +
                                (piped ? "/dev/stdout | cat > '" + out + "'" : "'" + out + "'");
    // No fatal assertion is possible in a function that returns a value. The text given back is no
    // zip, so the failure shows when the caller parses it.
    if (std::system(command.c_str()) != 0) return "python failed";
    return read_bytes(out);
}

std::string fixture(const std::string& name) { return read_bytes(std::string(SHEETMERGE_FIXTURES) + "/" + name); }

// Takes the entries by value so that they can be moved into the builder in the order given, which
// is the order of the data.
std::string hand_built(std::vector<Z::Entry> entries, const std::string& comment = "") {
    Z zip;
    for (Z::Entry& e : entries) zip.add(std::move(e));
    return zip.bytes(comment);
}

Z::Entry entry(std::string name, std::string data) {
    Z::Entry e;
    e.name = std::move(name);
    e.data = std::move(data);
    return e;
}

// Lets a table line set the unusual fields in place. `change` runs after name and data are set, so
// it can also replace those.
template <typename Change>
Z::Entry entry(std::string name, std::string data, Change change) {
    Z::Entry e = entry(std::move(name), std::move(data));
    change(e);
    return e;
}

// The local form has 9 bytes of payload and the central one 5, with the same first time in both. A
// copy that takes one header's extras for the other would change the length.
const std::string timestamp_local = Z::field(0x5455, Z::le(3, 1) + Z::le(1700000000, 4) + Z::le(1700000500, 4));
const std::string timestamp_central = Z::field(0x5455, Z::le(3, 1) + Z::le(1700000000, 4));
// Two 4-byte ids, each after a byte giving its size, behind a leading 1: 11 bytes of payload, 15
// with the field header.
const std::string unix_owner =
    Z::field(0x7875, Z::le(1, 1) + Z::le(4, 1) + Z::le(1000, 4) + Z::le(4, 1) + Z::le(100, 4));
// NTFS times: reserved, tag 1 of 24 bytes, modification, access and creation time.
const std::string ntfs_times = Z::field(0x000A, Z::le(0, 4) + Z::le(1, 2) + Z::le(24, 2) + std::string(24, '\x11'));

struct ProducedArchive {
    const char* label;
    // A plain function pointer, to which lambdas without captures convert. The archive is made
    // when a test calls it, so building the table runs no python and reads no fixture.
    std::string (*make)();
};

// Each row is run through both ProducedArchiveTest tests. A label that starts with "python" also
// makes the plain copy test ask for python.
const ProducedArchive produced_archives[] = {
    {"unix_made_by_and_permission_bits",
     [] {
         return hand_built(
             {entry("xl/", "",
                    [](Z::Entry& e) {
                        e.version_needed = 10;
                        // The upper 16 bits hold the unix mode and the low byte the DOS
                        // attributes, here both saying directory. The shift binds tighter than the
                        // or.
                        e.external_attributes = 040755u << 16 | 0x10;
                    }),
              entry("xl/workbook.xml", "<workbook/>",
                    [](Z::Entry& e) {
                        e.version_needed = 10;      // stored
                        e.internal_attributes = 1;  // text
                        // The u suffix matters: 0100644 is 0x81A4, and shifted by 16 it becomes
                        // 0x81A40000, too large for a signed int.
                        e.external_attributes = 0100644u << 16;
                    }),
              entry("run.sh", "#!/bin/sh\n", [](Z::Entry& e) { e.external_attributes = 0100755u << 16; })});
     }},
    {"ntfs_made_by_and_attributes",
     [] {
         return hand_built({entry("a.xml", "<a/>", [](Z::Entry& e) {
             e.made_by = 0x0A3F;            // 6.3 on NTFS
             e.external_attributes = 0x20;  // archive
             e.local_extra = e.central_extra = ntfs_times;
         })});
     }},
    {"data_descriptors_of_every_form",
     [] {
         // A descriptor holds a checksum and two sizes: 12 bytes with 32-bit sizes, 20 with 64-bit
         // ones, and 4 more with a signature in front. Nothing in it names its form, so the reader
         // has to work it out and the copy has to keep it.
         return hand_built({
             entry("signed32.xml", "<a>one</a>", [](Z::Entry& e) { e.descriptor = Descriptor::signed32; }),
             entry("plain32.xml", "<a>two</a>", [](Z::Entry& e) { e.descriptor = Descriptor::plain; }),
             entry("signed64.xml", "<a>three</a>",
                   [](Z::Entry& e) {
                       e.descriptor = Descriptor::signed64;
                       e.zip64_local_sizes = true;
                       e.version_needed = 45;
                   }),
             entry("plain64.xml", "<a>four</a>",
                   [](Z::Entry& e) {
                       e.descriptor = Descriptor::plain64;
                       e.zip64_local_sizes = true;
                       e.version_needed = 45;
                   }),
             // 64-bit sizes without a zip64 field in the local header, as Java writes beyond 4 GiB.
             entry("plain64_alone.xml", "<a>five</a>", [](Z::Entry& e) { e.descriptor = Descriptor::plain64; }),
             entry("empty.xml", "", [](Z::Entry& e) { e.descriptor = Descriptor::signed32; }),
         });
     }},
    {"odd_extra_fields",
     [] {
         return hand_built({
             entry("times.xml", "<t/>",
                   [](Z::Entry& e) {
                       e.local_extra = timestamp_local + unix_owner;
                       e.central_extra = timestamp_central + unix_owner;
                   }),
             entry("unknown_and_padding.xml", "<u/>",
                   [](Z::Entry& e) {
                       // Two bytes of padding are too short for a field header. They survive only
                       // if the block is copied as raw bytes and not rebuilt from its fields.
                       e.local_extra = Z::field(0xCAFE, "local only") + std::string(2, '\0');
                       // A field without payload is still 4 bytes long and must not be taken for
                       // absent.
                       e.central_extra = Z::field(0xBEEF, "");
                   }),
             entry("zip64_not_needed.xml", "<z/>",
                   [](Z::Entry& e) {
                       // Four bytes of data need no 64-bit sizes, so a writer that decided afresh
                       // would leave these fields out and change the bytes.
                       e.zip64_local_sizes = true;
                       e.zip64_central = true;
                       e.version_needed = 45;
                       e.central_extra = timestamp_central;
                   }),
         });
     }},
    {"comments",
     [] {
         // The 300-character comment needs both bytes of the 16-bit length, as one byte ends at
         // 255. The entry without a comment stands between two that have one.
         return hand_built(
             {entry("a.xml", "<a/>", [](Z::Entry& e) { e.comment = "the first entry"; }), entry("b.xml", "<b/>"),
              entry("c.xml", "<c/>", [](Z::Entry& e) { e.comment = std::string(300, 'c'); })},
             "the archive's comment");
     }},
    {"flags_and_utf8_names",
     [] {
         // Flags 0x0006 do not follow from the name or the content, so they can come only from the
         // original header.
         return hand_built({entry("m\xC3\xBCnchen.xml", "<m/>", [](Z::Entry& e) { e.flags = 0x0800; }),
                            entry("options.xml", "<o/>", [](Z::Entry& e) { e.flags = 0x0006; })});
     }},
    {"zip64_end_records",
     [] {
         Z zip;
         // Two entries would not call for zip64 end records. They are there because the input has
         // them, and the copy must keep them.
         zip.add(entry("a.xml", "<a/>")).add(entry("b.xml", "<b/>")).zip64_end_records();
         return zip.bytes("after the zip64 records");
     }},
    {"python_streamed_with_data_descriptors",
     [] {
         // The first entry is deflated and the second stored, so descriptors follow both kinds of
         // data.
         return python_zip(
             "z = zipfile.ZipFile(open(sys.argv[1], 'wb'), 'w', zipfile.ZIP_DEFLATED)\n"
             "z.writestr('a.xml', '<a>' * 1000)\n"
             "z.writestr(zipfile.ZipInfo('b.xml', (2020, 1, 2, 3, 4, 6)), '<b/>', zipfile.ZIP_STORED)\n"
             "z.close()\n",
             true);
     }},
    {"python_zip64_local_headers",
     [] {
         // force_zip64 asks for 64-bit size fields although each entry has just 1500 bytes.
         return python_zip(
             "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
             "for n in ('a.xml', 'b.xml'):\n"
             "    with z.open(n, 'w', force_zip64=True) as f: f.write(b'<x>' * 500)\n"
             "z.close()\n");
     }},
    {"python_streamed_zip64",
     [] {
         return python_zip(
             "z = zipfile.ZipFile(open(sys.argv[1], 'wb'), 'w', zipfile.ZIP_DEFLATED)\n"
             "with z.open('a.xml', 'w', force_zip64=True) as f: f.write(b'<x>' * 500)\n"
             "z.close()\n",
             true);
     }},
    {"python_unix_attributes",
     [] {
         // A ZipInfo brings its own method, stored by default, while b.xml takes the archive's and
         // is deflated although its 4 bytes grow by it. A copy has to keep both methods and not
         // choose the smaller again.
         return python_zip(
             "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
             "i = zipfile.ZipInfo('a.xml', (2024, 5, 6, 7, 8, 10))\n"
             "i.external_attr = 0o100600 << 16\n"
             "i.create_system = 3\n"
             "z.writestr(i, '<a/>' * 100)\n"
             "z.writestr('b.xml', '<b/>')\n"
             "z.comment = b'made by python'\n"
             "z.close()\n");
     }},
    {"libreoffice", [] { return fixture("lo_prices.xlsx"); }},
    {"gnumeric", [] { return fixture("gnumeric_stock.xlsx"); }},
    {"openpyxl", [] { return fixture("openpyxl_rich.xlsx"); }},
    {"example", [] { return fixture("../../examples/orders.xlsx"); }},
};

// The result points into `archive`, which must outlive it and keep its entries in place.
std::vector<OutputEntry> copies_of(const Archive& archive) {
    std::vector<OutputEntry> out;
    for (const ArchiveEntry& e : archive.entries()) out.push_back({&e, {}, {}});
    return out;
}

// Writes to memory through the same write_archive that the file tests use, so the bytes can be
// compared directly.
std::string written(const std::vector<OutputEntry>& entries, const ArchiveEnd& end) {
    StringSink sink;
    write_archive(sink, entries, end);
    return sink.text;
}

class ProducedArchiveTest : public ::testing::TestWithParam<ProducedArchive> {};

TEST_P(ProducedArchiveTest, CopiedWithNothingChangedIsItsOwnBytes) {
    if (std::string_view(GetParam().label).starts_with("python")) SHEETMERGE_NEEDS_PYTHON();
    // Made once and kept: python stamps entries given by plain name with the current time, so a
    // second call could give other bytes.
    const std::string bytes = GetParam().make();
    const Archive in = Archive::from_bytes(bytes, "in.zip");
    const std::string copy = written(copies_of(in), in.end());
    // The sizes come first because they print usefully on failure; the contents are compared as a
    // bool to keep binary data out of the log.
    EXPECT_EQ(copy.size(), bytes.size());
    EXPECT_TRUE(copy == bytes);
}

// A central record with the local header offset zeroed, wherever it is (found here by hand).
std::string without_offset(std::string_view record) {
    // Offsets within a central record: compressed size at 20, uncompressed size at 24, name length
    // at 28, extra length at 30, local header offset at 42. The name starts at 46, with the extras
    // after it.
    std::string masked(record);
    const auto get16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(masked[at]) |
                                        static_cast<unsigned char>(masked[at + 1]) << 8);
    };
    const auto all_ones = [&](std::size_t at) { return masked.substr(at, 4) == std::string(4, '\xFF'); };
    // All ones in the 32-bit field mean that the real offset is in the zip64 field. Anything else
    // is the offset itself.
    if (!all_ones(42)) {
        masked.replace(42, 4, 4, '\0');
        return masked;
    }
    const std::size_t extra_end = 46 + get16(28) + get16(30);
    for (std::size_t at = 46 + get16(28); at + 4 <= extra_end; at += 4 + get16(at + 2)) {
        if (get16(at) != 1) continue;
        // The zip64 field holds only the values whose 32-bit fields are all ones, uncompressed
        // size first, then compressed size, then offset. With both sizes there the offset starts
        // 16 bytes into the payload, with neither at its beginning.
        const std::size_t sizes = 8 * ((all_ones(24) ? 1 : 0) + (all_ones(20) ? 1 : 0));
        masked.replace(at + 4 + sizes, 8, 8, '\0');
        return masked;
    }
    // ADD_FAILURE does not return, which suits a function with a result; the ASSERT macros need
    // one returning void.
    ADD_FAILURE() << "no zip64 offset";
    return masked;
}

TEST_P(ProducedArchiveTest, EntriesAfterAReplacedOneKeepTheirHeadersAndMoveOnlyTheirOffset) {
    SHEETMERGE_NEEDS_PYTHON();
    const std::string bytes = GetParam().make();
    const Archive in = Archive::from_bytes(bytes, "in.zip");
    // The first entry is replaced below, so there must be one. Archives with a single entry pass
    // through the loop without a round.
    ASSERT_GE(in.entries().size(), 1u);
    std::vector<OutputEntry> entries = copies_of(in);
    // New content in the first entry's place, larger than it was, so every later entry moves.
    const std::string content = std::string(2000, 'n') + in.inflate(in.entries()[0]);
    const CompressedContent replaced = compress_content(in.entries()[0].name, content);
    // The new entry is passed like a copied one, by pointer, so `replaced` has to live until the
    // archive is written.
    entries[0] = {&replaced.entry, {}, {}};
    TempDir dir;
    const std::string path = dir.file("out.zip");
    write_bytes(path, written(entries, in.end()));
    EXPECT_TRUE(python_zipfile_accepts(path));
    const Archive out = Archive::read_file(path);
    ASSERT_EQ(out.entries().size(), in.entries().size());
    EXPECT_EQ(out.comment(), in.comment());
    EXPECT_EQ(out.inflate(out.entries()[0]), content);
    for (std::size_t i = 1; i < in.entries().size(); ++i) {
        const EntryHeaders& was = in.entries()[i].headers;
        const EntryHeaders& now = out.entries()[i].headers;
        SCOPED_TRACE(in.entries()[i].name);
        EXPECT_NE(now.local_header_offset, was.local_header_offset);
        // A local header does not contain its own position, so moving the entry leaves it
        // identical; the directory record does, so it has to differ.
        EXPECT_EQ(now.local, was.local);
        EXPECT_EQ(out.entries()[i].compressed, in.entries()[i].compressed);
        EXPECT_EQ(now.descriptor, was.descriptor);
        EXPECT_NE(now.central, was.central);
        // With the offset blanked on both sides, any other difference in the record is a fault.
        // Blanking works whether the offset sits in the 32-bit or the zip64 field.
        EXPECT_EQ(without_offset(now.central), without_offset(was.central));
    }
    // What the writer made of it is laid out the usual way: copied again, it is its own bytes.
    EXPECT_TRUE(written(copies_of(out), out.end()) == read_bytes(path));
}

// The label becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(ArchiveCopy, ProducedArchiveTest, ::testing::ValuesIn(produced_archives),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

// Bytes of no entry are not kept, and a directory's order becomes the order of the data.
TEST(ArchiveCopy, UnusualLayoutsAreNormalised) {
    SHEETMERGE_NEEDS_PYTHON();
    struct Case {
        const char* label;
        std::string bytes;
        std::size_t moved;  // how many entries move
    };
    Z reversed;
    // The directory lists c, b, a, and the copy lays the data out in that order. a.xml and c.xml
    // change places, while b.xml keeps its offset because the two take equally many bytes. Hence 2
    // moves; data of another length in one of them would make it 3.
    reversed.add(entry("a.xml", "<a/>")).add(entry("b.xml", "<bb/>")).add(entry("c.xml", "<c/>")).reversed_directory();
    // Closing the gap moves just b.xml, which lies behind it. Dropping the 4-byte marker moves
    // both entries of the second case to the front by 4.
    const Case cases[] = {
        {"a gap between entries",
         hand_built({entry("a.xml", "<a/>"), entry("b.xml", "<bb/>", [](Z::Entry& e) { e.gap_before = "junk"; })},
                    "kept"),
         1},
        // The marker of an archive once meant for spanning, "PK00", is all a file can hold before
        // its first entry and still open as a zip.
        {"a marker before the first entry",
         hand_built({entry("a.xml", "<a/>", [](Z::Entry& e) { e.gap_before = "PK00"; }), entry("b.xml", "<bb/>")},
                    "kept"),
         2},
        {"the directory in another order than the data", reversed.bytes("kept"), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Archive in = Archive::from_bytes(c.bytes, "in.zip");
        TempDir dir;
        const std::string path = dir.file("out.zip");
        write_bytes(path, written(copies_of(in), in.end()));
        EXPECT_TRUE(python_zipfile_accepts(path));
        const Archive out = Archive::read_file(path);
        ASSERT_EQ(out.entries().size(), in.entries().size());
        EXPECT_EQ(out.comment(), "kept");
        std::size_t moved = 0;
        // The offset the next entry must have if nothing lies between entries: the sum of header,
        // data and descriptor of those before it.
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < in.entries().size(); ++i) {
            const ArchiveEntry& was = in.entries()[i];
            const ArchiveEntry& now = out.entries()[i];
            EXPECT_EQ(now.name, was.name);
            EXPECT_EQ(now.headers.local, was.headers.local);
            EXPECT_EQ(out.inflate(now), in.inflate(was));
            EXPECT_EQ(without_offset(now.headers.central), without_offset(was.headers.central));
            EXPECT_EQ(now.headers.local_header_offset, offset) << "one after the other, in the directory's order";
            offset += now.headers.local.size() + now.compressed.size() + now.headers.descriptor.size();
            // The comparison counts as 0 or 1, so the sum is the number of entries whose offset
            // changed.
            moved += now.headers.local_header_offset != was.headers.local_header_offset;
        }
        EXPECT_EQ(moved, c.moved);
        EXPECT_TRUE(written(copies_of(out), out.end()) == read_bytes(path));
    }
}

// A central record (a stored entry "e" of 4 bytes) with these sizes and offset fields and
// these extra fields.
std::string central_record(std::uint32_t sizes, std::uint32_t offset, const std::string& extra) {
    // `sizes` goes into both size fields, so all ones there means that both are in a zip64 field.
    // The comment "cmt" follows the extras and has to be pushed along intact when they grow.
    return Z::le(0x02014b50, 4) + Z::le(0x031E, 2) + Z::le(45, 2) + Z::le(0, 2) + Z::le(0, 2) + Z::le(0, 4) +
           Z::le(0x12345678, 4) + Z::le(sizes, 4) + Z::le(sizes, 4) + Z::le(1, 2) + Z::le(extra.size(), 2) +
           Z::le(3, 2) + Z::le(0, 2) + Z::le(1, 2) + Z::le(0100644u << 16, 4) + Z::le(offset, 4) + "e" + extra + "cmt";
}

TEST(ArchiveCopy, AMovedCentralRecordChangesOnlyItsOffset) {
    constexpr std::uint64_t big = std::uint64_t{5} << 30;
    // Both sizes as 64-bit values, 16 bytes, ready to be followed by an offset in the order zip64
    // asks for.
    const std::string zip64_sizes = Z::le(4, 8) + Z::le(4, 8);
    struct Case {
        const char* label;
        std::string record;
        std::uint64_t offset;
        std::string expected;
    };
    // Without a zip64 field, an offset of 5 GiB adds one of 12 bytes in front, so the extras grow
    // from 15 to 27 bytes. An existing field of 16 bytes becomes 24 and keeps its place behind the
    // owner field. Once an offset is in the zip64 field, the record keeps its length for any new
    // value.
    const Case cases[] = {
        {"not moved", central_record(4, 100, unix_owner), 100, central_record(4, 100, unix_owner)},
        {"moved within 32 bits", central_record(4, 100, unix_owner), 7000, central_record(4, 7000, unix_owner)},
        {"moved beyond 4 GiB: a zip64 field first, for the offset", central_record(4, 100, unix_owner), big,
         central_record(4, 0xFFFFFFFFu, Z::field(1, Z::le(big, 8)) + unix_owner)},
        {"moved beyond 4 GiB: the zip64 field of the sizes widened",
         central_record(0xFFFFFFFFu, 100, unix_owner + Z::field(1, zip64_sizes)), big,
         central_record(0xFFFFFFFFu, 0xFFFFFFFFu, unix_owner + Z::field(1, zip64_sizes + Z::le(big, 8)))},
        {"the offset in the zip64 field stays there, even when small",
         central_record(0xFFFFFFFFu, 0xFFFFFFFFu, Z::field(1, zip64_sizes + Z::le(100, 8)) + unix_owner), 7000,
         central_record(0xFFFFFFFFu, 0xFFFFFFFFu, Z::field(1, zip64_sizes + Z::le(7000, 8)) + unix_owner)},
        {"an offset alone in the zip64 field", central_record(4, 0xFFFFFFFFu, Z::field(1, Z::le(100, 8))), big,
         central_record(4, 0xFFFFFFFFu, Z::field(1, Z::le(big, 8)))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(central_record_at(c.record, c.offset), c.expected);
    }
    // The field takes 65527 bytes with its header, leaving 8 of the 65535 that the 16-bit extra
    // length allows. The zip64 offset needs 12.
    const std::string full = central_record(4, 100, Z::field(0xCAFE, std::string(65535 - 4 - 8, 'x')));
    // The error must name the entry, since the same call is made for each moved entry of an
    // archive.
    EXPECT_NE(error_of([&] { central_record_at(full, big); })
                  .find("Cannot write entry \"e\": its extra fields leave no "
                        "room for its zip64 offset"),
              std::string::npos);
}

TEST(ArchiveWrite, NameTooLongForAZipFails) {
    TempDir dir;
    files::AtomicFile file(dir.file("out.zip"));
    // A name's length is stored in 16 bits, so 70000 cannot be written and must be refused rather
    // than cut to its low bits. The file is not committed.
    EXPECT_NE(error_of([&] {
                  write_archive(file, {{nullptr, std::string(70000, 'n'), "x"}});
              }).find("too long"),
              std::string::npos);
}

}  // namespace
}  // namespace sheetmerge::workbook
