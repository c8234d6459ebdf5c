"""Malformed XML inside a worksheet's rows refuses the workbook when it is opened, as the destination
or as the source, also in the very row the merge would write: status 3, a message that names the
file, the part and the fault with its line and column, and no file changed or made."""

import re
import zipfile

from support import TempDirCase, tree_state

SHEET = "xl/worksheets/sheet1.xml"


def position(xml, offset):
    """'line L, column C' of a byte offset, counted as the tool counts them."""
    before = xml[:offset]
    return f"line {before.count(chr(10)) + 1}, column {offset - before.rfind(chr(10))}"


class MalformedRowTest(TempDirCase):
    def setUp(self):
        super().setUp()
        self.book("dest.xlsx", [["K", "A"], ["x", None], ["y", "keep"]])
        self.book("src.xlsx", [["K", "A"], ["x", "new"]])

    def spoil(self, name, row, fault, marker):
        """Puts `fault` at the end of row `row` of the workbook's sheet; returns the message the tool
        must give, with the position of `marker`, the first text of the fault that is wrong."""
        with zipfile.ZipFile(self.path(name)) as z:
            entries = [(info, z.read(info.filename)) for info in z.infolist()]
        xml = dict((info.filename, data) for info, data in entries)[SHEET].decode()
        match = re.search(rf'<row r="{row}"[^>]*>.*?(</row>)', xml)
        xml = xml[:match.start(1)] + fault + xml[match.start(1):]
        with zipfile.ZipFile(self.path(name), "w", zipfile.ZIP_DEFLATED) as z:
            for info, data in entries:
                z.writestr(info, xml.encode() if info.filename == SHEET else data)
        at = match.start(1) + fault.index(marker)
        return f'worksheet "Sheet1" ({SHEET}) is malformed: {{}} at {position(xml, at)}'

    def assertRefused(self, words, name, message):
        before = tree_state(self.dir)
        result = self.run_tool(*words, "-j", "K", "-m", "A", "-v")
        self.assertStatus(result, 3)
        self.assertEqual(result.stdout, "")
        self.assertIn(name, result.stderr)
        self.assertIn(message, result.stderr)
        self.assertEqual(tree_state(self.dir), before, "no file changed or made")

    def test_a_destination_with_a_malformed_row_is_refused(self):
        faults = [
            ("<x></y>", "</y>", "end tag </y> does not match start tag <x>"),
            ('<c r="B2" t="str"><v>&bogus;</v></c>', "&bogus;", "unknown entity &bogus;"),
            ('<c r="B2" st""=></c>', '""=', "attribute st of <c> has no value"),
            ("<!-- a -- b -->", "-- b", '"--" inside a comment'),
        ]
        for fault, marker, what in faults:
            with self.subTest(fault=fault):
                self.book("dest.xlsx", [["K", "A"], ["x", None], ["y", "keep"]])
                message = self.spoil("dest.xlsx", 2, fault, marker).format(what)  # the row the merge writes
                for extra in [(), ("--save-as", "out.xlsx"), ("--dry-run",)]:
                    self.assertRefused(["-ff", "dest.xlsx", "-sf", "src.xlsx", *extra], "dest.xlsx", message)

    def test_a_malformed_row_no_merge_reads_refuses_the_workbook_too(self):
        message = self.spoil("dest.xlsx", 3, "<1x/>", "<1x").format(
            "'<' that starts no element, comment or processing instruction")
        self.assertRefused(["-ff", "dest.xlsx", "-sf", "src.xlsx"], "dest.xlsx", message)

    def test_a_source_with_a_malformed_row_is_refused(self):
        message = self.spoil("src.xlsx", 2, "<v>1]]>2</v>", "]]>").format(
            '"]]>" in character data (write it as ]]&gt;)')
        self.assertRefused(["-ff", "dest.xlsx", "-sf", "src.xlsx", "--save-as", "out.xlsx"], "src.xlsx", message)
