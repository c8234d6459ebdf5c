#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sheetmerge::files {

// The folder of a file's path ("." for a bare name, "/" for a file at the root).
std::string folder_of_file(const std::string& path);

// The last component of a file's path.
std::string name_of_file(const std::string& path);

// Where symbolic links lead: `file` is the file they finally name (which may not exist yet), or,
// when a link cannot be read or links loop, `problem` says why and `file` is empty.
struct LinkResolution {
    std::string file;
    std::string problem;
};
LinkResolution follow_links(const std::string& path);

// One spelling per file: links followed, then the folder made absolute and free of "." and "..".
// Two paths name the same file exactly when these agree (hard links aside). nullopt when the path
// cannot be resolved (a broken link chain, a folder that does not exist).
std::optional<std::string> canonical_file(const std::string& path);
// The same for a path whose links are already followed: `resolved` is what follow_links gave.
std::optional<std::string> canonical_file(const LinkResolution& resolved);

// The path of the file `name` in the folder of `file`, with the folder spelled as `file` spells it
// (a bare name for a file given without a folder).
std::string sibling_path(const std::string& file, const std::string& name);

// "<folder>/.<name><suffix>": a hidden file beside `file`, the name cut (at a character boundary)
// so the whole fits in a file name.
std::string hidden_sibling(const std::string& file, std::string_view suffix);

}  // namespace sheetmerge::files
