"""The Windows build end to end, under Wine: the .exe against the Linux build on the same runs, and
what only Windows has (its lock between processes, a workbook held open by another program, names
in any script, long paths, a queue of runs into one file).

A run is compared with Linux's by its status, its standard output and error streams, and the files
it saved, byte for byte. The one field that may differ is the time stamp of a rewritten zip entry,
which is the local time of the save: Wine takes the machine's time zone, not TZ, and two runs seldom
fall in one two-second tick. So the stamps of both files are masked for the comparison, and each
run's own stamps must lie within the time of that run, in the machine's time zone.

Run by scripts/test-windows.sh. Environment: SHEETMERGE_LINUX_BINARY (the Linux build),
SHEETMERGE_EXE (sheetmerge.exe), SHEETMERGE_HOLD_FILE (sheetmerge_hold_file.exe), WINEPREFIX.
"""

import datetime
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

try:
    import openpyxl
except ImportError:  # a python3 that is not Debian's: use Debian's python3-openpyxl
    sys.path.append("/usr/lib/python3/dist-packages")
    import openpyxl

import warnings

warnings.filterwarnings("ignore", module="openpyxl")

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(REPO, "tests", "fixtures")
EXAMPLES = os.path.join(REPO, "examples")
LINUX = os.environ.get("SHEETMERGE_LINUX_BINARY") or os.path.join(REPO, "build", "sheetmerge")
EXE = os.environ.get("SHEETMERGE_EXE") or os.path.join(REPO, "build-windows", "sheetmerge.exe")
HOLD_FILE = os.environ.get("SHEETMERGE_HOLD_FILE") or os.path.join(REPO, "build-windows-tests", "tests",
                                                                    "sheetmerge_hold_file.exe")
WINE_ENV = dict(os.environ, WINEDEBUG="-all")


