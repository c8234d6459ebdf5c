#pragma once

// The text content of an element, read through the scanner (xml_scan.h) and decoded as
// character data (xml_text.h).

#include <string>

#include "xml_scan.h"

namespace sheetmerge::workbook::xml {

// Appends the text of the element opened by `start` (text and CDATA, references and _xHHHH_
// escapes decoded; comments, processing instructions and nested elements left out) and consumes
// the element through its end tag.
void append_element_text(Scanner& scanner, const Token& start, std::string& out);
// Appends the text of a string item (<si> or <is>): its <t>, or the <t> of each <r> run, in order;
// phonetic runs (<rPh>) and properties are left out. Consumes the element through its end tag.
void append_rich_text(Scanner& scanner, const Token& start, const NamespacePrefixes& main, std::string& out);

}  // namespace sheetmerge::workbook::xml
