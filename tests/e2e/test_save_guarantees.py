"""What a save guarantees about the user's file: killed at any moment, out of disk space, or
aimed at a folder that cannot be written, the target is either the old workbook or the complete
new one, and a failure says so with a non-zero status. A file the user may not write is not
replaced."""
import glob
import os
import pwd
import random
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest
import zipfile

import support

CONTENT_TYPES = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/xl/workbook.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
    '<Override PartName="/xl/worksheets/sheet1.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
    '</Types>')
ROOT_RELS = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
    'officeDocument" Target="xl/workbook.xml"/></Relationships>')
WORKBOOK = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
    'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
    '<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>')
WORKBOOK_RELS = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
    'worksheet" Target="worksheets/sheet1.xml"/></Relationships>')


def write_large_workbook(path, rows, with_values):
    """A workbook of `rows` rows: key, name and (in the source) a price, fast to make."""
    rng = random.Random(rows * 2 + with_values)
    parts = ['<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
             '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
             '<row r="1"><c r="A1" t="inlineStr"><is><t>Key</t></is></c>'
             '<c r="B1" t="inlineStr"><is><t>Name</t></is></c>'
             '<c r="C1" t="inlineStr"><is><t>Price</t></is></c></row>']
    for r in range(2, rows + 2):
        price = f'<c r="C{r}"><v>{rng.randint(1, 10**6) / 100}</v></c>' if with_values else ""
        parts.append(f'<row r="{r}"><c r="A{r}"><v>{r}</v></c>'
                     f'<c r="B{r}" t="inlineStr"><is><t>item {rng.getrandbits(40):x}</t></is></c>{price}</row>')
    parts.append('</sheetData></worksheet>')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", CONTENT_TYPES)
        z.writestr("_rels/.rels", ROOT_RELS)
        z.writestr("xl/workbook.xml", WORKBOOK)
        z.writestr("xl/_rels/workbook.xml.rels", WORKBOOK_RELS)
        z.writestr("xl/worksheets/sheet1.xml", "".join(parts))


def merge_words(target, source):
    return [support.BINARY, "-ff", target, "-sf", source, "-j", "Key", "-m", "Price"]


def temporaries(folder):
    return glob.glob(os.path.join(folder, ".*.sheetmerge-tmp-*"))


class SaveGuaranteeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="sheetmerge-save-")
        cls.original = os.path.join(cls.dir, "original.xlsx")
        cls.source = os.path.join(cls.dir, "source.xlsx")
        write_large_workbook(cls.original, 40000, False)
        write_large_workbook(cls.source, 40000, True)
        cls.reference = os.path.join(cls.dir, "reference.xlsx")
        shutil.copy(cls.original, cls.reference)
        started = time.monotonic()
        subprocess.run(merge_words(cls.reference, cls.source) + ["--dry-run"], check=True,
                       stdout=subprocess.DEVNULL)
        cls.dry_run_seconds = time.monotonic() - started
        started = time.monotonic()
        subprocess.run(merge_words(cls.reference, cls.source), check=True, stdout=subprocess.DEVNULL)
        cls.run_seconds = time.monotonic() - started
        cls.original_entries = support.zip_entries(cls.original)
        cls.reference_entries = support.zip_entries(cls.reference)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def fresh_target(self, name):
        folder = tempfile.mkdtemp(dir=self.dir)
        target = os.path.join(folder, name)
        shutil.copy(self.original, target)
        return folder, target

    def assert_old_or_complete_new(self, target, what):
        with open(target, "rb") as f:
            data = f.read()
        with open(self.original, "rb") as f:
            if data == f.read():
                return "old"
        try:
            entries = support.zip_entries(target)
        except zipfile.BadZipFile as error:
            self.fail(f"{what}: the target is neither the old nor a complete new workbook: {error}")
        self.assertEqual(entries, self.reference_entries, what)
        return "new"

    def test_killed_at_any_moment_leaves_the_old_or_the_new_workbook(self):
        folder, target = self.fresh_target("orders.xlsx")
        seen = {"old": 0, "new": 0}
        kills = 30
        # Most kills land while the save is under way: after the work a dry run does, up to a
        # little past the end of a whole run.
        save_starts = self.dry_run_seconds * 0.8
        window = self.run_seconds * 1.1 - save_starts
        for attempt in range(kills):
            shutil.copy(self.original, target)
            delay = save_starts + window * attempt / kills if attempt % 5 else self.run_seconds * attempt / kills
            process = subprocess.Popen(merge_words(target, self.source), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            time.sleep(delay)
            process.send_signal(signal.SIGKILL)
            process.wait()
            seen[self.assert_old_or_complete_new(target, f"kill after {delay:.3f} s")] += 1
        # Whatever a killed run left behind is recognisable, and does not disturb the next run.
        for leftover in temporaries(folder):
            self.assertTrue(os.path.basename(leftover).startswith(".orders.xlsx.sheetmerge-tmp-"), leftover)
        shutil.copy(self.original, target)
        completed = subprocess.run(merge_words(target, self.source), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertEqual(self.assert_old_or_complete_new(target, "run after the kills"), "new")
        print(f"\n{kills} kills: {seen['old']} left the old workbook, {seen['new']} the new one")

    def test_disk_full_fails_clearly_and_keeps_the_old_file(self):
        # A file-size limit (ulimit -f, a quota) stands for a full disk. By default the kernel ends
        # a process that writes past it with SIGXFSZ; the tool ignores the signal, so that the
        # write fails like any other and the save cleans up, whatever disposition it was started with.
        limit = os.path.getsize(self.original) // 2
        cases = [
            # what is saved, the extra words, whether the --save-as file exists before
            ("in place", [], False),
            ("save-as to a new file", ["--save-as", "merged.xlsx"], False),
            ("save-as over an existing file", ["--save-as", "merged.xlsx"], True),
        ]
        for disposition in (signal.SIG_DFL, signal.SIG_IGN):
            def small_disk():
                signal.signal(signal.SIGXFSZ, disposition)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

            for name, extra, exists in cases:
                with self.subTest(name, signal="default" if disposition == signal.SIG_DFL else "ignored"):
                    folder, target = self.fresh_target("orders.xlsx")
                    saved = os.path.join(folder, extra[1]) if extra else target
                    if exists:
                        shutil.copy(self.original, saved)
                    before = support.tree_state(folder)
                    words = merge_words(target, self.source) + ([extra[0], saved] if extra else [])
                    completed = subprocess.run(words, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                               preexec_fn=small_disk)
                    self.assertEqual(completed.returncode, 3, completed.stderr)
                    self.assertIn(f'Cannot save to "{saved}"', completed.stderr.decode())
                    self.assertEqual(self.assert_old_or_complete_new(target, "disk full"), "old")
                    self.assertEqual(support.tree_state(folder), before,
                                     "every file as it was, no temporary and no lock file left")
                    self.assertEqual(temporaries(folder), [])

    def test_folder_that_cannot_be_written(self):
        folder, target = self.fresh_target("orders.xlsx")
        for destination in ["/proc/sheetmerge-merged.xlsx", os.path.join(folder, "missing", "merged.xlsx")]:
            with self.subTest(destination=destination):
                completed = subprocess.run(merge_words(target, self.source) + ["--save-as", destination],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertNotIn(completed.returncode, (0, 1, 2))
                self.assertIn(destination, completed.stderr.decode())
                self.assertFalse(os.path.exists(destination))
        self.assertEqual(self.assert_old_or_complete_new(target, "unwritable folder"), "old")
        if os.geteuid() != 0:
            os.chmod(folder, 0o555)
            try:
                completed = subprocess.run(merge_words(target, self.source), stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                self.assertNotIn(completed.returncode, (0, 1, 2))
                self.assertEqual(self.assert_old_or_complete_new(target, "read-only folder"), "old")
            finally:
                os.chmod(folder, 0o755)


NORMAL_USER = "nobody"
NORMAL_GROUP = "nogroup"


def as_normal_user():
    """The words that run a command as a user without root's rights: none when the tests already
    run as such a user, setpriv (util-linux) to nobody when they run as root."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        raise unittest.SkipTest("running as root and setpriv (util-linux) is not installed")
    try:
        pwd.getpwnam(NORMAL_USER)
    except KeyError:
        raise unittest.SkipTest(f"running as root and there is no user {NORMAL_USER}")
    return ["setpriv", f"--reuid={NORMAL_USER}", f"--regid={NORMAL_GROUP}", "--clear-groups", "--"]


class WriteProtectedTargetTest(support.TempDirCase):
    """Run as a normal user: a target that user may not write is refused before anything is
    written, and a folder that user may not write fails as it always has."""

    def setUp(self):
        super().setUp()
        self.prefix = as_normal_user()
        self.book("dest.xlsx", [["K", "A"], ["x", None]])
        self.book("src.xlsx", [["K", "A"], ["x", "new"]])
        if self.prefix:
            user = pwd.getpwnam(NORMAL_USER)
            os.chown(self.dir, user.pw_uid, user.pw_gid)
            for name in os.listdir(self.dir):
                os.chown(self.path(name), user.pw_uid, user.pw_gid)
        probe = subprocess.run(self.prefix + [support.BINARY, "--help"], cwd=self.dir, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
        if probe.returncode != 0:
            self.skipTest(f"{NORMAL_USER} cannot run {support.BINARY}: {probe.stderr.decode()}")

    def run_as_user(self, *words):
        completed = subprocess.run(self.prefix + [support.BINARY, *words], cwd=self.dir, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=120)
        return support.Result(list(words), completed)

    def merge(self, first, *extra):
        return self.run_as_user("-ff", first, "-sf", "src.xlsx", "-j", "K", "-m", "A", *extra)

    def test_write_protected_target_is_refused(self):
        shutil.copy(self.path("dest.xlsx"), self.path("other.xlsx"))
        os.symlink("other.xlsx", self.path("link.xlsx"))
        if self.prefix:
            os.chown(self.path("other.xlsx"), pwd.getpwnam(NORMAL_USER).pw_uid, -1)
        cases = [
            # first file, extra words, the path the save names, the read-only file, what the message says
            ("dest.xlsx", [], "dest.xlsx", "dest.xlsx", "the file is write-protected"),
            ("dest.xlsx", ["--save-as", "other.xlsx"], "other.xlsx", "other.xlsx", "the file is write-protected"),
            ("link.xlsx", [], "link.xlsx", "other.xlsx", "the file it links to, \"other.xlsx\", is write-protected"),
            ("dest.xlsx", ["--save-as", "link.xlsx"], "link.xlsx", "other.xlsx",
             "the file it links to, \"other.xlsx\", is write-protected"),
        ]
        for first, extra, target, protected, message in cases:
            with self.subTest(first=first, extra=extra):
                os.chmod(self.path(protected), 0o444)
                before = support.tree_state(self.dir)
                names = sorted(os.listdir(self.dir))
                result = self.merge(first, *extra)
                self.assertStatus(result, 3)
                self.assertEqual(result.lines, [support.save_line(first, target)])
                self.assertEqual(result.stderr.strip(),
                                 f'Cannot save to "{target}": {message}; make it writable, or save under another name')
                self.assertEqual(support.tree_state(self.dir), before, "nothing was written")
                self.assertEqual(sorted(os.listdir(self.dir)), names, "no temporary or lock file is left")
                os.chmod(self.path(protected), 0o644)

    def test_folder_the_user_cannot_write_fails_at_the_save_as_before(self):
        os.chmod(self.dir, 0o555)
        self.addCleanup(os.chmod, self.dir, 0o755)
        before = support.tree_state(self.dir)
        result = self.merge("dest.xlsx")
        self.assertStatus(result, 3)
        self.assertEqual(result.lines, [support.save_line("dest.xlsx", "dest.xlsx")])
        self.assertEqual(result.stderr.strip(), 'Cannot save to "dest.xlsx": cannot create a temporary file in '
                                                'folder ".": Permission denied')
        self.assertEqual(support.tree_state(self.dir), before)

    def test_root_may_replace_a_read_only_file(self):
        if os.geteuid() != 0:
            self.skipTest("only root may write a read-only file")
        os.chmod(self.path("dest.xlsx"), 0o444)
        result = self.run_tool("-ff", "dest.xlsx", "-sf", "src.xlsx", "-j", "K", "-m", "A")
        self.assertStatus(result, 0)
        self.assertEqual(self.rows("dest.xlsx"), [["K", "A"], ["x", "new"]])
        self.assertEqual(stat.S_IMODE(os.stat(self.path("dest.xlsx")).st_mode), 0o444)

if __name__ == "__main__":
    unittest.main()
