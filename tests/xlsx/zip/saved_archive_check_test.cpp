// The check of a written archive, read back from the temporary file: an archive written right
// passes (copied entries, a sheet deflated in several chunks, a part stored), and one the file
// system damaged on its way (a byte flipped in a chunk, in a stored or copied entry, in a header,
// the end cut off) or whose rewritten part reads otherwise is refused, naming the part.
#include "saved_archive_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "cell_value.h"
#include "save_check_fault.h"
#include "support/test_files.h"
#include "support/xlsx_builder.h"
#include "workbook.h"
#include "worksheet.h"
#include "zip_writer.h"

namespace sheetmerge::workbook {
namespace {

using testing::TempDir;

// The damage cases look these names up in the archive's layout and expect them back from the
// fault, so they must match the entry names exactly.
constexpr const char* sheet_part = "xl/worksheets/sheet1.xml";
constexpr const char* stored_part = "xl/media/noise.bin";
constexpr const char* styles_part = "xl/styles.xml";
// layout_of subtracts this length to find the end record, so each archive it measures must be
// written with this very comment.
constexpr std::string_view comment = "kept";

// Reads four bytes, lowest first: starting from the last one, 78 56 34 12 becomes 0x12345678. The
// cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the others.
std::uint32_t get32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}
std::uint32_t get16(const std::string& b, std::size_t at) {
    return static_cast<unsigned char>(b[at]) | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

// Where each entry's data, local header and central header lie in a small archive (no zip64).
struct Layout {
    // Parallel lists: index i means the same entry in all four, in the order of the central
    // directory.
    std::vector<std::string> names;
    std::vector<std::size_t> local_header, data, central_header;
};

// Works backwards from the end of the archive: the end record is 22 bytes plus the comment, and it
// gives the entry count (at +10) and the offset of the central directory (at +16). Any other
// comment length would make these reads land on the wrong bytes.
Layout layout_of(const std::string& bytes) {
    Layout layout;
    const std::size_t eocd = bytes.size() - 22 - comment.size();
    std::size_t at = get32(bytes, eocd + 16);
    for (std::uint32_t i = 0; i < get16(bytes, eocd + 10); ++i) {
        const std::size_t name_length = get16(bytes, at + 28);
        const std::size_t local = get32(bytes, at + 42);
        layout.names.push_back(bytes.substr(at + 46, name_length));
        layout.central_header.push_back(at);
        layout.local_header.push_back(local);
        // The lengths of name and extra field come from the local header, because its extra field
        // may differ in length from the central one.
        layout.data.push_back(local + 30 + get16(bytes, local + 26) + get16(bytes, local + 28));
        // A central record is 46 fixed bytes, then name, extra field and comment; leaving one out
        // would misplace the entries after it.
        at += 46 + name_length + get16(bytes, at + 30) + get16(bytes, at + 32);
    }
    return layout;
}

std::size_t entry_index(const Layout& layout, const std::string& name) {
    for (std::size_t i = 0; i < layout.names.size(); ++i)
        if (layout.names[i] == name) return i;
    // A function that returns a value cannot use a fatal assertion, so a missing name marks the
    // test failed and goes on with the first entry.
    ADD_FAILURE() << "no entry " << name;
    return 0;
}

// The size is a lower bound: rows are added until the text reaches it, and the closing tags come
// on top. The cell values jump about (row 1 holds 7919, row 13 holds 2944) but are the same on
// each run.
std::string sheet_like(std::size_t size) {
    std::string text = "<worksheet><sheetData>";
    for (int row = 1; text.size() < size; ++row)
        text += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\"><v>" +
                std::to_string(row * 7919 % 100003) + "</v></c></row>";
    return text + "</sheetData></worksheet>";
}

// A written archive: entries copied from a small workbook, a new sheet of several chunks, a new
// part stored (noise does not deflate) and a new styles part.
class SavedArchiveCheck : public ::testing::Test {
protected:
    // Fills two lists in step: `written` is what the writer is given, `saved` is what the check is
    // told to expect. Both need the same entries in the same order, copied ones first, then the
    // three new parts.
    void SetUp() override {
        source = Archive::from_bytes(
            testing::XlsxBuilder().sheet("Sheet1", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>").bytes(), "in.xlsx");
        // 5 << 19 is 2,621,440 bytes, enough for the three chunks that the first test insists on.
        const std::string text = sheet_like(std::size_t{5} << 19);
        sheet = compress_content(sheet_part, [&](ByteSink& sink) { sink.write(text); });
        // The fixed seed gives the same noise, and so the same offsets, on each run.
        std::mt19937 random(7);
        std::string noise(300, '\0');
        for (char& c : noise) c = static_cast<char>(random());
        stored = compress_content(stored_part, noise);
        styles = compress_content(styles_part, "<styleSheet/>");
        for (const ArchiveEntry& entry : source.entries()) {
            // New versions of these two parts are added below; copying the old ones too would put
            // their names in the archive twice.
            if (entry.name == sheet_part || entry.name == styles_part) continue;
            // The list keeps a pointer to the entry, not a copy, so `source` must stay unchanged
            // while the archive is being written.
            written.push_back({&entry, {}, {}});
            // A copied entry is described by its compressed bytes, with no chunks, so the check
            // can compare the file with what was copied.
            saved.push_back({entry.name,
                             entry.method,
                             entry.crc32,
                             entry.uncompressed_size,
                             entry.compressed.size(),
                             false,
                             entry.compressed,
                             {}});
        }
        for (const CompressedContent* content : {&sheet, &stored, &styles}) {
            written.push_back({&content->entry, {}, {}});
            const ArchiveEntry& e = content->entry;
            // A new part is described the other way round: marked true, with no bytes to compare
            // but with the chunks it was deflated in.
            saved.push_back(
                {e.name, e.method, e.crc32, e.uncompressed_size, e.compressed.size(), true, {}, content->chunks});
        }
    }
    // If writing throws, the reset inside the helper is skipped and the hook would still refer to
    // locals that are gone; this restores the real operations before the next test.
    void TearDown() override { files::reset_file_system_ops(); }

    // Writes the archive, the bytes passing through `damage` (given each write's offset), then
    // checks the temporary file. Gives the fault, or nothing.
    std::optional<SaveCheckFault> write_and_check(
        const std::function<std::string(std::size_t offset, std::string bytes)>& damage = {},
        const std::vector<RewrittenPart>& parts = {}) {
        // A copy taken before the hook goes in; calling through the shared operations from inside
        // the hook would call the hook itself.
        const files::FileSystemOps real = files::file_system_ops();
        std::size_t offset = 0;
        if (damage)
            files::file_system_ops().write = [&](int fd, const void* data, std::size_t size) -> long {
                std::string bytes = damage(offset, std::string(static_cast<const char*>(data), size));
                // Counts the bytes the writer handed over, not those that reached the disk, so
                // offsets stay those of the undamaged archive even after a cut.
                offset += size;
                if (!bytes.empty() && real.write(fd, bytes.data(), bytes.size()) != static_cast<long>(bytes.size()))
                    return -1;
                // Reports full success whatever was really written, so the writer notices nothing
                // and the damage is left for the check to find.
                return static_cast<long>(size);
            };
        files::AtomicFile out(dir.file("out.xlsx"));
        write_archive(out, written, comment);
        // The check must read through the real operations, and the hook refers to locals of this
        // call.
        files::reset_file_system_ops();
        try {
            check_saved_archive(out.descriptor(), out.temporary_path(), saved, comment, parts);
        } catch (const SaveCheckFault& fault) {
            // Other exceptions pass through and fail the test, so a crash in writing is not
            // mistaken for a fault found.
            return fault;
        }
        return std::nullopt;
    }

    // The archive as written without damage.
    std::string clean_bytes() {
        // Collects the bytes as they pass to the file. The same entries and comment give the same
        // bytes when written again, so offsets measured here also hold for the damaged write.
        std::string bytes;
        const files::FileSystemOps real = files::file_system_ops();
        files::file_system_ops().write = [&](int fd, const void* data, std::size_t size) -> long {
            bytes.append(static_cast<const char*>(data), size);
            return real.write(fd, data, size);
        };
        files::AtomicFile out(dir.file("clean.xlsx"));
        write_archive(out, written, comment);
        files::reset_file_system_ops();
        return bytes;
    }

    TempDir dir;
    Archive source;
    CompressedContent sheet, stored, styles;
    // Holds pointers into `source` and the three contents above; being declared after them, it is
    // destroyed first.
    std::vector<OutputEntry> written;
    std::vector<SavedEntry> saved;
};

// Flips the byte at `target` of the archive.
std::function<std::string(std::size_t, std::string)> flip_at(std::size_t target) {
    return [target](std::size_t offset, std::string bytes) {
        // The target is an offset in the archive, while the hook sees one write at a time: for
        // target 120 and a write of 50 bytes at offset 100, byte 20 of that write changes.
        // Flipping a bit guarantees a different value.
        if (target >= offset && target < offset + bytes.size()) bytes[target - offset] ^= 0x20;
        return bytes;
    };
}

TEST_F(SavedArchiveCheck, AnArchiveWrittenRightPasses) {
    // With three chunks or more, the second one, which a damage case hits, is neither the first
    // nor the last.
    ASSERT_GE(sheet.chunks.size(), 3u);
    // If the noise had been deflated, the case of the stored part would not be testing a stored
    // part.
    ASSERT_EQ(stored.entry.method, 0);
    EXPECT_FALSE(write_and_check().has_value());
}

struct Damage {
    const char* name;
    // Where to flip a byte, from the clean archive's layout and the sheet's chunks; or, with `cut`,
    // how many bytes at the end go.
    std::function<std::size_t(const Layout&, const std::vector<DeflatedChunk>&)> where;
    // Zero means that `where` chooses a byte to flip; otherwise `where` is left empty and must not
    // be called.
    std::size_t cut;
    // Damage to the headers or the end is reported for the "zip archive" as a whole, not for one
    // entry.
    const char* part;
    const char* reason;
};

class SavedArchiveDamage : public SavedArchiveCheck, public ::testing::WithParamInterface<Damage> {};

TEST_P(SavedArchiveDamage, IsFoundAndNamesThePart) {
    const Damage& d = GetParam();
    const std::string clean = clean_bytes();
    std::optional<SaveCheckFault> fault;
    if (d.cut > 0) {
        const std::size_t keep = clean.size() - d.cut;
        fault = write_and_check([keep](std::size_t offset, std::string bytes) {
            // With 1000 bytes and a cut of 10, keep is 990: a write of 20 bytes at 980 loses its
            // last 10, and one at 995 is dropped whole.
            return offset >= keep ? std::string() : bytes.substr(0, keep - offset);
        });
    } else {
        fault = write_and_check(flip_at(d.where(layout_of(clean), sheet.chunks)));
    }
    ASSERT_TRUE(fault.has_value());
    RecordProperty("reason", fault->reason());
    EXPECT_EQ(fault->part(), d.part);
    EXPECT_NE(fault->reason().find(d.reason), std::string::npos) << fault->reason();
}

// Returns a function because the layout is not known when the test parameters are built, only once
// the test has written a clean archive.
const auto data_of = [](const char* name, std::size_t plus) {
    return [name, plus](const Layout& l, const std::vector<DeflatedChunk>&) {
        return l.data[entry_index(l, name)] + plus;
    };
};

INSTANTIATE_TEST_SUITE_P(Damages, SavedArchiveDamage,
                         ::testing::Values(Damage{"ByteInTheSecondChunk",
                                                  [](const Layout& l, const std::vector<DeflatedChunk>& chunks) {
                                                      // Skipping the first chunk's compressed bytes lands
                                                      // 100 bytes into the second, which the message,
                                                      // counting from one, calls chunk 2.
                                                      return l.data[entry_index(l, sheet_part)] +
                                                             chunks[0].compressed_size + 100;
                                                  },
                                                  0, sheet_part, "chunk 2 of"},
                                           Damage{"ByteInAStoredPart", data_of(stored_part, 10), 0, stored_part,
                                                  "its data does not match its CRC"},
                                           Damage{"ByteInACopiedEntry", data_of("[Content_Types].xml", 3), 0,
                                                  "[Content_Types].xml", "its bytes are not those it was copied from"},
                                           Damage{"CrcInACentralHeader",
                                                  [](const Layout& l, const std::vector<DeflatedChunk>&) {
                                                      // Offset 16 of a central record is the CRC, which
                                                      // then disagrees with the local header.
                                                      return l.central_header[entry_index(l, styles_part)] + 16;
                                                  },
                                                  0, "zip archive", "truncated or corrupt"},
                                           Damage{"NameInALocalHeader",
                                                  [](const Layout& l, const std::vector<DeflatedChunk>&) {
                                                      // The name starts at offset 30, so this turns the
                                                      // "l" of "xl/" into "L" and the two headers name
                                                      // different entries.
                                                      return l.local_header[entry_index(l, sheet_part)] + 31;
                                                  },
                                                  0, "zip archive", "truncated or corrupt"},
                                           Damage{"TheEndCutOff", {}, 10, "zip archive", "truncated or corrupt"}),
                         [](const ::testing::TestParamInfo<Damage>& param) { return std::string(param.param.name); });

TEST_F(SavedArchiveCheck, ARewrittenPartThatReadsOtherwiseIsNamed) {
    const std::vector<RewrittenPart> parts = {{styles_part, [](std::string_view text) {
                                                   EXPECT_EQ(text, "<styleSheet/>");
                                                   throw Error("it holds 1 cell format, not 2");
                                               }}};
    // Nothing is damaged here, so the fault can come only from the callback, whose message must
    // arrive unchanged together with the part's name.
    const std::optional<SaveCheckFault> fault = write_and_check({}, parts);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->part(), styles_part);
    EXPECT_EQ(fault->reason(), "it holds 1 cell format, not 2");
}

// A save of a sheet large enough for several deflated chunks, most rows changed, passes its check
// and reads back as stored.
TEST(SavedWorkbookCheck, ASheetOfSeveralChunksSavesAndReadsBack) {
    TempDir dir;
    std::string rows;
    constexpr int count = 30000;
    for (int row = 1; row <= count; ++row)
        rows += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\"><v>" +
                std::to_string(row) + "</v></c><c r=\"B" + std::to_string(row) + "\" t=\"inlineStr\"><is><t>row " +
                std::to_string(row) + " of the sheet</t></is></c></row>";
    testing::XlsxBuilder().sheet("Sheet1", rows).write(dir.file("big.xlsx"));
    {
        const auto book = Workbook::open(dir.file("big.xlsx"), "Sheet1");
        Worksheet& sheet = book->worksheet("Sheet1");
        // Changes the odd rows, so changed and untouched rows alternate through the whole sheet.
        for (int row = 1; row <= count; row += 2) {
            sheet.store(row, 3, CellValue::real(row + 0.5));
            sheet.fill(row, 1);
        }
        book->save(dir.file("out.xlsx"));
    }
    const auto saved = Workbook::open(dir.file("out.xlsx"), "Sheet1");
    Worksheet& sheet = saved->worksheet("Sheet1");
    // The first and last rows and one near the middle, with both odd rows, which hold a new value
    // in column 3, and even ones, where that cell must still be empty.
    for (int row : {1, 2, 14999, 29999, 30000}) {
        EXPECT_EQ(sheet.read(row, 1), CellValue::integer(row));
        EXPECT_EQ(sheet.read(row, 3), row % 2 == 1 ? CellValue::real(row + 0.5) : CellValue());
    }
    // The exact listing also shows that the save left no temporary file behind.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"big.xlsx", "out.xlsx"}));
}

}  // namespace
}  // namespace sheetmerge::workbook
