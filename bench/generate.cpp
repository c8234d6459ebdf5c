// Benchmark workbook generator: writes a destination and a source .xlsx of N data rows x 10 columns
// (SKU, Name, Category, Price, Qty, Supplier, Weight, Ordered, Code, Note) for timing merges.
//
// This is a generator only. It writes exactly the handful of parts a minimal workbook needs and packs
// them with a minimal zip writer (no zip64, no data descriptors, one fixed time stamp); it is not the
// tool's archive code and must never be used to write user files.
//
// The data is deterministic for a given N and seed:
// - keys (SKU) are unique per row; the source holds the same keys in shuffled order;
// - Price, Qty and Supplier are the merge columns: in the destination a few percent of them already hold
//   a different value (conflicts), a few percent are empty, the rest hold the source's value;
// - texts are shared strings (SKU and Name are nearly all distinct, Category, Supplier and Note repeat),
//   Ordered is a date serial with a date style, Note is often empty.
//
// Two variants of the same data, for the cases a full-sheet merge does not show:
// - --source-rows N: the source holds only N rows, spread evenly over the destination (one in about
//   every ROWS/N, at a random place within its stretch) and shuffled; the destination is unchanged;
// - --key-length MIN:MAX: every key (SKU) is a distinct text of MIN to MAX characters (words, some
//   "&", ending in the row's serial number), kept as a shared string like every other text.
//
// usage: bench_generate [--source-rows N] [--key-length MIN:MAX] ROWS OUT_DIR [SEED]
//        -> OUT_DIR/dest.xlsx, OUT_DIR/src.xlsx

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// splitmix64: small, fast and the same on every platform (std distributions are not).
struct Rng {
    // The whole state of the generator. The same seed gives the same sequence, so adding, removing
    // or reordering a draw anywhere changes the data generated after it.
    std::uint64_t state;
    std::uint64_t next() {
        // The addition wraps modulo 2^64, which is well defined for unsigned numbers.
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. n must not be 0, as the remainder would be undefined.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    // Takes one draw whatever the outcome. chance(30) holds for the draws 0 to 29 of 1000, which
    // is 3%.
    bool chance(unsigned per_mille) { return below(1000) < per_mille; }
};

void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    // to_chars writes no terminating zero, so res.ptr marks the end of the digits. The longest
    // 64-bit value takes 20 characters with its sign, so the buffer is large enough. Unlike
    // printf, the output does not depend on the locale.
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void append_double(std::string& out, double v) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);  // shortest round-trip form
    out.append(buf, res.ptr);
}

// Escapes what element content needs. Quotes pass through unchanged, so the result is not meant
// for attribute values.
void append_escaped(std::string& out, std::string_view text) {
    for (char ch : text) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += ch;
        }
    }
}

// The size of this and the following tables is an input to the random draws, so adding or removing
// a word changes the data for a given seed. The stated length has to match the list: missing words
// would leave null pointers at the end.
constexpr std::array<const char*, 24> adjectives = {
    "Sturdy", "Compact", "Heavy", "Light", "Premium", "Basic", "Deluxe", "Slim", "Large", "Small",
    "Classic", "Modern", "Rugged", "Flexible", "Coated", "Polished", "Brushed", "Matte", "Glossy",
    "Reinforced", "Folding", "Portable", "Industrial", "Eco"};
constexpr std::array<const char*, 32> nouns = {
    "Bracket", "Hinge", "Bolt", "Washer", "Clamp", "Valve", "Pipe", "Fitting", "Hook", "Shelf",
    "Cable", "Switch", "Socket", "Lamp", "Fan", "Filter", "Pump", "Gear", "Spring", "Chain",
    "Handle", "Knob", "Panel", "Frame", "Rail", "Plate", "Tube", "Cap", "Seal", "Ring", "Strap", "Box"};
constexpr std::array<const char*, 12> materials = {
    "Steel", "Aluminium", "Brass", "Copper", "Nylon", "Oak", "Pine", "Rubber", "Glass", "Zinc",
    "Titanium", "PVC"};
// Row::category is an index into this table.
constexpr std::array<const char*, 20> categories = {
    "Hardware", "Plumbing", "Electrical", "Lighting", "Garden", "Tools", "Fasteners", "Paint",
    "Storage", "Heating", "Ventilation", "Safety", "Kitchen", "Bathroom", "Flooring", "Doors",
    "Windows", "Roofing", "Adhesives", "Outdoor"};
