"""Inputs that claim or hold far more than usual: a <dimension> and cell references at the
format's last cell, deeply nested elements, very long elements and strings. Each is handled in
bounded memory or rejected with a clear message; none crashes the tool."""
import os
import resource
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import support
from test_save_guarantees import CONTENT_TYPES, ROOT_RELS, WORKBOOK, WORKBOOK_RELS

HEADER = ('<row r="1"><c r="A1" t="inlineStr"><is><t>Key</t></is></c>'
          '<c r="B1" t="inlineStr"><is><t>Value</t></is></c></row>')


def write_sheet_workbook(path, sheet_data, before_sheet_data=""):
    xml = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
           '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
           f'{before_sheet_data}<sheetData>{sheet_data}</sheetData></worksheet>')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", CONTENT_TYPES)
        z.writestr("_rels/.rels", ROOT_RELS)
        z.writestr("xl/workbook.xml", WORKBOOK)
        z.writestr("xl/_rels/workbook.xml.rels", WORKBOOK_RELS)
        z.writestr("xl/worksheets/sheet1.xml", xml)


def run_measured(words):
    """Runs the tool; returns (status, stdout, stderr, peak resident MB of this child)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    completed = subprocess.run([support.BINARY, *words], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    after = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return completed.returncode, completed.stdout.decode(), completed.stderr.decode(), max(before, after) / 1024


class LargeInputTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sheetmerge-large-")
        self.dest = os.path.join(self.dir, "dest.xlsx")
        write_sheet_workbook(self.dest, HEADER + '<row r="2"><c r="A2"><v>1</v></c></row>')

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def merge(self, source, *extra):
        return run_measured(["-ff", self.dest, "-sf", source, "-j", "Key", "-m", "Value",
                             "--save-as", os.path.join(self.dir, "out.xlsx"), *extra])

    def test_claims_of_the_last_cell_cost_nothing_extra(self):
        source = os.path.join(self.dir, "claims.xlsx")
        write_sheet_workbook(source, HEADER + '<row r="2"><c r="A2"><v>1</v></c><c r="B2"><v>5</v></c></row>'
                             '<row r="1048576"><c r="XFD1048576"><v>9</v></c></row>',
                             before_sheet_data='<dimension ref="A1:XFD1048576"/>')
        for extra in [(), ("--max-empty-rows", "2000000000", "--max-empty-columns", "2000000000")]:
            with self.subTest(extra=extra):
                status, out, err, peak_mb = self.merge(source, *extra)
                self.assertEqual(status, 0, err)
                self.assertLess(peak_mb, 600, "peak memory grew with the claimed size")
        with zipfile.ZipFile(os.path.join(self.dir, "out.xlsx")) as z:
            self.assertIn(b'<c r="B2"><v>5</v></c>', z.read("xl/worksheets/sheet1.xml"))

    def test_deeply_nested_elements_are_handled_or_rejected_clearly(self):
        depth = 200000
        nested = '<c r="B2" t="inlineStr"><is>' + "<r>" * depth + "<t>x</t>" + "</r>" * depth + "</is></c>"
        unclosed = '<c r="B2" t="inlineStr"><is>' + "<r>" * depth
        for name, cell in [("nested", nested), ("unclosed", unclosed)]:
            with self.subTest(name=name):
                source = os.path.join(self.dir, f"{name}.xlsx")
                write_sheet_workbook(source, HEADER + f'<row r="2"><c r="A2"><v>1</v></c>{cell}</row>')
                status, out, err, peak_mb = self.merge(source)
                self.assertIn(status, (0, 3), err)
                if status:
                    self.assertIn(source, err)
                    self.assertIn("malformed", err)
                self.assertLess(peak_mb, 600)

    def test_very_long_strings_and_elements(self):
        text = "é" * (8 * 1024 * 1024)
        long_attribute = '<c r="C2" foo="' + "a" * (16 * 1024 * 1024) + '"><v>1</v></c>'
        source = os.path.join(self.dir, "long.xlsx")
        write_sheet_workbook(source, HEADER + f'<row r="2"><c r="A2"><v>1</v></c>'
                             f'<c r="B2" t="inlineStr"><is><t>{text}</t></is></c>{long_attribute}</row>')
        status, out, err, peak_mb = self.merge(source)
        self.assertEqual(status, 0, err)
        self.assertLess(peak_mb, 900)
        with zipfile.ZipFile(os.path.join(self.dir, "out.xlsx")) as z:
            self.assertIn(text.encode(), z.read("xl/worksheets/sheet1.xml"))


if __name__ == "__main__":
    unittest.main()
