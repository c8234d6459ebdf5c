"""Shared helpers of the end-to-end tests: run the built sheetmerge, make small workbooks with
openpyxl, read results back, compare zip contents and let LibreOffice open outputs independently.

Environment: SHEETMERGE_BINARY (the built executable) and SHEETMERGE_FIXTURES (tests/fixtures),
both set by CTest; without them the defaults below point into the source tree.
"""

import atexit
import csv
import datetime
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
import xml.etree.ElementTree as ET

try:
    import openpyxl
except ImportError:  # a python3 that is not Debian's (pyenv, venv): use Debian's python3-openpyxl
    sys.path.append("/usr/lib/python3/dist-packages")
    import openpyxl

import warnings

# openpyxl warns about pictures it cannot read without PIL and about stylesheets without defaults.
warnings.filterwarnings("ignore", module="openpyxl")

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BINARY = os.environ.get("SHEETMERGE_BINARY") or os.path.join(REPO, "build-e2e", "sheetmerge")
FIXTURES = os.environ.get("SHEETMERGE_FIXTURES") or os.path.join(REPO, "tests", "fixtures")

MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
RED = "FFFF0000"
PROGRAM_NAME = "Selectively merge cells from two excels based on a common column"


def fixture(name):
    return os.path.join(FIXTURES, name)


# ---------------------------------------------------------------------------------------------
# Running the binary


class Result:
    def __init__(self, args, completed):
        self.args = args
        self.status = completed.returncode
        self.stdout = completed.stdout.decode("utf-8", "replace")
        self.stderr = completed.stderr.decode("utf-8", "replace")

    @property
    def lines(self):
        """Standard output split into lines (without their line ends)."""
        return self.stdout.splitlines()

    def __repr__(self):
        return (f"sheetmerge {' '.join(self.args)}\n  status {self.status}\n"
                f"  stdout {self.stdout!r}\n  stderr {self.stderr!r}")


def run(*args, cwd=None, timeout=120):
    """Runs sheetmerge with these words; returns status, stdout and stderr."""
    args = [str(a) for a in args]
    completed = subprocess.run([BINARY, *args], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, timeout=timeout)
    return Result(args, completed)


def line(path, message):
    """One log line as the tool writes it: the side's path, a tab, the message."""
    return f"{path}\t{message}"


def save_line(first_file, target):
    return line(first_file, f'Saving to file "{target}"')


def skip_line(first_file, row, column, incoming, existing):
    return line(first_file, f'SKIP ROW {row} on col "{column}" because override attempt ("{incoming}" over "{existing}")')


def found_join(path, name, position):
    return line(path, f'Found join column "{name}" at position #{position}')


def found_merge(path, name, position):
    return line(path, f'Found merge column "{name}" at position #{position}')


def warning_line(path, key):
    return line(path, f'WARNING, cell with content "{key}" not found in file "{path}"')


def export_line(path, row, values):
    return line(path, f"Row #{row} exported the following cells: {', '.join(values)}")


def not_found_message(name, path):
    return f'Column "{name}" not found in file "{path}"'


# ---------------------------------------------------------------------------------------------
# Workbooks


def make_workbook(path, sheets, *, date1904=False, formats=None, prepare=None):
    """Writes a workbook with openpyxl.

    sheets: {name: rows} (in order), or just rows for one sheet named Sheet1. A row is a list of
    values; None leaves the cell out. A text starting with '=' is a formula.
    formats: {(sheet, "B2"): number_format}; prepare(wb) may change anything before the save.
    """
    if not isinstance(sheets, dict):
        sheets = {"Sheet1": sheets}
    wb = openpyxl.Workbook()
    if date1904:
        wb.epoch = openpyxl.utils.datetime.CALENDAR_MAC_1904
    wb.remove(wb.active)
    for name, rows in sheets.items():
        ws = wb.create_sheet(name)
        for r, row in enumerate(rows, start=1):
            for c, value in enumerate(row, start=1):
                if value is not None:
                    ws.cell(row=r, column=c, value=value)
    for (sheet, ref), number_format in (formats or {}).items():
        wb[sheet][ref].number_format = number_format
    if prepare:
        prepare(wb)
    wb.save(path)
    return path


