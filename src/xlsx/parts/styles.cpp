#include "styles.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <unordered_map>
#include <utility>
#include <vector>

#include "decimal.h"
#include "error.h"
#include "number_format.h"
#include "package.h"
#include "serial_date.h"
#include "xml_chars.h"
#include "xml_scan.h"

namespace sheetmerge::workbook {
namespace {

// Used when a workbook has no styles part and a cell needs a format: the least a stylesheet must
// hold for spreadsheet programs to accept it. Fills 0 and 1 are the two that programs reserve.
constexpr std::string_view minimal_stylesheet =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/><family val="2"/></font></fonts>)"
    R"(<fills count="2"><fill><patternFill patternType="none"/></fill>)"
    R"(<fill><patternFill patternType="gray125"/></fill></fills>)"
    R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>)"
    R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
    R"(</styleSheet>)";

// The children of <styleSheet> in the order the schema requires; a section that has to be added
// goes before the first present section that comes later.
constexpr std::array<std::string_view, 11> section_order = {"numFmts",      "fonts",   "fills",      "borders",
                                                            "cellStyleXfs", "cellXfs", "cellStyles", "dxfs",
                                                            "tableStyles",  "colors",  "extLst"};

constexpr const char* highlight_rgb = "FFFF0000";
// Format 0 is General.
// Ids below 164 are reserved for built-in formats.
constexpr std::uint32_t first_custom_format_id = 164;
constexpr const char* general_format_id = "0";

// Element names may carry a namespace prefix (<x:xf>); they are matched by the part after it.
using xml::local_name;

// The prefix, colon included, of an element's name: new children are named the same way.
std::string prefix_of(pugi::xml_node node) { return std::string(xml::prefix_with_colon(node.name())); }

pugi::xml_node child_named(pugi::xml_node parent, std::string_view local) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && local_name(child.name()) == local) return child;
    return {};
}

std::vector<pugi::xml_node> children_named(pugi::xml_node parent, std::string_view local) {
    std::vector<pugi::xml_node> found;
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && local_name(child.name()) == local) found.push_back(child);
    return found;
}

pugi::xml_node append_element(pugi::xml_node parent, std::string_view local) {
    return parent.append_child((prefix_of(parent) + std::string(local)).c_str());
}

// An index attribute's value (numFmtId="14"), or nothing when it is no index.
std::optional<std::uint32_t> index_value(const char* text) {
    std::uint32_t number = 0;
    if (!parse_index(text, number)) return std::nullopt;
    return number;
}

// Durations read as numbers, so a format that shows an elapsed time ([h]:mm:ss) shows no date-time.
bool shows_date_time(const ShownParts& parts) { return !parts.elapsed && (parts.date || parts.time); }

void set_attribute(pugi::xml_node node, const char* name, const char* value) {
    pugi::xml_attribute attribute = node.attribute(name);
    if (!attribute) attribute = node.append_attribute(name);
    attribute.set_value(value);
}

// <fill><patternFill patternType="solid"><fgColor rgb="FFFF0000"/><bgColor rgb="FFFF0000"/></patternFill></fill>,
// its elements named with `prefix`.
pugi::xml_node append_highlight_fill(pugi::xml_node parent, const std::string& prefix) {
    pugi::xml_node fill = parent.append_child((prefix + "fill").c_str());
    pugi::xml_node pattern = fill.append_child((prefix + "patternFill").c_str());
    pattern.append_attribute("patternType") = "solid";
    pattern.append_child((prefix + "fgColor").c_str()).append_attribute("rgb") = highlight_rgb;
    pattern.append_child((prefix + "bgColor").c_str()).append_attribute("rgb") = highlight_rgb;
    return fill;
}

// Keeps a section's count attribute equal to the number of its items.
void update_count(pugi::xml_node section, std::string_view item) {
    set_attribute(section, "count", std::to_string(children_named(section, item).size()).c_str());
}

