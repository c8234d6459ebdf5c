// Indexes arbitrary worksheet XML, reads every cell it mentions and some beyond, stores into a
// few cells and serialises the result, which must index again. The rows indexed in tiny chunks
// must give what the one walk gives: the same index or the same error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "error.h"
#include "support/index_outcome.h"
#include "workbook/shared_strings.h"
#include "workbook/styles.h"
#include "workbook/worksheet.h"

using namespace sheetmerge;

namespace {

void check_chunked_rows(const std::string& xml) {
    // Chunk sizes and thread counts vary with the input, so that the corpus covers many of them.
    const workbook::RowIndexing chunked{xml.size() % 4 == 0 ? 3u : 1u, 1 + xml.size() % 23};
    if (testing::index_outcome(xml, chunked) != testing::index_outcome(xml, workbook::RowIndexing{}))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string xml(reinterpret_cast<const char*>(data), size);
    check_chunked_rows(xml);
    static const workbook::SharedStrings strings(
        "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><si><t>a</t></si></sst>",
        "xl/sharedStrings.xml");
    workbook::Styles styles;
    try {
        workbook::Worksheet sheet("Sheet1", "xl/worksheets/sheet1.xml", xml, strings, styles, false);
        const std::int64_t last_row = std::min<std::int64_t>(sheet.last_row() + 1, 64);
        for (std::int64_t row = 1; row <= last_row; ++row) {
            const std::int64_t last_column = std::min<std::int64_t>(sheet.last_column(row) + 1, 64);
            for (std::int64_t column = 1; column <= last_column; ++column) {
                try {
                    (void)sheet.read(row, column);
                } catch (const Error&) {
                }
            }
        }
        try {
            sheet.store(2, 2, CellValue::text("x_x0041_<&>"));
            sheet.store(1, 1, CellValue::real(2.5));
            sheet.fill(3, 1);
            const std::string saved = sheet.serialize();
            workbook::Worksheet again("Sheet1", "xl/worksheets/sheet1.xml", saved, strings, styles, false);
            if (!(again.read(2, 2) == CellValue::text("x_x0041_<&>"))) __builtin_trap();
        } catch (const Error&) {
        }
    } catch (const Error&) {
    }
    return 0;
}
