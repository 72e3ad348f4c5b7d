#!/usr/bin/env python3
"""The man page renders without a single groff warning, man -l shows it, and its
OPTIONS section has an entry for every option letter of the usage text (and for -j,
which the usage text leaves out), with the defaults that the program really uses; its
example of the -j document is one that the schema accepts, and the README's script
reads the hop list from it; each example stands apart from the text around it, and SEE
ALSO names the tools a reader may know for the same job."""
import argparse
import json
import os
import re
import subprocess
import sys
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Check, run, tool  # noqa: E402

# Defaults as the program has them; the usage text says 30 and 5 for -m and -w.
DEFAULTS = {"S": "default 1", "m": "default 64", "p": "default 33434",
            "q": "default 3", "t": "default 0", "w": "default 3"}
MARKERS = ["!N", "!H", "!P", "!F", "!S", "!A", "(TOS=", "!M=", "!M?", "!M>",
           "[MPLS: Label", "More labels", "MTU="]
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "JSON DOCUMENT", "EXIT STATUS", "PRIVILEGES",
            "ENVIRONMENT", "EXAMPLES"]
EXIT_STATUSES = ["0", "1", "5", "6", "10", "23", "154"]
SEE_ALSO = ["tracepath(8)", "mtr(8)", "ping(8)"]
VARIABLES = ["RA_SERVER", "RA_SERVICE", "ROUTE_DELIMITER", "PREFIX_DELIMITER",
             "DATA_DELIMITER"]


def usage_text(hopscan, source):
    """The usage text as the binary prints it; without the privilege for its raw
    sockets the binary cannot get that far, and the text is read from its source."""
    result = run([hopscan])
    if "Usage:" in result.stdout:
        return result.stdout
    with open(os.path.join(source, "cli", "run_records.cpp"), encoding="utf-8") as f:
        code = f.read()
    match = re.search(r"usage_text\s*=\s*((?:\s*\"(?:[^\"\\]|\\.)*\")+)\s*;", code)
    if not match:
        sys.exit("FAIL: no usage text in the binary's output nor in cli/run_records.cpp")
    pieces = re.findall(r"\"((?:[^\"\\]|\\.)*)\"", match.group(1))
    return "".join(pieces).replace("\\n", "\n")


def usage_letters(usage):
    letters = set()
    for line in usage.splitlines():
        item = re.match(r"\s+-(\S): ", line)
        if item:
            letters.add(item.group(1))
        if line.startswith("Usage:"):
            for bundle in re.findall(r"\[-([A-Za-z]+)\]", line):
                letters.update(bundle)
            letters.update(re.findall(r"\[-(\S) ", line))
    return letters


def section(text, title):
    """The body of one top-level section of the rendered page."""
    match = re.search(rf"^{re.escape(title)}\n(.*?)(?=^[A-Z][A-Z ]+\n|\Z)", text, re.M | re.S)
    return match.group(1) if match else ""


def check_examples(check, examples):
    """In the rendered EXAMPLES, a blank line parts every command block (indented
    further) from the prose before and after it."""
    lines = examples.splitlines()
    check.expect(len(lines) > 10, "EXAMPLES is (nearly) empty")

    def kind(line):
        return "prose" if re.match(r" {7}\S", line) else "command" if re.match(r" {8,}\S", line) else None
    joined = [f"{a.strip()!r} / {b.strip()!r}" for a, b in zip(lines, lines[1:])
              if kind(a) and kind(b) and kind(a) != kind(b)]
    check.expect(not joined, f"EXAMPLES runs a command and the text beside it together: {joined}")


def option_entries(options):
    """Maps each option letter to the text of its entry (tag line and paragraph)."""
    entries = {}
    tags = list(re.finditer(r"^ {7}-(\S)(?: \S+)?(?: +|\n)", options, re.M))
    for i, tag in enumerate(tags):
        end = tags[i + 1].start() if i + 1 < len(tags) else len(options)
        entries[tag.group(1)] = re.sub(r"\s+", " ", options[tag.start():end])
    return entries


