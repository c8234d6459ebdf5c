#include "roff_text.h"

namespace sheetmerge::man {

std::string roff_text(std::string_view text) {
    std::string roff;
    bool line_start = true;
    for (char c : text) {
        if (line_start && (c == '.' || c == '\'')) {
            roff += "\\&";
        }
        if (c == '\\') {
            roff += "\\e";
        } else {
            roff += c;
        }
        line_start = c == '\n';
    }
    return roff;
}

std::string roff_option(std::string_view form) {
    std::string roff;
    for (char c : roff_text(form)) {
        if (c == '-') {
            roff += "\\-";
        } else {
            roff += c;
        }
    }
    return roff;
}

}  // namespace sheetmerge::man