// Combined with the 8 suffixes below, the 25 stems give 200 different names; see supplier_name.
constexpr std::array<const char*, 25> supplier_stems = {
    "Acme", "Globex", "Initech", "Umbrella", "Hooli", "Stark", "Wayne", "Wonka", "Tyrell", "Cyberdyne",
    "Soylent", "Vandelay", "Gringotts", "Oceanic", "Monarch", "Nakatomi", "Virtucon", "Pendant",
    "Sirius", "Dunder", "Massive", "Bluth", "Prestige", "Zorg", "Kramer"};
// The suffixes bring their own leading space. Two of them contain "&", which sends supplier names
// through the escaping.
constexpr std::array<const char*, 8> supplier_suffixes = {
    " Ltd", " GmbH", " & Sons", " Inc.", " S.A.", " B.V.", " & Co.", " Trading"};
// Row::note is an index into this table. Some texts contain "<", ">" or "&", so the shared strings
// hold escaped characters even without long keys.
constexpr std::array<const char*, 12> notes = {
    "Fragile", "Back-order", "Discontinued", "Ships in 2 weeks", "Bulk only", "Price on request",
    "Check stock <weekly>", "New", "Seasonal", "Hazardous: see sheet", "Import & duty", "Last units"};

// The values both workbooks have in common for one key. make_sheet takes Price, Qty and Supplier
// from MergeCells, where the workbooks may differ. Amounts are kept as whole cents and grams and
// divided when they are written, so generating them involves no rounding.
struct Row {
    std::string sku, name;
    std::uint32_t category = 0;
    std::int64_t price_cents = 0;
    std::int64_t qty = 0;
    std::uint32_t supplier = 0;
    std::int64_t weight_grams = 0;
    std::int64_t ordered = 0;  // date serial (1900 system)
    std::int64_t code = 0;
    int note = -1;  // -1 empty
};

// The three merge columns as held by one workbook; `present` false means the cell is empty.
struct MergeCells {
    bool price_present = true, qty_present = true, supplier_present = true;
    std::int64_t price_cents = 0, qty = 0;
    std::uint32_t supplier = 0;
};

// Turns an id into a name, like digits of a mixed-base number: the stem changes fastest, then the
// suffix, then the branch number. Id 230 gives stem 230 % 25 = 5, suffix (230 / 25) % 8 = 1 and
// branch 230 / 200 = 1.
std::string supplier_name(std::uint32_t id) {
    std::string s = supplier_stems[id % supplier_stems.size()];
    s += supplier_suffixes[(id / supplier_stems.size()) % supplier_suffixes.size()];
    std::uint32_t branch = id / static_cast<std::uint32_t>(supplier_stems.size() * supplier_suffixes.size());
    // Ids below 200 get no number. From 200 on, the pairs of stem and suffix repeat and the number
    // keeps the names distinct.
    if (branch > 0) {
        s += ' ';
        append_int(s, branch);
    }
    return s;
}

// Two full rounds of the 200 pairs, so branch is 0 or 1 and there are 400 distinct names.
constexpr std::uint32_t supplier_count = 400;

// Collects the texts of one workbook and numbers them by first use. Cells store the number, and
// xml() writes the texts in the same order, so a number is also the position of its <si> element.
// A copy would keep pointers into the original's map, so the object is passed by reference.
class SharedStrings {
public:
    std::uint32_t index(const std::string& text) {
        // Counted before the lookup, so repeated texts count as well. The texts A, B, A return 0,
        // 1, 0 and leave a count of 3 with 2 unique.
        ++count_;
        // The candidate id is the current length of order_, which is the position the pointer
        // takes if the text is new. For a known text the candidate is dropped and the stored id is
        // returned.
        auto [it, inserted] = ids_.try_emplace(text, static_cast<std::uint32_t>(order_.size()));
        if (inserted) order_.push_back(&it->first);
        return it->second;
    }
    // Call this after the last cell has been written: texts added later would be missing from the
    // table and from both counts.
    std::string xml() const {
        std::string out;
        // An estimate that saves regrowing the string; long keys may exceed it, and the string
        // then simply grows.
        out.reserve(order_.size() * 40 + 256);
        out += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
        out += "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"";
        append_int(out, count_);
        out += "\" uniqueCount=\"";
        append_int(out, static_cast<std::int64_t>(order_.size()));
        out += "\">";
        for (const std::string* s : order_) {
            out += "<si><t>";
            append_escaped(out, *s);
            out += "</t></si>";
        }
        out += "</sst>";
        return out;
    }

private:
    std::unordered_map<std::string, std::uint32_t> ids_;
    std::vector<const std::string*> order_;  // node-based map: pointers stay valid
    // Number of cells that refer to a text, duplicates included, as opposed to the number of
    // distinct texts.
    std::int64_t count_ = 0;
};

