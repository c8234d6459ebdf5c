// Path arithmetic for the file a save replaces: its folder and name, where its symbolic links
// lead, and the names of the files kept beside it while it is saved.

#include "target_path.h"

#include "platform.h"

namespace sheetmerge::files {
namespace {

// Where the last separator after the root of `path` is; npos when there is none.
std::size_t last_separator(const std::string& path) {
    const std::size_t root = platform::root_length(path);
    for (std::size_t i = path.size(); i > root; --i)
        if (platform::is_separator(path[i - 1])) return i - 1;
    return std::string::npos;
}

// Whether `path` names a folder at all (a root or a separator anywhere), rather than a bare name.
bool names_a_folder(const std::string& path) {
    if (platform::root_length(path) > 0) return true;
    for (char c : path)
        if (platform::is_separator(c)) return true;
    return false;
}

}  // namespace

std::string folder_of_file(const std::string& path) {
    const std::size_t root = platform::root_length(path);
    std::size_t slash = last_separator(path);
    if (slash == std::string::npos) return root > 0 ? path.substr(0, root) : ".";
    return path.substr(0, slash);
}

std::string name_of_file(const std::string& path) {
    std::size_t slash = last_separator(path);
    const std::size_t start = slash == std::string::npos ? platform::root_length(path) : slash + 1;
    return path.substr(start);
}

std::string sibling_path(const std::string& file, const std::string& name) {
    const std::size_t slash = last_separator(file);
    const std::size_t end = slash == std::string::npos ? platform::root_length(file) : slash + 1;
    return file.substr(0, end) + name;
}

LinkResolution follow_links(const std::string& path) {
    constexpr int max_links = 40;  // as the kernel's own loop limit
    std::string current = path;
    for (int i = 0; i < max_links; ++i) {
        platform::Link link = platform::read_link(current);
        if (link.kind == platform::Link::Kind::none) return {current, {}};
        if (link.kind == platform::Link::Kind::failed)
            return {{}, "cannot read the symbolic link \"" + current + "\": " + platform::reason(link.error)};
        current = (platform::is_absolute(link.target) || !names_a_folder(current))
                      ? link.target
                      : platform::join_path(folder_of_file(current), link.target);
    }
    return {{}, "too many levels of symbolic links"};
}

std::optional<std::string> canonical_file(const std::string& path) { return canonical_file(follow_links(path)); }

std::optional<std::string> canonical_file(const LinkResolution& resolved) {
    if (resolved.file.empty()) return std::nullopt;
    const std::optional<std::string> folder = platform::real_folder(folder_of_file(resolved.file));
    if (!folder) return std::nullopt;
    std::string name = name_of_file(resolved.file);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    name = platform::real_name(*folder, name);
    return *folder == "/" ? "/" + name : platform::join_path(*folder, name);
}

std::string hidden_sibling(const std::string& file, std::string_view suffix) {
    std::string name = name_of_file(file);
    const std::size_t room = platform::longest_name - 1 - suffix.size();
    if (name.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return platform::join_path(folder_of_file(file), "." + name + std::string(suffix));
}

}  // namespace sheetmerge::files
