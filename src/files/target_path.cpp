// Path arithmetic for the file a save replaces: its folder and name, where its symbolic links
// lead, and the names of the files kept beside it while it is saved.

#include "target_path.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "os_error.h"

namespace sheetmerge::files {

std::string folder_of_file(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of_file(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string sibling_path(const std::string& file, const std::string& name) {
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? name : file.substr(0, slash + 1) + name;
}

LinkResolution follow_links(const std::string& path) {
    constexpr int max_links = 40;  // as the kernel's own loop limit
    std::string current = path;
    for (int i = 0; i < max_links; ++i) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {current, {}};
        std::string link(PATH_MAX, '\0');
        long length = ::readlink(current.c_str(), link.data(), link.size());
        if (length < 0) {
            int e = errno;
            return {{}, "cannot read the symbolic link \"" + current + "\": " + os_reason(e)};
        }
        link.resize(static_cast<std::size_t>(length));
        current = (link.front() == '/' || current.find('/') == std::string::npos)
                      ? link
                      : folder_of_file(current) + "/" + link;
    }
    return {{}, "too many levels of symbolic links"};
}

std::optional<std::string> canonical_file(const std::string& path) { return canonical_file(follow_links(path)); }

std::optional<std::string> canonical_file(const LinkResolution& resolved) {
    if (resolved.file.empty()) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> folder(::realpath(folder_of_file(resolved.file).c_str(), nullptr),
                                                       &std::free);
    if (!folder) return std::nullopt;
    const std::string name = name_of_file(resolved.file);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const std::string base(folder.get());
    return base == "/" ? "/" + name : base + "/" + name;
}

std::string hidden_sibling(const std::string& file, std::string_view suffix) {
    std::string name = name_of_file(file);
    const std::size_t room = NAME_MAX - 1 - suffix.size();
    if (name.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return folder_of_file(file) + "/." + name + std::string(suffix);
}

}  // namespace sheetmerge::files
