#!/usr/bin/env python3
"""The manual page and the bash completion against the program itself: the
same options as --help, and every field the report writes documented. A
failure names each option or field and the file that lacks it, so whoever
adds one to the program sees where else it goes.

manual_test.py CLI MANPAGE COMPLETION WORKDIR [unittest arguments]"""
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dvfixtures import foreign, frame, write  # noqa: E402

CLI = MANPAGE = COMPLETION = WORK = None

# "-o, --output-dir DIR", "--system 625-50|525-60", "-l, --list": the names
# before the value.
OPTION_NAMES = re.compile(r"\s*((?:--?[A-Za-z0-9][\w-]*)(?:\s*,\s*--?[A-Za-z0-9][\w-]*)*)")


def names(tag):
    match = OPTION_NAMES.match(tag)
    return [name.strip() for name in match.group(1).split(",")] if match else []


def help_options():
    text = subprocess.run([CLI, "--help"], capture_output=True, check=True, text=True).stdout
    found = set()
    for line in text.splitlines():
        if re.match(r" {1,8}-", line):  # not a description's continuation
            found.update(names(line))
    if "--help" not in found:
        raise AssertionError(f"no option lines found in --help:\n{text}")
    return found


def roff_text(line):
    line = re.sub(r"\\f(?:\[[^]]*\]|\(..|.)", "", line)
    line = line.replace("\\-", "-").replace("\\&", "")
    return re.sub(r'^\.(?:B|I|BR|RB|BI|IB|IR|RI)\s+', "", line).replace('"', "")


def man_section(title):
    with open(MANPAGE, encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = lines.index(f".SH {title}")
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith(".SH ")), len(lines))
    return lines[start + 1:end]


def man_tags(title):
    """The tag line of each .TP entry of a section, as text."""
    section = man_section(title)
    return [roff_text(section[i + 1]) for i, line in enumerate(section[:-1]) if line == ".TP"]


def differences(program, program_source, document, document_name):
    lines = [f"{name}: in {program_source}, not in {document_name}"
             for name in sorted(program - document)]
    lines += [f"{name}: in {document_name}, not in {program_source}"
              for name in sorted(document - program)]
    return "\n".join(lines)


class Options(unittest.TestCase):
    def test_manual_page_lists_the_options_of_help(self):
        manual = {name for tag in man_tags("OPTIONS") for name in names(tag)}
        mismatch = differences(help_options(), "--help (cli/options.cpp)", manual,
                               f"the manual page's OPTIONS ({MANPAGE})")
        if mismatch:
            self.fail("\n" + mismatch)

    def test_help_says_nothing_the_manual_page_does_not(self):
        """Every word of --help is one the manual page uses: a line of code or
        a word of an old option that slipped into the usage text stands out."""
        help_text = subprocess.run([CLI, "--help"], capture_output=True, check=True,
                                   text=True).stdout
        with open(MANPAGE, encoding="utf-8") as f:
            manual = {w.lower() for w in re.findall(r"[A-Za-z]{3,}", roff_text(f.read()))}
        strange = sorted({w for w in re.findall(r"[A-Za-z]{3,}", help_text)
                          if w.lower() not in manual})
        self.assertEqual(strange, [], f"words of --help that {MANPAGE} never uses")
        self.assertNotRegex(help_text, r"[;{}]\s*$", "a line of code in --help")

    def test_completion_offers_the_options_of_help(self):
        with open(COMPLETION, encoding="utf-8") as f:
            offered = re.search(r"options='([^']*)'", f.read())
        self.assertIsNotNone(offered, f"no options='...' list in {COMPLETION}")
        mismatch = differences(help_options(), "--help (cli/options.cpp)",
                               set(offered.group(1).split()),
                               f"the completion's options ({COMPLETION})")
        if mismatch:
            self.fail("\n" + mismatch)


# The README and doc/ of the sources, wherever the page under test lies.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def markdown_files():
    docs = os.path.join(ROOT, "doc")
    return [os.path.join(ROOT, "README.md")] + sorted(
        os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))


def anchors(path):
    """The anchors of a Markdown file's headings, as GitHub makes them."""
    with open(path, encoding="utf-8") as f:
        headings = re.findall(r"^#+ (.*)$", f.read(), re.M)
    return {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-") for h in headings}


class Documents(unittest.TestCase):
    """The README starts from tasks and leaves the reference to doc/: every
    link between them leads to a file and a heading that are there, and the
    reference's usage lists the options of --help."""

    def test_links_lead_to_files_and_headings_that_exist(self):
        broken = []
        for path in markdown_files():
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"[a-z]+:", target):
                    continue
                file, _, anchor = target.partition("#")
                linked = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file \
                    else path
                if not os.path.exists(linked):
                    broken.append(f"{path}: {target}: no such file")
                elif anchor and linked.endswith(".md") and anchor not in anchors(linked):
                    broken.append(f"{path}: {target}: no such heading")
        self.assertEqual(broken, [])

    def test_reference_lists_the_options_of_help(self):
        reference = os.path.join(ROOT, "doc", "reference.md")
        with open(reference, encoding="utf-8") as f:
            usage = f.read().split("kelmarin-cli [OPTION]... SOURCE...", 1)[1].split("\n\n", 1)[0]
        listed = {name for line in usage.splitlines() for name in names(line)}
        mismatch = differences(help_options(), "--help (cli/options.cpp)", listed,
                               f"the usage in {reference}")
        if mismatch:
            self.fail("\n" + mismatch)


class ReportFields(unittest.TestCase):
    def test_every_field_written_is_documented(self):
        """The keys of a restored source's record (runs included) and of a
        missing one's, against the words set in bold in REPORT; and every
        field the page lists is one that is written."""
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        write(os.path.join(WORK, "tape.avi"), [foreign(100, 1), frame(1), frame(2)])
        run = subprocess.run([CLI, "-n", "-q", "--report", "-", "tape.avi", "missing.avi"],
                             cwd=WORK, capture_output=True, text=True)
        self.assertEqual(run.returncode, 1, run.stderr)

        written = set()

        def collect(value):
            if isinstance(value, dict):
                written.update(value)
                for item in value.values():
                    collect(item)
            elif isinstance(value, list):
                for item in value:
                    collect(item)

        records = [json.loads(line) for line in run.stdout.splitlines()]
        self.assertEqual(len(records), 2)
        for record in records:
            collect(record)

        section = "\n".join(man_section("REPORT"))
        bold = set(re.findall(r"^\.BR? (\S+)", section, re.M))
        bold |= set(re.findall(r"\\fB(.*?)\\f[RP]", section))
        bold = {roff_text(word) for word in bold}
        missing = sorted(written - bold)
        if missing:
            self.fail(f"report fields not in the manual page's REPORT ({MANPAGE}): "
                      f"{', '.join(missing)}")
        stale = sorted(set(man_tags("REPORT")) - written)
        if stale:
            self.fail(f"fields in the manual page's REPORT ({MANPAGE}) that the "
                      f"report does not write: {', '.join(stale)}")


if __name__ == "__main__":
    CLI, MANPAGE, COMPLETION, WORK = map(os.path.abspath, sys.argv[1:5])
    unittest.main(argv=sys.argv[:1] + sys.argv[5:])
