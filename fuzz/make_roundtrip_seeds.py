#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_roundtrip (fuzz/corpus/roundtrip/seed-*): the parts of the
workbooks in tests/fixtures and examples/, and hand-written packages with Excel's features, each
followed by operations of every kind. See fuzz_roundtrip.cpp for the input's layout.

    fuzz/make_roundtrip_seeds.py
"""
import pathlib
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "fuzz" / "corpus" / "roundtrip"
BREAK = b"\n====\n"

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL = "http://schemas.openxmlformats.org/package/2006/relationships"
STRICT_MAIN = "http://purl.oclc.org/ooxml/spreadsheetml/main"
STRICT_REL = "http://purl.oclc.org/ooxml/officeDocument/relationships"

# Every kind of store, at ordinary cells, beyond the window and at the format's limits.
OPERATIONS = "\n".join([
    "t 2 2 h\\u{E9}llo w\\u{F6}rld \\u{2713} \\u{1F600}",
    "t 3 3 _x0041_ and _x005F_x0042_ \\r\\n\\ttab \\u{1}\\u{FFFE} <&> ",
    "t 3 4  ",
    "i 4 1 -9223372036854775808",
    "r 4 2 0.1",
    "r 4 3 -0.0",
    "r 5 5 1e308",
    "r 5 6 5e-324",
    "r 5 7 inf",
    "b 6 1 1",
    "d 7 1 2024-02-29T13:45:30.123456",
    "d 7 2 1899-12-31T06:00:00",
    "d 7 3 1900-02-28",
    "d 7 4 0001-01-01",
    "e 1 1",
    "c 8 8 1 2",
    "f 2 2",
    "f 9 9",
    "i 1048576 16384 7",
    "t 1048577 1 past the last row",
    "f 1 16385",
    "t 41 21 beyond the window",
    "2 i 1 1 42",
    "2 f 2 1",
])


def seed(name, parts, operations=OPERATIONS, flags=""):
    data = flags.encode()
    for part_name, content in parts:
        if isinstance(content, str):
            content = content.encode()
        data += BREAK + part_name.encode() + b"\n" + content
    data += BREAK + operations.encode() + b"\n"
    (OUT / f"seed-{name}").write_bytes(data)


def from_workbook(path, keep_everything=False):
    with zipfile.ZipFile(path) as z:
        parts = []
        for info in z.infolist():
            if not keep_everything and info.filename.startswith(("xl/theme/", "docProps/")):
                continue
            parts.append((info.filename, z.read(info)))
    return parts


def content_types(overrides, main="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"):
    items = "".join(f'<Override PartName="/{part}" ContentType="{kind}"/>' for part, kind in overrides)
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>'
            f'<Override PartName="/xl/workbook.xml" ContentType="{main}"/>{items}</Types>')


SHEET_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"
STYLES_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"
STRINGS_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"


def root_rels(rel_ns=PKG_REL, kind="http://schemas.openxmlformats.org/officeDocument/2006/relationships"):
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Relationships xmlns="{rel_ns}">'
            f'<Relationship Id="rId1" Type="{kind}/officeDocument" Target="xl/workbook.xml"/></Relationships>')


def workbook_rels(targets, kind="http://schemas.openxmlformats.org/officeDocument/2006/relationships"):
    items = "".join(f'<Relationship Id="rId{n}" Type="{kind}/{t}" Target="{target}"/>'
                    for n, (t, target) in enumerate(targets, 1))
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<Relationships xmlns="{PKG_REL}">{items}</Relationships>'


STYLES = (f'<?xml version="1.0" encoding="UTF-8"?>\n<styleSheet xmlns="{MAIN}">'
          '<numFmts count="3"><numFmt numFmtId="164" formatCode="yyyy\\-mm\\-dd\\ hh:mm:ss"/>'
          '<numFmt numFmtId="165" formatCode="[h]:mm"/><numFmt numFmtId="166" formatCode="&quot;d&quot;0.00"/>'
          '</numFmts><fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>'
          '<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/>'
          '</fill></fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
          '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
          '<cellXfs count="6"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>'
          '<xf numFmtId="14" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>'
          '<xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>'
          '<xf numFmtId="165" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>'
          '<xf numFmtId="21" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>'
          '<xf numFmtId="166" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>'
          '</cellXfs><cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>'
          '</styleSheet>')


def workbook(sheets=("Sheet1",), extra_pr="", after_sheets="", ns=MAIN, rel_ns=REL):
    items = "".join(f'<sheet name="{name}" sheetId="{n}" r:id="rId{n}"/>' for n, name in enumerate(sheets, 1))
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<workbook xmlns="{ns}" xmlns:r="{rel_ns}">'
            f'<workbookPr{extra_pr}/><sheets>{items}</sheets>{after_sheets}</workbook>')


def sheet(rows, ns=MAIN, before="", after="", dimension="A1:E8"):
    dim = f'<dimension ref="{dimension}"/>' if dimension else ""
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<worksheet xmlns="{ns}" xmlns:r="{REL}">{dim}{before}'
            f'<sheetData>{rows}</sheetData>{after}</worksheet>')


def strings(items, ns=MAIN):
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<sst xmlns="{ns}" count="{len(items)}" uniqueCount="{len(items)}">' \
           + "".join(f"<si>{i}</si>" for i in items) + "</sst>"


def package(sheet_xmls, shared=None, styles=STYLES, wb=None, extra=(), extra_rels=(), extra_types=()):
    names = [f"Sheet{n}" for n in range(1, len(sheet_xmls) + 1)]
    targets = [("worksheet", f"worksheets/sheet{n}.xml") for n in range(1, len(sheet_xmls) + 1)]
    types = [(f"xl/worksheets/sheet{n}.xml", SHEET_TYPE) for n in range(1, len(sheet_xmls) + 1)]
    if styles is not None:
        targets.append(("styles", "styles.xml"))
        types.append(("xl/styles.xml", STYLES_TYPE))
    if shared is not None:
        targets.append(("sharedStrings", "sharedStrings.xml"))
        types.append(("xl/sharedStrings.xml", STRINGS_TYPE))
    targets += list(extra_rels)
    types += list(extra_types)
    parts = [("[Content_Types].xml", content_types(types)), ("_rels/.rels", root_rels()),
             ("xl/workbook.xml", wb or workbook(names)), ("xl/_rels/workbook.xml.rels", workbook_rels(targets))]
    parts += [(f"xl/worksheets/sheet{n}.xml", xml) for n, xml in enumerate(sheet_xmls, 1)]
    if styles is not None:
        parts.append(("xl/styles.xml", styles))
    if shared is not None:
        parts.append(("xl/sharedStrings.xml", shared))
    return parts + list(extra)


BASIC_ROWS = ('<row r="1" spans="1:5"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c>'
              '<c r="C1" s="1"><v>45000</v></c><c r="D1" s="2"><v>45000.5</v></c><c r="E1" s="3"><v>1.25</v></c></row>'
              '<row r="2"><c r="A2"><v>12</v></c><c r="B2"><v>2.5</v></c><c r="C2" t="b"><v>1</v></c>'
              '<c r="D2" t="e"><v>#N/A</v></c><c r="E2" t="str"><f>A2&amp;"x"</f><v>12x</v></c></row>'
              '<row r="4" customFormat="1" s="1"><c r="A4" s="4"><v>0.5625</v></c><c r="C4" t="d"><v>1899-12-30T10:00:00</v></c></row>'
              '<row r="8"><c r="B8" s="5"><v>3</v></c></row>')


def write_seeds():
    OUT.mkdir(parents=True, exist_ok=True)
    for old in OUT.glob("seed-*"):
        old.unlink()
    fixtures = sorted((ROOT / "tests" / "fixtures").glob("*.xlsx")) + sorted((ROOT / "examples").glob("*.xlsx"))
    for path in fixtures:
        seed(path.stem, from_workbook(path))
    seed("orders-whole", from_workbook(ROOT / "examples" / "orders.xlsx", keep_everything=True), flags="p")
    seed("orders-stored", from_workbook(ROOT / "examples" / "orders.xlsx"), flags="s")

    basic_strings = strings(["<t>Key</t>", '<t xml:space="preserve"> Name </t>'])
    seed("basic", package([sheet(BASIC_ROWS)], basic_strings))
    seed("basic-no-extension", package([sheet(BASIC_ROWS)], basic_strings), flags="n")
    seed("two-sheets", package([sheet(BASIC_ROWS), sheet('<row r="1"><c r="A1"><v>1</v></c></row>')],
                               basic_strings), flags="p")

    # 1904 dates: serials from 1904-01-01, stores before it need ISO cells.
    seed("date1904", package([sheet(BASIC_ROWS)], basic_strings, wb=workbook(extra_pr=' date1904="1"')),
         OPERATIONS + "\nd 1 3 1903-12-31T23:59:59.999999\nd 1 4 1904-01-01\nd 4 1 1899-12-31T12:00:00\nc 5 1 1 3\n")

    # Shared formulas: a master with dependents, overwritten so the formula is handed on.
    shared_rows = ('<row r="1"><c r="A1"><v>1</v></c><c r="B1"><f t="shared" ref="B1:B4" si="0">A1*2+$A$1</f><v>3</v></c></row>'
                   '<row r="2"><c r="A2"><v>2</v></c><c r="B2"><f t="shared" si="0"/><v>5</v></c></row>'
                   '<row r="3"><c r="A3"><v>3</v></c><c r="B3"><f t="shared" si="0"/></c></row>'
                   '<row r="4"><c r="B4"><f t="shared" si="0"/></c><c r="C4"><f t="shared" ref="C4:D4" si="1">SUM(A1:B3)</f></c><c r="D4"><f t="shared" si="1"/></c></row>')
    seed("shared-formulas", package([sheet(shared_rows)], None,
                                    extra=[("xl/calcChain.xml", f'<calcChain xmlns="{MAIN}"><c r="B1" i="1"/></calcChain>')],
                                    extra_rels=[("calcChain", "calcChain.xml")],
                                    extra_types=[("xl/calcChain.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml")]),
         "i 1 2 10\nt 3 2 x\nf 2 2\ni 4 3 0\nc 5 5 3 2\n" + OPERATIONS)

    # Array formulas (a multi-cell one refuses a store into a part) and a dynamic array with cm.
    array_rows = ('<row r="1"><c r="A1"><f t="array" ref="A1:A3">B1:B3*2</f><v>2</v></c><c r="B1"><v>1</v></c>'
                  '<c r="C1" cm="1"><f t="array" ref="C1:C3">_xlfn._xlws.SORT(B1:B3)</f><v>1</v></c>'
                  '<c r="D1"><f t="array" ref="D1">SUM(B1:B3*1)</f><v>6</v></c></row>'
                  '<row r="2"><c r="A2"><v>4</v></c><c r="B2"><v>2</v></c><c r="C2"><v>2</v></c></row>'
                  '<row r="3"><c r="A3"><v>6</v></c><c r="B3"><v>3</v></c><c r="C3"><v>3</v></c></row>'
                  '<row r="5"><c r="A5"><f t="dataTable" ref="A5:B6" dt2D="0" dtr="0" r1="B1"/><v>0</v></c></row>')
    metadata = (f'<metadata xmlns="{MAIN}" xmlns:xda="http://schemas.microsoft.com/office/spreadsheetml/2017/dynamicarray">'
                '<metadataTypes count="1"><metadataType name="XLDAPR" minSupportedVersion="120000" copy="1" pasteAll="1" '
                'pasteValues="1" merge="1" splitFirst="1" rowColShift="1" clearFormats="1" clearComments="1" assign="1" '
                'coerce="1" cellMeta="1"/></metadataTypes><futureMetadata name="XLDAPR" count="1"><bk><extLst>'
                '<ext uri="{bdbb8cdc-fa1e-496e-a857-3c3f30c029c3}"><xda:dynamicArrayProperties fDynamic="1" fCollapsed="0"/>'
                '</ext></extLst></bk></futureMetadata><cellMetadata count="1"><bk><rc t="1" v="0"/></bk></cellMetadata></metadata>')
    seed("arrays", package([sheet(array_rows)], None, extra=[("xl/metadata.xml", metadata)],
                           extra_rels=[("sheetMetadata", "metadata.xml")],
                           extra_types=[("xl/metadata.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheetMetadata+xml")]),
         "i 2 1 9\ni 1 1 2\nt 1 3 x\ni 1 4 7\nf 2 1\ni 5 1 1\ni 6 2 1\n" + OPERATIONS)

    # Rich text with phonetic runs, inline strings, escapes.
    rich = strings(['<r><rPr><b/></rPr><t>Bold</t></r><r><t xml:space="preserve"> plain_x000D_</t></r><rPh sb="0" eb="1"><t>ph</t></rPh>',
                    "<t>_x005F_x0041_ &amp; &#x1F600; &lt;</t>", "<t/>", "<t>\u00e9\u4e2d</t>"])
    rich_rows = ('<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c>'
                 '<c r="D1" t="s"><v>3</v></c></row><row r="2"><c r="A2" t="inlineStr"><is><t>inline</t></is></c>'
                 '<c r="B2" t="inlineStr"><is><r><t>a</t></r><r><t>b</t></r></is></c><c r="C2" t="inlineStr"><v>v-inline</v></c>'
                 '<c r="D2" t="inlineStr"><is><t><![CDATA[<cdata>]]></t></is></c></row>'
                 '<row r="3"><c r="A3" t="s"><v>9</v></c><c r="B3"><v>abc</v></c><c r="C3" t="b"><v>2</v></c><c r="D3" t="q"><v>1</v></c></row>')
    seed("rich-text", package([sheet(rich_rows)], rich), "c 5 1 1 1\nc 5 2 1 2\nc 5 3 2 4\nt 1 1 Bold plain\r\n" + OPERATIONS)

    # Namespace prefixes everywhere.
    x_sheet = (f'<?xml version="1.0"?>\n<x:worksheet xmlns:x="{MAIN}" xmlns:r="{REL}"><x:sheetData>'
               '<x:row r="1"><x:c r="A1" t="s"><x:v>0</x:v></x:c><x:c r="B1"><x:v>5</x:v></x:c></x:row>'
               '<x:row><x:c><x:v>1</x:v></x:c><x:c t="inlineStr"><x:is><x:t>in</x:t></x:is></x:c></x:row>'
               '</x:sheetData></x:worksheet>')
    x_strings = f'<x:sst xmlns:x="{MAIN}"><x:si><x:t>prefixed</x:t></x:si></x:sst>'
    x_workbook = (f'<x:workbook xmlns:x="{MAIN}" xmlns:rel="{REL}"><x:sheets>'
                  '<x:sheet name="Sheet1" sheetId="1" rel:id="rId1"/></x:sheets></x:workbook>')
    x_styles = STYLES.replace("<styleSheet", "<x:styleSheet").replace("</styleSheet", "</x:styleSheet")
    x_styles = x_styles.replace(f'xmlns="{MAIN}"', f'xmlns:x="{MAIN}" xmlns="{MAIN}"')
    seed("prefixed", package([x_sheet], x_strings, styles=x_styles, wb=x_workbook))

    # The strict namespaces of ISO 29500.
    strict_kind = "http://purl.oclc.org/ooxml/officeDocument/relationships"
    strict_parts = [
        ("[Content_Types].xml", content_types([("xl/worksheets/sheet1.xml", SHEET_TYPE), ("xl/styles.xml", STYLES_TYPE),
                                               ("xl/sharedStrings.xml", STRINGS_TYPE)])),
        ("_rels/.rels", root_rels(kind=strict_kind)),
        ("xl/workbook.xml", workbook(ns=STRICT_MAIN, rel_ns=STRICT_REL, extra_pr=' dateCompatibility="0"')),
        ("xl/_rels/workbook.xml.rels", workbook_rels([("worksheet", "worksheets/sheet1.xml"), ("styles", "/xl/styles.xml"),
                                                      ("sharedStrings", "sharedStrings.xml")], kind=strict_kind)),
        ("xl/worksheets/sheet1.xml", sheet('<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" s="1"><v>40000</v></c></row>'
                                           '<row r="3"><c r="C3" t="d"><v>2020-01-01T00:00:00</v></c></row>', ns=STRICT_MAIN)),
        ("xl/styles.xml", STYLES.replace(MAIN, STRICT_MAIN)),
        ("xl/sharedStrings.xml", strings(["<t>strict</t>"], ns=STRICT_MAIN)),
    ]
    seed("strict", strict_parts)

    # No styles part and no shared strings: a fill or a date adds the styles part.
    seed("no-styles", package([sheet('<row r="1"><c r="A1"><v>1</v></c></row>', dimension=None)], None, styles=None))

    # Markup in odd places inside rows: comments, processing instructions, both quote styles, references.
    markup_rows = ("<!-- c --><row r='1' spans='1:3'><?pi x?><c r='A1' t='inlineStr'><is><t>a&#10;b</t></is></c>"
                   "<c r=\"B1\" s='1' ><v>4.5e1</v></c><!-- x --><c r='C1' t=\"str\"><f>\"&lt;\"</f><v>&lt;</v></c></row>"
                   "<row r='2' customFormat='1' s='2'/><row r='3' hidden='1'><c r='A3'><v> 7 </v></c></row>")
    seed("markup", package([sheet(markup_rows, before='<sheetViews><sheetView workbookViewId="0"/></sheetViews>'
                                  '<cols><col min="1" max="3" width="9" style="1"/></cols>',
                                  after='<mergeCells count="1"><mergeCell ref="D1:E1"/></mergeCells>')], None),
         "f 2 2\nf 5 1\ni 2 1 1\nd 5 2 2000-01-01\n" + OPERATIONS)

    # Literal _xHHHH before a character the writer escapes: the escape's '_' must not close it.
    seed("escape-closed-by-next-escape", package([sheet('<row r="1"><c r="A1"><v>1</v></c></row>')], None),
         "t 1 1 _x0041\\x07\nt 1 2 _x005F\\x00\\x00\nt 1 3 _x0041\\r\\n\nt 1 4 _x0041\\u{FFFE}\n")


if __name__ == "__main__":
    write_seeds()
