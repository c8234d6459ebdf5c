#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pugi {
class xml_document;
}

namespace sheetmerge::workbook {

// Part names here are zip entry names: no leading "/", folders separated by "/".

// The part a relationship target names: relative to `source_part`'s folder, or from the package
// root when it starts with "/"; "." and ".." segments are resolved, then %-escapes decoded. Throws
// Error saying why for a target that is not a valid part name (the rules of Open Packaging
// Conventions): one that is empty, leaves the package or names no part, or whose resolved name
// has an empty segment, a segment ending in "." (also one decoded from %2E), a %-encoded "/" or
// "\", or decoded bytes that are not UTF-8 of characters XML allows (xml_chars.h). Each rule is
// checked segment by segment, in order; a "%" that starts no escape stays as it is.
std::string resolve_part_name(std::string_view source_part, std::string_view target);
// The relationships part of a part: "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels", "" -> "_rels/.rels".
std::string relationships_part_name(std::string_view source_part);
// The kind of a relationship type URI, the same for the transitional, strict and Microsoft
// namespaces: ".../relationships/worksheet" -> "worksheet". Empty for a type of another namespace.
std::string_view relationship_kind(std::string_view type);
// The transitional or strict type URI of a kind, matching `like` (a type of the same package).
std::string relationship_type(std::string_view kind, std::string_view like);

// Parses XML of a small part into a DOM (comments, processing instructions and the declaration
// kept); throws Error naming the part when it is malformed. Its text is checked first, whole
// (xml_chars.h: checked_part_text, which also reads UTF-16).
std::unique_ptr<pugi::xml_document> parse_part_xml(std::string_view xml, const std::string& part_name);
// The DOM as XML text, UTF-8, without reformatting; an XML declaration only where the DOM has one.
std::string serialize_part_xml(const pugi::xml_document& document);

struct Relationship {
    std::string id;
    std::string type;
    std::string target;  // the resolved part name; the raw target for an external one
    bool external = false;
};

// A relationships part (.rels) of one source part.
class Relationships {
public:
    // An empty set of `source_part` (its relationships part does not exist yet).
    explicit Relationships(std::string_view source_part = {});
    // Throws Error naming part_name for malformed XML, or naming part_name and the relationship (its
    // Id, type and target) for the first internal target in document order that is not a valid
    // part name (resolve_part_name). External targets are kept as they are written.
    Relationships(std::string_view xml, const std::string& part_name, std::string_view source_part);
    ~Relationships();
    Relationships(Relationships&&) noexcept;
    Relationships& operator=(Relationships&&) noexcept;

    const std::vector<Relationship>& all() const { return relationships_; }
    const Relationship* find_id(std::string_view id) const;
    // The first internal relationship of that kind (see relationship_kind).
    const Relationship* find_kind(std::string_view kind) const;

    // Removes every relationship to that part; whether there was one.
    bool remove_target(std::string_view part_name);
    // Adds an internal relationship to `part_name` with a fresh id, and returns that id.
    std::string add(std::string type, std::string_view part_name);

    std::string serialize() const;

private:
    std::string source_part_;
    std::unique_ptr<pugi::xml_document> document_;
    std::vector<Relationship> relationships_;
};

// [Content_Types].xml: content types by extension (Default) and by part (Override).
class ContentTypes {
public:
    // Throws Error naming the part for malformed XML.
    explicit ContentTypes(std::string_view xml);
    ~ContentTypes();
    ContentTypes(ContentTypes&&) noexcept;
    ContentTypes& operator=(ContentTypes&&) noexcept;

    static constexpr std::string_view part_name = "[Content_Types].xml";

    // The part's content type: its Override, else the Default of its extension; empty if none.
    std::string content_type(std::string_view part) const;
    bool has_default(std::string_view extension) const;

    // Removes the part's Override; whether there was one.
    bool remove_override(std::string_view part);
    void add_override(std::string_view part, std::string_view type);
    void add_default(std::string_view extension, std::string_view type);

    std::string serialize() const;

private:
    std::unique_ptr<pugi::xml_document> document_;
};

// What the content type of a workbook's main part makes it, and the extension its file name must
// have for Excel to open it.
struct WorkbookKind {
    std::string_view content_type;
    std::string_view extension;    // ".xlsx", ".xlsm", ".xltx" or ".xltm"
    std::string_view description;  // "a macro-enabled workbook"
};
// The kind of a main part of that content type; nullptr for a content type of none of the four.
const WorkbookKind* workbook_kind_of_content_type(std::string_view content_type);
// The kind a file name's extension (in any case) stands for; nullptr for any other extension or none.
const WorkbookKind* workbook_kind_of_file_name(std::string_view path);

}  // namespace sheetmerge::workbook
