"""The saved sheet is deflated on as many threads as the machine gives: its bytes are the same on
all CPUs, pinned to one, and when no thread can be started at all."""
import os
import pwd
import shutil
import subprocess
import unittest
import zipfile

import support
from test_save_guarantees import NORMAL_USER, as_normal_user

SHEET = "xl/worksheets/sheet1.xml"
ROWS = 40000  # a saved sheet of several 1 MiB deflate chunks


def compressed_bytes(path, name):
    """The entry's deflated bytes as stored in the archive, and its CRC."""
    with zipfile.ZipFile(path) as archive:
        info = archive.getinfo(name)
        with open(path, "rb") as f:
            f.seek(info.header_offset)
            header = f.read(30)
            skip = int.from_bytes(header[26:28], "little") + int.from_bytes(header[28:30], "little")
            f.seek(info.header_offset + 30 + skip)
            return f.read(info.compress_size), info.CRC


def no_thread_allowed(case):
    """The words and environment that run the tool where no new thread can be started: a process
    limit of 1, which only a user without root's rights is held to; the case's folder and files are
    made that user's."""
    prefix = as_normal_user()
    if prefix:
        user = pwd.getpwnam(NORMAL_USER)
        os.chown(case.dir, user.pw_uid, user.pw_gid)
        for name in os.listdir(case.dir):
            os.chown(case.path(name), user.pw_uid, user.pw_gid)
    # The leak checker of a sanitizer build needs a thread of its own at exit.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    return [*prefix, "prlimit", "--nproc=1", "--"], env


class ParallelSaveTest(support.TempDirCase):
    def setUp(self):
        super().setUp()
        dest = [["K", "A", "B"]] + [[f"key {i}", None, i * 1.5] for i in range(ROWS)]
        src = [["K", "A"]] + [[f"key {i}", f"value {i % 977}"] for i in reversed(range(ROWS))]
        self.book("dest.xlsx", dest)
        self.book("src.xlsx", src)

    def save(self, target, prefix=(), env=None):
        words = ["-ff", "dest.xlsx", "-sf", "src.xlsx", "-j", "K", "-m", "A", "--highlight", "--save-as", target]
        completed = subprocess.run([*prefix, support.BINARY, *words], cwd=self.dir, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=300, env=env)
        self.assertEqual(completed.returncode, 0, completed.stderr.decode())
        with zipfile.ZipFile(self.path(target)) as archive:
            self.assertIsNone(archive.testzip())
            self.assertGreater(archive.getinfo(SHEET).file_size, 3 << 20)
        return compressed_bytes(self.path(target), SHEET)

    def test_same_bytes_whatever_the_threads(self):
        everywhere = self.save("all.xlsx")
        runs = {}
        if shutil.which("taskset"):
            runs["pinned to one CPU"] = self.save("one.xlsx", ["taskset", "-c", "0"])
        if shutil.which("prlimit"):
            prefix, env = no_thread_allowed(self)
            runs["no thread allowed"] = self.save("none.xlsx", prefix, env)
        for label, saved in runs.items():
            with self.subTest(label):
                self.assertEqual(saved, everywhere)
        rows = self.rows("all.xlsx")
        self.assertEqual(rows[1], ["key 0", "value 0", 0])
        self.assertEqual(rows[-1], [f"key {ROWS - 1}", f"value {(ROWS - 1) % 977}", (ROWS - 1) * 1.5])


if __name__ == "__main__":
    unittest.main()
