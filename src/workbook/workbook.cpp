// An .xlsx workbook: opening the package, finding its worksheets, and saving it back with only
// what changed rewritten.

#include "workbook.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <map>
#include <pugixml.hpp>
#include <set>

#include "atomic_file.h"
#include "error.h"
#include "namespaces.h"
#include "office_lock.h"
#include "package.h"
#include "parallel_tasks.h"
#include "save_check_fault.h"
#include "saved_archive_check.h"
#include "shared_strings.h"
#include "styles.h"
#include "thread_count.h"
#include "worksheet.h"
#include "xml_scan.h"
#include "zip_reader.h"
#include "zip_writer.h"

namespace sheetmerge::workbook {
namespace {

using xml::local_name;

constexpr std::string_view root_relationships_part = "_rels/.rels";
constexpr std::string_view styles_content_type =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";
constexpr std::string_view relationships_content_type = "application/vnd.openxmlformats-package.relationships+xml";
// Strict and transitional packages bind r:id to different namespace URIs. relationship_id_of
// accepts either, so both kinds of workbook open through the same code.
constexpr std::array relationships_namespaces = {transitional_relationships_namespace, strict_relationships_namespace};

// One <sheet> element of the workbook part. The records keep document order, which
// workbook_part_read relies on when it compares the list read back after a save with this one.
// relationship_id is empty when the element has no id attribute in a relationships namespace.
struct SheetRecord {
    std::string name;
    std::string relationship_id;
};

[[noreturn]] void throw_not_a_workbook(const std::string& path, std::string_view why) {
    throw Error(fmt::format("File \"{}\" is a zip archive but not an .xlsx workbook ({})", path, why));
}

const ArchiveEntry& find_part(const Archive& archive, std::string_view part_name) {
    const ArchiveEntry* entry = archive.find(part_name);
    if (entry == nullptr)
        throw Error(fmt::format("File \"{}\": the part \"{}\" is missing", archive.path(), part_name));
    return *entry;
}

std::string read_part(const Archive& archive, std::string_view part_name) {
    return archive.inflate(find_part(archive, part_name));
}

// A part that may be large (a worksheet, the shared strings), in a buffer that is not zero-filled
// first.
ByteBuffer read_large_part(const Archive& archive, std::string_view part_name) {
    return archive.inflate_buffer(find_part(archive, part_name));
}

// The namespace URI bound to `prefix` ("r" for r:id) where `node` is.
std::string_view namespace_of_prefix(pugi::xml_node node, std::string_view prefix) {
    // The search climbs from the node through its ancestors, so the nearest declaration wins, as
    // XML scoping requires. It ends at the null node above the document, and an undeclared prefix
    // gives an empty view. The view points into the document's memory and must not outlive it.
    const std::string attribute = fmt::format("xmlns:{}", prefix);
    for (; node; node = node.parent())
        if (pugi::xml_attribute a = node.attribute(attribute.c_str())) return a.value();
    return {};
}

// The element's relationship id attribute (r:id, with whatever prefix names that namespace).
std::string relationship_id_of(const pugi::xml_node& element) {
    // For r:id="rId3" the colon is at 1, the rest is "id" and the prefix "r" is resolved through
    // the xmlns:r declaration in scope. An attribute without a prefix, such as sheetId, is passed
    // over. The value is returned as a string of its own, so it outlasts the parsed document.
    for (pugi::xml_attribute a : element.attributes()) {
        std::string_view name = a.name();
        std::size_t colon = name.find(':');
        if (colon == std::string_view::npos || name.substr(colon + 1) != "id") continue;
        std::string_view uri = namespace_of_prefix(element, name.substr(0, colon));
        for (std::string_view known : relationships_namespaces)
            if (uri == known) return a.value();
    }
    return {};
}

// Compares local names, so <x:sheets> is found as "sheets". With no match it returns pugixml's
// null node, whose children are an empty range and whose attributes read as empty text; that is
// why callers can chain calls on the result without testing it.
pugi::xml_node child_element(const pugi::xml_node& parent, std::string_view name) {
    for (pugi::xml_node node : parent.children())
        if (node.type() == pugi::node_element && local_name(node.name()) == name) return node;
    return {};
}

// An empty document has a null root element with an empty name, so it fails this test as well.
// Opening and the check of a save both go through here and so accept the same roots.
pugi::xml_node workbook_root(const pugi::xml_document& document, const std::string& part_name) {
    pugi::xml_node root = document.document_element();
    if (local_name(root.name()) != "workbook")
        throw Error(
            fmt::format("part \"{}\" is not valid: its root element is <{}>, not <workbook>", part_name, root.name()));
    return root;
}

// A workbook without <sheets> gives an empty list rather than an error: the loop then runs over
// the children of a null node. worksheet() later reports the missing name.
std::vector<SheetRecord> read_sheet_list(const pugi::xml_node& workbook) {
    std::vector<SheetRecord> sheets;
    for (pugi::xml_node node : child_element(workbook, "sheets").children())
        if (node.type() == pugi::node_element && local_name(node.name()) == "sheet")
            sheets.push_back({node.attribute("name").value(), relationship_id_of(node)});
    return sheets;
}

// The two spellings are those an XML boolean has for true. A missing <workbookPr> or attribute
// reads as empty text and so means false.
bool read_date1904(const pugi::xml_node& workbook) {
    std::string_view value = child_element(workbook, "workbookPr").attribute("date1904").value();
    return value == "1" || value == "true";
}

// Asks the reader to recalculate on open: fullCalcOnLoad="1" on <calcPr>, which is added at its
// place in the schema's element order when missing.
void set_full_calc_on_load(pugi::xml_node workbook) {
    // Elements that follow <calcPr> in the schema's sequence. A new <calcPr> has to stand before
    // the first of these that is present, since readers that validate the order may reject it
    // elsewhere.
    static constexpr std::array elements_after_calc = {"oleSize",        "customWorkbookViews", "pivotCaches",
                                                       "smartTagPr",     "smartTagTypes",       "webPublishing",
                                                       "fileRecoveryPr", "webPublishObjects",   "extLst"};
    pugi::xml_node calc = child_element(workbook, "calcPr");
    if (!calc) {
        std::string_view root_name = workbook.name();
        // The new element takes the root's prefix, so that it falls in the same namespace. For
        // "x:workbook" the size is 10 and the local name's 8, which leaves "x:" and gives
        // "x:calcPr"; for "workbook" nothing is left and the name is "calcPr".
        const std::string name =
            fmt::format("{}calcPr", root_name.substr(0, root_name.size() - local_name(root_name).size()));
        pugi::xml_node before;
        // Stops at the first child that must come after <calcPr>. With the children sheets,
        // definedNames, extLst the new element goes before extLst; when none of the listed
        // elements is present, it is appended at the end.
        for (pugi::xml_node node : workbook.children()) {
            if (node.type() != pugi::node_element) continue;
            for (std::string_view later : elements_after_calc)
                if (local_name(node.name()) == later) before = node;
            if (before) break;
        }
        calc = before ? workbook.insert_child_before(name.c_str(), before) : workbook.append_child(name.c_str());
    }
    // An existing attribute is overwritten, even one that says "0", and the other attributes of
    // <calcPr> stay as they are.
    pugi::xml_attribute full = calc.attribute("fullCalcOnLoad");
    if (!full) full = calc.append_attribute("fullCalcOnLoad");
    full.set_value("1");
}

std::string_view describe_sheet_kind(std::string_view kind) {
    if (kind == "chartsheet") return "a chartsheet";
    if (kind == "dialogsheet") return "a dialog sheet";
    if (kind == "xlMacrosheet" || kind == "xlIntlMacrosheet") return "a macro sheet";
    return "not a worksheet";
}

// A part name not used by any entry: <folder><stem>.xml, else with a number after the stem.
std::string unused_part_name(const Archive& archive, std::string_view folder, std::string_view stem) {
    // For the folder "xl/" and stem "styles" the names tried are xl/styles.xml, xl/styles1.xml,
    // xl/styles2.xml and so on. The loop ends because the archive has a finite number of entries.
    for (int n = 0;; ++n) {
        std::string name = n == 0 ? fmt::format("{}{}.xml", folder, stem) : fmt::format("{}{}{}.xml", folder, stem, n);
        if (archive.find(name) == nullptr) return name;
    }
}

}  // namespace

// What opening learns, filled in a fixed order: read_package finds the workbook part,
// read_workbook_part the sheets and relationships, and read_styles and read_shared_strings follow
// those relationships. The worksheets are opened on demand and kept by name, each holding its own
// changes until a save collects them.
struct Workbook::Impl {
    std::string path;
    Archive archive;
    bool file_released = false;  // the archive's bytes are gone: only opened sheets can be read
    std::string workbook_part;
    std::string office_document_type;   // tells a strict package from a transitional one
    std::string workbook_content_type;  // of the workbook part, from [Content_Types].xml
    std::string workbook_relationships_part;
    Relationships workbook_relationships;
    std::vector<SheetRecord> sheets;
    bool date1904 = false;
    // Also set when the relationship names a part the archive lacks. A save that needs styles then
    // writes them under that name, and the relationship already there serves for it.
    std::string styles_part;  // empty when the workbook has no styles relationship
    SharedStrings shared_strings;
    Styles styles;
    // Declared after what they refer to (styles, shared strings), so destroyed before it.
    std::map<std::string, std::unique_ptr<Worksheet>> worksheets;

