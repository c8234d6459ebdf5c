"""The source is exported on as many threads as the machine gives, beside the destination's key
index: the lines, the exit status, the error and the saved bytes are the same on all CPUs, pinned
to one, and when no thread can be started at all."""
import os
import shutil
import subprocess
import unittest
import zipfile

import support
from test_parallel_save import no_thread_allowed

ROWS = 20000  # several chunks of the export
SOURCE_SHEET = "xl/worksheets/sheet1.xml"


def empty_key(i):
    return i % 1500 == 7


def with_cell_replaced(path, old, new):
    """Rewrites the workbook at `path` with `old` replaced by `new` in its worksheet's XML."""
    with zipfile.ZipFile(path) as archive:
        entries = [(info, archive.read(info.filename)) for info in archive.infolist()]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for info, data in entries:
            if info.filename == SOURCE_SHEET:
                text = data.decode("utf-8")
                assert old in text, old
                data = text.replace(old, new).encode("utf-8")
            archive.writestr(info, data)


class ParallelExportTest(support.TempDirCase):
    def setUp(self):
        super().setUp()
        dest = [["K", "A", "B"]] + [[f"key {i}", None if i % 3 else f"old {i % 7}", i] for i in range(ROWS)]
        src = [["K", "A"]] + [[None if empty_key(i) else f"key {i}" if i % 997 else f"other {i}", f"new {i % 5}"]
                              for i in reversed(range(ROWS))]
        self.book("dest.xlsx", dest)
        self.book("src.xlsx", src)
        # The source row of key 4000 (row ROWS - 4000 + 1) gets a value that cannot be read.
        shutil.copyfile(self.path("src.xlsx"), self.path("bad.xlsx"))
        bad_row = ROWS - 4000 + 1
        with zipfile.ZipFile(self.path("bad.xlsx")) as archive:
            xml = archive.read(SOURCE_SHEET).decode("utf-8")
        start = xml.index(f'<c r="B{bad_row}"')
        cell = xml[start:xml.index("</c>", start) + 4]
        with_cell_replaced(self.path("bad.xlsx"), cell, f'<c r="B{bad_row}" t="d"><v>garbage</v></c>')

    def merge(self, source, target, *words, prefix=(), env=None):
        args = ["-ff", "dest.xlsx", "-sf", source, "-j", "K", "-m", "A", "--highlight", "-v", *words]
        args += ["--save-as", target] if target else ["--dry-run"]
        completed = subprocess.run([*prefix, support.BINARY, *args], cwd=self.dir, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=300, env=env)
        saved = None
        if target and completed.returncode == 0:
            saved = support.zip_raw(self.path(target))
            os.remove(self.path(target))  # each run writes it anew, under the same name its save line shows
        return completed.returncode, completed.stdout, completed.stderr, saved

    def test_same_outcome_whatever_the_threads(self):
        cases = [
            ("every row exported", "src.xlsx", ["--max-empty-rows", "50"], 0),
            ("the empty-key limit ends the scan midway", "src.xlsx", ["--max-empty-rows", "4"], 0),
            ("an unreadable cell the scan reaches", "bad.xlsx", ["--max-empty-rows", "50"], 3),
            ("an unreadable cell below the end of the scan", "bad.xlsx", ["--max-empty-rows", "3"], 0),
        ]
        ways = {"all CPUs": ([], None)}
        if shutil.which("taskset"):
            ways["pinned to one CPU"] = (["taskset", "-c", "0"], None)
        if shutil.which("prlimit"):
            ways["no thread allowed"] = no_thread_allowed(self)
        for what, source, words, status in cases:
            outcomes = {}
            for way, (prefix, env) in ways.items():
                outcomes[way] = self.merge(source, "out.xlsx", *words, prefix=prefix, env=env)
            everywhere = outcomes["all CPUs"]
            with self.subTest(what):
                self.assertEqual(everywhere[0], status, everywhere[2].decode())
                if status == 0:
                    self.assertIn(b"WARNING", everywhere[1])
                    self.assertIn(b"SKIP ROW", everywhere[1])
                else:
                    self.assertIn(b'cell B16001 holds "garbage"', everywhere[2])
            for way, outcome in outcomes.items():
                with self.subTest(what, way=way):
                    self.assertEqual(outcome, everywhere)

    def test_rows_past_the_limit_are_not_exported(self):
        status, stdout, _, _ = self.merge("src.xlsx", None, "--max-empty-rows", "2")
        self.assertEqual(status, 0)
        warnings = [line for line in stdout.decode().splitlines() if "WARNING" in line]
        # The source runs from key ROWS - 1 down: the scan ends at its second empty key.
        second_empty = [i for i in reversed(range(ROWS)) if empty_key(i)][1]
        expected = [support.warning_line("dest.xlsx", f"other {i}") for i in reversed(range(second_empty, ROWS))
                    if i % 997 == 0]
        self.assertGreater(len(expected), 1)
        self.assertEqual(warnings, expected)


if __name__ == "__main__":
    unittest.main()
