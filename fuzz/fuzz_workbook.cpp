// Opens arbitrary bytes as a workbook file and reads the cells of every worksheet in it; an archive
// that opens is also copied through the zip writer, which must keep every entry's headers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "byte_sink.h"
#include "error.h"
#include "workbook.h"
#include "worksheet.h"
#include "zip_reader.h"
#include "zip_writer.h"

using namespace sheetmerge;

namespace {

std::string copy_of(const workbook::Archive& archive) {
    std::vector<workbook::OutputEntry> entries;
    for (const workbook::ArchiveEntry& e : archive.entries()) entries.push_back({&e, {}, {}});
    StringSink sink;
    workbook::write_archive(sink, entries, archive.end());
    return sink.text;
}

void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "copy check failed: %s\n", what);
    __builtin_trap();
}

// The copy reads back as the same entries, each with its local header, data and descriptor as they
// were and its central record the same where its offset did not change; copied again, it is its own
// bytes.
void check_copy(const std::string& bytes) {
    workbook::Archive in;
    try {
        in = workbook::Archive::from_bytes(bytes, "in.xlsx");
    } catch (const Error&) {
        return;
    }
    std::string copy;
    try {
        copy = copy_of(in);
    } catch (const Error&) {
        return;  // an extra field block too full for a zip64 offset
    }
    workbook::Archive out;
    try {
        out = workbook::Archive::from_bytes(copy, "copy.xlsx");
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        check(false, "the copy reads back");
    }
    check(out.entries().size() == in.entries().size(), "as many entries");
    bool moved = false;
    for (std::size_t i = 0; i < in.entries().size(); ++i) {
        const workbook::ArchiveEntry& a = in.entries()[i];
        const workbook::ArchiveEntry& b = out.entries()[i];
        check(a.name == b.name && a.compressed == b.compressed, "the same name and data");
        check(a.headers.local == b.headers.local, "the same local header");
        check(a.headers.descriptor == b.headers.descriptor, "the same data descriptor");
        const bool here = a.headers.local_header_offset == b.headers.local_header_offset;
        check(here ? a.headers.central == b.headers.central
                   : workbook::central_record_at(a.headers.central, b.headers.local_header_offset) == b.headers.central,
              "the same central record but for its offset");
        moved = moved || !here;
    }
    // Where the directory came out as it was, what followed it is copied; with no entry moved
    // either, the copy is the input.
    const workbook::ArchiveEnd& was = in.end();
    const workbook::ArchiveEnd& now = out.end();
    if (!was.records.empty() && now.directory_offset == was.directory_offset &&
        now.directory_size == was.directory_size && now.entry_count == was.entry_count) {
        check(now.records == was.records, "the end records where the directory did not move");
        check(moved || copy == bytes, "the input's bytes where nothing moved");
    }
    check(copy_of(out) == copy, "copied again, the same bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/sheetmerge-fuzz-" + std::to_string(getpid()) + ".xlsx";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    try {
        auto book = workbook::Workbook::open(path);
        for (const auto& name : book->sheet_names()) {
            try {
                auto& sheet = book->worksheet(name);
                for (std::int64_t row = 1; row <= std::min<std::int64_t>(sheet.last_row(), 32); ++row) {
                    for (std::int64_t column = 1; column <= std::min<std::int64_t>(sheet.last_column(row), 32);
                         ++column) {
                        (void)sheet.read(row, column);
                    }
                }
            } catch (const Error&) {
            }
        }
    } catch (const Error&) {
    }
    check_copy(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
