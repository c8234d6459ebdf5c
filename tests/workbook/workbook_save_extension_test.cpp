// A save under another name must not give a workbook a name Excel refuses for its content, and
// must write nothing when it would; any other name, and the file it came from, save as asked.
#include <gtest/gtest.h>

#include "support/test_files.h"
#include "support/xlsx_builder.h"
#include "workbook.h"

namespace sheetmerge::workbook {
namespace {

using testing::error_of;

constexpr const char* workbook_type = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
constexpr const char* macro_workbook_type = "application/vnd.ms-excel.sheet.macroEnabled.main+xml";
constexpr const char* template_type = "application/vnd.openxmlformats-officedocument.spreadsheetml.template.main+xml";
constexpr const char* macro_template_type = "application/vnd.ms-excel.template.macroEnabled.main+xml";

// A small workbook whose workbook part has the given content type.
void write_workbook_of_type(const std::string& path, const std::string& type) {
    testing::XlsxBuilder builder;
    builder.sheet("Sheet1", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
    for (const auto& [name, content] : builder.parts()) {
        if (name != "[Content_Types].xml") continue;
        std::string types = content;
        const std::size_t at = types.find(workbook_type);
        ASSERT_NE(at, std::string::npos);
        builder.part(name, types.replace(at, std::string(workbook_type).size(), type));
    }
    builder.write(path);
}

TEST(SaveExtensionTest, TheTargetsExtensionMustFitTheContent) {
    struct Case {
        const char* type;
        const char* opened_as;
        const char* target;  // "" saves over the file it was opened from
        const char* needed;  // the extension the message names; nullptr when the save succeeds
    };
    const Case cases[] = {
        {workbook_type, "book.xlsx", "out.xlsx", nullptr},
        {workbook_type, "book.xlsx", "OUT.XLSX", nullptr},
        {workbook_type, "book.xlsx", "out.xlsm", ".xlsx"},
        {workbook_type, "book.xlsx", "out.xltx", ".xlsx"},
        {workbook_type, "book.xlsx", "out.bak", nullptr},
        {workbook_type, "book.xlsx", "out", nullptr},
        {workbook_type, "book.xlsx", "out.xlsm.bak", nullptr},
        {macro_workbook_type, "book.xlsm", "out.xlsm", nullptr},
        {macro_workbook_type, "book.xlsm", "out.XlSm", nullptr},
        {macro_workbook_type, "book.xlsm", "out.xlsx", ".xlsm"},
        {macro_workbook_type, "book.xlsm", "out.xltm", ".xlsm"},
        {macro_workbook_type, "book.xlsm", ".xlsx", ".xlsm"},  // as Windows sees it: all extension
        {template_type, "book.xltx", "out.xltx", nullptr},
        {template_type, "book.xltx", "out.xlsx", ".xltx"},
        {macro_template_type, "book.xltm", "out.xltm", nullptr},
        {macro_template_type, "book.xltm", "out.xlsm", ".xltm"},
        // A file already named against its content is still saved in place, and only there.
        {macro_workbook_type, "misnamed.xlsx", "", nullptr},
        {macro_workbook_type, "misnamed.xlsx", "./misnamed.xlsx", nullptr},
        {macro_workbook_type, "misnamed.xlsx", "other.xlsx", ".xlsm"},
        {macro_workbook_type, "backup.bak", "", nullptr},
        // A main part of a content type of no known kind says nothing of the name.
        {"application/xml", "odd.xlsx", "out.xlsm", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.opened_as + " -> " + c.target);
        testing::TempDir dir;
        const std::string opened = dir.file(c.opened_as);
        write_workbook_of_type(opened, c.type);
        const std::string original = testing::read_bytes(opened);
        const std::string target = *c.target ? dir.file(c.target) : opened;
        const auto before = dir.names();

        const std::string message = error_of([&] { Workbook::open(opened)->save(target); });
        if (c.needed == nullptr) {
            EXPECT_EQ(message, "");
            EXPECT_EQ(error_of([&] { Workbook::open(target); }), "");
            continue;
        }
        EXPECT_NE(message.find("\"" + target + "\""), std::string::npos) << message;
        EXPECT_NE(message.find("name ending in " + std::string(c.needed) + ","), std::string::npos) << message;
        EXPECT_EQ(dir.names(), before) << "nothing is written, not even a temporary";
        EXPECT_EQ(testing::read_bytes(opened), original);
    }
}

TEST(SaveExtensionTest, TheMessageSaysWhatTheWorkbookIs) {
    testing::TempDir dir;
    write_workbook_of_type(dir.file("book.xlsm"), macro_workbook_type);
    EXPECT_EQ(error_of([&] { Workbook::open(dir.file("book.xlsm"))->save(dir.file("out.XLSX")); }),
              "Cannot save to \"" + dir.file("out.XLSX") +
                  "\": the workbook is a macro-enabled workbook, which Excel opens only under a name ending in "
                  ".xlsm, not .XLSX");
}

}  // namespace
}  // namespace sheetmerge::workbook