def example_document(page_source):
    """The example of the JSON DOCUMENT section, as the page shows it."""
    match = re.search(r'^\.\\" example document begins\n(.*?)^\.\\" example document ends$', page_source, re.M | re.S)
    if not match:
        return None
    return match.group(1).replace("\\-", "-").replace("\\e", "\\")


def check_example(check, page, source):
    import jsonschema  # python3-jsonschema, installed by make deps
    with open(page, encoding="utf-8") as f:
        text = example_document(f.read())
    check.expect(text is not None, "no example document in JSON DOCUMENT")
    if text is None:
        return
    with open(os.path.join(source, "schema", "trace.schema.json"), encoding="utf-8") as f:
        schema = json.load(f)
    try:
        jsonschema.Draft202012Validator(schema).validate(json.loads(text))
    except (ValueError, jsonschema.ValidationError) as e:
        check.expect(False, f"the example document is not one the schema accepts: {e}")
    check_readme_script(check, source, text)


def check_readme_script(check, source, document):
    """The python3 -c script of the README's -j section prints the hop list of the example."""
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    match = re.search(r"\| python3 -c '\n(.*?)'\n", readme, re.S)
    check.expect(match is not None, "no python3 -c script in the README")
    if match is None:
        return
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(match.group(1))], input=document,
                            capture_output=True, text=True, timeout=30)
    want = "1 198.19.1.1 1.0 11/0\n2 198.19.12.1 9.9 9.7 3/3\nend: reached 0 after 3.0 s\n"
    check.expect(result.returncode == 0 and result.stdout == want,
                 f"the README script on the example printed {result.stdout!r} {result.stderr!r}, expected {want!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--hopscan", required=True)
    args = parser.parse_args()
    page = os.path.join(args.source, "man", "hopscan.1")
    check = Check()

    groff = tool("groff")
    for device in ([], ["-Tutf8"], ["-Tascii"]):
        lint = run([groff, "-man", "-ww", "-z", *device, page])
        check.expect(lint.returncode == 0 and lint.stdout == "" and lint.stderr == "",
                     f"groff -man -ww -z {' '.join(device)} exited {lint.returncode} and printed:\n"
                     f"{lint.stdout}{lint.stderr}")

    env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8")
    shown = run([tool("man"), "-l", page], env=env)
    check.expect(shown.returncode == 0 and shown.stderr == "",
                 f"man -l exited {shown.returncode}, stderr:\n{shown.stderr}")
    check.expect("hopscan - discover the routers" in shown.stdout,
                 "man -l does not show the NAME line")

    text = run([groff, "-man", "-Tascii", "-P-cbou", page]).stdout
    for title in SECTIONS:
        check.expect(section(text, title).strip() != "", f"no section {title}")

    letters = usage_letters(usage_text(args.hopscan, args.source))
    check.expect(len(letters) >= 22, f"only {sorted(letters)} read from the usage text")
    entries = option_entries(section(text, "OPTIONS"))
    letters.add("j")
    check_example(check, page, args.source)
    for letter in sorted(letters):
        check.expect(letter in entries, f"option -{letter} of the usage text has no entry in OPTIONS")
    for letter, default in DEFAULTS.items():
        check.expect(default in entries.get(letter, ""),
                     f"the entry of -{letter} does not say \"{default}\"")

    flat = re.sub(r"\s+", " ", text)
    for marker in MARKERS:
        check.expect(marker in flat, f"marker {marker} is not described")
    statuses = section(text, "EXIT STATUS")
    for status in EXIT_STATUSES:
        check.expect(re.search(rf"^ {{7}}{status} ", statuses, re.M),
                     f"exit status {status} is not listed")
    check_examples(check, section(text, "EXAMPLES"))
    see_also = re.sub(r"\s+", " ", section(text, "SEE ALSO"))
    for page_name in SEE_ALSO:
        check.expect(page_name in see_also, f"SEE ALSO does not name {page_name}")
    environment = section(text, "ENVIRONMENT")
    for variable in VARIABLES:
        check.expect(variable in environment, f"{variable} is not in ENVIRONMENT")
    check.finish()


if __name__ == "__main__":
    main()
