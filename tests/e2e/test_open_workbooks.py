"""A workbook that a spreadsheet program has open (its lock file lies beside it) is not saved
over: that program would later save its own copy over the merge."""
import os
import unittest

from support import TempDirCase, save_line, tree_state

LOCK_FORMS = {
    "LibreOffice": ".~lock.{}#",
    "Excel": "~${}",
}


class OpenWorkbookTest(TempDirCase):
    def setUp(self):
        super().setUp()
        self.book("dest.xlsx", [["K", "A"], ["x", None]])
        self.book("src.xlsx", [["K", "A"], ["x", "new"]])
        os.mkdir(self.path("real"))
        self.book("real/linked.xlsx", [["K", "A"], ["x", None]])
        os.symlink("real/linked.xlsx", self.path("link.xlsx"))

    def merge(self, first, *extra):
        return self.run_tool("-ff", first, "-sf", "src.xlsx", "-j", "K", "-m", "A", *extra)

    def test_target_with_a_lock_file_is_refused(self):
        cases = [
            # first file, extra words, the path the save names, the workbook the program has open
            ("dest.xlsx", [], "dest.xlsx", "dest.xlsx"),
            ("dest.xlsx", ["--save-as", "src.xlsx"], "src.xlsx", "src.xlsx"),
            ("dest.xlsx", ["--save-as", "new.xlsx"], "new.xlsx", "new.xlsx"),
            ("link.xlsx", [], "link.xlsx", "link.xlsx"),
            ("link.xlsx", [], "link.xlsx", "real/linked.xlsx"),
        ]
        for program, form in LOCK_FORMS.items():
            for first, extra, target, open_book in cases:
                with self.subTest(program=program, first=first, extra=extra, open_book=open_book):
                    folder, name = os.path.split(open_book)
                    lock = os.path.join(folder, form.format(name))
                    with open(self.path(lock), "w") as f:
                        f.write("user,host,pid,date;")
                    before = tree_state(self.dir)
                    names = sorted(os.listdir(self.dir))
                    result = self.merge(first, *extra)
                    self.assertStatus(result, 3)
                    self.assertEqual(result.lines, [save_line(first, target)])
                    self.assertEqual(
                        result.stderr.strip(),
                        f'Cannot save to "{target}": the workbook is open in a spreadsheet program (its lock file '
                        f'"{lock}" is there); close it in that program and run again, or delete the lock file if '
                        f'no program has it open any more')
                    self.assertEqual(tree_state(self.dir), before, "nothing was written")
                    self.assertEqual(sorted(os.listdir(self.dir)), names, "no temporary or lock file is left")
                    os.remove(self.path(lock))

    def test_dry_run_is_not_refused(self):
        for program, form in LOCK_FORMS.items():
            with self.subTest(program=program):
                lock = self.path(form.format("dest.xlsx"))
                open(lock, "w").close()
                before = tree_state(self.dir)
                result = self.merge("dest.xlsx", "--dry-run")
                self.assertStatus(result, 0)
                self.assertEqual(tree_state(self.dir), before)
                os.remove(lock)

    def test_lock_file_of_another_workbook_does_not_stop_the_save(self):
        for program, form in LOCK_FORMS.items():
            with self.subTest(program=program):
                lock = self.path(form.format("src.xlsx"))
                open(lock, "w").close()
                result = self.merge("dest.xlsx")
                self.assertStatus(result, 0)
                self.assertEqual(self.rows("dest.xlsx"), [["K", "A"], ["x", "new"]])
                os.remove(lock)


if __name__ == "__main__":
    unittest.main()
