// Indexes arbitrary worksheet XML, reads every cell it mentions and some beyond, reads the rows in
// bulk and as views (each must give what the cell reads give, up to the same failure), stores into
// a few cells and serialises the result, which must index again. The rows indexed in tiny chunks
// must give what the one walk gives: the same index or the same error. The fast well-formedness check must
// give what Scanner's tokens give, over the whole input and for the first element and row in it,
// and every start tag read inline must read the same in full.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "error.h"
#include "save_check_fault.h"
#include "shared_strings.h"
#include "styles.h"
#include "support/index_outcome.h"
#include "support/well_formed_outcome.h"
#include "worksheet.h"

using namespace sheetmerge;

namespace {

// What read() gives for the row's cells, or its first failure's message.
std::string row_read_alone(const workbook::Worksheet& sheet, std::int64_t row, const std::int64_t (&columns)[3],
                           std::vector<CellValue>& values) {
    values.clear();
    try {
        for (const std::int64_t column : columns) values.push_back(sheet.read(row, column));
    } catch (const Error& error) {
        return error.what();
    }
    return {};
}

void check_bulk_read(const workbook::Worksheet& sheet, std::int64_t last_row) {
    const std::int64_t columns[3] = {2, 1, 3};
    std::vector<CellValue> bulk(static_cast<std::size_t>(last_row) * 3);
    std::int64_t rows_done = 0;
    std::string failure;
    try {
        sheet.read_rows(1, columns, bulk, rows_done);
    } catch (const Error& error) {
        failure = error.what();
    }
    std::vector<CellValue> alone;
    for (std::int64_t row = 1; row <= rows_done; ++row) {
        if (!row_read_alone(sheet, row, columns, alone).empty()) __builtin_trap();
        for (std::size_t k = 0; k < 3; ++k) {
            const CellValue& value = bulk[static_cast<std::size_t>(row - 1) * 3 + k];
            if (!(value == alone[k]) || value.kind() != alone[k].kind()) __builtin_trap();
        }
    }
    if (!failure.empty() && row_read_alone(sheet, rows_done + 1, columns, alone) != failure) __builtin_trap();
}

// The rows as views: each the value read() gives, kind and bytes, up to the same failure.
void check_view_rows(const workbook::Worksheet& sheet, std::int64_t last_row) {
    const std::int64_t columns[3] = {3, 2, 1};
    std::vector<CellView> views(static_cast<std::size_t>(last_row) * 3);
    std::int64_t rows_done = 0;
    TextArena kept;
    std::string failure;
    try {
        sheet.view_rows(1, columns, views, rows_done, kept);
    } catch (const Error& error) {
        failure = error.what();
    }
    std::vector<CellValue> alone;
    for (std::int64_t row = 1; row <= rows_done; ++row) {
        if (!row_read_alone(sheet, row, columns, alone).empty()) __builtin_trap();
        for (std::size_t k = 0; k < 3; ++k) {
            const CellValue value = views[static_cast<std::size_t>(row - 1) * 3 + k].value();
            if (!(value == alone[k]) || value.kind() != alone[k].kind()) __builtin_trap();
        }
    }
    if (!failure.empty() && row_read_alone(sheet, rows_done + 1, columns, alone) != failure) __builtin_trap();
}

void check_chunked_rows(const std::string& xml) {
    // Chunk sizes and thread counts vary with the input, so that the corpus covers many of them.
    const workbook::RowIndexing chunked{xml.size() % 4 == 0 ? 3u : 1u, 1 + xml.size() % 23};
    if (testing::index_outcome(xml, chunked) != testing::index_outcome(xml, workbook::RowIndexing{})) __builtin_trap();
}

void check_well_formedness(const std::string& xml) {
    if (testing::checked_content(xml, 0, xml.size()) != testing::scanned_content(xml, 0, xml.size())) __builtin_trap();
    if (!testing::plain_start_tags_agree(xml)) __builtin_trap();
    for (const std::size_t at : {xml.find('<'), xml.find("<row")})
        if (at != std::string::npos && testing::checked_element(xml, at) != testing::skipped_element(xml, at))
            __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string xml(reinterpret_cast<const char*>(data), size);
    check_chunked_rows(xml);
    check_well_formedness(xml);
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
        check_bulk_read(sheet, last_row);
        check_view_rows(sheet, last_row);
        try {
            sheet.store(2, 2, CellValue::text("x_x0041_<&>"));
            sheet.store(1, 1, CellValue::real(2.5));
            sheet.fill(3, 1);
            const std::string saved = sheet.serialize();
            workbook::Worksheet again("Sheet1", "xl/worksheets/sheet1.xml", saved, strings, styles, false);
            if (!(again.read(2, 2) == CellValue::text("x_x0041_<&>"))) __builtin_trap();
        } catch (const Error&) {
        } catch (const SaveCheckFault& fault) {
            // The one refusal the check makes of input rather than of the tool: a cell put where
            // the file had none, before a <v>, <f> or <is> that stands outside every cell, which a
            // reader could take as the new cell's. Any other fault is the tool's.
            if (fault.reason().find("which belongs inside a cell") == std::string::npos) __builtin_trap();
        }
    } catch (const Error&) {
    }
    return 0;
}
