#pragma once

#include <optional>
#include <string>

namespace sheetmerge::files {

// The file a save replaces, resolved once. Every step of a save is handed this one value and
// resolves nothing again: the lock against other runs, the look for a spreadsheet program's lock
// file, the check of the name's extension and the atomic replacement. So a symbolic link changed
// while the run goes on cannot send those steps to different files: the file resolved here is the
// one locked, checked and replaced, whatever the link leads to by then.
//
// Resolving fails on nothing. A link that cannot be followed is kept as link_problem() and the
// save reports it where it always has, after the checks before it; a folder that does not exist
// leaves canonical() empty, and the lock and the save deal with that as before.
class SaveTarget {
public:
    // `given` is the target as the user gave it; `opened_from` the path the workbook to be saved
    // was opened from, as it was given to the open.
    static SaveTarget resolve(const std::string& given, const std::string& opened_from);
    // A target compared with no opened file: a file written from scratch.
    static SaveTarget resolve(const std::string& given);

    // The target as the user gave it; messages name it so.
    const std::string& given() const { return given_; }
    // The file its chain of symbolic links leads to (given() itself when it is no link), which may
    // not exist yet; empty when the links cannot be followed.
    const std::string& file() const { return file_; }
    // Why the links cannot be followed; empty when they can.
    const std::string& link_problem() const { return link_problem_; }
    // The file's one spelling, absolute and with no link in it (see canonical_file); nullopt when
    // it cannot be resolved (a broken link chain, a folder that does not exist).
    const std::optional<std::string>& canonical() const { return canonical_; }
    // Where the file system is asked about the file and where it is replaced: canonical() when
    // there is one, else file(). A link to a folder on the way, changed later, moves nothing either.
    const std::string& real_path() const { return canonical_ ? *canonical_ : file_; }

    // Whether the target is the file the workbook was opened from: the same path, or one
    // canonical name for both. Saving over that file is saving in place, however it is spelt.
    bool is_opened_file() const { return is_opened_file_; }
    // The path the workbook was opened from; nullopt for a file written from scratch.
    const std::optional<std::string>& opened_from() const { return opened_from_; }

private:
    SaveTarget() = default;

    std::string given_;
    std::string file_;
    std::string link_problem_;
    std::optional<std::string> canonical_;
    bool is_opened_file_ = false;
    std::optional<std::string> opened_from_;
};

}  // namespace sheetmerge::files
