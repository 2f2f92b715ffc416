#!/usr/bin/env python3
"""Every command-line example of the README, run as it stands.

Usage: readme_examples_test.py MORVANE
The examples are the lines that start with "morvane " in the ```sh blocks of the README's
sections "Converting your own files" and "Command line". The first ```sh block of "Converting
your own files" is their set-up: it runs through the shell in a scratch stand-in for the
repository, whose build/samples/ holds the sample sources of scripts/make-samples.sh
(configuration generator: $MORVANE_DEVICE_CONFIG_GEN, else build/default/tests/device_config_gen),
and the folder it ends in is where the examples run, in order, through the shell, with
MORVANE's folder first on PATH, without a display, with their own HOME (a scratch folder), XDG
folders and registry folder. The comment behind an example says what it must do:
  -> NAME, NAME ...  the files it writes, relative to the folder: each new or rewritten, and
                     sound by its kind; nothing else in the folder changes but the part files
                     of a multi-part database named there
  exit N             its exit code (0 when not given); a failing example changes no file
  "TEXT"             a text it prints on stdout or stderr ("on stdout": on stdout)
"""
import csv
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from headless_env import headless_environment  # noqa: E402

MORVANE = None
REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(REPOSITORY, "README.md")
ORACLES = os.path.join(REPOSITORY, "tests", "oracles")
SECTIONS = ("Converting your own files", "Command line")
PART_FILE = r"\.\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.(hdi|hdv|hdm|hdp|hdl)"


class Example:
    """One example line: the command as the shell gets it and what its comment asks of it."""

    def __init__(self, line):
        command, _, comment = line.partition(" #")
        self.line, self.command = line, command.strip()
        outputs = comment.split("->", 1)[1] if "->" in comment else ""
        words = [w.strip(",;()") for w in outputs.split()]
        self.outputs = [w for w in words if re.fullmatch(r"[\w/-]+(\.[\w-]+)*\.[A-Za-z0-9]+", w)]
        code = re.search(r"\bexit (\d+)\b", comment)
        self.code = int(code.group(1)) if code else 0
        self.texts = re.findall(r'"([^"]+)"', comment)
        self.on_stdout = "on stdout" in comment