def load(path, data_only=False):
    return openpyxl.load_workbook(path, data_only=data_only)


def read_rows(path, sheet="Sheet1", data_only=False):
    """The sheet's values as a list of lists, trailing empty cells and rows dropped."""
    ws = load(path, data_only)[sheet]
    rows = [list(r) for r in ws.iter_rows(values_only=True)]
    for row in rows:
        while row and row[-1] is None:
            row.pop()
    while rows and not rows[-1]:
        rows.pop()
    return rows


def is_red_fill(cell):
    fill = cell.fill
    return (fill is not None and fill.fill_type == "solid"
            and (fill.fgColor.rgb or "").upper() == RED and (fill.bgColor.rgb or "").upper() == RED)


def kind(value):
    """The kind a value reads back as, for comparisons that must not mix up kinds."""
    if value is None:
        return "empty"
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, str):
        return "text"
    if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
        return "datetime"
    return type(value).__name__


# ---------------------------------------------------------------------------------------------
# Files and zip contents


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree_state(folder):
    """{name: sha256} of every file in a folder, to see that nothing appeared, vanished or changed."""
    state = {}
    for root, _, files in os.walk(folder):
        for name in files:
            full = os.path.join(root, name)
            state[os.path.relpath(full, folder)] = sha256(full)
    return state


def zip_entries(path):
    """{entry name: inflated content} in the archive's order."""
    with zipfile.ZipFile(path) as z:
        return {info.filename: z.read(info.filename) for info in z.infolist()}


def zip_raw(path):
    """{entry name: (compression method, CRC, compressed bytes)} in the archive's order."""
    raw = {}
    with open(path, "rb") as f:
        data = f.read()
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            offset = info.header_offset
            if data[offset:offset + 4] != b"PK\x03\x04":
                raise AssertionError(f"{path}: no local header for {info.filename}")
            name_len, extra_len = struct.unpack("<HH", data[offset + 26:offset + 30])
            start = offset + 30 + name_len + extra_len
            raw[info.filename] = (info.compress_type, info.CRC, data[start:start + info.compress_size])
    return raw


def part_text(path, name):
    with zipfile.ZipFile(path) as z:
        return z.read(name).decode("utf-8")


def sheet_part(path, sheet):
    """The zip entry name of a worksheet, found through workbook.xml and its relationships."""
    ns = {"m": MAIN_NS, "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships"}
    with zipfile.ZipFile(path) as z:
        wb = ET.fromstring(z.read("xl/workbook.xml"))
        rels = ET.fromstring(z.read("xl/_rels/workbook.xml.rels"))
    rid = None
    for s in wb.iter(f"{{{MAIN_NS}}}sheet"):
        if s.get("name") == sheet:
            rid = s.get(f"{{{ns['r']}}}id")
    for rel in rels:
        if rel.get("Id") == rid:
            target = rel.get("Target")
            return target.lstrip("/") if target.startswith("/") else "xl/" + target
    raise KeyError(sheet)


ROW_RE = re.compile(rb"<row\b[^>]*?(?:/>|>.*?</row>)", re.S)
ROW_NUM_RE = re.compile(rb'\br="(\d+)"')


def split_sheet_xml(xml):
    """(text before <sheetData>, {row number: exact bytes of the row}, text after </sheetData>)."""
    start = xml.index(b"<sheetData")
    end_tag = xml.find(b"</sheetData>")
    if end_tag < 0:  # <sheetData/>
        close = xml.index(b">", start) + 1
        return xml[:start], {}, xml[close:]
    body_start = xml.index(b">", start) + 1
    rows = {}
    for m in ROW_RE.finditer(xml, body_start, end_tag):
        head = m.group(0)[: m.group(0).index(b">")]
        num = ROW_NUM_RE.search(head)
        rows[int(num.group(1)) if num else -len(rows) - 1] = m.group(0)
    return xml[:start], rows, xml[end_tag + len(b"</sheetData>"):]


def without_dimension(xml):
    return re.sub(rb"<dimension\b[^>]*/>", b"", xml)


def xml_root(path, name):
    with zipfile.ZipFile(path) as z:
        return ET.fromstring(z.read(name))


