"""What a saved workbook keeps. Merges into workbooks made by openpyxl, LibreOffice and gnumeric
must change only what the merge changed: every other zip entry keeps its stored bytes, the other
sheets, charts, merged cells, comments, conditional formats, data validation and defined names
read the same, and independent programs open the result and read the merged values."""

import datetime
import os
import re
import shutil
import tempfile
import unittest
import xml.etree.ElementTree as ET

from support import (MAIN_NS, SOFFICE, SSCONVERT, ArchiveDiff, cells_of_row, content_types, element_strings,
                     fixture, is_red_fill, kind, libreoffice_csv, load, make_workbook, parse_shown_datetime, part_text,
                     relationships,
                     run, save_line, shared_strings, sheet_part, skip_line, split_sheet_xml, ssconvert_csv,
                     without_dimension, zip_entries)

from openpyxl.utils.cell import column_index_from_string, coordinate_from_string  # after support, which finds openpyxl

CALC_CHAIN = "xl/calcChain.xml"
CALC_CHAIN_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"
CALC_CHAIN_REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain"
SHARED_STRINGS = "xl/sharedStrings.xml"


def inside(ref, dimension):
    """Whether cell `ref` (B7) lies in the range `dimension` (A1:G9)."""
    first, _, last = dimension.partition(":")
    last = last or first
    col, row = coordinate_from_string(ref)
    c1, r1 = coordinate_from_string(first)
    c2, r2 = coordinate_from_string(last)
    return (column_index_from_string(c1) <= column_index_from_string(col) <= column_index_from_string(c2)
            and r1 <= row <= r2)