// A text that two elements share exactly when they mean the same: local names, attributes in
// name order, element children in document order, text that is not just layout whitespace.
void append_canonical(std::string& out, pugi::xml_node node) {
    out += '<';
    out += local_name(node.name());
    std::vector<std::pair<std::string_view, std::string_view>> attributes;
    for (pugi::xml_attribute attribute : node.attributes())
        attributes.emplace_back(attribute.name(), attribute.value());
    std::sort(attributes.begin(), attributes.end());
    for (const auto& [name, value] : attributes) {
        out += '\x1f';
        out += name;
        out += '\x1e';
        out += value;
    }
    out += '>';
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element) {
            append_canonical(out, child);
        } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            std::string_view text(child.value());
            if (text.find_first_not_of(" \t\r\n") != std::string_view::npos) out += text;
        }
    }
    out += "</>";
}

std::string canonical(pugi::xml_node node) {
    std::string out;
    append_canonical(out, node);
    return out;
}

}  // namespace

namespace {

thread_local int frozen_depth = 0;  // Styles::Frozen objects alive on this thread

// Every change of the styles passes here first.
void before_change() {
    if (frozen_depth > 0) throw StylesFrozen{};
}

}  // namespace

Styles::Frozen::Frozen() { ++frozen_depth; }
Styles::Frozen::~Frozen() { --frozen_depth; }

struct Styles::Impl {
    pugi::xml_document document;
    pugi::xml_node root;
    std::unordered_map<std::uint32_t, std::string> custom_codes;  // numFmtId -> formatCode
    std::vector<pugi::xml_node> xfs;                              // the <xf> children of <cellXfs>
    std::vector<ShownParts> xf_parts;                             // what each cell format shows of a date-time
    // Canonical text of each cell format -> its first index, built when the first clone is made.
    std::unordered_map<std::string, std::uint32_t> xf_by_canonical;
    bool canonical_index_built = false;
    std::optional<std::uint32_t> highlight_fill;
    using Cache = std::unordered_map<std::uint32_t, std::uint32_t>;  // cell format -> its clone
    Cache highlighted, for_number;
    std::map<std::string, Cache, std::less<>> with_code;         // clones by the number format code they got
    std::map<std::string, std::string, std::less<>> format_ids;  // custom code -> its numFmtId
    bool changed = false;
    std::uint32_t file_formats = 0;  // the cell formats as read, before any was added
    // The first cell of the file noted for naming a format past file_formats, and that index.
    mutable std::mutex refused_mutex;
    mutable std::optional<std::pair<std::uint32_t, std::string>> refused;

    // Throws once a refused cell has been noted: formats are numbered on from the last, so added
    // ones would in the end give it a format, and change what its refusal says.
    void check_addition() const;

    void load(std::string_view xml, const std::string& part_name);
    void index_formats();
    ShownParts format_parts(pugi::xml_node xf) const;
    std::uint32_t with_format(std::uint32_t xf, const std::string& format_id, Cache& cache);
    std::string custom_format_id(std::string_view code);
    pugi::xml_node section(std::string_view name);
    pugi::xml_node source_xf(std::uint32_t xf);
    void ensure_cell_formats();
    void ensure_reserved_fills();
    std::uint32_t highlight_fill_id();
    std::uint32_t clone(std::uint32_t xf, const std::vector<std::pair<const char*, std::string>>& attributes);
};

void Styles::Impl::load(std::string_view xml, const std::string& part_name) {
    const unsigned options = pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype | pugi::parse_pi |
                             pugi::parse_comments | pugi::parse_ws_pcdata;
    std::string transcoded;
    const std::string_view text = xml::checked_part_text(xml, transcoded, "styles", part_name);
    const pugi::xml_parse_result result = document.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    if (!result)
        throw Error(xml::malformed_part("styles", part_name, result.description(), text,
                                        static_cast<std::size_t>(result.offset)));
    root = document.document_element();
    if (local_name(root.name()) != "styleSheet")
        throw Error(xml::malformed_part("styles", part_name,
                                        fmt::format("the root element is <{}>, not <styleSheet>", root.name()), text,
                                        static_cast<std::size_t>(root.offset_debug())));
    // The part is written back as UTF-8 with the declaration the writer expects.
    pugi::xml_node declaration = document.first_child();
    if (declaration.type() != pugi::node_declaration) {
        declaration = document.prepend_child(pugi::node_declaration);
        declaration.append_attribute("version") = "1.0";
        declaration.append_attribute("encoding") = "UTF-8";
        declaration.append_attribute("standalone") = "yes";
    } else if (declaration.attribute("encoding")) {
        declaration.attribute("encoding").set_value("UTF-8");
    }
    index_formats();
}