void append_column_ref(std::string& out, int column, std::int64_t row) {
    // Column 0 is A and column 9 is J, so column 2 in row 5 gives C5.
    out += static_cast<char>('A' + column);  // ten columns: one letter is enough
    append_int(out, row);
}

// Builds the sheet's XML by appending to one string, so the calls have to come in document order:
// the constructor, then for each row begin_row, its cells from left to right and end_row, and
// finally finish. It keeps a reference to the shared strings, which therefore must outlive it.
class SheetWriter {
public:
    SheetWriter(SharedStrings& strings, std::int64_t rows) : strings_(strings) {
        // A guess of 400 bytes per row, made once up front so that a large sheet is not copied
        // again and again while it grows.
        xml_.reserve(static_cast<std::size_t>(rows) * 400 + 4096);
        xml_ += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
        xml_ += "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">";
        xml_ += "<dimension ref=\"A1:J";
        // rows counts the data rows, so the header adds one: 10 rows give A1:J11.
        append_int(xml_, rows + 1);
        // Freezes the header row, so that row 2 is the first one that scrolls.
        xml_ += "\"/><sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"><pane ySplit=\"1\" "
                "topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/><selection pane=\"bottomLeft\" "
                "activeCell=\"A2\" sqref=\"A2\"/></sheetView></sheetViews>"
                "<sheetFormatPr defaultRowHeight=\"15\"/><cols>"
                "<col min=\"1\" max=\"1\" width=\"14\" customWidth=\"1\"/>"
                "<col min=\"2\" max=\"2\" width=\"32\" customWidth=\"1\"/>"
                "<col min=\"3\" max=\"10\" width=\"13\" customWidth=\"1\"/></cols><sheetData>";
    }

    void begin_row(std::int64_t r) {
        // Remembered for open_cell, which puts the row number into the reference of each cell. Row
        // numbers start at 1.
        row_ = r;
        xml_ += "<row r=\"";
        append_int(xml_, r);
        xml_ += "\" spans=\"1:10\">";
    }
    void end_row() { xml_ += "</row>"; }

    // Stores the text in the shared strings and writes its index. The type attribute t="s" tells a
    // reader that the number is an index; without it the index would be read as a plain number.
    void text(int column, const std::string& value, int style = 0) {
        open_cell(column, style);
        xml_ += " t=\"s\"><v>";
        append_int(xml_, strings_.index(value));
        xml_ += "</v></c>";
    }
    // Cells without a type attribute are numeric by default, so none is written here or in real().
    void integer(int column, std::int64_t value, int style = 0) {
        open_cell(column, style);
        xml_ += "><v>";
        append_int(xml_, value);
        xml_ += "</v></c>";
    }
    void real(int column, double value, int style = 0) {
        open_cell(column, style);
        xml_ += "><v>";
        append_double(xml_, value);
        xml_ += "</v></c>";
    }

    // Hands the string over by moving it, which avoids a copy of the whole sheet. The writer is
    // used up after this call.
    std::string finish() {
        xml_ += "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" "
                "header=\"0.3\" footer=\"0.3\"/></worksheet>";
        return std::move(xml_);
    }

private:
    // Leaves the start tag open without its ">", so that text() can still add the type attribute.
    // Each caller has to close the tag itself.
    void open_cell(int column, int style) {
        xml_ += "<c r=\"";
        append_column_ref(xml_, column, row_);
        xml_ += '"';
        // Format 0 is the default, so the attribute is left out.
        if (style != 0) {
            xml_ += " s=\"";
            append_int(xml_, style);
            xml_ += '"';
        }
    }

    SharedStrings& strings_;
    std::string xml_;
    std::int64_t row_ = 0;
};

// Cell formats of styles.xml: 0 default, 1 date, 2 price (0.00), 3 bold header, 4 weight (0.000).
constexpr int style_date = 1, style_price = 2, style_header = 3, style_weight = 4;

