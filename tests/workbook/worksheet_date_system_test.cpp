// Values moved between a 1900-system and a 1904-system worksheet, as a merge between two such
// workbooks moves them: read from one, stored into the other, read back in the run and after saving.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "serial_date.h"
#include "shared_strings.h"
#include "styles.h"
#include "worksheet.h"

namespace sheetmerge::workbook {
namespace {

// Cell formats: 0 General, 1 m/d/yyyy h:mm (22), 2 h:mm (20), 3 m/d/yyyy (14).
std::string styles_xml() {
    return "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
           "<fonts count=\"1\"><font><sz val=\"11\"/></font></fonts>"
           "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
           "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
           "<borders count=\"1\"><border/></borders>"
           "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
           "<cellXfs count=\"4\"><xf numFmtId=\"0\" xfId=\"0\"/><xf numFmtId=\"22\" xfId=\"0\"/>"
           "<xf numFmtId=\"20\" xfId=\"0\"/><xf numFmtId=\"14\" xfId=\"0\"/></cellXfs></styleSheet>";
}

std::string sheet(const std::string& cells) {
    return "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData><row r=\"1\">" +
           cells + "</row></sheetData></worksheet>";
}

// One workbook's worth of the parts a worksheet needs.
struct Book {
    bool date1904;
    SharedStrings strings;
    Styles styles{styles_xml(), "xl/styles.xml"};
    std::deque<Styles> saved_styles;  // the stylesheets of reopened sheets