def shared_strings(path):
    """The texts of xl/sharedStrings.xml in order (empty when there is none)."""
    with zipfile.ZipFile(path) as z:
        if "xl/sharedStrings.xml" not in z.namelist():
            return []
        root = ET.fromstring(z.read("xl/sharedStrings.xml"))
    return ["".join(t.text or "" for t in si.iter(f"{{{MAIN_NS}}}t")
                    if not any(t in rph.iter() for rph in si.iter(f"{{{MAIN_NS}}}rPh")))
            for si in root.findall(f"{{{MAIN_NS}}}si")]


# ---------------------------------------------------------------------------------------------
# Independent readers: LibreOffice headless and gnumeric's ssconvert

SOFFICE = shutil.which("soffice") or shutil.which("libreoffice")
SSCONVERT = shutil.which("ssconvert")
_lo_profile = None

# Comma-separated, UTF-8, raw numbers (not as shown), every sheet into its own file (name-Sheet.csv).
CSV_FILTER = "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1"
# The same, with every cell as its number format shows it.
CSV_SHOWN_FILTER = "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1"


def _profile():
    """A private LibreOffice profile that recalculates every formula on load, so that values
    computed from merged cells show in the converted output whatever the cached results say."""
    global _lo_profile
    if _lo_profile is None:
        _lo_profile = tempfile.mkdtemp(prefix="sheetmerge-lo-")
        atexit.register(shutil.rmtree, _lo_profile, True)
        os.makedirs(os.path.join(_lo_profile, "user"))
        with open(os.path.join(_lo_profile, "user", "registrymodifications.xcu"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                    '<oor:items xmlns:oor="http://openoffice.org/2001/registry" '
                    'xmlns:xs="http://www.w3.org/2001/XMLSchema" '
                    'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">\n'
                    '<item oor:path="/org.openoffice.Office.Calc/Formula/Load">'
                    '<prop oor:name="OOXMLRecalcMode" oor:op="fuse"><value>0</value></prop></item>\n'
                    "</oor:items>\n")
    return _lo_profile


def libreoffice_csv(paths, outdir, timeout=240, as_shown=False):
    """Converts every workbook in `paths` with one LibreOffice call.

    Returns {path: {sheet name: rows of strings}}; a workbook that LibreOffice could not load
    is missing from the result. The file names must be distinct. With as_shown, cells are
    written as their number formats show them, else as raw values.
    """
    os.makedirs(outdir, exist_ok=True)
    cmd = [SOFFICE, f"-env:UserInstallation=file://{_profile()}", "--headless", "--norestore",
           "--convert-to", CSV_SHOWN_FILTER if as_shown else CSV_FILTER, "--outdir", outdir, *paths]
    completed = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    log = completed.stdout.decode("utf-8", "replace")
    result = {}
    for path in paths:
        base = os.path.splitext(os.path.basename(path))[0]
        sheets = {}
        for m in re.finditer(r"Writing sheet (.*?) -> (.*)", log):
            target = m.group(2).strip()
            if os.path.basename(target).startswith(base + "-") and os.path.dirname(target) == os.path.abspath(outdir):
                sheets[m.group(1)] = read_csv(target)
        if not sheets and os.path.exists(os.path.join(outdir, base + ".csv")):
            sheets[None] = read_csv(os.path.join(outdir, base + ".csv"))
        if sheets:
            result[path] = sheets
    return result


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        rows = [row for row in csv.reader(f)]
    for row in rows:
        while row and row[-1] == "":
            row.pop()
    while rows and not rows[-1]:
        rows.pop()
    return rows


def ssconvert_csv(path, outdir, timeout=60):
    """Every sheet of a workbook as gnumeric reads it: [rows of strings] by sheet index, or None
    when gnumeric cannot open the file."""
    os.makedirs(outdir, exist_ok=True)
    pattern = os.path.join(outdir, os.path.basename(path) + ".%n.csv")
    completed = subprocess.run([SSCONVERT, "-S", "--export-type=Gnumeric_stf:stf_csv", path, pattern],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    sheets = []
    while os.path.exists(os.path.join(outdir, os.path.basename(path) + f".{len(sheets)}.csv")):
        sheets.append(read_csv(os.path.join(outdir, os.path.basename(path) + f".{len(sheets)}.csv")))
    if completed.returncode != 0 or not sheets:
        return None
    return sheets


needs_libreoffice = unittest.skipUnless(SOFFICE, "LibreOffice (soffice) is not installed")
needs_gnumeric = unittest.skipUnless(SSCONVERT, "gnumeric's ssconvert is not installed")


class TempDirCase(unittest.TestCase):
    """A test case with a fresh temporary folder per test (self.dir) that runs the tool there."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="sheetmerge-e2e-")
        self.dir = self._tmp.name
        self.addCleanup(self._tmp.cleanup)

    def path(self, name):
        return os.path.join(self.dir, name)

    def book(self, name, sheets, **kwargs):
        """Makes a workbook in the test's folder; returns its file name (relative to the folder)."""
        make_workbook(self.path(name), sheets, **kwargs)
        return name

    def copy_fixture(self, name, as_name=None):
        target = as_name or name
        shutil.copyfile(fixture(name), self.path(target))
        return target

    def run_tool(self, *args):
        """Runs the tool with the test's folder as working directory (so log paths stay short)."""
        return run(*args, cwd=self.dir)

    def rows(self, name, sheet="Sheet1", data_only=False):
        return read_rows(self.path(name), sheet, data_only)

    def assertStatus(self, result, status):
        self.assertEqual(result.status, status, result)

    def assertFailed(self, result):
        self.assertNotEqual(result.status, 0, result)
        self.assertTrue(result.stderr.strip(), f"a failure must say why on the error stream\n{result}")


# ---------------------------------------------------------------------------------------------
# Archive comparison


class ArchiveDiff:
    """How the entries of a saved workbook differ from those of the original."""

    def __init__(self, before, after):
        self.before_raw = zip_raw(before)
        self.after_raw = zip_raw(after)
        self.before = zip_entries(before)
        self.after = zip_entries(after)
        self.removed = [n for n in self.before if n not in self.after]
        self.added = [n for n in self.after if n not in self.before]
        self.changed = [n for n in self.before if n in self.after and self.before[n] != self.after[n]]
        # Same content but stored differently (recompressed), which a save should not do.
        self.recompressed = [n for n in self.before if n in self.after and n not in self.changed
                             and self.before_raw[n] != self.after_raw[n]]
        kept = [n for n in self.before if n in self.after]
        self.order_kept = kept == [n for n in self.after if n in self.before]


CT_NS = "http://schemas.openxmlformats.org/package/2006/content-types"
REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"


def content_types(data):
    root = ET.fromstring(data)
    return ({(e.get("Extension"), e.get("ContentType")) for e in root.findall(f"{{{CT_NS}}}Default")},
            {(e.get("PartName"), e.get("ContentType")) for e in root.findall(f"{{{CT_NS}}}Override")})


def relationships(data):
    root = ET.fromstring(data)
    return {(e.get("Id"), e.get("Type"), e.get("Target"), e.get("TargetMode")) for e in root}


def cells_of_row(row_xml):
    """{cell reference: exact bytes of the cell} for one <row> element."""
    cells = {}
    for m in re.finditer(rb"<c\b[^>]*?(?:/>|>.*?</c>)", row_xml, re.S):
        ref = re.search(rb'\br="([A-Z]+\d+)"', m.group(0)[: m.group(0).index(b">") + 1])
        cells[ref.group(1).decode() if ref else f"#{len(cells)}"] = m.group(0)
    return cells


def element_strings(data, path):
    """The canonical text of each element at an ElementTree path, to compare parts element by element."""
    root = ET.fromstring(data)
    return [ET.tostring(e) for e in root.findall(path, {"m": MAIN_NS})]


def parse_shown_datetime(text):
    """A date-time as LibreOffice's unformatted export shows it, whichever date format the cell has."""
    for fmt in ("%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%d %H:%M", "%Y-%m-%d", "%m/%d/%Y %H:%M:%S",
                "%m/%d/%Y %H:%M", "%m/%d/%y %H:%M", "%m/%d/%Y", "%m/%d/%y", "%d.%m.%Y %H:%M:%S", "%d.%m.%Y"):
        try:
            return datetime.datetime.strptime(text, fmt)
        except ValueError:
            pass
    return None