void Styles::Impl::index_formats() {
    custom_codes.clear();
    for (pugi::xml_node format : children_named(child_named(root, "numFmts"), "numFmt"))
        if (const auto id = index_value(format.attribute("numFmtId").value()))
            custom_codes[*id] = format.attribute("formatCode").value();
    xfs = children_named(child_named(root, "cellXfs"), "xf");
    xf_parts.clear();
    for (pugi::xml_node xf : xfs) xf_parts.push_back(format_parts(xf));
}

// A custom code defined for an id wins over the built-in meaning of that id. An absent or unreadable
// numFmtId is General.
ShownParts Styles::Impl::format_parts(pugi::xml_node xf) const {
    const std::uint32_t id = index_value(xf.attribute("numFmtId").value()).value_or(0);
    if (const auto custom = custom_codes.find(id); custom != custom_codes.end()) return shown_parts(custom->second);
    return builtin_shown_parts(id);
}

// The section of that name, added empty in schema order when the stylesheet lacks it.
pugi::xml_node Styles::Impl::section(std::string_view name) {
    if (pugi::xml_node existing = child_named(root, name)) return existing;
    const auto position = std::find(section_order.begin(), section_order.end(), name);
    const std::string element = prefix_of(root) + std::string(name);
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        const auto other = std::find(section_order.begin(), section_order.end(), local_name(child.name()));
        if (other != section_order.end() && other > position) return root.insert_child_before(element.c_str(), child);
    }
    return root.append_child(element.c_str());
}

// A stylesheet without cell formats gets the defaults a cell format refers to (font 0, fills 0 and
// 1, border 0, cell style format 0) and a cell format 0 built on them.
void Styles::Impl::ensure_cell_formats() {
    if (!xfs.empty()) return;
    check_addition();
    pugi::xml_node fonts = section("fonts");
    if (children_named(fonts, "font").empty()) {
        pugi::xml_node font = append_element(fonts, "font");
        append_element(font, "sz").append_attribute("val") = "11";
        append_element(font, "name").append_attribute("val") = "Calibri";
        update_count(fonts, "font");
    }
    ensure_reserved_fills();
    pugi::xml_node borders = section("borders");
    if (children_named(borders, "border").empty()) {
        pugi::xml_node border = append_element(borders, "border");
        for (const char* side : {"left", "right", "top", "bottom", "diagonal"}) append_element(border, side);
        update_count(borders, "border");
    }
    auto add_plain_xf = [](pugi::xml_node parent) {
        pugi::xml_node xf = append_element(parent, "xf");
        for (const char* name : {"numFmtId", "fontId", "fillId", "borderId"}) xf.append_attribute(name) = "0";
        return xf;
    };
    pugi::xml_node style_xfs = section("cellStyleXfs");
    if (children_named(style_xfs, "xf").empty()) {
        add_plain_xf(style_xfs);
        update_count(style_xfs, "xf");
    }
    pugi::xml_node cell_xfs = section("cellXfs");
    add_plain_xf(cell_xfs).append_attribute("xfId") = "0";
    update_count(cell_xfs, "xf");
    changed = true;
    index_formats();
    xf_by_canonical.clear();
    canonical_index_built = false;
}

// The format a clone starts from. Past the cell formats there is only format 0 of a stylesheet
// without any, made here; a cell's index past the file's formats is refused before a clone is asked.
pugi::xml_node Styles::Impl::source_xf(std::uint32_t xf) {
    if (xf < xfs.size()) return xfs[xf];
    ensure_cell_formats();
    return xfs.front();
}

// Fills 0 and 1 are reserved for "none" and "gray125": a shorter list is padded before a fill is added.
void Styles::Impl::ensure_reserved_fills() {
    pugi::xml_node fills = section("fills");
    const std::array<const char*, 2> reserved = {"none", "gray125"};
    const std::size_t present = children_named(fills, "fill").size();
    if (present >= reserved.size()) return;
    for (std::size_t i = present; i < reserved.size(); ++i)
        append_element(append_element(fills, "fill"), "patternFill").append_attribute("patternType") = reserved[i];
    update_count(fills, "fill");
    changed = true;
}

