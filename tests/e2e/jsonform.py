"""The -j document of an end-to-end run: checked against the published schema, and
turned back into the hop lines it stands for, so that a case's expected standard output
(exact or pattern) proves that the document says what the text form says: hops,
responders, stars, markers, TOS notes, labels, lookups, MTU lines and notes, statistics."""

import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(os.path.dirname(os.path.dirname(HERE)), "schema", "trace.schema.json")

_validator = None


def validator():
    global _validator
    if _validator is None:
        import jsonschema  # python3-jsonschema, installed by make deps
        with open(SCHEMA, encoding="utf-8") as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
        _validator = jsonschema.Draft202012Validator(schema, format_checker=jsonschema.FormatChecker())
    return _validator


def schema_problems(doc):
    return [f"schema: {'/'.join(str(p) for p in e.absolute_path) or '(document)'}: {e.message}"
            for e in validator().iter_errors(doc)]


def options(args):
    """What the command line sets for the look of the lines, scanned as hopscan scans it:
    letters after a valued option's letter are ignored, the scan stops at the first
    element that does not start with '-'."""
    seen = {"T": "\n", "u": False, "n": False, "Q": False}
    i = 0
    while i < len(args) and args[i].startswith("-"):
        nxt = i + 1
        for ch in args[i][1:]:
            if ch in "gSmpqstwITfk":
                if ch == "T" and i + 1 < len(args):
                    seen["T"] = args[i + 1][:31]
                nxt = i + 2
                break
            if ch in "unQ":
                seen[ch] = True
        i = nxt
    return seen


def time_piece(ms, usec):
    if usec:
        return "  %3.3f ms" % ms
    return "  %d ms" % int(ms + 0.5)


def render(doc, args):
    """The text of standard output that the document stands for."""
    opt = options(args)
    parallel = doc["probe"]["parallel"]
    end = doc["end"]
    cut_last = end["reason"] in ("error", "interrupted") or (end["reason"] == "check" and end["status"] == 23)
    out = [" MTU=%d" % size for size in doc.get("mtu_steps", [])]
    last_label = (0, 0)   # the label pair shown last: a run starts with label 0, Exp 0
    for n, hop in enumerate(doc["hops"]):
        if hop.get("mtu_changed"):
            out.append("MTU=%d\n" % hop["mtu"])
        out.append("%2d " % hop["ttl"])
        last_from = "0.0.0.0"   # a hop starts with the cleared responder
        for index, probe in enumerate(hop["probes"]):
            for size in probe.get("mtu_steps", []):
                out.append(" MTU=%d" % size)
            a = probe["answer"]
            if a is None:
                if not probe.get("cut"):
                    out.append(" *")
                continue
            named = index == 0 if parallel else a["from"] != last_from
            if named:
                if opt["n"]:
                    out.append(" %s" % a["from"])
                else:
                    out.append(" %s (%s)" % (a["name"] if a["name"] is not None else a["from"], a["from"]))
                if a["origin"] is not None:
                    out.append(" [%s]" % a["origin"])
                if a["owner"] is not None:
                    out.append(" %s" % a["owner"])
                last_from = a["from"]
            if a["mpls"]:
                first = (a["mpls"][0]["label"], a["mpls"][0]["exp"])
                if first != last_label:
                    out.append(" [MPLS: Label %d Exp %d]" % first)
                    last_label = first
            if a.get("more_labels"):
                out.append(" More labels")
            if not opt["Q"]:
                out.append(time_piece(a["rtt_ms"], opt["u"]))
            if a["tos"] is not None:
                out.append(" (TOS=%d!)" % a["tos"])
            if a["marker"] is not None and not parallel:  # parallel mode's lines show none
                out.append(" " + a["marker"])
        s = hop.get("stats")
        if s is not None:
            percent = 100.0 - (s["sent"] - s["answered"]) * 100.0 / s["sent"]
            out.append("  (%1.1f ms/%1.1f ms(+-%1.1f ms)/%1.1f ms)" % (s["min_ms"], s["avg_ms"], s["stddev_ms"],
                                                                     s["max_ms"]))
            out.append(" %d/%d (%#3.2f%%)" % (s["answered"], s["sent"], percent))
        if not (cut_last and n == len(doc["hops"]) - 1):
            out.append(opt["T"])
    return "".join(out)


def lookup(doc, path):
    """The value at a dotted path: keys, list indexes (negative from the end), and '#'
    for the length of a list."""
    value = doc
    for part in path.split("."):
        if part == "#":
            value = len(value)
        elif isinstance(value, list):
            value = value[int(part)]
        else:
            value = value[part]
    return value


def check(raw, case, status, label, describe):
    """What is wrong with the standard output of a -j run whose trace began: not one JSON
    document, not valid, not the text the case expects, a wrong status or a field that a
    json block names with another value."""
    problems = []
    try:
        text = raw.decode("ascii")
    except UnicodeDecodeError as e:
        return [f"{label}: the document is not plain ASCII: {e}"]
    try:
        doc = json.loads(text)
    except ValueError as e:
        return [f"{label}: standard output is not one JSON document: {e}", f"  {text!r}"]
    problems += [f"{label}: {p}" for p in schema_problems(doc)]
    if problems:
        return problems
    if doc["end"]["status"] != status:
        problems.append(f"{label}: end.status is {doc['end']['status']}, the exit status {status}")
    rendered = render(doc, case.args).encode("latin-1")
    if not case.stdout.matches(rendered):
        problems += describe(f"{label}: the hop lines the document stands for", case.stdout, rendered)
    for path, want in case.json_fields:
        try:
            got = lookup(doc, path)
        except (KeyError, IndexError, ValueError, TypeError):
            problems.append(f"{label}: the document has no {path}")
            continue
        if got != want:
            problems.append(f"{label}: {path} is {json.dumps(got)}, expected {json.dumps(want)}")
    if problems:
        problems.append(f"{label}: the document:")
        problems += ["  " + l for l in text.splitlines()]
    return problems