    void read_package();
    void read_workbook_part();
    void read_styles();
    void read_shared_strings();
    std::string sheet_names() const;
    // A fresh copy of the workbook part's relationships, to change for one save.
    Relationships fresh_relationships() const;
};

void Workbook::Impl::read_package() {
    if (archive.find(ContentTypes::part_name) == nullptr) throw_not_a_workbook(path, "it has no [Content_Types].xml");
    std::string types_xml = read_part(archive, ContentTypes::part_name);
    const ContentTypes types = in_file(path, [&] { return ContentTypes(types_xml); });

    if (archive.find(root_relationships_part) == nullptr) throw_not_a_workbook(path, "it has no workbook part");
    std::string root_xml = read_part(archive, root_relationships_part);
    // The source part is empty because these relationships belong to the package as a whole, not
    // to one of its parts.
    Relationships root =
        in_file(path, [&] { return Relationships(root_xml, std::string(root_relationships_part), ""); });
    const Relationship* office_document = root.find_kind("officeDocument");
    if (office_document == nullptr || archive.find(office_document->target) == nullptr)
        throw_not_a_workbook(path, "it has no workbook part");
    // The strings are copied because office_document points into root, which ends with this
    // function.
    workbook_part = office_document->target;
    office_document_type = office_document->type;
    workbook_content_type = types.content_type(workbook_part);
}

// Needs workbook_part from read_package. The relationships part is optional here: a workbook
// without one still opens, and a sheet asked for later fails in worksheet() with a message naming
// the relationship it lacks.
void Workbook::Impl::read_workbook_part() {
    std::string xml = read_part(archive, workbook_part);
    auto document = in_file(path, [&] { return parse_part_xml(xml, workbook_part); });
    pugi::xml_node root = in_file(path, [&] { return workbook_root(*document, workbook_part); });
    sheets = read_sheet_list(root);
    date1904 = read_date1904(root);

    // Kept even when the archive has no such part, because error messages name it and a save may
    // have to create it.
    workbook_relationships_part = relationships_part_name(workbook_part);
    if (archive.find(workbook_relationships_part) != nullptr) {
        std::string rels_xml = read_part(archive, workbook_relationships_part);
        workbook_relationships =
            in_file(path, [&] { return Relationships(rels_xml, workbook_relationships_part, workbook_part); });
    }
}

// Neither a missing relationship nor a missing part is an error; the default Styles stays in
// place. This has to run before a worksheet is opened, since a worksheet is given a reference to
// this object.
void Workbook::Impl::read_styles() {
    if (const Relationship* r = workbook_relationships.find_kind("styles")) {
        styles_part = r->target;
        if (archive.find(styles_part) != nullptr) {
            std::string xml = read_part(archive, styles_part);
            styles = in_file(path, [&] { return Styles(xml, styles_part); });
        }
    }
}

void Workbook::Impl::read_shared_strings() {
    if (const Relationship* r = workbook_relationships.find_kind("sharedStrings")) {
        if (archive.find(r->target) != nullptr) {
            const ByteBuffer xml = read_large_part(archive, r->target);
            // Assigned into the existing member, not put in a new object: a worksheet being opened
            // at the same time by the other task of open() may already refer to shared_strings,
            // and that reference has to stay good.
            shared_strings = in_file(path, [&] { return SharedStrings(xml, r->target); });
        }
    }
}

// Text for an error message: two sheets give "Data", "Totals" with their quotes, and an empty list
// gives the words no sheets.
std::string Workbook::Impl::sheet_names() const {
    std::string names;
    for (const SheetRecord& sheet : sheets) names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", sheet.name);
    return names.empty() ? "no sheets" : names;
}

Relationships Workbook::Impl::fresh_relationships() const {
    // With no relationships part to read, the copy starts empty and knows only which part it
    // belongs to. Otherwise the part is read from the archive again, so this needs the archive's
    // bytes still loaded.
    if (archive.find(workbook_relationships_part) == nullptr) return Relationships(workbook_part);
    return Relationships(read_part(archive, workbook_relationships_part), workbook_relationships_part, workbook_part);
}

Workbook::Workbook() : impl_(std::make_unique<Impl>()) {}
Workbook::~Workbook() = default;

// The file read and its package, workbook part and styles: everything but the shared strings.
std::unique_ptr<Workbook> Workbook::open_all_but_strings(const std::string& path, const std::string& file) {
    std::unique_ptr<Workbook> workbook(new Workbook());
    Impl& w = *workbook->impl_;
    // path is the name used in messages and compared with the save target's; file is where the
    // bytes are read from. The two differ only when the caller passes a separate file. Each read
    // step below uses what the one before it stored, so their order is fixed.
    w.path = path;
    w.archive = Archive::read_file(file, path);
    w.read_package();
    w.read_workbook_part();
    w.read_styles();
    return workbook;
}

std::unique_ptr<Workbook> Workbook::open(const std::string& path) {
    // No worksheet is opened here; worksheet() reads each one when it is first asked for.
    std::unique_ptr<Workbook> workbook = open_all_but_strings(path, path);
    workbook->impl_->read_shared_strings();
    return workbook;
}

// The shared strings and the worksheet are the two large parts, and opening the worksheet reads
// nothing of the strings (its cells are read later): they are read side by side. The failures
// are reported as in that order: the strings' first, the worksheet's only when the strings read.
std::unique_ptr<Workbook> Workbook::open(const std::string& path, const std::string& sheet_name) {
    return open(path, sheet_name, path);
}

std::unique_ptr<Workbook> Workbook::open(const std::string& path, const std::string& sheet_name,
                                         const std::string& file) {
    std::unique_ptr<Workbook> workbook = open_all_but_strings(path, file);
    Impl& w = *workbook->impl_;
    // One slot for each task. A task writes only its own slot and the slots are read after both
    // have finished, so they need no lock. The tasks also fill different members, shared_strings
    // and worksheets, and only read the archive they share.
    std::exception_ptr failures[2];
    // With one usable thread the minimum is 1, so both tasks run without a second thread; more
    // than two would have nothing to do.
    run_tasks(2, std::min(usable_threads(), 2u), [&](std::size_t task) {
        try {
            if (task == 0)
                w.read_shared_strings();
            else
                workbook->worksheet(sheet_name);
        } catch (...) {
            failures[task] = std::current_exception();
        }
    });
    // Going by task index, not by which failed first in time, makes the reported error the same
    // from run to run.
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
    return workbook;
}

std::vector<std::string> Workbook::sheet_names() const {
    std::vector<std::string> names;
    for (const SheetRecord& s : impl_->sheets) names.push_back(s.name);
    return names;
}

// Goes from the sheet's name to its record, from there to the relationship and then to the part. A
// sheet opened before is returned at once, ahead of the file_released test, which is why it can
// still be used after release_file(). The reference stays good until release() or the workbook's
// end.
Worksheet& Workbook::worksheet(const std::string& name) {
    Impl& w = *impl_;
    if (auto found = w.worksheets.find(name); found != w.worksheets.end()) return *found->second;

    const SheetRecord* sheet = nullptr;
    // The first sheet of that name wins. The comparison is exact, letter case included.
    for (const SheetRecord& s : w.sheets)
        if (s.name == name) {
            sheet = &s;
            break;
        }
    if (sheet == nullptr)
        throw Error(fmt::format("Worksheet \"{}\" not found in file \"{}\"; the workbook has: {}", name, w.path,
                                w.sheet_names()));
    const Relationship* r = w.workbook_relationships.find_id(sheet->relationship_id);
    if (r == nullptr)
        throw Error(fmt::format("File \"{}\": sheet \"{}\" refers to relationship \"{}\", which \"{}\" lacks", w.path,
                                name, sheet->relationship_id, w.workbook_relationships_part));
    std::string_view kind = relationship_kind(r->type);
    if (kind != "worksheet")
        throw Error(
            fmt::format("Sheet \"{}\" in file \"{}\" is {}, not a worksheet", name, w.path, describe_sheet_kind(kind)));
    // Tested before the archive is searched: after release_file() the archive is empty, and the
    // lookup below would wrongly blame the file for a missing part.
    if (w.file_released)
        throw Error(
            fmt::format("internal error: worksheet \"{}\" of file \"{}\" was asked for after the file was "
                        "let go",
                        name, w.path));
    if (w.archive.find(r->target) == nullptr)
        throw Error(
            fmt::format("File \"{}\": the part \"{}\" of worksheet \"{}\" is missing", w.path, r->target, name));

    ByteBuffer xml = read_large_part(w.archive, r->target);
    auto sheet_object = in_file(w.path, [&] {
        // The worksheet takes over the XML buffer but is handed the shared strings and styles that
        // belong to this Impl, so it must not outlive them.
        return std::make_unique<Worksheet>(name, r->target, std::move(xml), w.shared_strings, w.styles, w.date1904);
    });
    // Stored only once the construction has succeeded, so a sheet that fails to parse leaves no
    // empty entry for a later call to find. Two sheet names that lead to the same part get an
    // object each; save_checked deals with that case.
    return *(w.worksheets[name] = std::move(sheet_object));
}

// ---------------------------------------------------------------------------------------------
// Saving

namespace {

// What a save writes instead of the archive's entries: replaced parts, dropped parts, new parts
// (appended after the copied ones).
std::string_view folder_of(std::string_view part) {
    // "xl/workbook.xml" has its last slash at 2, so three characters, "xl/", are kept with the
    // slash included. A part at the package root gives an empty folder.
    std::size_t slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
}

// Gathers the new content of one save without touching the archive. entries() and saved() go
// through the archive and the additions in the same order, so what is written and what is checked
// line up; a change to one has to be made in the other. A part in dropped is left out even if it
// was also replaced.
struct SavePlan {
    std::map<std::string, CompressedContent> replaced;
    std::set<std::string> dropped;
    std::vector<CompressedContent> added;