// The style constants above are positions in the cellXfs list, so a format inserted in the middle
// would shift the later ones, and the count attributes must follow the lists. 14 and 2 are
// built-in number formats; custom ones start at 164. The first two fills are reserved by Excel,
// which is why an unused pattern is listed.
const char* const styles_xml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"0.000\"/></numFmts>"
    "<fonts count=\"2\"><font><sz val=\"11\"/><color theme=\"1\"/><name val=\"Calibri\"/><family val=\"2\"/>"
    "<scheme val=\"minor\"/></font><font><b/><sz val=\"11\"/><color theme=\"1\"/><name val=\"Calibri\"/>"
    "<family val=\"2\"/><scheme val=\"minor\"/></font></fonts>"
    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
    "patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"5\">"
    "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "<xf numFmtId=\"14\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
    "<xf numFmtId=\"2\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>"
    "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
    "</cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
    "<dxfs count=\"0\"/><tableStyles count=\"0\" defaultTableStyle=\"TableStyleMedium2\" "
    "defaultPivotStyle=\"PivotStyleLight16\"/></styleSheet>";

// The override names are the part names that write_workbook packs, with a leading slash. Renaming
// a part means changing both places.
const char* const content_types_xml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
    "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
    "<Override PartName=\"/xl/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
    "<Override PartName=\"/xl/sharedStrings.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>"
    "</Types>";

// The entry point of the package: a reader finds the workbook through this relationship and not by
// a fixed path.
const char* const root_rels_xml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/></Relationships>";

// The sheet's r:id is resolved through workbook_rels_xml below, so the two rId1 values have to
// agree.
const char* const workbook_xml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<workbookPr defaultThemeVersion=\"124226\"/><bookViews><workbookView xWindow=\"0\" yWindow=\"0\" "
    "windowWidth=\"28800\" windowHeight=\"12300\"/></bookViews>"
    "<sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets><calcPr calcId=\"191029\"/></workbook>";

// Targets are relative to the folder of workbook.xml, so worksheets/sheet1.xml means
// xl/worksheets/sheet1.xml.
const char* const workbook_rels_xml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
    "Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/>"
    "<Relationship Id=\"rId3\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
    "Target=\"sharedStrings.xml\"/></Relationships>";

// Minimal zip writer: deflated entries, 32-bit sizes, central directory at the end.
class ZipWriter {
public:
    explicit ZipWriter(const std::filesystem::path& path) : path_(path) {
        // The archive is built under a temporary name next to the target and renamed in finish().
        // A run that fails halfway leaves an earlier file at the target as it was.
        tmp_ = path;
        tmp_ += ".tmp";
        file_ = std::fopen(tmp_.c_str(), "wb");
        if (!file_) throw std::runtime_error("cannot create " + tmp_.string());
        compressor_ = libdeflate_alloc_compressor(6);
        if (!compressor_) throw std::runtime_error("libdeflate_alloc_compressor failed");
    }
    // file_ is null after finish(), so the file is closed once. Without finish() no central
    // directory is written and the temporary file stays on disk.
    ~ZipWriter() {
        libdeflate_free_compressor(compressor_);
        if (file_) std::fclose(file_);
    }
    // A copy would close the same file and free the same compressor a second time.
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Compresses the whole part in memory before anything is written. The checksum and both sizes
    // are then known when the local header goes out, so there is no need to seek back or to add a
    // data descriptor.
    void add(const std::string& name, std::string_view data) {
        std::vector<char> packed(libdeflate_deflate_compress_bound(compressor_, data.size()));
        std::size_t csize = libdeflate_deflate_compress(compressor_, data.data(), data.size(), packed.data(),
                                                        packed.size());
        if (csize == 0) throw std::runtime_error("deflate failed for " + name);
        Entry e;
        e.name = name;
        // The checksum covers the uncompressed bytes, as the zip format demands.
        e.crc = libdeflate_crc32(0, data.data(), data.size());
        e.csize = checked32(csize);
        e.usize = checked32(data.size());
        // Taken before the header is written: the central directory has to point to the start of
        // the local header, not to the data.
        e.offset = checked32(offset_);

        std::string header;
        put32(header, 0x04034b50);
        put16(header, 20);  // version needed
        put16(header, 0);   // flags
        put16(header, 8);   // deflate
        put16(header, dos_time);
        put16(header, dos_date);
        put32(header, e.crc);
        put32(header, e.csize);
        put32(header, e.usize);
        put16(header, static_cast<std::uint16_t>(name.size()));
        put16(header, 0);  // extra length
        header += name;
        write(header);
        write(std::string_view(packed.data(), csize));
        entries_.push_back(std::move(e));
    }

