// A merge whose written workbook is damaged on its way to the disk (a byte flipped in the sheet, in
// styles.xml or in a central header, the end cut off) must fail its check before the rename: the
// message says so and names the part, the target keeps its bytes and no temporary is left.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "error.h"
#include "merger.h"
#include "support/test_files.h"
#include "support/xlsx_builder.h"
#include "zip_reader.h"

namespace sheetmerge {
namespace {

using testing::read_bytes;
using testing::TempDir;

std::uint32_t get32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}
std::uint32_t get16(const std::string& b, std::size_t at) {
    return static_cast<unsigned char>(b[at]) | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

// Where an entry's data and its central header start in a small archive without a comment.
struct Place {
    std::size_t data = 0, size = 0, central_header = 0;
};

Place place_of(const std::string& bytes, const std::string& name) {
    const std::size_t eocd = bytes.size() - 22;
    std::size_t at = get32(bytes, eocd + 16);
    for (std::uint32_t i = 0; i < get16(bytes, eocd + 10); ++i) {
        const std::size_t name_length = get16(bytes, at + 28);
        if (bytes.compare(at + 46, name_length, name) == 0) {
            const std::size_t local = get32(bytes, at + 42);
            return {local + 30 + get16(bytes, local + 26) + get16(bytes, local + 28), get32(bytes, at + 20), at};
        }
        at += 46 + name_length + get16(bytes, at + 30) + get16(bytes, at + 32);
    }
    ADD_FAILURE() << "no entry " << name;
    return {};
}

struct Damage {
    const char* name;
    // The offset of the byte to flip, from the clean save's bytes; or 0 to cut the last 30 bytes.
    std::function<std::size_t(const std::string&)> where;
    const char* part;
};

class SavedWorkbookDamage : public ::testing::TestWithParam<Damage> {
protected:
    void SetUp() override {
        std::string dest_rows =
            "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>SKU</t></is></c>"
            "<c r=\"B1\" t=\"inlineStr\"><is><t>Price</t></is></c></row>";
        std::string source_rows = dest_rows;
        for (int row = 2; row < 12000; ++row) {
            const std::string r = std::to_string(row);
            dest_rows += "<row r=\"" + r + "\"><c r=\"A" + r + "\"><v>" + r + "</v></c></row>";
            source_rows += "<row r=\"" + r + "\"><c r=\"A" + r + "\"><v>" + r + "</v></c><c r=\"B" + r + "\"><v>" +
                           std::to_string(row * 7919 % 100003) + "." + std::to_string(row % 97) + "</v></c></row>";
        }
        testing::XlsxBuilder().sheet("Sheet1", dest_rows).write(dir.file("dest.xlsx"));
        testing::XlsxBuilder().sheet("Sheet1", source_rows).write(dir.file("source.xlsx"));
        original = read_bytes(dir.file("dest.xlsx"));
    }
    void TearDown() override { files::reset_file_system_ops(); }

    void run_merge(const std::string& dest) {
        ::testing::internal::CaptureStdout();
        try {
            merge(dest, dir.file("source.xlsx"), "Sheet1", "Sheet1", "SKU", std::vector<std::string>{"Price"}, 10, 10,
                  std::nullopt, false, false, false, true, false);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        ::testing::internal::GetCapturedStdout();
    }

    // The bytes of a save that goes right, made on a copy.
    std::string clean_save() {
        std::string bytes;
        const files::FileSystemOps real = files::file_system_ops();
        files::file_system_ops().write = [&](int fd, const void* data, std::size_t size) {
            bytes.append(static_cast<const char*>(data), size);
            return real.write(fd, data, size);
        };
        testing::write_bytes(dir.file("copy.xlsx"), original);
        run_merge(dir.file("copy.xlsx"));
        files::reset_file_system_ops();
        std::remove(dir.file("copy.xlsx").c_str());
        return bytes;
    }

    TempDir dir;
    std::string original;
};

TEST_P(SavedWorkbookDamage, FailsItsCheckAndLeavesTheTargetAsItWas) {
    const Damage& d = GetParam();
    const std::string clean = clean_save();
    const std::size_t target = d.where ? d.where(clean) : 0;
    const std::size_t keep = clean.size() - 30;
    const files::FileSystemOps real = files::file_system_ops();
    std::size_t offset = 0;
    files::file_system_ops().write = [&](int fd, const void* data, std::size_t size) -> long {
        std::string bytes(static_cast<const char*>(data), size);
        if (d.where && target >= offset && target < offset + size) bytes[target - offset] ^= 0x01;
        if (!d.where) bytes = offset >= keep ? std::string() : bytes.substr(0, keep - offset);
        offset += size;
        if (!bytes.empty() && real.write(fd, bytes.data(), bytes.size()) != static_cast<long>(bytes.size())) return -1;
        return static_cast<long>(size);
    };
    const std::string dest = dir.file("dest.xlsx");
    const std::string message = testing::error_of([&] { run_merge(dest); });
    files::reset_file_system_ops();
    RecordProperty("message", message);
    const std::string expected_start =
        "Cannot save to \"" + dest + "\": the saved workbook failed its check (" + d.part + ": ";
    EXPECT_EQ(message.substr(0, expected_start.size()), expected_start) << message;
    EXPECT_TRUE(message.ends_with("); the file was left as it was")) << message;
    EXPECT_EQ(read_bytes(dest), original);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"dest.xlsx", "source.xlsx"}));
}

INSTANTIATE_TEST_SUITE_P(Damages, SavedWorkbookDamage,
                         ::testing::Values(Damage{"ByteInTheSheet",
                                                  [](const std::string& b) {
                                                      const Place p = place_of(b, "xl/worksheets/sheet1.xml");
                                                      return p.data + p.size / 2;
                                                  },
                                                  "xl/worksheets/sheet1.xml"},
                                           Damage{"ByteInTheStyles",
                                                  [](const std::string& b) {
                                                      const Place p = place_of(b, "xl/styles.xml");
                                                      return p.data + p.size / 2;
                                                  },
                                                  "xl/styles.xml"},
                                           Damage{"ByteInACentralHeader",
                                                  [](const std::string& b) {
                                                      return place_of(b, "xl/worksheets/sheet1.xml").central_header +
                                                             16;
                                                  },
                                                  "zip archive"},
                                           Damage{"TheEndCutOff", {}, "zip archive"}),
                         [](const ::testing::TestParamInfo<Damage>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace sheetmerge