    void put(const Archive& archive, const std::string& part, std::string_view content) {
        put(archive, compress_content(part, content));
    }

    void put(const Archive& archive, const Worksheet& sheet) {
        // Hands the serializer to compress_content as a callback that feeds a sink, so the sheet's
        // XML need not exist as one string.
        const auto produce = [&](ByteSink& sink) { sheet.serialize(sink); };
        // The sheet's XML is its entry inflated, so what the save keeps of it can keep its blocks.
        if (const ArchiveEntry* original = archive.find(sheet.part_name()))
            put(archive, compress_content(sheet.part_name(), produce, *original));
        else
            put(archive, compress_content(sheet.part_name(), produce));
    }

    void put(const Archive& archive, CompressedContent compressed) {
        // Copied before compressed is moved from, as the map key must not refer to a string inside
        // the object being moved.
        const std::string part = compressed.entry.name;
        // A part the archive already has keeps its place among the entries; a new one goes to the
        // end. Putting an existing part again replaces the earlier content, but a new part is
        // simply appended, so each new part is to be put once in a plan.
        if (archive.find(part) != nullptr)
            replaced.insert_or_assign(part, std::move(compressed));
        else
            added.push_back(std::move(compressed));
    }

    // The result holds pointers into the archive, replaced and added. None of them may change, and
    // release_bytes() must not run, until the archive has been written.
    std::vector<OutputEntry> entries(const Archive& archive) const {
        std::vector<OutputEntry> out;
        for (const ArchiveEntry& entry : archive.entries()) {
            if (dropped.count(entry.name)) continue;
            auto found = replaced.find(entry.name);
            out.push_back({found != replaced.end() ? &found->second.entry : &entry, {}, {}});
        }
        for (const CompressedContent& content : added) out.push_back({&content.entry, {}, {}});
        return out;
    }

