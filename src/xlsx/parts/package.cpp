// The package layer of an .xlsx file: part names, relationships and content types.

#include "package.h"

#include <fmt/format.h>

#include <algorithm>
#include <pugixml.hpp>

#include "error.h"
#include "namespaces.h"
#include "xml_chars.h"
#include "xml_scan.h"
#include "xml_text.h"

namespace sheetmerge::workbook {
namespace {

using xml::local_name;

// Whether `type` is a relationship type of the namespace: the namespace, '/', then the kind.
bool is_type_in(std::string_view type, std::string_view relationships_namespace) {
    // The length test comes first so that the index below is in range, and it turns away the bare
    // namespace. The '/' test turns away a longer name that merely begins the same, such as one
    // ending in "/relationshipsX/worksheet".
    return type.size() > relationships_namespace.size() && type.starts_with(relationships_namespace) &&
           type[relationships_namespace.size()] == '/';
}

// Turns each %XX into its byte in a single pass, so "a%20b" gives "a b" and "%2541" gives "%41",
// which is not decoded again. A '%' without two hex digits after it is copied as it stands. The
// result can hold any byte, so segment_fault checks it before it becomes part of a name.
std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && xml::hex_value(text[i + 1]) >= 0 &&
            xml::hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(xml::hex_value(text[i + 1]) * 16 + xml::hex_value(text[i + 2])));
            // With the loop's own increment this skips all three characters of the escape.
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Folds only A to Z, so the result does not depend on the locale and bytes above 127 must match
// exactly. The sizes are compared first because std::equal reads as many characters of `b` as `a`
// has.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The folder keeps its final '/', so folder and file name join without a separator:
// "xl/workbook.xml" gives "xl/", and a part at the root gives an empty view. The result points
// into `part` and lives no longer than its text.
std::string_view folder_of_part(std::string_view part) {
    std::size_t slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
}

// Returns the root once its local name is the expected one and throws otherwise. The prefix is
// ignored, so <x:Types> passes as <Types> does; the namespace URI is not looked at.
pugi::xml_node root_element(const pugi::xml_document& document, std::string_view expected,
                            const std::string& part_name) {
    pugi::xml_node root = document.document_element();
    if (local_name(root.name()) != expected)
        throw Error(fmt::format("part \"{}\" is not valid: its root element is <{}>, not <{}>", part_name, root.name(),
                                expected));
    return root;
}

// Collects what pugixml saves. The library may call write several times for one document, so each
// piece is appended.
struct StringWriter : pugi::xml_writer {
    std::string text;
    void write(const void* data, std::size_t size) override { text.append(static_cast<const char*>(data), size); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Part names

namespace {

// Works on the raw segment, because once decoded "a%2Fb" would look like two segments. It looks at
// the two characters after every '%'; a '%' near the end leaves a shorter code, which matches
// neither. "%252F" passes, since its code is "25" and it decodes to the plain text "%2F".
bool holds_encoded_separator(std::string_view segment) {
    for (std::size_t at = segment.find('%'); at != std::string_view::npos; at = segment.find('%', at + 1)) {
        const std::string_view code = segment.substr(at + 1, 2);
        if (equal_ignoring_ascii_case(code, "2F") || equal_ignoring_ascii_case(code, "5C")) return true;
    }
    return false;
}

// Why the percent-decoded segment is not one of a valid part name, or empty when it is.
std::string segment_fault(std::string_view raw, std::string_view decoded) {
    // This test must stay first: back() below needs a character, and a raw segment that is not
    // empty never decodes to an empty one.
    if (raw.empty()) return "it has an empty segment (a '/' at its end or beside another)";
    if (holds_encoded_separator(raw)) return fmt::format("its segment \"{}\" holds a percent-encoded '/' or '\\'", raw);
    // Tested on the decoded text, so "%2E%2E" is turned away here although part_name_of does not
    // take it for a dot segment.
    if (decoded.back() == '.') return fmt::format("its segment \"{}\" ends in a dot", raw);
    if (const std::size_t fault = xml::first_character_fault(decoded); fault != std::string_view::npos)
        return "once percent-decoded, " + xml::describe_character_fault(decoded, fault);
    return {};
}

// The part a target names from `source_part`, as resolve_part_name says; when it names no valid
// part name, `fault` says why and the result is empty.
std::string part_name_of(std::string_view source_part, std::string_view target, std::string& fault) {
    if (target.empty()) {
        fault = "it is empty";
        return {};
    }
    // The source part's folder is a part name already (decoded and valid); the target's segments
    // are checked and decoded once its dot segments are resolved, as a URI resolves them: "." goes,
    // ".." takes the segment before it along, and either at the end leaves the folder, whose name
    // ends in an empty segment.
    struct Segment {
        std::string_view text;
        bool of_source;
    };
    std::vector<Segment> segments;
    // A target with a leading '/' counts from the package root, so the source part's folder plays
    // no role. Any other target starts from that folder.
    if (target.front() == '/') {
        target.remove_prefix(1);
    } else {
        // The folder is empty or ends in '/', so the loop uses it up completely: "xl/worksheets/"
        // gives "xl" and "worksheets".
        std::string_view folder = folder_of_part(source_part);
        for (std::size_t slash; (slash = folder.find('/')) != std::string_view::npos; folder.remove_prefix(slash + 1))
            segments.push_back({folder.substr(0, slash), true});
    }
    // Runs at least once, and the piece after the last '/' is handled like the others. From
    // "xl/worksheets/sheet1.xml", the target "../drawings/drawing1.xml" starts with xl,
    // worksheets; ".." drops worksheets, and the rest is added to give "xl/drawings/drawing1.xml".
    for (bool last = false; !last;) {
        const std::size_t slash = target.find('/');
        last = slash == std::string_view::npos;
        const std::string_view segment = target.substr(0, slash);
        if (!last) target.remove_prefix(slash + 1);
        if (segment == "..") {
            // A ".." with nothing left to take is an error rather than being ignored, and pop_back
            // must not run on an empty vector.
            if (segments.empty()) {
                fault = "it points outside the package";
                return {};
            }
            segments.pop_back();
        }
        if (segment == "." || segment == "..") {
            // The empty segment stands for the missing file name. It makes segment_fault reject a
            // target such as "../media/.." that names a folder and not a part.
            if (last) segments.push_back({{}, false});
            continue;
        }
        segments.push_back({segment, false});
    }
    // Catches targets such as "/", which leave nothing but empty segments, and so gives them a
    // clearer reason than the one for a stray '/'.
    if (std::all_of(segments.begin(), segments.end(), [](const Segment& s) { return s.text.empty(); })) {
        fault = "it names no part";
        return {};
    }
    std::string resolved;
    for (const Segment& segment : segments) {
        if (!resolved.empty()) resolved.push_back('/');
        // Source segments are joined as they are. Decoding them a second time would change a
        // folder whose real name holds "%41" into one with "A".
        if (segment.of_source) {
            resolved += segment.text;
            continue;
        }
        const std::string decoded = percent_decoded(segment.text);
        // Each segment overwrites `fault`, and the first real fault ends the function, so `fault`
        // is empty whenever a name is returned.
        fault = segment_fault(segment.text, decoded);
        if (!fault.empty()) return {};
        resolved += decoded;
    }
    return resolved;
}

}  // namespace

// The throwing form of part_name_of, for callers with no better context to put in the message. The
// result has no leading '/' and is percent-decoded, the form in which part names are compared
// here.
std::string resolve_part_name(std::string_view source_part, std::string_view target) {
    std::string fault;
    std::string resolved = part_name_of(source_part, target, fault);
    if (!fault.empty())
        throw Error(fmt::format("the relationship target \"{}\" of part \"{}\" is not a valid part name: {}", target,
                                source_part, fault));
    return resolved;
}

// Puts "_rels/" between folder and file name: "xl/workbook.xml" gives
// "xl/_rels/workbook.xml.rels". An empty source part, the package itself, gives "_rels/.rels".
std::string relationships_part_name(std::string_view source_part) {
    std::string_view folder = folder_of_part(source_part);
    return fmt::format("{}_rels/{}.rels", folder, source_part.substr(folder.size()));
}

// The text after the namespace and its '/', so the transitional and strict worksheet types both
// give "worksheet". It is empty for a type outside the three namespaces, and otherwise a view into
// `type`.
std::string_view relationship_kind(std::string_view type) {
    for (std::string_view relationships_namespace :
         {transitional_relationships_namespace, strict_relationships_namespace, microsoft_relationships_namespace})
        if (is_type_in(type, relationships_namespace)) return type.substr(relationships_namespace.size() + 1);
    return {};
}

// Picks the namespace by example: a strict `like` gives a strict type. Everything else, an empty
// string or a Microsoft type included, gives a transitional one.
std::string relationship_type(std::string_view kind, std::string_view like) {
    const std::string_view relationships_namespace = is_type_in(like, strict_relationships_namespace)
                                                         ? strict_relationships_namespace
                                                         : transitional_relationships_namespace;
    return fmt::format("{}/{}", relationships_namespace, kind);
}

// ---------------------------------------------------------------------------------------------
// XML of small parts

std::unique_ptr<pugi::xml_document> parse_part_xml(std::string_view xml, const std::string& part_name) {
    std::string transcoded;
    const std::string_view text = xml::checked_part_text(xml, transcoded, "part", part_name);
    auto document = std::make_unique<pugi::xml_document>();
    constexpr unsigned flags =
        pugi::parse_default | pugi::parse_declaration | pugi::parse_comments | pugi::parse_pi | pugi::parse_ws_pcdata;
    // The flags keep the declaration, comments, processing instructions and blank text, which
    // pugixml drops by default, so that saving writes them back. load_buffer copies its input, so
    // the document does not depend on `text` or `transcoded` afterwards.
    pugi::xml_parse_result result = document->load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
    if (!result)
        throw Error(xml::malformed_part("part", part_name, result.description(), text,
                                        static_cast<std::size_t>(result.offset)));
    // Saved as UTF-8 whatever it was read as, so the declaration must say so.
    for (pugi::xml_node node : document->children())
        if (node.type() == pugi::node_declaration && node.attribute("encoding"))
            node.attribute("encoding").set_value("UTF-8");
    return document;
}

// Raw format adds no indentation or line breaks to what the document holds. The no-declaration
// flag only stops pugixml from inventing a declaration; one that is a node of the document is
// still written.
std::string serialize_part_xml(const pugi::xml_document& document) {
    StringWriter writer;
    document.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    // A member of a local is not moved by a plain return, so the move is spelled out to avoid
    // copying the text.
    return std::move(writer.text);
}

// ---------------------------------------------------------------------------------------------
// Relationships

namespace {

// The relationships described by the part's elements, in document order.
std::vector<Relationship> read_relationships(const pugi::xml_node& root, std::string_view source_part,
                                             const std::string& part_name) {
    std::vector<Relationship> relationships;
    for (pugi::xml_node node : root.children()) {
        // Comments and blank text are nodes too, because parse_part_xml keeps them.
        if (node.type() != pugi::node_element || local_name(node.name()) != "Relationship") continue;
        Relationship r;
        r.id = node.attribute("Id").value();
        r.type = node.attribute("Type").value();
        // A missing attribute reads as an empty string, so a relationship without TargetMode is
        // internal.
        r.external = equal_ignoring_ascii_case(node.attribute("TargetMode").value(), "External");
        std::string_view target = node.attribute("Target").value();
        if (r.external) {
            // An external target is a URI and not a part name, so it is kept as written, neither
            // resolved nor checked.
            r.target = target;
        } else {
            std::string fault;
            // Uses part_name_of and not resolve_part_name so that the error can name the
            // relationship's Id and type.
            r.target = part_name_of(source_part, target, fault);
            if (!fault.empty())
                throw Error(fmt::format(
                    "relationship {} of {}, of type {}, points at \"{}\", which is not a valid "
                    "part name: {}",
                    r.id.empty() ? "(no Id)" : r.id, part_name, r.type.empty() ? "none" : r.type, target, fault));
        }
        relationships.push_back(std::move(r));
    }
    return relationships;
}

}  // namespace

// Starts an empty relationships part. The declaration is added as a node because
// serialize_part_xml would not supply one, and the default namespace on the root covers the
// unprefixed elements that add appends.
Relationships::Relationships(std::string_view source_part)
    : source_part_(source_part), document_(std::make_unique<pugi::xml_document>()) {
    pugi::xml_node declaration = document_->append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    declaration.append_attribute("standalone") = "yes";
    document_->append_child("Relationships").append_attribute("xmlns") =
        "http://schemas.openxmlformats.org/package/2006/relationships";
}

// Keeps the data twice: the document, which serialize writes with whatever else it held, and
// relationships_, the resolved list that lookups use. Every change must be made to both.
Relationships::Relationships(std::string_view xml, const std::string& part_name, std::string_view source_part)
    : source_part_(source_part), document_(parse_part_xml(xml, part_name)) {
    relationships_ = read_relationships(root_element(*document_, "Relationships", part_name), source_part_, part_name);
}

// Defined here, where pugi::xml_document is a complete type, as destroying a unique_ptr to it
// requires.
Relationships::~Relationships() = default;
Relationships::Relationships(Relationships&&) noexcept = default;
Relationships& Relationships::operator=(Relationships&&) noexcept = default;

// Ids are compared exactly, case included, and the first match wins. The pointer leads into
// relationships_, so a later add or remove_target can invalidate it.
const Relationship* Relationships::find_id(std::string_view id) const {
    for (const Relationship& r : relationships_)
        if (r.id == id) return &r;
    return nullptr;
}

// Finds the first internal relationship of the kind, whichever of the known namespaces its type
// uses. The pointer is valid as long as one from find_id.
const Relationship* Relationships::find_kind(std::string_view kind) const {
    for (const Relationship& r : relationships_)
        if (!r.external && relationship_kind(r.type) == kind) return &r;
    return nullptr;
}

// Removes every internal relationship that leads to the part, not just the first, and says whether
// the document held one. `part_name` must be in resolved form, such as "xl/calcChain.xml".
bool Relationships::remove_target(std::string_view part_name) {
    pugi::xml_node root = document_->document_element();
    bool removed = false;
    for (pugi::xml_node node = root.first_child(); node;) {
        // Fetched before the removal, which destroys the node and its link to the next.
        pugi::xml_node next = node.next_sibling();
        // The order of the tests matters: resolve_part_name throws for a target that is no part
        // name, as an external URI may be, so external ones are ruled out first.
        if (node.type() == pugi::node_element && local_name(node.name()) == "Relationship" &&
            !equal_ignoring_ascii_case(node.attribute("TargetMode").value(), "External") &&
            resolve_part_name(source_part_, node.attribute("Target").value()) == part_name) {
            root.remove_child(node);
            removed = true;
        }
        node = next;
    }
    std::erase_if(relationships_, [&](const Relationship& r) { return !r.external && r.target == part_name; });
    return removed;
}

std::string Relationships::add(std::string type, std::string_view part_name) {
    std::string id;
    // Starts at the likely next number and goes on until the id is free. With rId1 and rId3
    // present, it tries rId3, finds it taken and returns rId4.
    for (std::size_t n = relationships_.size() + 1;; ++n) {
        id = fmt::format("rId{}", n);
        if (find_id(id) == nullptr) break;
    }
    std::string_view folder = folder_of_part(source_part_);
    // A part below the source's folder gets a relative target: from "xl/workbook.xml",
    // "xl/worksheets/sheet2.xml" becomes "worksheets/sheet2.xml". A part elsewhere gets an
    // absolute one, such as "/docProps/app.xml". With a source at the root the name is already
    // relative to it.
    std::string target = !folder.empty() && part_name.substr(0, folder.size()) == folder
                             ? std::string(part_name.substr(folder.size()))
                             : fmt::format("{}{}", folder.empty() ? "" : "/", part_name);
    pugi::xml_node root = document_->document_element();
    // The new element takes the root's prefix and with it the root's namespace.
    pugi::xml_node node = root.append_child(fmt::format("{}Relationship", xml::prefix_with_colon(root.name())).c_str());
    node.append_attribute("Id") = id.c_str();
    node.append_attribute("Type") = type.c_str();
    node.append_attribute("Target") = target.c_str();
    // The list holds the full part name, as read_relationships stores it, and not the shortened
    // target. `type` is moved only here, after the attribute has been written from it.
    relationships_.push_back({id, std::move(type), std::string(part_name), false});
    return id;
}

std::string Relationships::serialize() const { return serialize_part_xml(*document_); }

// ---------------------------------------------------------------------------------------------
// Content types

namespace {

// PartName starts with '/' and may be percent-encoded, while part names in this code have neither,
// so both are undone before comparing.
bool names_part(const pugi::xml_node& override_node, std::string_view part_name) {
    std::string_view name = override_node.attribute("PartName").value();
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    return equal_ignoring_ascii_case(percent_decoded(name), part_name);
}

// The node type is checked as well because a processing instruction also has a name.
bool is_element(const pugi::xml_node& node, std::string_view name) {
    return node.type() == pugi::node_element && local_name(node.name()) == name;
}

}  // namespace

// The root is looked up only for the check, which throws when it is not <Types>.
ContentTypes::ContentTypes(std::string_view xml) : document_(parse_part_xml(xml, std::string(part_name))) {
    root_element(*document_, "Types", std::string(part_name));
}

ContentTypes::~ContentTypes() = default;
ContentTypes::ContentTypes(ContentTypes&&) noexcept = default;
ContentTypes& ContentTypes::operator=(ContentTypes&&) noexcept = default;

// An Override for the part wins over the Default for its extension wherever the two stand in the
// document, hence two separate passes. The result is empty when neither applies.
std::string ContentTypes::content_type(std::string_view part) const {
    pugi::xml_node root = document_->document_element();
    for (pugi::xml_node node : root.children())
        if (is_element(node, "Override") && names_part(node, part)) return node.attribute("ContentType").value();
    std::size_t dot = part.rfind('.');
    // A '/' after the last dot means that the dot belongs to a folder, so "a.b/c" has no
    // extension.
    if (dot == std::string_view::npos || part.find('/', dot) != std::string_view::npos) return {};
    std::string_view extension = part.substr(dot + 1);
    for (pugi::xml_node node : root.children())
        if (is_element(node, "Default") && equal_ignoring_ascii_case(node.attribute("Extension").value(), extension))
            return node.attribute("ContentType").value();
    return {};
}

// `extension` comes without its dot, as the attribute holds it: "png", not ".png".
bool ContentTypes::has_default(std::string_view extension) const {
    for (pugi::xml_node node : document_->document_element().children())
        if (is_element(node, "Default") && equal_ignoring_ascii_case(node.attribute("Extension").value(), extension))
            return true;
    return false;
}

// Removes every Override of the part, duplicates included. Afterwards content_type falls back to
// the Default for its extension, if there is one.
bool ContentTypes::remove_override(std::string_view part) {
    pugi::xml_node root = document_->document_element();
    bool removed = false;
    for (pugi::xml_node node = root.first_child(); node;) {
        pugi::xml_node next = node.next_sibling();
        if (is_element(node, "Override") && names_part(node, part)) {
            root.remove_child(node);
            removed = true;
        }
        node = next;
    }
    return removed;
}

// Does not look for an Override that is already there. content_type takes the first match, so to
// change a type call remove_override first.
void ContentTypes::add_override(std::string_view part, std::string_view type) {
    pugi::xml_node root = document_->document_element();
    pugi::xml_node node = root.append_child(fmt::format("{}Override", xml::prefix_with_colon(root.name())).c_str());
    // pugixml takes null-terminated strings and copies them, so the views go through temporary
    // strings that need to last only for the call.
    node.append_attribute("PartName") = fmt::format("/{}", part).c_str();
    node.append_attribute("ContentType") = std::string(type).c_str();
}

// Like add_override it does not look for an existing entry; has_default tells whether there is
// one.
void ContentTypes::add_default(std::string_view extension, std::string_view type) {
    pugi::xml_node root = document_->document_element();
    // Defaults come before Overrides in the usual layout.
    pugi::xml_node first_override;
    for (pugi::xml_node node : root.children())
        if (is_element(node, "Override")) {
            first_override = node;
            break;
        }
    std::string name = fmt::format("{}Default", xml::prefix_with_colon(root.name()));
    // The node is null when the loop found no Override, and the new Default then goes at the end.
    pugi::xml_node node =
        first_override ? root.insert_child_before(name.c_str(), first_override) : root.append_child(name.c_str());
    node.append_attribute("Extension") = std::string(extension).c_str();
    node.append_attribute("ContentType") = std::string(type).c_str();
}

std::string ContentTypes::serialize() const { return serialize_part_xml(*document_); }

namespace {

// The extensions keep their dot because workbook_kind_of_file_name compares from the dot on. The
// table lasts for the whole program, so pointers to its entries stay valid.
constexpr WorkbookKind workbook_kinds[] = {
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml", ".xlsx",
     "a workbook without macros"},
    {"application/vnd.ms-excel.sheet.macroEnabled.main+xml", ".xlsm", "a macro-enabled workbook"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.template.main+xml", ".xltx", "a template"},
    {"application/vnd.ms-excel.template.macroEnabled.main+xml", ".xltm", "a macro-enabled template"},
};

}  // namespace

// The whole string must match apart from case. Null means that it is none of the four workbook
// types.
const WorkbookKind* workbook_kind_of_content_type(std::string_view content_type) {
    for (const WorkbookKind& kind : workbook_kinds)
        if (equal_ignoring_ascii_case(kind.content_type, content_type)) return &kind;
    return nullptr;
}

// Judges by the name alone, without opening the file. Only the last dot counts, so
// "report.final.XLSX" is an .xlsx workbook. The folders are cut off first, so "old.xlsx/readme"
// has no extension and gives null.
const WorkbookKind* workbook_kind_of_file_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return nullptr;
    for (const WorkbookKind& kind : workbook_kinds)
        if (equal_ignoring_ascii_case(kind.extension, name.substr(dot))) return &kind;
    return nullptr;
}

}  // namespace sheetmerge::workbook
