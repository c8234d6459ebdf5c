"""A merged workbook's zip entries that the merge did not change keep their headers as they were:
extra fields in the local and the central header, the entry comments, and the archive comment."""

import struct
import unittest
import zipfile

from support import TempDirCase


def field(field_id, data):
    return struct.pack("<HH", field_id, len(data)) + data


TIMESTAMP = field(0x5455, struct.pack("<BI", 1, 1700000000))
OWNER = field(0x7875, struct.pack("<BBIBI", 1, 4, 1000, 4, 100))


def headers(path):
    """{entry name: (local extra, central extra, comment)} and the archive comment."""
    with open(path, "rb") as f:
        data = f.read()
    with zipfile.ZipFile(path) as z:
        entries = {}
        for info in z.infolist():
            at = info.header_offset
            name_length, extra_length = struct.unpack("<HH", data[at + 26:at + 30])
            local = data[at + 30 + name_length:at + 30 + name_length + extra_length]
            entries[info.filename] = (local, info.extra, info.comment)
        return entries, z.comment


class ZipHeadersTest(TempDirCase):
    def test_copied_entries_keep_extra_fields_and_comments(self):
        self.book("plain.xlsx", [["K", "A"], ["x", None]])
        with zipfile.ZipFile(self.path("plain.xlsx")) as plain, \
                zipfile.ZipFile(self.path("dest.xlsx"), "w", zipfile.ZIP_DEFLATED) as dest:
            for number, info in enumerate(plain.infolist()):
                copy = zipfile.ZipInfo(info.filename, info.date_time)
                copy.compress_type = zipfile.ZIP_DEFLATED
                copy.extra = TIMESTAMP + OWNER if number % 2 == 0 else OWNER
                copy.comment = f"entry {number}".encode()
                dest.writestr(copy, plain.read(info))
            dest.comment = b"kept with the workbook"
        self.book("src.xlsx", [["K", "A"], ["x", "new"]])
        before, before_comment = headers(self.path("dest.xlsx"))

        result = self.run_tool("-ff", "dest.xlsx", "-sf", "src.xlsx", "-j", "K", "-m", "A")
        self.assertStatus(result, 0)
        self.assertEqual(self.rows("dest.xlsx"), [["K", "A"], ["x", "new"]])
        after, after_comment = headers(self.path("dest.xlsx"))
        self.assertEqual(after_comment, b"kept with the workbook")
        rewritten = {"xl/worksheets/sheet1.xml", "xl/workbook.xml"}
        self.assertTrue(rewritten <= set(after), list(after))
        for name, kept in before.items():
            if name in rewritten:
                continue
            with self.subTest(name):
                self.assertEqual(after[name], kept)
                self.assertTrue(kept[0] and kept[1] and kept[2], "the input carries every header field under test")


if __name__ == "__main__":
    unittest.main()