def readme_examples():
    """The examples of each section in README order: {section: [Example]}, the line of each heading,
    and the lines of the examples' set-up."""
    examples, headings, setup, section, block, blocks = {}, {}, [], None, False, 0
    with open(README, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.startswith("## "):
                section = line[3:].strip()
                headings[section] = number
            elif line.startswith("```"):
                block = line == "```sh" and not block
                if block and section == SECTIONS[0]:
                    blocks += 1
            elif block and section in SECTIONS and line.startswith("morvane "):
                examples.setdefault(section, []).append(Example(line))
            elif block and section == SECTIONS[0] and blocks == 1:
                setup.append(line)
    return examples, headings, setup


def snapshot(folder):
    """Every file below the folder with what tells a rewrite: {relative path: (inode, mtime, size)}."""
    found = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            st = os.stat(path)
            found[os.path.relpath(path, folder)] = (st.st_ino, st.st_mtime_ns, st.st_size)
    return found


class ReadmeExamplesTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.repository = os.path.join(self.root, "repository")
        self.samples = os.path.join(self.repository, "build", "samples")
        self.work = None
        registry = os.path.join(self.root, "reg")
        os.makedirs(registry)
        with open(os.path.join(registry, "registry.ini"), "w") as f:
            f.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keldrun\\Ostrivo\\GlobalSettings]\nRelPathBase=PERSONAL\n")
        self.env = headless_environment()
        self.env.update(HOME=self.root, XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                        XDG_DATA_HOME=os.path.join(self.root, "data"),
                        XDG_STATE_HOME=os.path.join(self.root, "state"),
                        XDG_CACHE_HOME=os.path.join(self.root, "cache"), KELDRUN_REGISTRY_DIR=registry,
                        PATH=os.path.dirname(os.path.abspath(MORVANE)) + os.pathsep + os.environ["PATH"])

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def oracle(self, *args):
        return subprocess.run([sys.executable, os.path.join(ORACLES, args[0]), *args[1:]], capture_output=True,
                              text=True, timeout=300)

    def value_count(self, *args):
        checked = self.oracle("hdbcheck.py", *args)
        self.assertEqual(checked.returncode, 0, checked.stdout[-2000:] + checked.stderr)
        return int(re.search(r"^header ValueCount (\d+)$", checked.stdout, re.M).group(1))

    def check_csv(self, path, example):
        with open(path, newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f, delimiter=";"))
        self.assertEqual(rows[0], ["sep=;"])
        if any(o.endswith(".wav") for o in example.outputs):
            # The WAVE file's description: a row per WAVE channel below the column names.
            names = rows.index(["Name", "Unit", "Comment", "MinValue", "MaxValue"])
            self.assertGreater(len(rows), names + 1)
        else:
            self.assertIn(rows[-1], (["End"], ["Ende"]))
            self.assertGreater(len(rows), 20)

    def check_output(self, path, example):
        """The file is sound by its kind, and a database holds values."""
        kind = os.path.splitext(path)[1].lower()
        if kind == ".hds":
            self.assertGreater(self.value_count(path), 0)
        elif kind == ".hdd":
            self.assertGreater(self.value_count("--database", path), 0)
        elif kind == ".dwk":
            checked = self.oracle("dwk_format.py", "check", path, "--no-values")
            self.assertEqual(checked.returncode, 0, checked.stdout)
            self.assertTrue(json.loads(checked.stdout)["channels"])
        elif kind == ".csv":
            self.check_csv(path, example)
        elif kind == ".txt":
            with open(path, encoding="utf-8") as f:
                lines = f.read().split("\n")
            self.assertEqual(lines[0], "Filename\t" + path)
            self.assertGreater(len(lines), 20)
        elif kind == ".xml":
            schema = os.path.join(os.path.dirname(os.path.abspath(MORVANE)), "KeldrunDataExport.xsd")
            valid = subprocess.run(["xmllint", "--noout", "--schema", schema, path], capture_output=True, text=True)
            self.assertEqual(valid.returncode, 0, valid.stderr)
            self.assertIsNotNone(ET.parse(path).getroot().find("Data/Config"))
        elif kind == ".tdm":
            read = self.oracle("tdm_read.py", path, "--exact")
            self.assertTrue(json.loads(read.stdout)["ok"], read.stdout[:2000])
        elif kind == ".tdx":
            self.assertTrue(os.path.exists(path[:-4] + ".tdm"), "a .tdx goes with its .tdm")
        elif kind == ".wav":
            checked = self.oracle("wave_frames.py", "check", path)
            self.assertEqual(checked.returncode, 0, checked.stdout)
            self.assertGreater(json.loads(checked.stdout)["frames"], 0)
        else:
            self.fail("no check for the output " + path)

    def changed_files(self, before):
        after = snapshot(self.work)
        return sorted(p for p in after if before.get(p) != after[p])

    def run_example(self, example):
        before = snapshot(self.work)
        done = subprocess.run(["sh", "-c", example.command], cwd=self.work, env=self.env, capture_output=True,
                              text=True, timeout=300)
        printed = done.stdout + done.stderr
        self.assertEqual(done.returncode, example.code, printed[-3000:])
        for text in example.texts:
            self.assertIn(text, done.stdout if example.on_stdout else printed)
        changed = self.changed_files(before)
        if example.code != 0:
            self.assertEqual(changed, [])
            return
        databases = [o[:-4] for o in example.outputs if o.endswith(".hdd")]
        parts = [p for p in changed if any(re.fullmatch(re.escape(d) + PART_FILE, p) for d in databases)]
        self.assertEqual(sorted(set(changed) - set(parts)), sorted(example.outputs))
        if databases:
            self.assertTrue(parts, "a multi-part database without part files")
        for output in example.outputs:
            self.check_output(os.path.join(self.work, output), example)

    def follow_setup(self):
        """Generates the sample sources into the stand-in repository and runs the README's set-up
        there; the examples' folder is where it ends."""
        made = subprocess.run([os.path.join(REPOSITORY, "scripts", "make-samples.sh"), self.samples],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(made.returncode, 0, made.stderr)
        _, _, setup = readme_examples()
        self.assertTrue(setup, "no set-up block")
        done = subprocess.run(["sh", "-c", "set -e\n" + "\n".join(setup) + "\npwd"], cwd=self.repository,
                              env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.work = done.stdout.strip().split("\n")[-1]

    def test_the_readme_examples_do_what_their_comments_say(self):
        self.follow_setup()
        examples, _, _ = readme_examples()
        for section in SECTIONS:
            self.assertIn(section, examples)
        for section in SECTIONS:
            for example in examples[section]:
                with self.subTest(example=example.line):
                    self.run_example(example)

    def test_what_the_examples_wrote_survives_the_next_sample_run(self):
        """./run.sh makes the sample sources and its output folder anew: the examples' folder is
        none of them, so a user's conversions there stay."""
        self.follow_setup()
        examples, _, _ = readme_examples()
        self.run_example(examples[SECTIONS[0]][0])
        before = snapshot(self.work)
        jobs = os.path.join(self.root, "no-jobs.txt")
        open(jobs, "w").close()
        env = dict(self.env, MORVANE_SAMPLES=self.samples,
                   MORVANE_SAMPLE_OUT=os.path.join(self.repository, "build", "sample-out"))
        done = subprocess.run([os.path.join(REPOSITORY, "scripts", "run-samples.sh"), jobs, MORVANE], env=env,
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        after = snapshot(self.work)
        self.assertEqual(sorted(p for p in before if after.get(p) != before[p]), [],
                         "files of the examples' folder that the sample run deleted or rewrote")

    def test_the_examples_show_every_source_and_destination(self):
        examples, headings, _ = readme_examples()
        self.assertLess(headings["Converting your own files"], 100)
        converting = examples["Converting your own files"]
        commands = " ".join(e.command for e in converting)
        for source in ("MemExportConfig.xml", ".memexport", ".ExternalDataStorage-xml", ".dwk -d"):
            self.assertIn(source, commands)
        kinds = {os.path.splitext(o)[1] for e in converting for o in e.outputs}
        self.assertLessEqual({".hds", ".hdd", ".dwk", ".csv", ".txt", ".xml", ".tdm", ".tdx", ".wav"}, kinds)
        # A database destination takes -d, an export's -e.
        for example in converting:
            for option, name in re.findall(r" (-[de]) (\S+)", example.command):
                self.assertEqual(option, "-d" if name.endswith((".hds", ".hdd")) else "-e", example.line)


if __name__ == "__main__":
    MORVANE = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:])
