#pragma once

// The namespace URIs the parts are read by, each written once: SpreadsheetML's and the
// relationships', in their transitional and strict forms.

#include <string_view>

namespace sheetmerge::workbook {

// SpreadsheetML's main namespace: of worksheets, shared strings, styles and the workbook part.
inline constexpr std::string_view transitional_main_namespace =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view strict_main_namespace = "http://purl.oclc.org/ooxml/spreadsheetml/main";

// The relationships namespace: of the attributes that name a relationship (r:id) and, followed by
// '/' and a kind, of relationship types (".../relationships/worksheet").
inline constexpr std::string_view transitional_relationships_namespace =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view strict_relationships_namespace =
    "http://purl.oclc.org/ooxml/officeDocument/relationships";
// Microsoft's own relationship types, read like the others'.
inline constexpr std::string_view microsoft_relationships_namespace =
    "http://schemas.microsoft.com/office/2006/relationships";

}  // namespace sheetmerge::workbook
