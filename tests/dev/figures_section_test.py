#!/usr/bin/env python3
"""tools/dev/figures/section.py: a section replaced in place with the others kept, --check
comparing only the body, and the errors a broken document or a special file gives."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "dev",
                      "figures", "section.py")


def run(args, stdin, cwd):
    p = subprocess.run([sys.executable, SCRIPT, *args], input=stdin, capture_output=True,
                       text=True, cwd=cwd)
    return p.returncode, p.stdout, p.stderr


class Section(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.doc = os.path.join(self.dir.name, "figures.md")

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, body, *extra):
        rc, _, err = run([name, "--file", self.doc, *extra], body, self.dir.name)
        self.assertEqual(rc, 0, err)

    def text(self):
        with open(self.doc, encoding="utf-8") as f:
            return f.read()

    def test_rewrites_one_section_and_keeps_the_others_in_order(self):
        self.write("alpha", "a = 1\n", "--title", "Alpha", "--command", "make figures")
        self.write("beta", "b = 2\n")
        self.write("alpha", "a = 3\n", "--title", "Alpha")
        text = self.text()
        self.assertIn("a = 3", text)
        self.assertNotIn("a = 1", text)
        self.assertIn("b = 2", text)
        self.assertLess(text.index("figures:begin alpha"), text.index("figures:begin beta"))
        self.assertEqual(text.count("figures:begin alpha"), 1)
        self.assertIn("## Alpha", text)
        self.assertIn("do not edit it by hand", text)

    def test_check_compares_the_body_not_the_provenance(self):
        self.write("alpha", "| x | 1 |\n", "--command", "make figures")
        rc, _, _ = run(["alpha", "--check", "--file", self.doc], "| x | 1 |\n", self.dir.name)
        self.assertEqual(rc, 0)
        rc, out, err = run(["alpha", "--check", "--file", self.doc], "| x | 2 |\n",
                           self.dir.name)
        self.assertEqual(rc, 1)
        self.assertIn("-| x | 1 |", out)
        self.assertIn("+| x | 2 |", out)
        self.assertIn("differ from a fresh run", err)
        rc, _, err = run(["gamma", "--check", "--file", self.doc], "x\n", self.dir.name)
        self.assertEqual(rc, 1)
        self.assertIn("no section 'gamma'", err)

    def test_bad_documents_and_inputs_are_refused_and_nothing_is_lost(self):
        self.write("alpha", "a\n")
        with open(self.doc, "a", encoding="utf-8") as f:
            f.write("a hand-written line\n")
        before = self.text()
        cases = [
            (["alpha", "--file", self.doc], "b\n", 2, "text after the last section"),
            (["Bad_Name", "--file", self.doc], "b\n", 2, "bad section name"),
            (["alpha", "--file", os.path.join(self.dir.name, "new.md")], "", 2, "nothing on"),
            (["alpha", "--file", "/dev/null"], "b\n", 5, "not a regular file"),
        ]
        for args, stdin, status, message in cases:
            with self.subTest(args=args):
                rc, _, err = run(args, stdin, self.dir.name)
                self.assertEqual(rc, status, err)
                self.assertIn(message, err)
        self.assertEqual(self.text(), before)


if __name__ == "__main__":
    unittest.main()