def setUpModule():
    # The first Wine process of a prefix starts Wine's own services, which keep the standard streams
    # they were given open as long as they run: a run given pipes would seem never to end. They are
    # started here with none, under a server kept a minute after its last process (a server started
    # for each run would add about a second to every run).
    subprocess.run(["wineserver", "-p", "60"], env=WINE_ENV, check=True, timeout=60)
    subprocess.run(["wine", "cmd", "/c", "exit"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=WINE_ENV, timeout=300)


class Run:
    def __init__(self, completed, started, ended):
        self.status = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.started = started
        self.ended = ended

    def __repr__(self):
        return f"status {self.status}\n  stdout {self.stdout!r}\n  stderr {self.stderr!r}"


def command(windows, program=None):
    if windows:
        return ["wine", program or EXE]
    return [program or LINUX]


def run(windows, args, cwd, timeout=120):
    started = time.time()
    completed = subprocess.run(command(windows) + list(args), cwd=cwd, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=WINE_ENV, timeout=timeout)
    return Run(completed, started, time.time())


# ---------------------------------------------------------------------------------------------
# The zip time stamps of a saved file


def stamp_places(data):
    """The offsets of the time and date fields of every local header and central record."""
    places = []
    end = data.rfind(b"PK\x05\x06")
    if end < 0:
        return places
    count, size, start = struct.unpack_from("<HII", data, end + 10)
    if start == 0xFFFFFFFF or count == 0xFFFF:  # zip64: the record locator before the end record
        locator = data.rfind(b"PK\x06\x07", 0, end)
        zip64_end = struct.unpack_from("<Q", data, locator + 8)[0]
        count, size, start = struct.unpack_from("<QQQ", data, zip64_end + 32)
    at = start
    for _ in range(count):
        if data[at:at + 4] != b"PK\x01\x02":
            break
        name_length, extra_length, comment_length = struct.unpack_from("<HHH", data, at + 28)
        local = struct.unpack_from("<I", data, at + 42)[0]
        places += [at + 12, local + 10]
        at += 46 + name_length + extra_length + comment_length
    return places


def masked(data):
    data = bytearray(data)
    for place in stamp_places(bytes(data)):
        data[place:place + 4] = b"\0\0\0\0"
    return bytes(data)


def dos_time(data, place):
    time_field, date_field = struct.unpack_from("<HH", data, place)
    return datetime.datetime(1980 + (date_field >> 9), (date_field >> 5) & 15, date_field & 31, time_field >> 11,
                             (time_field >> 5) & 63, (time_field & 31) * 2)


# ---------------------------------------------------------------------------------------------
# Workbooks


def make_workbook(path, sheet, rows):
    book = openpyxl.Workbook()
    book.active.title = sheet
    for row in rows:
        book.active.append(row)
    book.save(path)


DEST_ROWS = [
    ["Key", "Price", "Qty", "Supplier", "When"],
    ["A-1", 10, None, "Brightline", None],
    ["B-2", None, 5, None, datetime.datetime(2024, 3, 1)],
    ["C-3", 3.5, None, None, None],
    ["D-4", None, None, None, None],
    ["A-1", None, None, None, None],
]
SRC_ROWS = [
    ["Key", "Price", "Qty", "Supplier", "When"],
    ["C-3", 3.95, 12, "Papyrus Ltd", datetime.datetime(2024, 5, 6, 7, 8, 9)],
    ["A-1", 24.9, 1, "Brightline", datetime.datetime(2023, 1, 2)],
    ["Z-9", 1, 1, "Nobody", None],
    ["B-2", 189, 5, "SitWell", datetime.datetime(1999, 12, 31, 23, 59, 59)],
]

# Names and header texts in Cyrillic, Greek, CJK and emoji.
FOREIGN_HEADERS = ["Артикул", "Τιμή", "数量", "供应商 📦", "Ημερομηνία"]


def foreign(rows):
    return [FOREIGN_HEADERS] + [[f"{row[0]}-ключ"] + row[1:] for row in rows[1:]]


class Folder:
    """A fresh folder, removed afterwards."""

    def __init__(self, test):
        self.path = tempfile.mkdtemp(prefix="sheetmerge-windows-")
        test.addCleanup(shutil.rmtree, self.path, True)

    def file(self, *names):
        return os.path.join(self.path, *names)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------------------------------------
# The same runs, Linux and Windows


class SameAsLinuxTest(unittest.TestCase):
    """Each case runs in two copies of one folder, once by each build, with the same words."""

    def compare(self, prepare, args, saved=()):
        folder = Folder(self)
        # Both builds run at once, each in its own copy of the folder.
        started = {}
        kept_stamps = {}
        for side in ("linux", "windows"):
            root = folder.file(side)
            os.makedirs(root)
            prepare(root)
            kept_stamps[side] = set()
            for parent, _, names in os.walk(root):
                for name in names:
                    data = read_file(os.path.join(parent, name))
                    kept_stamps[side] |= {data[p:p + 4] for p in stamp_places(data)}
            started[side] = (time.time(), subprocess.Popen(command(side == "windows") + list(args), cwd=root,
                                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                                            stdin=subprocess.DEVNULL, env=WINE_ENV))
        runs = {}
        saved_bytes = {}
        for side in ("linux", "windows"):
            root = folder.file(side)
            began, process = started[side]
            try:
                out, err = process.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                process.kill()
                process.communicate()
                self.fail(f"the {side} run did not end within two minutes: {args}")
            runs[side] = Run(subprocess.CompletedProcess(args, process.returncode, out, err), began, time.time())
            saved_bytes[side] = {}
            for name in saved:
                path = os.path.join(root, name)
                data = saved_bytes[side][name] = read_file(path) if os.path.exists(path) else None
                if data is None:
                    continue
                # The stamps of the entries the save rewrote: the local time of this run's save.
                low = datetime.datetime.fromtimestamp(int(began) - 2)
                high = datetime.datetime.fromtimestamp(runs[side].ended + 2)
                for place in stamp_places(data):
                    if data[place:place + 4] not in kept_stamps[side]:
                        stamp = dos_time(data, place)
                        self.assertTrue(low <= stamp <= high, f"{side} {name}: stamp {stamp} outside {low}..{high}")
            leftovers = [n for _, _, names in os.walk(root) for n in names
                         if "sheetmerge-tmp" in n or "sheetmerge-lock" in n]
            self.assertEqual(leftovers, [], f"{side} left files behind")
        linux, windows = runs["linux"], runs["windows"]
        self.assertEqual(windows.status, linux.status, f"linux: {linux}\nwindows: {windows}")
        self.assertEqual(windows.stdout, linux.stdout)
        self.assertEqual(windows.stderr, linux.stderr)
        for name in saved:
            a, b = saved_bytes["linux"][name], saved_bytes["windows"][name]
            self.assertEqual(a is None, b is None, name)
            if a is not None:
                self.assertTrue(masked(a) == masked(b), f"{name} differs beyond the time stamps")
        return linux

    # The README's example, as scripts/run-example.sh runs it, and other ways to run it.
    def examples(self, root):
        shutil.copytree(EXAMPLES, os.path.join(root, "examples"),
                        ignore=lambda d, names: [n for n in names if not n.endswith(".xlsx")])
        os.makedirs(os.path.join(root, "out"))

    EXAMPLE = ["-ff", "examples/orders.xlsx", "-fs", "Orders", "-sf", "examples/prices.xlsx", "-ss", "Prices", "-j",
               "SKU", "-m", "Unit price", "-m", "Supplier"]

    def test_the_readme_example(self):
        linux = self.compare(self.examples, self.EXAMPLE + ["--highlight", "--verbose", "--save-as",
                                                            "out/orders-merged.xlsx"],
                             saved=["out/orders-merged.xlsx", "examples/orders.xlsx"])
        self.assertEqual(linux.status, 0)
        self.assertIn(b"SKIP ROW 4", linux.stdout)

    def test_example_variants(self):
        cases = [
            ("debug dry run", ["--debug", "--dry-run"]),
            ("in place, overriding", ["--allow-override", "-v"]),
            ("save-as with a backslash", ["--highlight", "--save-as", "out\\merged.xlsx"]),
            ("save-as a macro name", ["--save-as", "out/merged.xlsm"]),
        ]
        for label, words in cases:
            with self.subTest(label):
                # The Linux build takes a backslash as part of a name: only Windows reads it as a folder.
                if "\\" in " ".join(words):
                    windows_folder = Folder(self)
                    self.examples(windows_folder.path)
                    windows = run(True, self.EXAMPLE + words, windows_folder.path)
                    self.assertEqual(windows.status, 0, windows)
                    self.assertTrue(os.path.exists(windows_folder.file("out", "merged.xlsx")))
                    continue
                self.compare(self.examples, self.EXAMPLE + words,
                             saved=["examples/orders.xlsx", "out/merged.xlsx", "out/merged.xlsm"])

    def test_usage_help_and_failures(self):
        cases = [
            ("help", ["-h"]),
            ("no words", []),
            ("unknown option", ["--frobnicate"]),
            ("missing value", self.EXAMPLE + ["--max-empty-rows"]),
            ("missing file", ["-ff", "examples/nothing.xlsx", "-sf", "examples/prices.xlsx", "-j", "SKU", "-m", "X"]),
            ("folder", ["-ff", "examples", "-sf", "examples/prices.xlsx", "-j", "SKU", "-m", "X"]),
            ("missing sheet", self.EXAMPLE[:3] + ["Nope"] + self.EXAMPLE[4:]),
            ("missing column", self.EXAMPLE[:-2] + ["-m", "Colour"]),
            ("no merge column", self.EXAMPLE[:-4]),
            ("not a workbook", ["-ff", "examples/prices.xlsx", "-sf", "out", "-j", "SKU", "-m", "Supplier"]),
        ]
        for label, words in cases:
            with self.subTest(label):
                self.compare(self.examples, words, saved=["examples/orders.xlsx"])

    def test_the_fixtures(self):
        def fixtures(root):
            for name in os.listdir(FIXTURES):
                if name.endswith(".xlsx"):
                    shutil.copy(os.path.join(FIXTURES, name), root)

        cases = [
            ("1904 dates into 1900", ["-ff", "openpyxl_dates_1900.xlsx", "-fs", "Dates", "-sf",
                                      "openpyxl_dates_1904.xlsx", "-ss", "Dates", "-j", "Key", "-m", "When", "-m",
                                      "Early", "--allow-override", "--highlight", "--save-as", "out.xlsx"]),
            ("LibreOffice into itself", ["-ff", "lo_prices.xlsx", "-fs", "Prices", "-sf", "lo_prices.xlsx", "-ss",
                                         "Prices", "-j", "SKU", "-m", "Price", "-m", "Qty", "--highlight"]),
            ("Gnumeric into itself", ["-ff", "gnumeric_stock.xlsx", "-fs", "Stock", "-sf", "gnumeric_stock.xlsx",
                                      "-ss", "Stock", "-j", "Code", "-m", "Qty", "-m", "Received", "--save-as",
                                      "out.xlsx", "-v"]),
            ("openpyxl, formulas and charts", ["-ff", "openpyxl_rich.xlsx", "-fs", "Data", "-sf", "lo_prices.xlsx",
                                               "-ss", "Prices", "-j", "Price", "-m", "Qty", "--allow-override",
                                               "--highlight", "--debug"]),
            ("styles not UTF-8", ["-ff", "styles-target-not-utf8.xlsx", "-sf", "lo_prices.xlsx", "-ss", "Prices",
                                  "-j", "SKU", "-m", "Price", "--highlight", "--save-as", "out.xlsx"]),
        ]
        for label, words in cases:
            with self.subTest(label):
                self.compare(fixtures, words, saved=["out.xlsx", words[1]])

    def test_names_and_headers_in_any_script(self):
        dest, src = "Заказы Ωμέγα 価格.xlsx", "Τιμές 😀 表.xlsx"

        def prepare(root):
            make_workbook(os.path.join(root, dest), "Лист 1", foreign(DEST_ROWS))
            make_workbook(os.path.join(root, src), "表 1", foreign(SRC_ROWS))

        words = ["-ff", dest, "-fs", "Лист 1", "-sf", src, "-ss", "表 1", "-j", "Артикул", "-m", "Τιμή", "-m", "数量",
                 "-m", "供应商 📦", "-m", "Ημερομηνία", "--highlight", "-v"]
        for label, extra, saved in [("in place", [], [dest]), ("saved as", ["--save-as", "Итог ✓.xlsx"], ["Итог ✓.xlsx"]),
                                    ("a missing header", ["-m", "Ценa"], [dest])]:
            with self.subTest(label):
                linux = self.compare(prepare, words + extra, saved=saved)
                self.assertIn("Артикул".encode(), linux.stdout + linux.stderr)

    def test_a_path_longer_than_windows_plain_limit(self):
        # Three folders of 90 characters: every path below is beyond the 260 characters a plain
        # Windows name may have, relative and absolute.
        folders = ["d" * 88 + f"{i:02}" for i in range(3)]
        inner = os.path.join(*folders)

        def prepare(root):
            os.makedirs(os.path.join(root, inner))
            make_workbook(os.path.join(root, inner, "dest.xlsx"), "Sheet1", DEST_ROWS)
            make_workbook(os.path.join(root, inner, "src.xlsx"), "Sheet1", SRC_ROWS)

        relative = "/".join(folders)
        for label, words, saved in [
            ("in place", ["-ff", f"{relative}/dest.xlsx", "-sf", f"{relative}/src.xlsx", "-j", "Key", "-m", "Price",
                          "-m", "When", "--highlight", "-v"], [f"{inner}/dest.xlsx"]),
            ("saved as", ["-ff", f"{relative}/dest.xlsx", "-sf", f"{relative}/src.xlsx", "-j", "Key", "-m", "Qty",
                          "--save-as", f"{relative}/{'o' * 60}.xlsx"], [f"{inner}/{'o' * 60}.xlsx"]),
        ]:
            with self.subTest(label):
                self.assertGreater(len(os.path.abspath(f"{relative}/dest.xlsx")), 260)
                self.compare(prepare, words, saved=saved)

    def test_a_reader_that_goes_away(self):
        # `| head -1`: the log stops, the merge is saved, status 0 and nothing on the error stream.
        for windows in (False, True):
            with self.subTest("windows" if windows else "linux"):
                folder = Folder(self)
                self.examples(folder.path)
                process = subprocess.Popen(command(windows) + self.EXAMPLE + ["--debug", "--save-as", "out/m.xlsx"],
                                           cwd=folder.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           stdin=subprocess.DEVNULL, env=WINE_ENV, bufsize=0)
                first = process.stdout.read(1)
                process.stdout.close()
                errors = process.stderr.read()
                self.assertEqual(process.wait(timeout=120), 0)
                self.assertEqual(first, b"e")
                self.assertEqual(errors, b"")
                self.assertTrue(os.path.exists(folder.file("out", "m.xlsx")))


# ---------------------------------------------------------------------------------------------
# What only Windows has


class Holder:
    """sheetmerge_hold_file.exe holding a file until released."""

    def __init__(self, test, how, path):
        self.process = subprocess.Popen(command(True, HOLD_FILE) + [how, path], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=WINE_ENV)
        test.addCleanup(self.release)
        said = self.process.stdout.readline()
        test.assertEqual(said.strip(), b"held", self.process.stderr.read() if not said else "")

    def release(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=60)
        return self.process.returncode


def start(args, cwd):
    return subprocess.Popen(command(True) + args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, env=WINE_ENV)


def column(path, header, sheet="Sheet1"):
    rows = list(openpyxl.load_workbook(path)[sheet].iter_rows(values_only=True))
    at = list(rows[0]).index(header)
    return [row[at] for row in rows[1:]]


class WindowsOnlyTest(unittest.TestCase):
    def setUp(self):
        self.folder = Folder(self)
        make_workbook(self.folder.file("dest.xlsx"), "Sheet1", DEST_ROWS)
        make_workbook(self.folder.file("src.xlsx"), "Sheet1", SRC_ROWS)
        self.words = ["-ff", "dest.xlsx", "-sf", "src.xlsx", "-j", "Key", "-m", "Supplier"]

    def leftovers(self):
        return [n for n in os.listdir(self.folder.path) if "sheetmerge-tmp" in n or "sheetmerge-lock" in n]

    def test_a_run_waits_while_another_process_holds_the_lock_then_goes_on(self):
        holder = Holder(self, "lock", self.folder.file("dest.xlsx"))
        process = start(self.words + ["-v"], self.folder.path)
        time.sleep(3)
        self.assertIsNone(process.poll(), "the run went on while the lock was held")
        self.assertEqual(column(self.folder.file("dest.xlsx"), "Supplier")[1], None, "nothing saved yet")
        self.assertEqual(holder.release(), 0)
        out, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 0, err)
        self.assertEqual(err, b"", "the error stream is no console: no waiting line")
        self.assertIn(b"Saving to file", out)
        self.assertEqual(column(self.folder.file("dest.xlsx"), "Supplier")[:3], ["Brightline", "SitWell", "Papyrus Ltd"])
        self.assertEqual(self.leftovers(), [])

    def test_a_workbook_open_in_another_program_is_not_replaced(self):
        for label, extra, target in [("in place", [], "dest.xlsx"), ("saved as", ["--save-as", "out.xlsx"], "out.xlsx")]:
            with self.subTest(label):
                shutil.copy(self.folder.file("dest.xlsx"), self.folder.file("out.xlsx"))
                before = read_file(self.folder.file(target))
                holder = Holder(self, "open", self.folder.file(target))
                result = run(True, self.words + extra, self.folder.path)
                self.assertEqual(result.status, 3, result)
                self.assertIn(b"the file is open in another program", result.stderr)
                self.assertIn(target.encode(), result.stderr)
                self.assertEqual(holder.release(), 0)
                self.assertTrue(read_file(self.folder.file(target)) == before, "the target changed")
                self.assertEqual(self.leftovers(), [])

    def test_a_queue_of_runs_into_one_file_each_gets_its_turn(self):
        headers = ["Key"] + [f"Col{i}" for i in range(5)]
        make_workbook(self.folder.file("dest.xlsx"), "Sheet1", [headers] + [[f"K{k}"] + [None] * 5 for k in range(20)])
        for i in range(5):
            make_workbook(self.folder.file(f"src{i}.xlsx"), "Sheet1",
                          [["Key", f"Col{i}"]] + [[f"K{k}", k * 10 + i] for k in range(20)])
        runs = [start(["-ff", "dest.xlsx", "-sf", f"src{i}.xlsx", "-j", "Key", "-m", f"Col{i}"], self.folder.path)
                for i in range(5)]
        for process in runs:
            out, err = process.communicate(timeout=300)
            self.assertEqual(process.returncode, 0, err)
        for i in range(5):
            self.assertEqual(column(self.folder.file("dest.xlsx"), f"Col{i}"), [k * 10 + i for k in range(20)],
                             f"the merge of src{i}.xlsx was lost")
        self.assertEqual(self.leftovers(), [])


if __name__ == "__main__":
    unittest.main()
