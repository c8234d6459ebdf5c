#pragma once

#include <memory>
#include <string>
#include <vector>

#include "save_target.h"

namespace sheetmerge::workbook {

class Worksheet;

// An .xlsx workbook read whole into memory. Only the parts the merge needs are parsed; every
// other entry is carried as its compressed bytes and copied unchanged on save.
class Workbook {
public:
    // Throws Error naming the path and the problem.
    /// Used by tests, the fuzz targets and the benchmark.
    static std::unique_ptr<Workbook> open(const std::string& path);
    // The same as open(path), then worksheet(sheet_name), with the same failures in that order;
    // the shared strings are read while the worksheet is inflated and indexed.
    static std::unique_ptr<Workbook> open(const std::string& path, const std::string& sheet_name);
    // The same, reading the file `file` that `path` was resolved to, and naming `path` in every
    // message: a save in place then replaces the very file it read, whatever a link leads to by then.
    static std::unique_ptr<Workbook> open(const std::string& path, const std::string& sheet_name,
                                          const std::string& file);
    ~Workbook();
    Workbook(const Workbook&) = delete;
    Workbook& operator=(const Workbook&) = delete;

    // The names of all sheets, in workbook order (worksheets, chartsheets and the like).
    /// Used by the fuzz targets.
    std::vector<std::string> sheet_names() const;

    // The worksheet of that name; throws Error listing the sheets the workbook has, or saying
    // that the name is a chartsheet or dialog sheet.
    Worksheet& worksheet(const std::string& name);

    // Writes the workbook atomically to `target`, resolved against the path this workbook was
    // opened from; throws Error naming the target as given. A target that a spreadsheet program
    // has open (its lock file is beside it) or that is write-protected is refused before anything
    // is written, and so is a target other than the file it was opened from whose extension is
    // .xlsx, .xlsm, .xltx or .xltm but not the one its content needs, and so are changes through
    // two sheet names that the workbook gives one part. Every check and the replacement concern
    // the file the target was resolved to; nothing resolves it again. What the save made is
    // checked before it replaces the target: the rebuilt rows as they are made, then the written
    // file read back; a workbook that fails (a fault of the tool) replaces nothing and the Error
    // says which part failed and why.
    void save(const files::SaveTarget& target) const;
    // The same for a target resolved now, against the path this workbook was opened from.
    void save(const std::string& path) const;

    // For a workbook that is only read from the worksheets opened so far: frees the file's bytes.
    // Afterwards worksheet() gives only those sheets and save() throws.
    void release_file();

    // Frees what the workbook holds in memory; nothing may be used afterwards but the destructor.
    /// Used by tests and the benchmark.
    void release();

private:
    Workbook();
    static std::unique_ptr<Workbook> open_all_but_strings(const std::string& path, const std::string& file);
    void save_checked(const files::SaveTarget& target) const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sheetmerge::workbook