    explicit Book(bool date1904_) : date1904(date1904_) {}
    std::unique_ptr<Worksheet> open(const std::string& xml) {
        return std::make_unique<Worksheet>("Sheet1", "xl/worksheets/sheet1.xml", xml, strings, styles, date1904);
    }
    // A saved sheet as the next run opens it, with the stylesheet read back from what it saves.
    std::unique_ptr<Worksheet> reopen(const std::string& xml) {
        saved_styles.emplace_back(styles.serialize(), "xl/styles.xml");
        return std::make_unique<Worksheet>("Sheet1", "xl/worksheets/sheet1.xml", xml, strings, saved_styles.back(),
                                           date1904);
    }
};

DateTime at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int micro = 0) {
    return DateTime::from_parts(year, month, day, hour, minute, second, micro);
}

// The attribute `name` of the first <c> of `xml`, or "".
std::string cell_attribute(const std::string& xml, const std::string& name) {
    const std::size_t cell = xml.find("<c ");
    const std::size_t at = xml.find(" " + name + "=\"", cell);
    if (at == std::string::npos || at > xml.find('>', cell)) return {};
    const std::size_t begin = at + name.size() + 3;
    return xml.substr(begin, xml.find('"', begin) - begin);
}

std::string value_text(const std::string& xml) {
    const std::size_t begin = xml.find("<v>") + 3;
    return xml.substr(begin, xml.find("</v>") - begin);
}

struct MoveCase {
    const char* name;
    bool from1904;
    const char* serial;  // as the source holds it
    int style;           // the source cell's format
    DateTime value;      // what it reads as
    const char* stored;  // the destination's <v>, or the ISO text of a t="d" cell
    bool iso;
};

class BetweenDateSystems : public ::testing::TestWithParam<MoveCase> {};

TEST_P(BetweenDateSystems, ValuesKeepWhatTheyShow) {
    const MoveCase& c = GetParam();
    Book source(c.from1904), destination(!c.from1904);
    const auto from = source.open(
        sheet(std::string("<c r=\"A1\" s=\"") + std::to_string(c.style) + "\"><v>" + c.serial + "</v></c>"));
    const CellValue value = from->read(1, 1);
    ASSERT_EQ(value.kind(), CellValue::Kind::date_time);
    EXPECT_EQ(value.as_date_time(), c.value) << value.render();

    const auto to = destination.open(sheet("<c r=\"A1\"><v>5</v></c>"));
    to->store(1, 1, value);
    EXPECT_TRUE(to->read(1, 1) == value);
    const std::string saved = to->serialize();
    EXPECT_EQ(cell_attribute(saved, "t"), c.iso ? "d" : "");
    EXPECT_EQ(value_text(saved), c.stored);
    const std::uint32_t style = static_cast<std::uint32_t>(std::stoul(cell_attribute(saved, "s")));
    // A time of day shows under a time format, anything else under one that shows its date.
    EXPECT_EQ(destination.styles.is_time_of_day_format(style), is_time_of_day(c.value));
    EXPECT_EQ(destination.styles.shows_date(style), !is_time_of_day(c.value));
    const CellValue back = destination.reopen(saved)->read(1, 1);
    EXPECT_TRUE(back.kind() == CellValue::Kind::date_time && back == value) << back.render();
}

INSTANTIATE_TEST_SUITE_P(
    Table, BetweenDateSystems,
    ::testing::Values(
        // From 1900: serials below 1 are times of day, whatever their format.
        MoveCase{"Midnight1900", false, "0", 2, at(1899, 12, 31), "0", false},
        MoveCase{"DayZeroUnderADateFormat", false, "0", 3, at(1899, 12, 31), "0", false},
        MoveCase{"HalfPastOne1900", false, "0.5625", 1, at(1899, 12, 31, 13, 30), "0.5625", false},
        MoveCase{"LastOfDayZero1900", false, "0.999999", 2, at(1899, 12, 31, 23, 59, 59, 913600), "0.999999", false},
        // Dates before 1904 have no 1904 serial: ISO cells.
        MoveCase{"Serial1", false, "1", 3, at(1900, 1, 1), "1900-01-01T00:00:00", true},
        MoveCase{"Serial60", false, "60", 3, at(1900, 2, 28), "1900-02-28T00:00:00", true},
        MoveCase{"Serial61", false, "61", 1, at(1900, 3, 1), "1900-03-01T00:00:00", true},
        MoveCase{"Serial61AndAHalf", false, "61.5", 1, at(1900, 3, 1, 12), "1900-03-01T12:00:00", true},
        MoveCase{"FirstDayOf1904", false, "1462", 3, at(1904, 1, 1), "0", false},
        MoveCase{"FirstDayOf1904WithATime", false, "1462.5625", 1, at(1904, 1, 1, 13, 30), "0.5625", false},
        // From 1904: below 1 a time of day under a time format, 1904-01-01 under a date format.
        MoveCase{"Midnight1904", true, "0", 2, at(1899, 12, 31), "0", false},
        MoveCase{"HalfPastOne1904", true, "0.5625", 2, at(1899, 12, 31, 13, 30), "0.5625", false},
        MoveCase{"LastOfTheDay1904", true, "0.999999", 2, at(1899, 12, 31, 23, 59, 59, 913600), "0.999999", false},
        MoveCase{"Serial0UnderADateFormat", true, "0", 3, at(1904, 1, 1), "1462", false},
        MoveCase{"Serial0AndATimeUnderADateFormat", true, "0.5625", 1, at(1904, 1, 1, 13, 30), "1462.5625", false},
        MoveCase{"Serial1UnderATimeFormat", true, "1.5625", 2, at(1904, 1, 2, 13, 30), "1463.5625", false}),
    [](const ::testing::TestParamInfo<MoveCase>& case_info) { return std::string(case_info.param.name); });

// The cell's own format stays where it shows the value: a time format for a time of day, a date
// format for a date; a date format cannot show a time of day in a 1904 workbook (it would be 1904-01-01).
TEST(DateSystemFormats, ATimeOfDayNeedsATimeFormatAndADateADateFormat) {
    for (const bool date1904 : {false, true}) {
        Book book(date1904);
        const auto worksheet =
            book.open(sheet("<c r=\"A1\" s=\"2\"><v>0.25</v></c><c r=\"B1\" s=\"3\"><v>2</v></c>"
                            "<c r=\"C1\" s=\"2\"><v>0.25</v></c><c r=\"D1\" s=\"1\"><v>2</v></c>"));
        const DateTime time = time_of_day(13 * 3'600'000'000LL);
        const DateTime day = at(2024, 5, 6);
        worksheet->store(1, 1, CellValue::date_time(time));
        worksheet->store(1, 2, CellValue::date_time(time));
        worksheet->store(1, 3, CellValue::date_time(day));
        worksheet->store(1, 4, CellValue::date_time(day));
        const auto saved = book.reopen(worksheet->serialize());
        EXPECT_TRUE(saved->read(1, 1) == CellValue::date_time(time)) << date1904;
        EXPECT_TRUE(saved->read(1, 2) == CellValue::date_time(time)) << date1904;
        EXPECT_TRUE(saved->read(1, 3) == CellValue::date_time(day)) << date1904;
        EXPECT_TRUE(saved->read(1, 4) == CellValue::date_time(day)) << date1904;
        const std::string xml = worksheet->serialize();
        EXPECT_NE(xml.find("<c r=\"A1\" s=\"2\">"), std::string::npos) << xml;
        EXPECT_NE(xml.find("<c r=\"D1\" s=\"1\">"), std::string::npos) << xml;
        EXPECT_EQ(xml.find("<c r=\"B1\" s=\"3\">"), std::string::npos) << xml;
        EXPECT_EQ(xml.find("<c r=\"C1\" s=\"2\">"), std::string::npos) << xml;
    }
}

// A t="d" time of day alone is the same value in both systems.
TEST(DateSystemFormats, IsoTimeOfDayIsATimeOfDayInBothSystems) {
    for (const bool date1904 : {false, true}) {
        Book book(date1904);
        const auto worksheet = book.open(sheet("<c r=\"A1\" t=\"d\"><v>13:30:00</v></c>"));
        EXPECT_TRUE(worksheet->read(1, 1) == CellValue::date_time(at(1899, 12, 31, 13, 30))) << date1904;
    }
}

// The built-in formats of an hour and minutes in East Asian locales (32: h"時"mm"分", 33: with
// seconds) show a time and no date: in a 1904 workbook a serial below 1 under them is a time of
// day, and a time of day stored there keeps the cell's format.
TEST(DateSystemFormats, BuiltInEastAsianTimeFormatsShowATimeOfDay) {
    for (const int id : {32, 33}) {
        SharedStrings strings;
        Styles styles(
            "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
            "<cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"" +
                std::to_string(id) + "\" applyNumberFormat=\"1\"/></cellXfs></styleSheet>",
            "xl/styles.xml");
        Worksheet worksheet("Sheet1", "xl/worksheets/sheet1.xml",
                            sheet("<c r=\"A1\" s=\"1\"><v>0.5625</v></c><c r=\"B1\" s=\"1\"><v>1</v></c>"), strings,
                            styles, true);
        const CellValue half_past_one = CellValue::date_time(at(1899, 12, 31, 13, 30));
        EXPECT_TRUE(worksheet.read(1, 1) == half_past_one) << id << ": " << worksheet.read(1, 1).render();
        worksheet.store(1, 2, half_past_one);
        const std::string xml = worksheet.serialize();
        EXPECT_NE(xml.find("<c r=\"B1\" s=\"1\"><v>0.5625</v></c>"), std::string::npos) << id << ": " << xml;
    }
}

}  // namespace
}  // namespace sheetmerge::workbook