    // Writes the central directory and the end record, then puts the file in its place. It must be
    // called explicitly after the last add(), and the writer cannot be used afterwards.
    void finish() {
        std::string dir;
        for (const Entry& e : entries_) {
            put32(dir, 0x02014b50);
            put16(dir, 20);  // made by
            put16(dir, 20);  // needed
            put16(dir, 0);
            put16(dir, 8);
            put16(dir, dos_time);
            put16(dir, dos_date);
            put32(dir, e.crc);
            put32(dir, e.csize);
            put32(dir, e.usize);
            put16(dir, static_cast<std::uint16_t>(e.name.size()));
            put16(dir, 0);  // extra
            put16(dir, 0);  // comment
            put16(dir, 0);  // disk
            put16(dir, 0);  // internal attributes
            put32(dir, 0);  // external attributes
            put32(dir, e.offset);
            dir += e.name;
        }
        // Nothing has been written since the last entry, so the current offset is where the
        // directory will start.
        const std::uint32_t dir_offset = checked32(offset_);
        // Taken before the end record is appended to the same string, as that record is not part
        // of the directory's size.
        const auto dir_size = static_cast<std::uint32_t>(dir.size());
        put32(dir, 0x06054b50);
        put16(dir, 0);  // this disk
        put16(dir, 0);  // disk of the directory
        put16(dir, static_cast<std::uint16_t>(entries_.size()));
        put16(dir, static_cast<std::uint16_t>(entries_.size()));
        put32(dir, dir_size);
        put32(dir, dir_offset);
        put16(dir, 0);  // comment length
        write(dir);
        // Closing flushes the buffered bytes, so a full disk may show up only here. The pointer is
        // cleared before the throw so that the destructor does not close the file again.
        if (std::fclose(file_) != 0) {
            file_ = nullptr;
            throw std::runtime_error("cannot write " + tmp_.string());
        }
        file_ = nullptr;
        // Comes after the close: Windows refuses to rename a file opened this way, and buffered
        // bytes would still be missing from it.
        std::filesystem::rename(tmp_, path_);
    }

private:
    // What the central directory repeats about a part. The fields have 32 bits because the records
    // do; checked32 guards the sizes and the offset.
    struct Entry {
        std::string name;
        std::uint32_t crc = 0, csize = 0, usize = 0, offset = 0;
    };
    // Packs hours from bit 11, minutes from bit 5 and seconds divided by two below that. A fixed
    // stamp keeps the clock out of the archive, so repeated runs can be compared byte for byte.
    static constexpr std::uint16_t dos_time = (12 << 11) | (0 << 5);        // 12:00:00
    // Years count from 1980 and start at bit 9, months at bit 5, and the day fills the lowest 5
    // bits.
    static constexpr std::uint16_t dos_date = ((2024 - 1980) << 9) | (3 << 5) | 15;  // 2024-03-15

    // Refuses 0xFFFFFFFF itself too, because readers such as find_entry in bench/floor.cpp take
    // that value as a pointer to a zip64 field.
    static std::uint32_t checked32(std::uint64_t v) {
        if (v >= 0xFFFFFFFFULL) throw std::runtime_error("entry too large for a zip without zip64");
        return static_cast<std::uint32_t>(v);
    }
    // Writes the low byte first whatever the byte order of the machine: 0x4B50 becomes 50 4B.
    static void put16(std::string& s, std::uint16_t v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>(v >> 8);
    }
    static void put32(std::string& s, std::uint32_t v) {
        put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
        put16(s, static_cast<std::uint16_t>(v >> 16));
    }
    void write(std::string_view data) {
        if (std::fwrite(data.data(), 1, data.size(), file_) != data.size())
            throw std::runtime_error("cannot write " + tmp_.string());
        // Advanced after a complete write, so it matches the number of bytes handed to the file.
        // Entry and directory offsets are taken from it.
        offset_ += data.size();
    }

