// Opens arbitrary bytes as a workbook file and reads the cells of every worksheet in it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "error.h"
#include "workbook/workbook.h"
#include "workbook/worksheet.h"

using namespace sheetmerge;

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
    return 0;
}
