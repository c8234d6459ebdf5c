"""A merged workbook's zip entries that the merge did not change keep their headers as they were:
every field of the local header and the central record (version made by and needed, flags,
attributes, extra fields, comments), the data descriptor after the data, and the archive comment;
only the local header offset follows an entry that moved. A merge that changes nothing gives back
the workbook's bytes."""

import io
import os
import shutil
import struct
import unittest
import zipfile

from support import REPO, TempDirCase, fixture, sheet_part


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


def raw_entries(path):
    """{entry name: (its bytes from its local header to the next entry's or the directory, which
    holds the header, the data and any data descriptor; its central record with the local header
    offset zeroed; that offset)}, read by hand from the end record on."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.rfind(b"PK\x05\x06")
    count, size, start = struct.unpack("<HII", data[end + 10:end + 20])
    records, at = [], start
    for _ in range(count):
        assert data[at:at + 4] == b"PK\x01\x02", f"{path}: a central record at {at}"
        name_length, extra_length, comment_length = struct.unpack("<HHH", data[at + 28:at + 34])
        (offset,) = struct.unpack("<I", data[at + 42:at + 46])
        length = 46 + name_length + extra_length + comment_length
        record = data[at:at + length]
        records.append((record[46:46 + name_length].decode("utf-8"), record[:42] + b"\0" * 4 + record[46:], offset))
        at += length
    assert at == start + size, f"{path}: the central directory's size"
    ends = sorted(offset for _, _, offset in records) + [start]
    return {name: (data[offset:ends[ends.index(offset) + 1]], record, offset) for name, record, offset in records}


class Unseekable(io.RawIOBase):
    """A file zipfile cannot seek in, so it writes each entry's sizes in a data descriptor."""

    def __init__(self, f):
        self.f = f

    def writable(self):
        return True

    def write(self, b):
        return self.f.write(b)


def rewrap(source, target, *, stream, modes, zip64=False, comments=False):
    """Writes the entries of workbook `source` into `target` as another zip writer would: with
    data descriptors when `stream`, Unix permission bits (`modes`, one per entry in turn), zip64
    local headers, entry and archive comments."""
    with zipfile.ZipFile(source) as plain, open(target, "wb") as out:
        with zipfile.ZipFile(Unseekable(out) if stream else out, "w", zipfile.ZIP_DEFLATED) as z:
            for number, info in enumerate(plain.infolist()):
                copy = zipfile.ZipInfo(info.filename, info.date_time)
                copy.compress_type = zipfile.ZIP_STORED if number % 3 == 2 else zipfile.ZIP_DEFLATED
                copy.create_system = 3
                copy.external_attr = modes[number % len(modes)] << 16
                if comments:
                    copy.comment = f"entry {number}".encode()
                with z.open(copy, "w", force_zip64=zip64) as f:
                    f.write(plain.read(info))
            if comments:
                z.comment = b"the archive's comment"


# Workbooks of each producer: file (in tests/fixtures, or a path), sheet, join column, merge columns
# (every one but the join column, formulas, dates and empty cells among them).
PRODUCED = [
    ("lo_prices.xlsx", "Prices", "SKU", ["Name", "Price", "Qty", "Since", "Active", "Total"]),
    ("gnumeric_stock.xlsx", "Stock", "Code", ["Qty", "Label", "Received", "InStock"]),
    ("openpyxl_dates_1900.xlsx", "Dates", "Key", ["When", "Label", "Early"]),
    ("openpyxl_dates_1904.xlsx", "Dates", "Key", ["When", "Label", "Early"]),
    ("openpyxl_rich.xlsx", "Data", "ID", ["Name", "Price", "Qty", "Updated", "Total", "Note"]),
    (os.path.join(REPO, "examples", "orders.xlsx"), "Orders", "Order",
     ["Date", "SKU", "Product", "Qty", "Unit price", "Supplier", "Total"]),
    (os.path.join(REPO, "examples", "prices.xlsx"), "Prices", "SKU", ["Description", "Unit price", "Supplier", "Updated"]),
]