// The red solid fill: an identical fill the stylesheet already has (past the two reserved ones), or
// one added once.
std::uint32_t Styles::Impl::highlight_fill_id() {
    if (highlight_fill) return *highlight_fill;
    ensure_reserved_fills();
    pugi::xml_node fills = section("fills");
    const std::vector<pugi::xml_node> existing = children_named(fills, "fill");

    pugi::xml_document scratch;
    const std::string wanted = canonical(append_highlight_fill(scratch, ""));
    for (std::size_t i = 2; i < existing.size(); ++i) {
        if (canonical(existing[i]) == wanted) {
            highlight_fill = static_cast<std::uint32_t>(i);
            return *highlight_fill;
        }
    }
    append_highlight_fill(fills, prefix_of(fills));
    update_count(fills, "fill");
    changed = true;
    highlight_fill = static_cast<std::uint32_t>(existing.size());
    return *highlight_fill;
}

// The index of a cell format equal to format `xf` with `attributes` set: `xf` itself when that
// changes nothing, else an identical format already present, else a new one appended to <cellXfs>.
std::uint32_t Styles::Impl::clone(std::uint32_t xf,
                                  const std::vector<std::pair<const char*, std::string>>& attributes) {
    const pugi::xml_node source = source_xf(xf);
    pugi::xml_document scratch;
    pugi::xml_node candidate = scratch.append_copy(source);
    for (const auto& [name, value] : attributes) set_attribute(candidate, name, value.c_str());
    const std::string candidate_text = canonical(candidate);
    if (xf < xfs.size() && candidate_text == canonical(source)) return xf;

    if (!canonical_index_built) {
        for (std::size_t i = 0; i < xfs.size(); ++i)
            xf_by_canonical.try_emplace(canonical(xfs[i]), static_cast<std::uint32_t>(i));
        canonical_index_built = true;
    }
    if (const auto found = xf_by_canonical.find(candidate_text); found != xf_by_canonical.end()) return found->second;

    check_addition();
    pugi::xml_node cell_xfs = section("cellXfs");
    pugi::xml_node added = cell_xfs.append_copy(candidate);
    const auto index = static_cast<std::uint32_t>(xfs.size());
    xfs.push_back(added);
    set_attribute(cell_xfs, "count", std::to_string(xfs.size()).c_str());
    xf_parts.push_back(format_parts(added));
    xf_by_canonical.emplace(candidate_text, index);
    changed = true;
    return index;
}

void Styles::Impl::check_addition() const {
    const std::lock_guard lock(refused_mutex);
    if (!refused) return;
    throw Error(
        fmt::format("cannot add a cell format to the workbook: added formats would give one to {}, which has "
                    "style {}, but the workbook has {}",
                    refused->second, refused->first, cell_format_count(file_formats)));
}

// A clone of `xf` with number format `format_id`, made once per format.
std::uint32_t Styles::Impl::with_format(std::uint32_t xf, const std::string& format_id, Cache& cache) {
    if (const auto cached = cache.find(xf); cached != cache.end()) return cached->second;
    before_change();
    const std::uint32_t result = clone(xf, {{"numFmtId", format_id}, {"applyNumberFormat", "1"}});
    cache.emplace(xf, result);
    return result;
}

// The id of the custom number format with `code`: one the stylesheet has, or one added once.
// A new id lies past every id that a format defines or a cell format uses, so no cell changes meaning.
std::string Styles::Impl::custom_format_id(std::string_view code) {
    if (const auto known = format_ids.find(code); known != format_ids.end()) return known->second;
    before_change();
    std::uint32_t next = first_custom_format_id;
    for (const auto& [id, existing] : custom_codes) {
        if (existing == code && id >= first_custom_format_id)
            return format_ids.emplace(std::string(code), std::to_string(id)).first->second;
        next = std::max(next, id + 1);
    }
    for (pugi::xml_node xf : xfs) next = std::max(next, index_value(xf.attribute("numFmtId").value()).value_or(0) + 1);
    // A new number format is asked for a clone, which no present cell format can equal.
    check_addition();
    pugi::xml_node formats = section("numFmts");
    pugi::xml_node format = append_element(formats, "numFmt");
    format.append_attribute("numFmtId") = std::to_string(next).c_str();
    format.append_attribute("formatCode") = std::string(code).c_str();
    update_count(formats, "numFmt");
    custom_codes.emplace(next, std::string(code));
    changed = true;
    return format_ids.emplace(std::string(code), std::to_string(next)).first->second;
}