    std::filesystem::path path_, tmp_;
    std::FILE* file_ = nullptr;
    libdeflate_compressor* compressor_ = nullptr;
    std::vector<Entry> entries_;
    // Kept in 64 bits, so that it does not wrap past 4 GiB and checked32 can still notice the
    // excess.
    std::uint64_t offset_ = 0;
};

// A key of exactly `length` characters: words (now and then an "&"), then " " and the row's
// short key, which keeps every key distinct.
std::string long_key(Rng& rng, std::size_t length, const std::string& serial) {
    std::string key;
    key.reserve(length);
    // length must be larger than the serial's size, or the subtraction wraps. main demands at
    // least 16, and a short key has 11 characters, which leaves 4 or more for the words.
    const std::size_t words_end = length - serial.size() - 1;
    // With length 20 the words get 20 - 11 - 1 = 8 characters. "Steel" has 5, so " Bolt" is added,
    // making 10; the cut below leaves "Steel Bo", and a space and the 11 characters of the short
    // key bring the total to 20.
    while (key.size() < words_end) {
        if (!key.empty()) key += rng.chance(30) ? " & " : " ";
        const std::uint64_t kind = rng.below(3);
        key += kind == 0   ? adjectives[rng.below(adjectives.size())]
               : kind == 1 ? nouns[rng.below(nouns.size())]
                           : materials[rng.below(materials.size())];
    }
    // The loop ends with at least words_end characters, so this cuts the last word rather than
    // filling up.
    key.resize(words_end, '-');
    key += ' ';
    key += serial;
    return key;
}

// Writes one workbook's sheet and fills its shared strings on the way. rows and merge are parallel
// and share the index i; order selects which rows appear and in what sequence.
std::string make_sheet(SharedStrings& strings, const std::vector<Row>& rows, const std::vector<MergeCells>& merge,
                       const std::vector<std::uint32_t>& order) {
    SheetWriter sheet(strings, static_cast<std::int64_t>(order.size()));
    static constexpr std::array<const char*, 10> headers = {"SKU",      "Name",   "Category", "Price", "Qty",
                                                            "Supplier", "Weight", "Ordered",  "Code",  "Note"};
    sheet.begin_row(1);
    // The header is written first, so its ten distinct texts get the shared string indices 0 to 9
    // in a new table.
    for (int c = 0; c < 10; ++c) sheet.text(c, headers[static_cast<std::size_t>(c)], style_header);
    sheet.end_row();
    std::int64_t r = 2;
    for (std::uint32_t i : order) {
        const Row& row = rows[i];
        const MergeCells& m = merge[i];
        // Sheet rows are numbered by position, not by i, so a shuffled or reduced source has no
        // gaps between its rows.
        sheet.begin_row(r++);
        sheet.text(0, row.sku);
        sheet.text(1, row.name);
        sheet.text(2, categories[row.category]);
        // An empty cell is left out entirely instead of being written without a value. Dividing
        // whole cents by 100 gives the double nearest to the price, and its shortest form prints
        // as expected: 1999 becomes 19.99.
        if (m.price_present) sheet.real(3, static_cast<double>(m.price_cents) / 100.0, style_price);
        if (m.qty_present) sheet.integer(4, m.qty);
        if (m.supplier_present) sheet.text(5, supplier_name(m.supplier));
        sheet.real(6, static_cast<double>(row.weight_grams) / 1000.0, style_weight);
        sheet.integer(7, row.ordered, style_date);
        sheet.integer(8, row.code);
        if (row.note >= 0) sheet.text(9, notes[static_cast<std::size_t>(row.note)]);
        sheet.end_row();
    }
    return sheet.finish();
}

// The part names have to agree with the content types and the relationships above. finish() is
// called here because the destructor does not complete the archive.
void write_workbook(const std::filesystem::path& path, const std::string& sheet, const std::string& strings) {
    ZipWriter zip(path);
    zip.add("[Content_Types].xml", content_types_xml);
    zip.add("_rels/.rels", root_rels_xml);
    zip.add("xl/workbook.xml", workbook_xml);
    zip.add("xl/_rels/workbook.xml.rels", workbook_rels_xml);
    zip.add("xl/styles.xml", styles_xml);
    zip.add("xl/sharedStrings.xml", strings);
    zip.add("xl/worksheets/sheet1.xml", sheet);
    zip.finish();
}

}  // namespace