# Hand-made zips of a small workbook: name, how it is rewrapped.
HAND_MADE = [
    ("streamed_unix.xlsx", dict(stream=True, modes=[0o100644, 0o100600, 0o100755])),
    ("zip64_comments.xlsx", dict(stream=False, modes=[0o100640], zip64=True, comments=True)),
    ("streamed_zip64.xlsx", dict(stream=True, modes=[0o100644], zip64=True, comments=True)),
]
PLAIN_ROWS = [["K", "A", "B"], ["x", 1, "one"], ["y", 2.5, None], ["z", None, "three"]]


class ZipHeadersTest(TempDirCase):
    def hand_made(self, name, how):
        self.book("plain.xlsx", PLAIN_ROWS)
        rewrap(self.path("plain.xlsx"), self.path(name), **how)
        return name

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

    def assertSelfMergeGivesBackTheBytes(self, name, sheet, join, merge):
        with open(self.path(name), "rb") as f:
            original = f.read()
        words = ["-ff", name, "-fs", sheet, "-sf", name, "-ss", sheet, "-j", join]
        for column in merge:
            words += ["-m", column]
        result = self.run_tool(*words)
        self.assertStatus(result, 0)
        self.assertIn(f'Saving to file "{name}"', result.stdout)
        with open(self.path(name), "rb") as f:
            self.assertTrue(f.read() == original, "the saved workbook differs from the original")

    def test_a_self_merge_gives_back_the_workbook_of_every_producer_byte_for_byte(self):
        for path, sheet, join, merge in PRODUCED:
            with self.subTest(os.path.basename(path)):
                name = "self-" + os.path.basename(path)
                shutil.copyfile(fixture(path), self.path(name))
                self.assertSelfMergeGivesBackTheBytes(name, sheet, join, merge)

    def test_a_self_merge_gives_back_hand_made_zips_byte_for_byte(self):
        for name, how in HAND_MADE:
            with self.subTest(name):
                self.hand_made(name, how)
                with zipfile.ZipFile(self.path(name)) as z:
                    infos = z.infolist()
                    self.assertTrue(all(i.external_attr >> 16 for i in infos), "permission bits under test")
                    self.assertEqual(all(i.flag_bits & 0x08 for i in infos), how["stream"],
                                     "data descriptors under test")
                self.assertSelfMergeGivesBackTheBytes(name, "Sheet1", "K", ["A", "B"])

    def test_a_real_merge_keeps_the_headers_of_every_entry_it_did_not_change(self):
        # A workbook of each producer, and one value from a source for an empty cell.
        cases = [
            ("lo_prices.xlsx", "Prices", "SKU", "Price", "B-200", 42),
            ("gnumeric_stock.xlsx", "Stock", "Code", "InStock", 103, "rivets"),
            ("openpyxl_rich.xlsx", "Data", "ID", "Note", 4, "checked"),
            (os.path.join(REPO, "examples", "orders.xlsx"), "Orders", "Order", "Supplier", 1006, "Acme"),
        ] + [(name, "Sheet1", "K", "B", "y", "two") for name, _ in HAND_MADE]
        for path, sheet, join, column, key, value in cases:
            with self.subTest(os.path.basename(path)):
                name = "dest-" + os.path.basename(path)
                made = dict(HAND_MADE).get(path)
                if made:
                    self.hand_made(name, made)
                else:
                    shutil.copyfile(fixture(path), self.path(name))
                self.book("src.xlsx", {sheet: [[join, column], [key, value]]})
                before = raw_entries(self.path(name))

                result = self.run_tool("-ff", name, "-fs", sheet, "-sf", "src.xlsx", "-ss", sheet, "-j", join,
                                       "-m", column)
                self.assertStatus(result, 0)
                after = raw_entries(self.path(name))
                self.assertEqual(list(after), list(before))
                changed = [n for n in before if after[n][0] != before[n][0]]
                self.assertEqual(sorted(changed), sorted(["xl/workbook.xml", sheet_part(self.path(name), sheet)]))
                moved = 0
                for entry, (span, record, offset) in before.items():
                    if entry in changed:
                        continue
                    self.assertEqual(after[entry][1], record, f"{entry}: its central record")
                    moved += after[entry][2] != offset
                self.assertGreater(moved, 0, "entries after a changed one move")


if __name__ == "__main__":
    unittest.main()