class FidelityCase(unittest.TestCase):
    """Merges are run once per class in setUpClass; outputs are converted by LibreOffice in one call."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="sheetmerge-fidelity-")
        cls.dir = cls._tmp.name
        cls.results = {}
        cls.prepare()
        cls.lo = {}
        outputs = [p for p in cls.lo_outputs() if os.path.exists(p)]
        if SOFFICE and outputs:
            cls.lo = libreoffice_csv(outputs, os.path.join(cls.dir, "lo-csv"))

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    @classmethod
    def prepare(cls):
        raise NotImplementedError

    @classmethod
    def lo_outputs(cls):
        return []

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    @classmethod
    def merge(cls, key, *words):
        cls.results[key] = run(*words, cwd=cls.dir)
        return cls.results[key]

    def assertRan(self, key):
        result = self.results[key]
        self.assertEqual(result.status, 0, result)

    def lo_sheet(self, name, sheet):
        self.assertIn(self.path(name), self.lo, f"LibreOffice could not open {name}")
        return self.lo[self.path(name)][sheet]

    # -- archive checks --------------------------------------------------------------------

    def assertOnlyExpectedEntriesChanged(self, before, after, sheet_entry, *, formula_replaced=False,
                                         texts_stored=True):
        diff = ArchiveDiff(before, after)
        allowed = {sheet_entry, "xl/styles.xml", "xl/workbook.xml"}
        if texts_stored:
            allowed.add(SHARED_STRINGS)
        had_calc_chain = CALC_CHAIN in diff.before
        if formula_replaced and had_calc_chain:
            self.assertIn(CALC_CHAIN, diff.removed, "a replaced formula must drop calcChain.xml")
        else:
            self.assertNotIn(CALC_CHAIN, diff.removed)
        removed = [n for n in diff.removed if n != CALC_CHAIN]
        self.assertEqual(removed, [], "entries vanished")
        added = [n for n in diff.added if not (texts_stored and n == SHARED_STRINGS and SHARED_STRINGS not in diff.before)]
        self.assertEqual(added, [], "unexpected entries appeared")
        package_parts = {"[Content_Types].xml", "xl/_rels/workbook.xml.rels"}
        for name in diff.changed:
            if name in package_parts:
                continue
            self.assertIn(name, allowed, f"{name} changed")
        # Parts the merge may rewrite can come out with equal content but other compressed bytes.
        self.assertEqual([n for n in diff.recompressed if n not in allowed | {"[Content_Types].xml",
                                                                              "xl/_rels/workbook.xml.rels"}],
                         [], "unchanged entries must keep their compressed bytes")
        self.assertTrue(diff.order_kept, "entries must stay in their original order")
        # Package parts change only by the dropped calcChain and a new shared string table.
        old_defaults, old_overrides = content_types(diff.before["[Content_Types].xml"])
        new_defaults, new_overrides = content_types(diff.after["[Content_Types].xml"])
        self.assertEqual(new_defaults, old_defaults)
        expected = set(old_overrides)
        if CALC_CHAIN in diff.removed:
            expected = {o for o in expected if o[1] != CALC_CHAIN_TYPE}
        extra = new_overrides - expected
        self.assertTrue(all(part == "/" + SHARED_STRINGS for part, _ in extra), extra)
        self.assertTrue(expected <= new_overrides, expected - new_overrides)
        old_rels = relationships(diff.before["xl/_rels/workbook.xml.rels"])
        new_rels = relationships(diff.after["xl/_rels/workbook.xml.rels"])
        expected = {r for r in old_rels if not (CALC_CHAIN in diff.removed and r[1] == CALC_CHAIN_REL)}
        self.assertTrue(expected <= new_rels, expected - new_rels)
        self.assertTrue(all(r[1].endswith("/sharedStrings") for r in new_rels - expected), new_rels - expected)
        # A shared string table only grows at its end.
        if SHARED_STRINGS in diff.before:
            old, new = shared_strings(before), shared_strings(after)
            self.assertEqual(new[: len(old)], old, "existing shared strings must keep their order")
        return diff

    def assertSheetKeptOutsideWrittenCells(self, before, after, entry, written):
        """Outside <sheetData> only <dimension> may change; unwritten rows and cells keep their bytes."""
        old_head, old_rows, old_tail = split_sheet_xml(zip_entries(before)[entry])
        new_head, new_rows, new_tail = split_sheet_xml(zip_entries(after)[entry])
        self.assertEqual(without_dimension(new_head), without_dimension(old_head))
        self.assertEqual(new_tail, old_tail)
        old_dim = re.search(rb'<dimension\b[^>]*\bref="([^"]*)"', old_head)
        if old_dim and all(inside(ref, old_dim.group(1).decode()) for ref in written):
            new_dim = re.search(rb'<dimension\b[^>]*\bref="([^"]*)"', new_head)
            self.assertEqual(new_dim and new_dim.group(1), old_dim.group(1), "the used range did not grow")
        written_rows = {int("".join(ch for ch in ref if ch.isdigit())) for ref in written}
        for number, row in old_rows.items():
            with self.subTest(row=number):
                self.assertIn(number, new_rows)
                if number not in written_rows:
                    self.assertEqual(new_rows[number], row, f"row {number} was not written")
                    continue
                old_cells, new_cells = cells_of_row(row), cells_of_row(new_rows[number])
                for ref, cell in old_cells.items():
                    if ref not in written:
                        self.assertEqual(new_cells.get(ref), cell, f"cell {ref} was not written")
        self.assertEqual(set(new_rows) - set(old_rows), set(), "no row may appear that nothing was written to")


class OpenpyxlWorkbookTest(FidelityCase):
    """openpyxl_rich.xlsx: Data (merged cells, comments, conditional formats, data validation, a shared
    formula group, calcChain), Summary (formulas, chart, picture, comment) and the chartsheet Chart."""

    SRC_ROWS = [["Note", "ID", "Price", "Total", "Qty"],
                ["ok", 1, 13.75, 100, 3],
                ["new note", 3, 0.2, None, 1],
                [None, 4, None, 200, None],
                ["unmatched", 99, 1.5, 1.5, 1]]

    @classmethod
    def prepare(cls):
        make_workbook(cls.path("src.xlsx"), cls.SRC_ROWS)
        make_workbook(cls.path("totals.xlsx"), [["ID", "Total"], [1, 100], [4, 200]])
        for name in ("values.xlsx", "formula.xlsx", "dry.xlsx"):
            shutil.copyfile(fixture("openpyxl_rich.xlsx"), cls.path(name))
        cls.merge("values", "-ff", "values.xlsx", "-fs", "Data", "-sf", "src.xlsx", "-j", "ID",
                  "-m", "Price", "-m", "Note", "--highlight", "--allow-override")
        cls.merge("formula", "-ff", "formula.xlsx", "-fs", "Data", "-sf", "totals.xlsx", "-j", "ID",
                  "-m", "Total", "--allow-override")
        cls.merge("dry", "-ff", "dry.xlsx", "-fs", "Data", "-sf", "src.xlsx", "-j", "ID", "-m", "Price",
                  "-m", "Total", "--dry-run", "--highlight")

    @classmethod
    def lo_outputs(cls):
        return [cls.path("values.xlsx"), cls.path("formula.xlsx")]

    def original(self):
        return fixture("openpyxl_rich.xlsx")

    @property
    def sheet_entry(self):
        return sheet_part(self.original(), "Data")

    def test_value_merge_changes_only_the_sheet_styles_and_workbook(self):
        self.assertRan("values")
        self.assertEqual(self.results["values"].lines, [save_line("values.xlsx", "values.xlsx")])
        self.assertOnlyExpectedEntriesChanged(self.original(), self.path("values.xlsx"), self.sheet_entry)

    def test_value_merge_keeps_unwritten_rows_and_cells(self):
        self.assertRan("values")
        written = {"C2", "G2", "C4", "G4", "C5", "G5"}
        self.assertSheetKeptOutsideWrittenCells(self.original(), self.path("values.xlsx"),
                                                self.sheet_entry, written)

    def test_values_and_highlight(self):
        self.assertRan("values")
        before = load(self.original())["Data"]
        after = load(self.path("values.xlsx"))["Data"]
        expected = {"C2": 13.75, "G2": "ok", "C4": 0.2, "G4": "new note", "C5": None, "G5": None}
        for row in before.iter_rows(min_row=1, max_row=9, max_col=9):
            for cell in row:
                ref = cell.coordinate
                with self.subTest(ref=ref):
                    if ref in expected:
                        self.assertEqual(after[ref].value, expected[ref])
                        self.assertTrue(is_red_fill(after[ref]), "written cells are red")
                        self.assertEqual(after[ref].number_format, cell.number_format)
                    else:
                        self.assertEqual(after[ref].value, cell.value)
                        self.assertEqual(kind(after[ref].value), kind(cell.value))
                        self.assertFalse(is_red_fill(after[ref]))
                        self.assertEqual(after[ref].number_format, cell.number_format)

    def test_highlight_fill_in_styles(self):
        self.assertRan("values")
        styles = part_text(self.path("values.xlsx"), "xl/styles.xml")
        ns = {"m": MAIN_NS}
        root = ET.fromstring(styles)
        reds = [f for f in root.findall("m:fills/m:fill/m:patternFill", ns)
                if f.get("patternType") == "solid"
                and (f.find("m:fgColor", ns) is not None and f.find("m:fgColor", ns).get("rgb", "").upper() == "FFFF0000")
                and (f.find("m:bgColor", ns) is not None and f.find("m:bgColor", ns).get("rgb", "").upper() == "FFFF0000")]
        self.assertEqual(len(reds), 1, "one red fill, reused by every highlighted cell")
        old = zip_entries(self.original())["xl/styles.xml"]
        new = zip_entries(self.path("values.xlsx"))["xl/styles.xml"]
        for path in ("m:fonts/m:font", "m:fills/m:fill", "m:borders/m:border", "m:cellXfs/m:xf", "m:dxfs/m:dxf",
                     "m:numFmts/m:numFmt", "m:cellStyleXfs/m:xf", "m:cellStyles/m:cellStyle"):
            with self.subTest(path=path):
                old_elems, new_elems = element_strings(old, path), element_strings(new, path)
                self.assertEqual(new_elems[: len(old_elems)], old_elems, "existing styles keep their place")

    def test_workbook_part_keeps_sheets_and_names_and_asks_for_recalculation(self):
        self.assertRan("values")
        old = zip_entries(self.original())["xl/workbook.xml"]
        new = zip_entries(self.path("values.xlsx"))["xl/workbook.xml"]
        for path in ("m:sheets/m:sheet", "m:definedNames/m:definedName", "m:bookViews/m:workbookView"):
            self.assertEqual(element_strings(new, path), element_strings(old, path), path)
        calc = element_strings(new, "m:calcPr")
        self.assertEqual(len(calc), 1)
        self.assertIn(b'fullCalcOnLoad="1"', calc[0].replace(b"true", b"1"))

    def test_everything_else_reads_the_same(self):
        self.assertRan("values")
        old, new = load(self.original()), load(self.path("values.xlsx"))
        self.assertEqual(new.sheetnames, old.sheetnames)
        self.assertEqual([cs.title for cs in new.chartsheets], ["Chart"])
        self.assertEqual([(d.name, d.localSheetId, d.attr_text) for d in new.defined_names.definedName],
                         [(d.name, d.localSheetId, d.attr_text) for d in old.defined_names.definedName])
        for sheet in ("Data", "Summary"):
            with self.subTest(sheet=sheet):
                o, n = old[sheet], new[sheet]
                self.assertEqual(sorted(map(str, n.merged_cells.ranges)), sorted(map(str, o.merged_cells.ranges)))
                comments = lambda ws: {c.coordinate: (c.comment.text, c.comment.author)
                                       for row in ws.iter_rows() for c in row if c.comment}
                self.assertEqual(comments(n), comments(o))
                cf = lambda ws: sorted((str(rng.sqref), tuple((r.type, r.operator, tuple(r.formula or ()), r.dxfId)
                                                              for r in rules))
                                       for rng, rules in ws.conditional_formatting._cf_rules.items())
                self.assertEqual(cf(n), cf(o))
                dv = lambda ws: [(str(v.sqref), v.type, v.operator, v.formula1, v.formula2)
                                 for v in ws.data_validations.dataValidation]
                self.assertEqual(dv(n), dv(o))
                self.assertEqual(n.freeze_panes, o.freeze_panes)
                self.assertEqual({k: d.width for k, d in n.column_dimensions.items()},
                                 {k: d.width for k, d in o.column_dimensions.items()})
        summary_old = [[c.value for c in r] for r in old["Summary"].iter_rows()]
        summary_new = [[c.value for c in r] for r in new["Summary"].iter_rows()]
        self.assertEqual(summary_new, summary_old)
        self.assertEqual(len(new["Summary"]._charts), 1)

    def test_formula_merge_hands_the_shared_formula_on_and_drops_calc_chain(self):
        self.assertRan("formula")
        self.assertOnlyExpectedEntriesChanged(self.original(), self.path("formula.xlsx"), self.sheet_entry,
                                              formula_replaced=True)
        ws = load(self.path("formula.xlsx"))["Data"]
        self.assertEqual((ws["F2"].value, ws["F2"].data_type), (100, "n"))
        self.assertEqual(ws["F3"].value, "=C3*D3")
        self.assertEqual(ws["F4"].value, "=C4*D4")
        self.assertEqual((ws["F5"].value, ws["F5"].data_type), (200, "n"))
        self.assertEqual(ws["F6"].value, "=C6*D6")
        self.assertSheetKeptOutsideWrittenCells(self.original(), self.path("formula.xlsx"),
                                                self.sheet_entry, {"F2", "F3", "F4", "F5", "F6"})

    def test_dry_run_leaves_the_file(self):
        self.assertRan("dry")
        with open(fixture("openpyxl_rich.xlsx"), "rb") as a, open(self.path("dry.xlsx"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        lines = self.results["dry"].lines
        # IDs 1, 3 and 4 hold other prices and totals; the formula cells protect their results.
        self.assertEqual(len(lines), 6, lines)
        self.assertTrue(all(l.startswith("dry.xlsx\tSKIP ROW ") for l in lines), lines)
        self.assertIn(skip_line("dry.xlsx", 2, "Price", "13.75", "12.5"), lines)
        self.assertIn(skip_line("dry.xlsx", 2, "Total", "100", "37.5"), lines)

    @unittest.skipUnless(SOFFICE, "LibreOffice (soffice) is not installed")
    def test_libreoffice_reads_merged_values_and_recomputes_formulas(self):
        self.assertRan("values")
        self.assertRan("formula")
        data = self.lo_sheet("values.xlsx", "Data")
        self.assertEqual(data[1][:7], ["1", "Widget", "13.75", "3", "2024-03-15 09:30:00", "41.25", "ok"])
        self.assertEqual(data[3][:7], ["3", "Sprocket", "0.2", "0", "2020-02-29 00:00:00", "0", "new note"])
        self.assertEqual(data[4][:7], ["4", "Gear", "", "2", "", "0"])
        summary = self.lo_sheet("values.xlsx", "Summary")
        self.assertEqual(summary[0], ["Total value", "1018.4"])
        formula = self.lo_sheet("formula.xlsx", "Data")
        self.assertEqual([row[5] for row in formula[1:6]], ["100", "999.9", "0", "200", "-22.75"])
        self.assertEqual(self.lo_sheet("formula.xlsx", "Summary")[0], ["Total value", "1277.15"])


class LibreOfficeWorkbookTest(FidelityCase):
    """lo_prices.xlsx: Prices (formats, fills, a formula column, merged cells, conditional format, data
    validation) and Notes (a formula over Prices, merged cells), with two defined names."""

    SRC_ROWS = [["SKU", "Price", "Since", "Active", "Qty"],
                ["A-101", 89.5, datetime.datetime(2024, 6, 1), True, 11],
                ["B-200", 45.25, datetime.datetime(2022, 1, 31, 8, 15), False, 4],
                ["Z-999", 1.0, datetime.datetime(2000, 1, 1), True, 1]]

    @classmethod
    def prepare(cls):
        make_workbook(cls.path("src.xlsx"), cls.SRC_ROWS)
        for name in ("prices.xlsx", "protected.xlsx"):
            shutil.copyfile(fixture("lo_prices.xlsx"), cls.path(name))
        cls.merge("prices", "-ff", "prices.xlsx", "-fs", "Prices", "-sf", "src.xlsx", "-j", "SKU",
                  "-m", "Price", "-m", "Since", "-m", "Active", "-m", "Qty", "--allow-override", "--highlight")
        cls.merge("protected", "-ff", "protected.xlsx", "-fs", "Prices", "-sf", "src.xlsx", "-j", "SKU",
                  "-m", "Price", "-m", "Since", "-m", "Active")
        make_workbook(cls.path("texts.xlsx"), [["SKU", "Name", "Total"], ["A-100", "Widget v2", 50],
                                               ["B-201", "Gear & axle", None]])
        shutil.copyfile(fixture("lo_prices.xlsx"), cls.path("renamed.xlsx"))
        cls.merge("renamed", "-ff", "renamed.xlsx", "-fs", "Prices", "-sf", "texts.xlsx", "-j", "SKU",
                  "-m", "Name", "-m", "Total", "--allow-override")

    @classmethod
    def lo_outputs(cls):
        return [cls.path("prices.xlsx"), cls.path("protected.xlsx"), cls.path("renamed.xlsx")]

    def test_texts_and_formula_cells(self):
        """New texts join the shared string table at its end; stored values replace formulas."""
        self.assertRan("renamed")
        self.assertOnlyExpectedEntriesChanged(self.original(), self.path("renamed.xlsx"), self.sheet_entry,
                                              formula_replaced=True)
        self.assertSheetKeptOutsideWrittenCells(self.original(), self.path("renamed.xlsx"), self.sheet_entry,
                                                {"B2", "G2", "B5", "G5"})
        ws = load(self.path("renamed.xlsx"))["Prices"]
        self.assertEqual([ws["B2"].value, ws["G2"].value, ws["G2"].data_type], ["Widget v2", 50, "n"])
        self.assertEqual([ws["B5"].value, ws["G5"].value], ["Gear & axle", None])
        self.assertEqual(ws["G3"].value, "=C3*D3")
        self.assertEqual(ws["G2"].number_format, load(self.original())["Prices"]["G2"].number_format)

    @unittest.skipUnless(SOFFICE, "LibreOffice (soffice) is not installed")
    def test_libreoffice_reads_texts_and_replaced_formulas(self):
        self.assertRan("renamed")
        prices = self.lo_sheet("renamed.xlsx", "Prices")
        self.assertEqual(prices[1], ["A-100", "Widget v2", "12.5", "3", "2024-03-15", "TRUE", "50"])
        self.assertEqual(prices[4], ["B-201", "Gear & axle", "150", "2", "2020-02-29", "FALSE"])
        self.assertEqual(self.lo_sheet("renamed.xlsx", "Notes")[1], ["Stock value", "1049.9"])

    def original(self):
        return fixture("lo_prices.xlsx")

    @property
    def sheet_entry(self):
        return sheet_part(self.original(), "Prices")

    def test_only_the_sheet_styles_and_workbook_change(self):
        self.assertRan("prices")
        self.assertOnlyExpectedEntriesChanged(self.original(), self.path("prices.xlsx"), self.sheet_entry,
                                              texts_stored=False)
        self.assertSheetKeptOutsideWrittenCells(self.original(), self.path("prices.xlsx"), self.sheet_entry,
                                                {"C3", "E3", "F3", "D3", "C4", "E4", "F4", "D4"})

    def test_values_keep_kind_and_format(self):
        self.assertRan("prices")
        ws = load(self.path("prices.xlsx"))["Prices"]
        old = load(self.original())["Prices"]
        expected = {"C3": 89.5, "E3": datetime.datetime(2024, 6, 1), "F3": True, "D3": 11,
                    "C4": 45.25, "E4": datetime.datetime(2022, 1, 31, 8, 15), "F4": False, "D4": 4}
        for ref, value in expected.items():
            with self.subTest(ref=ref):
                self.assertEqual(ws[ref].value, value)
                self.assertEqual(kind(ws[ref].value), kind(value))
                self.assertEqual(ws[ref].number_format, old[ref].number_format)
                self.assertTrue(is_red_fill(ws[ref]))
                self.assertEqual(ws[ref].font.b, old[ref].font.b)
        for ref in ("A2", "C2", "E2", "F2", "G2", "C5", "E5", "A7"):
            with self.subTest(ref=ref):
                self.assertEqual(ws[ref].value, old[ref].value)
                self.assertEqual(ws[ref].fill.fgColor.rgb, old[ref].fill.fgColor.rgb)

    def test_structure_reads_the_same(self):
        self.assertRan("prices")
        old, new = load(self.original()), load(self.path("prices.xlsx"))
        self.assertEqual(new.sheetnames, ["Prices", "Notes", "Times"])
        self.assertEqual([(d.name, d.attr_text) for d in new.defined_names.definedName],
                         [(d.name, d.attr_text) for d in old.defined_names.definedName])
        for sheet in ("Prices", "Notes"):
            with self.subTest(sheet=sheet):
                self.assertEqual(sorted(map(str, new[sheet].merged_cells.ranges)),
                                 sorted(map(str, old[sheet].merged_cells.ranges)))
        self.assertEqual([str(r.sqref) for r in new["Prices"].conditional_formatting], ["C2:C5"])
        self.assertEqual([(str(v.sqref), v.type, v.formula1, v.formula2)
                          for v in new["Prices"].data_validations.dataValidation],
                         [("D2:D5", "whole", "0", "1000")])
        self.assertEqual([[c.value for c in r] for r in new["Notes"].iter_rows()],
                         [[c.value for c in r] for r in old["Notes"].iter_rows()])
        workbook = part_text(self.path("prices.xlsx"), "xl/workbook.xml")
        self.assertRegex(workbook, r'<calcPr[^>]*fullCalcOnLoad="(1|true)"')

    def test_protected_cells_are_reported_and_kept(self):
        result = self.results["protected"]
        self.assertEqual(result.status, 0, result)
        p = "protected.xlsx"
        self.assertEqual(result.lines, [
            skip_line(p, 3, "Price", "89.5", "99.99"),
            skip_line(p, 3, "Since", "2024-06-01 00:00:00", "2023-12-31 00:00:00"),
            skip_line(p, 3, "Active", "True", "False"),
            skip_line(p, 4, "Active", "False", "True"),
            save_line(p, p),
        ])
        ws = load(self.path(p))["Prices"]
        self.assertEqual([ws["C3"].value, ws["E3"].value, ws["F3"].value], [99.99, datetime.datetime(2023, 12, 31), False])
        self.assertEqual([ws["C4"].value, ws["E4"].value, ws["F4"].value],
                         [45.25, datetime.datetime(2022, 1, 31, 8, 15), True])

    @unittest.skipUnless(SOFFICE, "LibreOffice (soffice) is not installed")
    def test_libreoffice_reads_the_merge_and_recomputes(self):
        self.assertRan("prices")
        prices = self.lo_sheet("prices.xlsx", "Prices")
        self.assertEqual(prices[2], ["A-101", "Gadget", "89.5", "11", "2024-06-01", "TRUE", "984.5"])
        # Unformatted export: LibreOffice adds the time of day when there is one.
        self.assertEqual(prices[3], ["B-200", "Sprocket", "45.25", "4", "2022-01-31 08:15:00", "FALSE", "181"])
        self.assertEqual(prices[6], ["Prices valid until further notice"])
        notes = self.lo_sheet("prices.xlsx", "Notes")
        self.assertEqual(notes[1], ["Stock value", "1503"])

    @unittest.skipUnless(SSCONVERT, "gnumeric's ssconvert is not installed")
    def test_gnumeric_opens_the_result(self):
        self.assertRan("prices")
        sheets = ssconvert_csv(self.path("prices.xlsx"), os.path.join(self.dir, "gnumeric-csv"))
        self.assertIsNotNone(sheets, "gnumeric could not open the result")
        self.assertEqual(sheets[0][2][:4], ["A-101", "Gadget", "89.5", "11"])
        self.assertEqual(sheets[0][3][:4], ["B-200", "Sprocket", "45.25", "4"])


class GnumericWorkbookTest(FidelityCase):
    """gnumeric_stock.xlsx (inline strings, a date column style, empty styled cells) as source and as
    destination."""

    @classmethod
    def prepare(cls):
        make_workbook(cls.path("dest.xlsx"), [["Code", "Qty", "Label", "Received", "InStock"],
                                              [101], [102], [103], ["104"], [104]])
        shutil.copyfile(fixture("gnumeric_stock.xlsx"), cls.path("stock.xlsx"))
        cls.merge("from", "-ff", "dest.xlsx", "-sf", "stock.xlsx", "-ss", "Stock", "-j", "Code",
                  "-m", "Qty", "-m", "Label", "-m", "Received", "-m", "InStock")
        make_workbook(cls.path("incoming.xlsx"), [["Code", "Received", "Label", "Qty"],
                                                  [103, datetime.datetime(2025, 5, 5), "restocked", 12.5],
                                                  ["104", 45000.25, None, None]])
        cls.merge("into", "-ff", "stock.xlsx", "-fs", "Stock", "-sf", "incoming.xlsx", "-j", "Code",
                  "-m", "Received", "-m", "Label", "-m", "Qty", "--allow-override")

    @classmethod
    def lo_outputs(cls):
        return [cls.path("stock.xlsx")]

    def test_values_read_from_gnumeric(self):
        self.assertRan("from")
        ws = load(self.path("dest.xlsx"))["Sheet1"]
        rows = [[c.value for c in r] for r in ws.iter_rows(min_row=2, max_row=6)]
        self.assertEqual(rows, [
            [101, 5, "bolts", datetime.datetime(2024, 3, 15), True],
            [102, 2.5, "nuts & washers", datetime.datetime(2023, 12, 31, 12), False],
            [103, -7, "12", None, None],
            ["104", 1e16, " spaced ", datetime.datetime(2000, 1, 1), None],
            [104, None, None, None, None],
        ])
        self.assertEqual([[kind(v) for v in r] for r in rows], [
            ["number", "number", "text", "datetime", "bool"],
            ["number", "number", "text", "datetime", "bool"],
            ["number", "number", "text", "empty", "empty"],
            ["text", "number", "text", "datetime", "empty"],
            ["number", "empty", "empty", "empty", "empty"],
        ])

    def test_merge_into_gnumeric_workbook(self):
        self.assertRan("into")
        self.assertOnlyExpectedEntriesChanged(fixture("gnumeric_stock.xlsx"), self.path("stock.xlsx"),
                                              sheet_part(fixture("gnumeric_stock.xlsx"), "Stock"))
        ws = load(self.path("stock.xlsx"))["Stock"]
        self.assertEqual([ws["B4"].value, ws["C4"].value, ws["D4"].value], [12.5, "restocked", datetime.datetime(2025, 5, 5)])
        self.assertEqual(kind(ws["D5"].value), "number", "a plain number in a date-styled cell stays a number")
        self.assertEqual(ws["D5"].value, 45000.25)
        self.assertEqual([ws["B5"].value, ws["C5"].value], [None, None], "override with empty values empties")
        self.assertEqual([ws["B2"].value, ws["C2"].value, ws["D2"].value],
                         [5, "bolts", datetime.datetime(2024, 3, 15)])

    @unittest.skipUnless(SOFFICE, "LibreOffice (soffice) is not installed")
    def test_libreoffice_opens_it(self):
        self.assertRan("into")
        rows = self.lo_sheet("stock.xlsx", "Stock")
        self.assertEqual(rows[3], ["103", "12.5", "restocked", "2025-05-05"])
        self.assertEqual(rows[4][:4], ["104", "", "", "45000.25"])

    @unittest.skipUnless(SSCONVERT, "gnumeric's ssconvert is not installed")
    def test_gnumeric_opens_its_merged_file(self):
        self.assertRan("into")
        sheets = ssconvert_csv(self.path("stock.xlsx"), os.path.join(self.dir, "gnumeric-csv"))
        self.assertIsNotNone(sheets)
        self.assertEqual(sheets[0][3][:3], ["103", "12.5", "restocked"])


class DateTimeKeysAcrossWritersTest(FidelityCase):
    """LibreOffice writes serials with 15 significant digits, openpyxl with 16, this tool and Excel
    with all 17: the same date-time must read as the same value from each, or keys stop matching."""

    TIMES = [datetime.datetime(2024, 3, 15, 9, 30), datetime.datetime(2023, 12, 31, 23, 59, 59),
             datetime.datetime(2024, 2, 29, 13, 45, 30)]

    @classmethod
    def prepare(cls):
        shutil.copyfile(fixture("lo_prices.xlsx"), cls.path("lo.xlsx"))
        shutil.copyfile(fixture("lo_prices.xlsx"), cls.path("lo_source.xlsx"))
        make_workbook(cls.path("opx_src.xlsx"), [["When", "Shift"]] + [[t, f"opx {i}"] for i, t in enumerate(cls.TIMES)])
        cls.merge("into_lo", "-ff", "lo.xlsx", "-fs", "Times", "-sf", "opx_src.xlsx", "-j", "When", "-m", "Shift",
                  "--allow-override", "-v")
        make_workbook(cls.path("opx_dest.xlsx"), [["When", "Shift"]] + [[t] for t in cls.TIMES])
        cls.merge("from_lo", "-ff", "opx_dest.xlsx", "-sf", "lo_source.xlsx", "-ss", "Times", "-j", "When", "-m", "Shift", "-v")

    def test_openpyxl_keys_find_libreoffice_rows(self):
        result = self.results["into_lo"]
        self.assertEqual(result.status, 0, result)
        self.assertFalse([l for l in result.lines if "WARNING" in l], result)
        ws = load(self.path("lo.xlsx"))["Times"]
        self.assertEqual([ws.cell(row=r, column=2).value for r in range(2, 5)], ["opx 0", "opx 1", "opx 2"])

    def test_libreoffice_keys_find_openpyxl_rows(self):
        result = self.results["from_lo"]
        self.assertEqual(result.status, 0, result)
        self.assertFalse([l for l in result.lines if "WARNING" in l], result)
        ws = load(self.path("opx_dest.xlsx"))["Sheet1"]
        self.assertEqual([ws.cell(row=r, column=2).value for r in range(2, 5)], ["morning", "late", "noon"])


class KindsInLibreOfficeTest(FidelityCase):
    """Stored values of every kind, read back by LibreOffice: a text that looks like a formula or a
    number stays text, numbers stay numbers, truth values and date-times keep their kind."""

    VALUES = [(42, "42"), (2.5, "2.5"), (-0.001, "-0.001"), ("0012", "0012"), ("=1+1", "=1+1"),
              ("1e5", "1e5"), ("a, \"b\"", "a, \"b\""), ("two\nlines", "two\nlines"), (True, "TRUE"),
              (False, "FALSE"), (datetime.datetime(2024, 2, 29, 12), "2024-02-29 12:00:00"), (None, "")]

    @classmethod
    def prepare(cls):
        def as_text(wb):
            for row in wb["Sheet1"].iter_rows(min_row=2, min_col=2, max_col=2):
                if isinstance(row[0].value, str):
                    row[0].data_type = "s"

        make_workbook(cls.path("kinds_src.xlsx"), [["K", "V"]] + [[f"k{i}", v] for i, (v, _) in enumerate(cls.VALUES)],
                      prepare=as_text)
        make_workbook(cls.path("kinds.xlsx"), [["K", "V", "Check"]] +
                      [[f"k{i}", "old", f"=ISTEXT(B{i + 2})"] for i in range(len(cls.VALUES))])
        cls.merge("kinds", "-ff", "kinds.xlsx", "-sf", "kinds_src.xlsx", "-j", "K", "-m", "V", "--allow-override")

    @classmethod
    def lo_outputs(cls):
        return [cls.path("kinds.xlsx")]

    @unittest.skipUnless(SOFFICE, "LibreOffice (soffice) is not installed")
    def test_libreoffice_reads_each_kind(self):
        self.assertRan("kinds")
        rows = self.lo_sheet("kinds.xlsx", "Sheet1")
        for i, (value, shown) in enumerate(self.VALUES):
            with self.subTest(value=value):
                row = rows[i + 1] + ["", ""]
                if isinstance(value, datetime.datetime):
                    self.assertEqual(parse_shown_datetime(row[1]), value, row[1])
                else:
                    self.assertEqual(row[1], shown)
                self.assertEqual(row[2], "TRUE" if isinstance(value, str) else "FALSE", "ISTEXT of the stored value")


class DateSystemTest(FidelityCase):
    """Date-times move as calendar values between the 1900 and the 1904 date systems."""

    @classmethod
    def prepare(cls):
        for name in ("openpyxl_dates_1900.xlsx", "openpyxl_dates_1904.xlsx"):
            shutil.copyfile(fixture(name), cls.path(name))
        shutil.copyfile(fixture("openpyxl_dates_1900.xlsx"), cls.path("into1900.xlsx"))
        shutil.copyfile(fixture("openpyxl_dates_1904.xlsx"), cls.path("into1904.xlsx"))
        cls.merge("to1900", "-ff", "into1900.xlsx", "-fs", "Dates", "-sf", "openpyxl_dates_1904.xlsx", "-ss", "Dates",
                  "-j", "Key", "-m", "When", "--allow-override")
        cls.merge("to1904", "-ff", "into1904.xlsx", "-fs", "Dates", "-sf", "openpyxl_dates_1900.xlsx", "-ss", "Dates",
                  "-j", "Key", "-m", "When", "--allow-override")
        # A 1900 workbook holding the 1904 fixture's k5 value: equal across systems, so no SKIP line.
        make_workbook(cls.path("same.xlsx"), {"Dates": [["Key", "When"], ["k2", datetime.datetime(1904, 1, 2, 6)],
                                                        ["k5", datetime.datetime(2024, 2, 29, 13, 45, 30)],
                                                        ["k1", datetime.datetime(2001, 7, 4, 8, 0, 1)]]})
        cls.merge("same", "-ff", "same.xlsx", "-fs", "Dates", "-sf", "openpyxl_dates_1904.xlsx", "-ss", "Dates",
                  "-j", "Key", "-m", "When", "--dry-run")
        make_workbook(cls.path("early.xlsx"), {"Dates": [["Key", "Early"], ["k1"], ["k2"], ["k3"]]})
        cls.merge("early", "-ff", "early.xlsx", "-fs", "Dates", "-sf", "openpyxl_dates_1900.xlsx", "-ss", "Dates",
                  "-j", "Key", "-m", "Early")
        make_workbook(cls.path("mixed.xlsx"), {"Dates": [["Key", "When"], ["k1"], ["k4"]]}, date1904=True)
        cls.merge("mixed", "-ff", "mixed.xlsx", "-fs", "Dates", "-sf", "openpyxl_dates_1900.xlsx", "-ss", "Dates",
                  "-j", "Key", "-m", "When")

    @classmethod
    def lo_outputs(cls):
        return [cls.path("into1900.xlsx"), cls.path("into1904.xlsx")]

    def when(self, name):
        ws = load(self.path(name))["Dates"]
        return {ws.cell(row=r, column=1).value: ws.cell(row=r, column=2).value for r in range(2, ws.max_row + 1)}

    def test_1904_into_1900(self):
        self.assertRan("to1900")
        self.assertEqual(self.when("into1900.xlsx"), self.when("openpyxl_dates_1904.xlsx"))
        self.assertIn(b'date1904', zip_entries(self.path("openpyxl_dates_1904.xlsx"))["xl/workbook.xml"])

    def test_1900_into_1904(self):
        self.assertRan("to1904")
        self.assertEqual(self.when("into1904.xlsx"), self.when("openpyxl_dates_1900.xlsx"))
        ws = load(self.path("into1904.xlsx"))
        self.assertEqual(ws.epoch, load(fixture("openpyxl_dates_1904.xlsx")).epoch, "the destination keeps its system")

    def test_microseconds_survive(self):
        self.assertRan("to1904")
        self.assertEqual(self.when("into1904.xlsx")["k4"], datetime.datetime(2010, 5, 6, 7, 8, 9, 120000))

    def test_equal_calendar_values_are_equal_across_systems(self):
        result = self.results["same"]
        self.assertEqual(result.status, 0, result)
        # k2 and k5 hold the same calendar values; k1 is one second off.
        self.assertEqual(result.lines, [skip_line("same.xlsx", 4, "When", "2001-07-04 08:00:00", "2001-07-04 08:00:01")])

    def test_dates_before_march_1900(self):
        self.assertRan("early")
        ws = load(self.path("early.xlsx"))["Dates"]
        self.assertEqual([ws["B2"].value, ws["B3"].value, ws["B4"].value],
                         [datetime.datetime(1900, 1, 15), datetime.datetime(1900, 2, 28), datetime.datetime(1900, 3, 1)])

    def test_into_a_new_cell_of_a_1904_workbook(self):
        self.assertRan("mixed")
        ws = load(self.path("mixed.xlsx"))["Dates"]
        self.assertEqual([ws["B2"].value, ws["B3"].value],
                         [datetime.datetime(2024, 2, 29, 13, 45, 30), datetime.datetime(2010, 5, 6, 7, 8, 9, 120000)])

    @unittest.skipUnless(SOFFICE, "LibreOffice (soffice) is not installed")
    def test_libreoffice_shows_the_same_dates(self):
        self.assertRan("to1900")
        self.assertRan("to1904")
        into1900 = self.lo_sheet("into1900.xlsx", "Dates")
        self.assertEqual([row[1] for row in into1900[1:6]],
                         ["2001-07-04 08:00:00.000", "1904-01-02 06:00:00.000", "2030-12-31 18:30:15.000",
                          "1970-01-01 00:00:00.000", "2024-02-29 13:45:30.000"])
        into1904 = self.lo_sheet("into1904.xlsx", "Dates")
        self.assertEqual([row[1] for row in into1904[1:6]],
                         ["2024-02-29 13:45:30.000", "1999-12-31 23:59:59.000", "2000-01-01 00:00:00.000",
                          "2010-05-06 07:08:09.120", "1904-01-02 00:00:00.000"])


class TimeOfDayTest(FidelityCase):
    """A time of day stays a time of day between the 1900 and the 1904 date systems."""

    TIMES = [datetime.time(13, 30), datetime.time(0, 0), datetime.time(23, 59, 59)]

    @classmethod
    def prepare(cls):
        rows = [["Key", "When"]] + [[f"k{i}", t] for i, t in enumerate(cls.TIMES)]
        empty = [["Key", "When"]] + [[f"k{i}"] for i in range(len(cls.TIMES))]
        make_workbook(cls.path("times1900.xlsx"), rows)
        make_workbook(cls.path("times1904.xlsx"), rows, date1904=True)
        make_workbook(cls.path("into1904.xlsx"), empty, date1904=True)
        make_workbook(cls.path("into1900.xlsx"), empty)
        cls.merge("to1904", "-ff", "into1904.xlsx", "-sf", "times1900.xlsx", "-j", "Key", "-m", "When")
        cls.merge("to1900", "-ff", "into1900.xlsx", "-sf", "times1904.xlsx", "-j", "Key", "-m", "When")
        # The same times in the two systems are equal values: no SKIP line.
        cls.merge("same", "-ff", "times1904.xlsx", "-sf", "times1900.xlsx", "-j", "Key", "-m", "When", "--dry-run")

    @classmethod
    def lo_outputs(cls):
        return [cls.path("into1904.xlsx"), cls.path("into1900.xlsx")]

    def test_the_same_fraction_of_a_day_under_a_time_format(self):
        for name, run in (("into1904.xlsx", "to1904"), ("into1900.xlsx", "to1900")):
            self.assertRan(run)
            ws = load(self.path(name))["Sheet1"]
            for i, t in enumerate(self.TIMES):
                with self.subTest(name=name, time=t):
                    cell = ws.cell(row=i + 2, column=2)
                    self.assertEqual(cell.data_type, "d" if cell.is_date else "n")
                    self.assertTrue(cell.is_date)
                    self.assertEqual(cell.value, t)
                    self.assertNotIn("y", cell.number_format.lower())

    def test_equal_across_systems(self):
        result = self.results["same"]
        self.assertEqual((result.status, result.lines), (0, []), result)

    @unittest.skipUnless(SOFFICE, "LibreOffice (soffice) is not installed")
    def test_libreoffice_shows_the_times(self):
        for name in ("into1904.xlsx", "into1900.xlsx"):
            rows = self.lo_sheet(name, "Sheet1")
            # The raw export writes a time of day in the locale's time form, a date-time with its date.
            self.assertEqual([row[1] for row in rows[1:]], ["01:30:00 PM", "12:00:00 AM", "11:59:59 PM"], name)


class DateTimeFormatTest(FidelityCase):
    """A date-time stored into a General cell shows all of itself."""

    VALUES = [(datetime.datetime(2024, 5, 6, 7, 8, 9), "yyyy-mm-dd hh:mm:ss", "2024-05-06 07:08:09"),
              (datetime.datetime(2024, 5, 6), "yyyy-mm-dd", "2024-05-06"),
              (datetime.datetime(2024, 5, 6, 7, 8, 9, 120000), "yyyy-mm-dd hh:mm:ss.000", "2024-05-06 07:08:09.120"),
              (datetime.time(7, 8, 9), "hh:mm:ss", "07:08:09")]

    @classmethod
    def prepare(cls):
        make_workbook(cls.path("values.xlsx"), [["K", "V"]] + [[f"k{i}", v] for i, (v, _, _) in enumerate(cls.VALUES)])
        # General cells holding numbers, and one with a date format of its own, which stays.
        make_workbook(cls.path("general.xlsx"), [["K", "V"]] + [[f"k{i}", 1] for i in range(len(cls.VALUES))] +
                      [["kept", 2]], formats={("Sheet1", f"B{len(cls.VALUES) + 2}"): "d-mmm-yy"})
        make_workbook(cls.path("kept_src.xlsx"), [["K", "V"], ["kept", datetime.datetime(2024, 5, 6, 7, 8, 9)]])
        cls.merge("general", "-ff", "general.xlsx", "-sf", "values.xlsx", "-j", "K", "-m", "V", "--allow-override")
        cls.merge("kept", "-ff", "general.xlsx", "-sf", "kept_src.xlsx", "-j", "K", "-m", "V", "--allow-override")

    def test_openpyxl_reads_the_values_and_formats(self):
        self.assertRan("general")
        self.assertRan("kept")
        ws = load(self.path("general.xlsx"))["Sheet1"]
        for i, (value, code, _) in enumerate(self.VALUES):
            with self.subTest(value=value):
                self.assertEqual((ws.cell(row=i + 2, column=2).value, ws.cell(row=i + 2, column=2).number_format),
                                 (value, code))
        kept = ws.cell(row=len(self.VALUES) + 2, column=2)
        self.assertEqual((kept.value, kept.number_format), (datetime.datetime(2024, 5, 6, 7, 8, 9), "d-mmm-yy"))

    @unittest.skipUnless(SOFFICE, "LibreOffice (soffice) is not installed")
    def test_libreoffice_shows_the_seconds(self):
        self.assertRan("general")
        path = self.path("general.xlsx")
        rows = libreoffice_csv([path], os.path.join(self.dir, "shown"), as_shown=True)[path]["Sheet1"]
        self.assertEqual([row[1] for row in rows[1:]], [shown for _, _, shown in self.VALUES] + ["6-May-24"])


if __name__ == "__main__":
    unittest.main()
