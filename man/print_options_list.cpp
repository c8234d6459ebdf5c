// Prints the manual page's list of options in roff; the build joins it with the
// page's hand-written template.

#include <cstdio>

#include "options_list.h"

int main() {
    const std::string list = sheetmerge::man::options_list();
    return std::fputs(list.c_str(), stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
}
