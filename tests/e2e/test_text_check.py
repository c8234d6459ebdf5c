"""Text that is not UTF-8 of characters XML allows, in either workbook, and relationship targets
that are not valid part names refuse the run (status 3) with a message naming the file, the part,
what is wrong and where, and leave both files as they were: such bytes are never copied into a
saved workbook, which would no longer be well-formed."""

import os
import re
import shutil
import unittest
import zipfile

from support import REPO, TempDirCase, tree_state


def patch_part(path, part, change):
    """Rewrites the zip at `path` with `change(bytes)` as the content of `part`."""
    with zipfile.ZipFile(path) as z:
        entries = [(info, z.read(info.filename)) for info in z.infolist()]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for info, data in entries:
            z.writestr(info, change(data) if info.filename == part else data)


def position(data, offset):
    """'line L, column C' of a byte offset, columns counted in bytes from 1."""
    line = data.count(b"\n", 0, offset) + 1
    column = offset - (data.rfind(b"\n", 0, offset) + 1) + 1
    return f"line {line}, column {column}"


class TextCheckTest(TempDirCase):
    def setUp(self):
        super().setUp()
        self.book("dest.xlsx", [["SKU", "Supplier"], ["A-100", None]])
        self.book("src.xlsx", [["SKU", "Supplier"], ["A-100", "Brightline"]])

    def assertRefused(self, words, message):
        before = tree_state(self.dir)
        result = self.run_tool(*words)
        self.assertEqual(result.status, 3, result)
        self.assertEqual(result.stdout, "", result)
        self.assertEqual(result.stderr.strip().splitlines()[-1], message, result)
        self.assertEqual(tree_state(self.dir), before, "both files are left as they were, nothing is added")

    def test_bytes_that_are_no_xml_text_refuse_the_run(self):
        # (workbook, part, bytes replaced, bytes put there, subject, what is wrong)
        cases = [
            ("src.xlsx", "xl/worksheets/sheet1.xml", b"<t>Brightline</t>", b"<t>Brightl\xefne</t>", 'worksheet "Sheet1"',
             "byte 0xEF does not start a valid UTF-8 character: byte 0x6E does not continue it"),
            ("src.xlsx", "xl/worksheets/sheet1.xml", b"<t>Brightline</t>", b"<t>caf\xe9</t>", 'worksheet "Sheet1"',
             "byte 0xE9 does not start a valid UTF-8 character: byte 0x3C does not continue it"),
            ("src.xlsx", "xl/worksheets/sheet1.xml", b"<t>Supplier</t>", b"<t>Supp\xc0\x80lier</t>",
             'worksheet "Sheet1"',
             "bytes 0xC0 0x80 are an overlong form of U+0000, which UTF-8 does not allow (only the shortest form is "
             "valid)"),
            ("dest.xlsx", "xl/worksheets/sheet1.xml", b"<t>A-100</t>", b"<t>A-100\xed\xa0\x80</t>",
             'worksheet "Sheet1"', "bytes 0xED 0xA0 0x80 encode the surrogate U+D800, which is not a character"),
            ("dest.xlsx", "xl/worksheets/sheet1.xml", b'ref="A1:B2"', b'ref="A1:B2\x01"', 'worksheet "Sheet1"',
             "character U+0001 is not allowed in XML"),
            ("dest.xlsx", "xl/workbook.xml", b'name="Sheet1"', b'name="Sheet1\xff\xfe"', "part",
             "byte 0xFF does not start a valid UTF-8 character: no UTF-8 character starts with it"),
            ("src.xlsx", "xl/styles.xml", b"<styleSheet", b"<!-- \x80 --><styleSheet", "styles",
             "byte 0x80 does not start a valid UTF-8 character: it is a continuation byte, which only follows a "
             "lead byte"),
            ("src.xlsx", "[Content_Types].xml", b"<Types", b"<!-- \xe2\x82 --><Types", "part",
             "byte 0xE2 does not start a valid UTF-8 character: byte 0x20 does not continue it"),
        ]
        for book, part, old, new, subject, what in cases:
            with self.subTest(book=book, part=part, new=new):
                self.book("dest.xlsx", [["SKU", "Supplier"], ["A-100", None]])
                self.book("src.xlsx", [["SKU", "Supplier"], ["A-100", "Brightline"]])
                placed = {}

                def change(data):
                    self.assertIn(old, data)
                    data = data.replace(old, new, 1)
                    placed["at"] = data.index(new) + next(i for i, b in enumerate(new) if b >= 0x80 or b < 0x20)
                    placed["data"] = data
                    return data

                patch_part(self.path(book), part, change)
                where = position(placed["data"], placed["at"])
                self.assertRefused(
                    ["-ff", "dest.xlsx", "-sf", "src.xlsx", "-j", "SKU", "-m", "Supplier", "--highlight"],
                    f'File "{book}": {subject} ({part}) is malformed: {what} at {where}')

    def test_shared_string_that_is_no_xml_text_refuses_the_run(self):
        shutil.copyfile(os.path.join(REPO, "tests", "fixtures", "lo_prices.xlsx"), self.path("lo.xlsx"))
        placed = {}

        def change(data):
            data = data.replace(b">Price<", b">Pr\xefce<", 1)
            placed["where"] = position(data, data.index(b"\xef"))
            return data

        patch_part(self.path("lo.xlsx"), "xl/sharedStrings.xml", change)
        self.assertRefused(
            ["-ff", "dest.xlsx", "-sf", "lo.xlsx", "-ss", "Prices", "-j", "SKU", "-m", "Price"],
            f'File "lo.xlsx": shared string table (xl/sharedStrings.xml) is malformed: byte 0xEF does not start a '
            f'valid UTF-8 character: byte 0x63 does not continue it at {placed["where"]}')

    def test_styles_target_that_is_no_part_name_refuses_the_run(self):
        shutil.copyfile(os.path.join(REPO, "tests", "fixtures", "styles-target-not-utf8.xlsx"),
                        self.path("styles-target-not-utf8.xlsx"))
        shutil.copyfile(os.path.join(REPO, "examples", "prices.xlsx"), self.path("prices.xlsx"))
        self.assertRefused(
            ["-ff", "styles-target-not-utf8.xlsx", "-sf", "prices.xlsx", "-fs", "Orders", "-ss", "Prices", "-j", "SKU",
             "-m", "Supplier", "--highlight"],
            'File "styles-target-not-utf8.xlsx": relationship rId3 of xl/_rels/workbook.xml.rels, of type '
            'http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles, points at "st%FFyles.xml", '
            "which is not a valid part name: once percent-decoded, byte 0xFF does not start a valid UTF-8 character: "
            "no UTF-8 character starts with it")

    def test_worksheet_target_that_is_no_part_name_refuses_the_run(self):
        for target, reason in [(b"worksheets//sheet1.xml", "it has an empty segment (a '/' at its end or beside "
                                                           "another)"),
                               (b"worksheets/sheet1.xml.", 'its segment "sheet1.xml." ends in a dot')]:
            with self.subTest(target=target):
                self.book("src.xlsx", [["SKU", "Supplier"], ["A-100", "Brightline"]])
                patch_part(self.path("src.xlsx"), "xl/_rels/workbook.xml.rels",
                           lambda data: re.sub(rb'Target="/?xl/worksheets/sheet1.xml"', b'Target="' + target + b'"',
                                               data))
                result = self.run_tool("-ff", "dest.xlsx", "-sf", "src.xlsx", "-j", "SKU", "-m", "Supplier")
                self.assertEqual(result.status, 3, result)
                self.assertIn(f'File "src.xlsx": relationship ', result.stderr)
                self.assertIn(f'points at "{target.decode()}", which is not a valid part name: {reason}', result.stderr)

    def test_valid_multi_byte_text_is_merged(self):
        text = "caf\u00e9 \u20ac \U0001f4c8 \ufffd \U0010ffff"
        self.book("src.xlsx", [["SKU", "Supplier"], ["A-100", text]])
        result = self.run_tool("-ff", "dest.xlsx", "-sf", "src.xlsx", "-j", "SKU", "-m", "Supplier")
        self.assertEqual(result.status, 0, result)
        self.assertEqual(self.rows("dest.xlsx"), [["SKU", "Supplier"], ["A-100", text]])


if __name__ == "__main__":
    unittest.main()