int main(int argc, char** argv) {
    const char* const usage = "usage: %s [--source-rows N] [--key-length MIN:MAX] ROWS OUT_DIR [SEED]\n";
    try {
        std::vector<std::string> positional;
        std::int64_t source_rows = 0;          // 0: every row
        std::size_t key_min = 0, key_max = 0;  // 0: the short SKU-nnnnnnn keys
        for (int i = 1; i < argc; ++i) {
            const std::string_view a = argv[i];
            // Options may stand before, between or after the positional arguments; the value is
            // consumed along with its option.
            if (a == "--source-rows" || a == "--key-length") {
                if (i + 1 >= argc) throw std::runtime_error(std::string(a) + " needs a value");
                const std::string v = argv[++i];
                if (a == "--source-rows") {
                    source_rows = std::stoll(v);
                    if (source_rows < 1) throw std::runtime_error("--source-rows must be at least 1");
                } else {
                    const std::size_t colon = v.find(':');
                    if (colon == std::string::npos) throw std::runtime_error("--key-length takes MIN:MAX");
                    key_min = std::stoull(v.substr(0, colon));
                    key_max = std::stoull(v.substr(colon + 1));
                    // The lower limit leaves long_key room for the short key, a space and a few
                    // letters of words.
                    if (key_min < 16 || key_max < key_min)
                        throw std::runtime_error("--key-length needs 16 <= MIN <= MAX");
                }
            } else {
                positional.emplace_back(a);
            }
        }
        if (positional.size() < 2 || positional.size() > 3) {
            std::fprintf(stderr, usage, argv[0]);
            return 2;
        }
        const std::int64_t n = std::stoll(positional[0]);
        // A worksheet has 1048576 rows, and the header takes one of them.
        if (n < 1 || n > 1048575) throw std::runtime_error("ROWS must be in 1..1048575");
        if (source_rows > n) throw std::runtime_error("--source-rows must not exceed ROWS");
        const std::filesystem::path dir = positional[1];
        const std::uint64_t seed = positional.size() == 3 ? std::stoull(positional[2]) : 20240315;
        std::filesystem::create_directories(dir);

        // One generator serves the rows, the picks and the shuffle in turn, so their order in this
        // function is part of what makes a seed reproducible.
        Rng rng{seed};
        const auto count = static_cast<std::size_t>(n);
        std::vector<Row> rows(count);
        std::vector<MergeCells> src_merge(count), dst_merge(count);
        constexpr std::uint64_t key_prime = 9999991;  // > rows: i -> i*48271 mod p is one-to-one
        // Counted over the whole destination, also when the source holds fewer rows.
        std::int64_t conflicts = 0, empties = 0;
        for (std::size_t i = 0; i < count; ++i) {
            Row& row = rows[i];
            // Row 0 gets 12345 and SKU-0012345; row 300 gets 14493645 - 9999991 = 4493654. The
            // keys stay below ten million, so 7 digits suffice and the 11 characters and
            // terminator fit the buffer.
            const std::uint64_t key = (static_cast<std::uint64_t>(i) * 48271 + 12345) % key_prime;
            char sku[16];
            std::snprintf(sku, sizeof sku, "SKU-%07llu", static_cast<unsigned long long>(key));
            row.sku = sku;
            row.name = adjectives[rng.below(adjectives.size())];
            row.name += ' ';
            row.name += nouns[rng.below(nouns.size())];
            row.name += ' ';
            row.name += materials[rng.below(materials.size())];
            row.name += " M";
            append_int(row.name, static_cast<std::int64_t>(rng.below(10000)));
            row.category = static_cast<std::uint32_t>(rng.below(categories.size()));
            row.weight_grams = 5 + static_cast<std::int64_t>(rng.below(25000));
            row.ordered = 43101 + static_cast<std::int64_t>(rng.below(2900));  // 2018 .. 2025
            row.code = 100000 + static_cast<std::int64_t>(rng.below(900000));
            // About 35% of the rows have a note. The second draw is made just for those rows.
            row.note = rng.chance(350) ? static_cast<int>(rng.below(notes.size())) : -1;

            MergeCells& s = src_merge[i];
            // Prices run from 99 to 99998 cents, that is 0.99 to 999.98.
            s.price_cents = 99 + static_cast<std::int64_t>(rng.below(99900));
            s.qty = static_cast<std::int64_t>(rng.below(500));
            s.supplier = static_cast<std::uint32_t>(rng.below(supplier_count));
            s.price_present = !rng.chance(10);  // the source has a few gaps of its own
            s.qty_present = !rng.chance(10);
            s.supplier_present = !rng.chance(10);

            // Destination: ~91% the same value, ~3% a different one (a conflict), ~6% empty.
            MergeCells& d = dst_merge[i];
            d = s;
            // Undoes the gaps copied from the source, so that the destination's empty cells come
            // from roll alone.
            d.price_present = d.qty_present = d.supplier_present = true;
            // Draws 0 to 29 replace the value (3%), 30 to 89 empty the cell (6%), and the rest
            // keep the source's value. The caller computes other before the call, so its draw is
            // made whether or not it is used.
            auto roll = [&](bool& present, auto& value, auto other) {
                const std::uint64_t x = rng.below(1000);
                if (x < 30) {
                    value = other;
                    ++conflicts;
                } else if (x < 90) {
                    present = false;
                    ++empties;
                }
            };
            // Adding at least 1 ensures that the replacement differs from the source's value; here
            // it is 1 to 500 cents higher.
            roll(d.price_present, d.price_cents, s.price_cents + 1 + static_cast<std::int64_t>(rng.below(500)));
            roll(d.qty_present, d.qty, s.qty + 1 + static_cast<std::int64_t>(rng.below(20)));
            // The shift of 1 to 50 is smaller than the number of suppliers, so wrapping around
            // cannot lead back to the same one: 399 shifted by 1 becomes 0.
            roll(d.supplier_present, d.supplier, (s.supplier + 1 + static_cast<std::uint32_t>(rng.below(50))) %
                                                     supplier_count);
            // The short key becomes the serial at the end of the long one. The length includes
            // both limits: for 40:60, below(21) adds 0 to 20 to 40. Without --key-length no draws
            // are made here.
            if (key_max > 0) row.sku = long_key(rng, key_min + rng.below(key_max - key_min + 1), row.sku);
        }

        std::vector<std::uint32_t> dest_order(count);
        std::iota(dest_order.begin(), dest_order.end(), 0U);
        std::vector<std::uint32_t> src_order;
        if (source_rows == 0) {
            src_order = dest_order;
        } else {
            // One row from each of source_rows equal stretches of the destination.
            const auto picks = static_cast<std::size_t>(source_rows);
            src_order.reserve(picks);
            for (std::size_t k = 0; k < picks; ++k) {
                // Integer division splits the rows without gaps or overlaps: 10 rows and 3 picks
                // give 0-2, 3-5 and 6-9. There are no more picks than rows, so no stretch is empty
                // and below() gets at least 1.
                const std::size_t from = k * count / picks, to = (k + 1) * count / picks;
                src_order.push_back(static_cast<std::uint32_t>(from + rng.below(to - from)));
            }
        }
        // A Fisher-Yates shuffle from the end. The partner may be i itself, hence i + 1; leaving
        // it out would rule out some orders. There is at least one row, so the start index does
        // not wrap.
        for (std::size_t i = src_order.size() - 1; i > 0; --i) std::swap(src_order[i], src_order[rng.below(i + 1)]);

        {
            // Each workbook has its own table, as indices are valid within one file. The block
            // frees the destination's strings and sheet before the source's are built, which
            // lowers the peak memory.
            SharedStrings strings;
            std::string sheet = make_sheet(strings, rows, dst_merge, dest_order);
            // Comes after make_sheet, which is what fills the table.
            const std::string strings_xml = strings.xml();
            write_workbook(dir / "dest.xlsx", sheet, strings_xml);
            std::printf("dest.xlsx: sheet %zu bytes of XML, shared strings %zu\n", sheet.size(), strings_xml.size());
        }
        {
            SharedStrings strings;
            std::string sheet = make_sheet(strings, rows, src_merge, src_order);
            const std::string strings_xml = strings.xml();
            write_workbook(dir / "src.xlsx", sheet, strings_xml);
            std::printf("src.xlsx: sheet %zu bytes of XML, shared strings %zu\n", sheet.size(), strings_xml.size());
        }
        // Every row has three merge columns, so the total is 3 * n.
        std::printf("rows %lld, destination merge cells: %lld conflicting, %lld empty (of %lld)\n",
                    static_cast<long long>(n), static_cast<long long>(conflicts), static_cast<long long>(empties),
                    static_cast<long long>(3 * n));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_generate: %s\n", e.what());
        return 1;
    }
    return 0;
}