    // The same entries as the check of the written archive compares them.
    std::vector<SavedEntry> saved(const Archive& archive) const {
        // An entry copied from the original carries its compressed bytes for comparison. A new one
        // leaves that view empty, because its bytes are freed before the check runs; its sizes,
        // CRC and chunks stand in for them.
        const auto fields = [](const ArchiveEntry& e, bool anew) {
            return SavedEntry{e.name,
                              e.method,
                              e.crc32,
                              e.uncompressed_size,
                              e.compressed.size(),
                              anew,
                              anew ? std::string_view() : e.compressed,
                              {}};
        };
        const auto fresh = [&](const CompressedContent& content) {
            SavedEntry entry = fields(content.entry, true);
            entry.chunks = content.chunks;
            return entry;
        };
        std::vector<SavedEntry> out;
        for (const ArchiveEntry& entry : archive.entries()) {
            if (dropped.count(entry.name)) continue;
            auto found = replaced.find(entry.name);
            out.push_back(found != replaced.end() ? fresh(found->second) : fields(entry, false));
        }
        for (const CompressedContent& content : added) out.push_back(fresh(content));
        return out;
    }

    // Frees the new content once it is written.
    void release_bytes() {
        // The map and vector keep their elements and only the content is emptied, so sizes and
        // names taken from the entries before this call cannot be taken again after it.
        for (auto& [name, content] : replaced) content = CompressedContent();
        for (CompressedContent& content : added) content = CompressedContent();
    }
};

// A save that failed its check: the target stays as it was (nothing replaced it).
Error failed_check(const files::SaveTarget& target, const SaveCheckFault& fault) {
    // The overload with an error code does not throw, so a failing query cannot hide the fault
    // being reported. The answer only picks the wording of the message.
    std::error_code error;
    const bool exists = std::filesystem::exists(target.real_path(), error);
    return Error(fmt::format("Cannot save to \"{}\": the saved workbook failed its check ({}: {}); {}", target.given(),
                             fault.part(), fault.reason(),
                             exists ? "the file was left as it was" : "nothing was saved"));
}

// How the check of a save reads back each part it rewrote, with the parsers an open uses, and what
// it must find there: what the save meant to write.
RewrittenPart content_types_part(const ContentTypes& types, const std::vector<SavedEntry>& entries) {
    // The check compares the type each saved entry resolves to, not the XML text, so overrides and
    // defaults count by their effect. The lambda refers to the caller's types and entries, which
    // must live until the check has run.
    return {std::string(ContentTypes::part_name), [&types, &entries](std::string_view text) {
                const ContentTypes read(text);
                for (const SavedEntry& entry : entries)
                    if (read.content_type(entry.name) != types.content_type(entry.name))
                        throw Error(fmt::format("it gives part \"{}\" the content type \"{}\", not \"{}\"", entry.name,
                                                read.content_type(entry.name), types.content_type(entry.name)));
            }};
}

RewrittenPart relationships_part(const std::string& part, const std::string& source_part,
                                 const Relationships& relationships) {
    // Compares ids, types, targets and the external flag one by one and in order. std::equal with
    // both ends given also fails when the counts differ.
    return {part, [&part, &source_part, &relationships](std::string_view text) {
                const Relationships read(text, part, source_part);
                const std::vector<Relationship>& got = read.all();
                const std::vector<Relationship>& meant = relationships.all();
                const auto same = [](const Relationship& a, const Relationship& b) {
                    return a.id == b.id && a.type == b.type && a.target == b.target && a.external == b.external;
                };
                if (!std::equal(got.begin(), got.end(), meant.begin(), meant.end(), same))
                    throw Error(
                        fmt::format("it holds {} relationships that are not the {} written", got.size(), meant.size()));
            }};
}

RewrittenPart workbook_part_read(const std::string& part, const std::vector<SheetRecord>& sheets, bool date1904) {
    // date1904 is captured by value because the parameter ends with this call, while part and
    // sheets refer to objects of the caller that outlast the check.
    return {part, [&part, &sheets, date1904](std::string_view text) {
                const auto document = parse_part_xml(text, part);
                const pugi::xml_node root = workbook_root(*document, part);
                const std::vector<SheetRecord> read = read_sheet_list(root);
                if (!std::equal(read.begin(), read.end(), sheets.begin(), sheets.end(),
                                [](const SheetRecord& a, const SheetRecord& b) {
                                    return a.name == b.name && a.relationship_id == b.relationship_id;
                                }))
                    throw Error("its sheets are not those of the workbook");
                if (read_date1904(root) != date1904) throw Error("its date system is not the workbook's");
                // Holds because this check is added only when a sheet changed, which is also when
                // set_full_calc_on_load has run. A missing <calcPr> reads as empty text and fails
                // too.
                if (std::string_view(child_element(root, "calcPr").attribute("fullCalcOnLoad").value()) != "1")
                    throw Error("it does not ask for the formulas to be recalculated");
            }};
}

RewrittenPart styles_part(const std::string& part, const Styles& styles) {
    return {part, [&part, &styles](std::string_view text) {
                const Styles read(text, part);
                // The counts are compared first, so that each index in the loop below exists on
                // both sides. format_count includes the clones added since opening, so those are
                // checked as well.
                if (read.format_count() != styles.format_count())
                    throw Error(
                        fmt::format("it holds {} cell formats, not {}", read.format_count(), styles.format_count()));
                for (std::uint32_t xf = 0; xf < styles.format_count(); ++xf)
                    if (read.is_date(xf) != styles.is_date(xf) ||
                        read.is_time_of_day_format(xf) != styles.is_time_of_day_format(xf))
                        throw Error(fmt::format("its cell format {} shows values otherwise than meant", xf));
            }};
}

// Excel refuses to open a workbook whose file name's extension does not fit its content (macros
// under an .xlsx name, a template under a workbook's). Only the four extensions of workbooks say
// what the content must be: any other name (a backup, no extension) is written as asked.
void check_extension_fits(const std::string& target, std::string_view workbook_content_type) {
    const WorkbookKind* named = workbook_kind_of_file_name(target);
    const WorkbookKind* held = workbook_kind_of_content_type(workbook_content_type);
    // The kinds are compared by address. A file name without a known workbook extension, or a
    // content type that is not a known workbook's, is let through.
    if (named == nullptr || held == nullptr || named == held) return;
    // Cut from the end of the target, not taken from named, so the message shows the extension as
    // the caller spelt it.
    const std::string_view extension = std::string_view(target).substr(target.size() - named->extension.size());
    throw Error(
        fmt::format("Cannot save to \"{}\": the workbook is {}, which Excel opens only under a name ending in "
                    "{}, not {}",
                    target, held->description, held->extension, extension));
}

}  // namespace

// Resolves the target against the path this workbook was opened from, which is what the other
// overload requires of it.
void Workbook::save(const std::string& path) const { save(files::SaveTarget::resolve(path, impl_->path)); }

void Workbook::save(const files::SaveTarget& target) const {
    const Impl& w = *impl_;
    if (w.file_released)
        throw Error(fmt::format("internal error: file \"{}\" cannot be saved after it was let go", w.path));
    if (target.opened_from() != w.path)
        throw Error(fmt::format("internal error: the save target \"{}\" of file \"{}\" was resolved for another file",
                                target.given(), w.path));
    // Refused before any content is compressed, so a file in use costs no work and is not touched.
    files::refuse_if_open_in_spreadsheet_program(target);
    // Saving over the file it came from, however spelt, changes nothing about its name.
    if (!target.is_opened_file()) check_extension_fits(target.given(), w.workbook_content_type);
    // Only a failed check is reworded here; errors from planning or writing the save pass through
    // unchanged.
    try {
        save_checked(target);
    } catch (const SaveCheckFault& fault) {
        throw failed_check(target, fault);
    }
}

// The save, each step checked: the rebuilt rows as they are made (Worksheet::serialize), then the
// written archive read back from the temporary file before it replaces the target.
void Workbook::save_checked(const files::SaveTarget& target) const {
    // Runs in stages: plan the new content, note what the archive must hold, write it to a
    // temporary file, check that file, then commit. An exception at any stage before the last
    // leaves the target unreplaced.
    const std::string& path = target.given();
    const Impl& w = *impl_;
    SavePlan plan;
    bool sheet_changed = false;
    bool formula_removed = false;
    // Maps a part to the sheet that claimed it first, so the message about a clash can name both
    // sheets.
    std::map<std::string_view, const std::string*> changed_parts;  // the sheet that changed each part
    for (const auto& [name, sheet] : w.worksheets) {
        if (!sheet->changed()) continue;
        // Two sheet names on one part each hold their own changes: saving one would lose the other's.
        if (const auto [at, first] = changed_parts.emplace(sheet->part_name(), &name); !first)
            throw Error(
                fmt::format("Cannot save to \"{}\": worksheets \"{}\" and \"{}\" of file \"{}\" share the "
                            "part \"{}\", and both were changed",
                            path, *at->second, name, w.path, sheet->part_name()));
        sheet_changed = true;
        formula_removed = formula_removed || sheet->removed_formula();
        plan.put(w.archive, *sheet);  // deflated as it is serialized, never held whole
    }

    // The package parts are parsed afresh, so a save never changes what a later save starts from.
    bool types_changed = false;
    bool relationships_changed = false;
    ContentTypes types(read_part(w.archive, ContentTypes::part_name));
    Relationships relationships = w.fresh_relationships();
    std::string styles_part_name;
    if (w.styles.changed()) {
        // part is another name for styles_part_name, which the check further down uses. The choice
        // is not stored in the workbook, so a later save of the same workbook makes it again from
        // the same start.
        std::string& part = styles_part_name = w.styles_part;
        // Without a styles relationship a free name is taken beside the workbook part,
        // xl/styles.xml for xl/workbook.xml. The relationship's type is derived from the
        // officeDocument type, so a strict package gets the strict form.
        if (part.empty()) {
            part = unused_part_name(w.archive, folder_of(w.workbook_part), "styles");
            relationships.add(relationship_type("styles", w.office_document_type), part);
            relationships_changed = true;
        }
        // An existing override of another type is removed before the right one is added, so the
        // part does not end up with two. When the type already resolves correctly, the content
        // types are left alone.
        if (types.content_type(part) != styles_content_type) {
            types.remove_override(part);
            types.add_override(part, styles_content_type);
            types_changed = true;
        }
        plan.put(w.archive, part, w.styles.serialize());
    }
    if (formula_removed) {
        // The calculation chain lists the cells that hold formulas, and one naming a cell whose
        // formula is gone makes Excel report damage. The part is dropped whole, with its override
        // and relationship; Excel builds the chain anew.
        if (const Relationship* chain = relationships.find_kind("calcChain")) {
            // Copied because chain points into relationships, and remove_target below removes the
            // very record it points to.
            const std::string part = chain->target;
            plan.dropped.insert(part);
            // The call stands before the || on purpose: the other way round, types_changed already
            // being true would skip the removal. The next line follows the same rule.
            types_changed = types.remove_override(part) || types_changed;
            relationships_changed = relationships.remove_target(part) || relationships_changed;
        }
    }
    // Cached formula results may depend on cells that changed, so the workbook part is rewritten
    // to ask for recalculation. The document is parsed from the archive again, so the change does
    // not add up over several saves.
    if (sheet_changed) {
        std::string xml = read_part(w.archive, w.workbook_part);
        auto document = parse_part_xml(xml, w.workbook_part);
        set_full_calc_on_load(document->document_element());
        plan.put(w.archive, w.workbook_part, serialize_part_xml(*document));
    }
    if (relationships_changed) {
        // A relationships part that is new to the package needs the content type of its extension
        // declared. This can set types_changed, so it has to come before the content types are
        // written.
        if (w.archive.find(w.workbook_relationships_part) == nullptr && !types.has_default("rels")) {
            types.add_default("rels", relationships_content_type);
            types_changed = true;
        }
        plan.put(w.archive, w.workbook_relationships_part, relationships.serialize());
    }
    // Comes last of the puts because the styles, calculation chain and relationships steps can
    // each change the types.
    if (types_changed) plan.put(w.archive, std::string(ContentTypes::part_name), types.serialize());

    // Taken while the new content is still held, since release_bytes() empties it. It must also
    // outlive the check, as content_types_part keeps a reference to it.
    const std::vector<SavedEntry> saved = plan.saved(w.archive);
    std::vector<RewrittenPart> rewritten;
    // The conditions repeat those under which each part was put in the plan, so a part is read
    // back just when this save rewrote it. A new part put above needs its counterpart here to be
    // checked.
    if (w.styles.changed()) rewritten.push_back(styles_part(styles_part_name, w.styles));
    if (sheet_changed) rewritten.push_back(workbook_part_read(w.workbook_part, w.sheets, w.date1904));
    if (relationships_changed)
        rewritten.push_back(relationships_part(w.workbook_relationships_part, w.workbook_part, relationships));
    if (types_changed) rewritten.push_back(content_types_part(types, saved));

    files::AtomicFile out(target);
    // The entry list is a temporary that ends with this statement, so none of its pointers is left
    // when the content is released on the next line.
    write_archive(out, plan.entries(w.archive), w.archive.end());
    plan.release_bytes();  // what the check needs of them is in `saved`; it reads the file instead
    // A mismatch throws, and commit() is then not reached.
    check_saved_archive(out.descriptor(), out.temporary_path(), saved, w.archive.comment(), rewritten);
    out.commit();
}

void Workbook::release_file() {
    // Frees the archive's bytes once the wanted sheets are open. Those keep working, as each has
    // its own XML buffer and the styles and shared strings stay. The flag makes a save or the
    // opening of another sheet fail with a clear message.
    impl_->archive = Archive();
    impl_->file_released = true;
}

void Workbook::release() {
    Impl& w = *impl_;
    // The worksheets go first because they refer to the styles and shared strings replaced below.
    // References obtained from worksheet() end here. With the sheet list emptied too, a later
    // request for a sheet fails as not found.
    w.worksheets.clear();
    w.styles = Styles();
    w.shared_strings = SharedStrings();
    w.workbook_relationships = Relationships();
    w.sheets.clear();
    w.archive = Archive();
}

}  // namespace sheetmerge::workbook