Styles::Styles() : impl_(std::make_unique<Impl>()) {
    impl_->load(minimal_stylesheet, "(built-in default)");
    impl_->file_formats = static_cast<std::uint32_t>(impl_->xfs.size());
    file_format_limit_ = std::max<std::uint32_t>(1, impl_->file_formats);
}

Styles::Styles(std::string_view xml, const std::string& part_name) : impl_(std::make_unique<Impl>()) {
    impl_->load(xml, part_name);
    impl_->file_formats = static_cast<std::uint32_t>(impl_->xfs.size());
    file_format_limit_ = std::max<std::uint32_t>(1, impl_->file_formats);
}

Styles::~Styles() = default;
Styles::Styles(Styles&&) noexcept = default;
Styles& Styles::operator=(Styles&&) noexcept = default;

// [h]:mm:ss is not a date here although it is a built-in time format.
bool Styles::is_date(std::uint32_t xf) const {
    return xf < impl_->xf_parts.size() && shows_date_time(impl_->xf_parts[xf]);
}

bool Styles::is_time_of_day_format(std::uint32_t xf) const { return is_date(xf) && !impl_->xf_parts[xf].date; }

bool Styles::shows_date(std::uint32_t xf) const { return is_date(xf) && impl_->xf_parts[xf].date; }

std::uint32_t Styles::highlighted(std::uint32_t xf) {
    if (const auto cached = impl_->highlighted.find(xf); cached != impl_->highlighted.end()) return cached->second;
    before_change();
    // The fill is added only for a clone to use it, which then has to be added too.
    if (!impl_->highlight_fill) impl_->check_addition();
    const std::uint32_t fill = impl_->highlight_fill_id();
    const std::uint32_t result = impl_->clone(xf, {{"fillId", std::to_string(fill)}, {"applyFill", "1"}});
    impl_->highlighted.emplace(xf, result);
    impl_->highlighted.emplace(result, result);
    return result;
}

std::uint32_t Styles::for_date_time(std::uint32_t xf, const DateTime& value) {
    if (is_time_of_day(value) ? is_time_of_day_format(xf) : shows_date(xf)) return xf;
    const std::string_view code = format_code_showing(value);
    auto cache = impl_->with_code.find(code);
    if (cache == impl_->with_code.end()) {
        before_change();
        cache = impl_->with_code.emplace(std::string(code), Impl::Cache()).first;
    }
    return impl_->with_format(xf, impl_->custom_format_id(code), cache->second);
}

std::uint32_t Styles::for_number(std::uint32_t xf) {
    return is_date(xf) ? impl_->with_format(xf, general_format_id, impl_->for_number) : xf;
}

std::uint32_t Styles::file_formats() const { return impl_->file_formats; }

void Styles::note_refused(std::uint32_t xf, const std::string& where) const {
    before_change();
    const std::lock_guard lock(impl_->refused_mutex);
    if (!impl_->refused) impl_->refused.emplace(xf, where);
}

std::size_t Styles::format_count() const { return impl_->xf_parts.size(); }

bool Styles::changed() const { return impl_->changed; }

// The stylesheet starts with its declaration (load makes sure of it), which is written as it is.
std::string Styles::serialize() const { return serialize_part_xml(impl_->document); }

// A code with an elapsed-time section ([h], [mm], [ss]) shows a duration, which reads as a number.
bool is_date_format_code(std::string_view code) { return shows_date_time(shown_parts(code)); }

std::string cell_format_count(std::uint32_t count) {
    return std::to_string(count) + (count == 1 ? " cell format" : " cell formats");
}

bool is_builtin_date_format(std::uint32_t id) {
    const ShownParts parts = builtin_shown_parts(id);
    return parts.date || parts.time;
}

}  // namespace sheetmerge::workbook
