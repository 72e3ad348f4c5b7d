"""The -j document of an end-to-end run: checked against the published schema, and
turned back into the hop lines it stands for, so that a case's expected standard output
(exact or pattern) proves that the document says what the text form says: hops,
responders, stars, markers, TOS notes, labels, lookups, MTU lines and notes, statistics.
The fields the lines do not show are checked against what they do show: each answer's
ICMP type and code (and reply TTL) against its marker, the origin numbers against the
origin text, the statistics against the answers' times, the run's facts against its
command line."""

import ipaddress
import json
import math
import os
import re
import socket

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
    seen = {"T": "\n", "u": False, "n": False, "Q": False, "s": None, "M": False}
    i = 0
    while i < len(args) and args[i].startswith("-"):
        nxt = i + 1
        for ch in args[i][1:]:
            if ch in "gSmpqstwITfk":
                if ch == "T" and i + 1 < len(args):
                    seen["T"] = args[i + 1][:31]
                if ch == "s" and i + 1 < len(args):
                    seen["s"] = args[i + 1]
                nxt = i + 2
                break
            if ch in "unQM":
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
                    # The document holds the whole name; the line cuts it to 49 characters.
                    out.append(" %s (%s)" % (a["name"][:49] if a["name"] is not None else a["from"], a["from"]))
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
            out.append("  (%1.1f ms/%1.1f ms(+-%1.1f ms)/%1.1f ms)" % (s["min_ms"], s["avg_ms"], s["spread_ms"],
                                                                     s["max_ms"]))
            out.append(" %d/%d (%#3.2f%%)" % (s["answered"], s["sent"], percent))
        if not (cut_last and n == len(doc["hops"]) - 1):
            out.append(opt["T"])
    return "".join(out)


# The marker the text form shows for an answer of ICMP type and code in sequential mode,
# by family: a text, LOW for " !" exactly when the reply arrived with TTL 0 or 1 (from
# the destination), TOO_BIG for !F (or, with -M, one of the !M markers).
LOW, TOO_BIG = "low", "too big"
MARKERS = {
    "ipv4": {(3, 0): "!N", (3, 1): "!H", (3, 2): "!P", (3, 3): LOW, (0, 0): LOW, (3, 4): TOO_BIG, (3, 5): "!S",
             (3, 13): "!A"},
    "ipv6": {(1, 0): "!N", (1, 6): "!N", (1, 1): "!A", (1, 5): "!A", (1, 2): "!H", (1, 3): "!H", (1, 4): LOW,
             (129, 0): LOW, (4, 1): "!P", (2, 0): TOO_BIG},
}


# The unreachable type of each family: a code the table above does not name shows as
# "!" and the code.
UNREACHABLE = {"ipv4": 3, "ipv6": 1}


def expected_marker(doc, answer, mtu_option):
    """Whether the answer's marker is the one its ICMP type and code (and reply TTL) give."""
    marker, icmp = answer["marker"], answer["icmp"]
    if icmp is None:  # only the destination's TCP answer has none
        return "syn_port" in doc["probe"] and marker in ("[open]", "[closed]")
    rule = MARKERS[doc["family"]].get((icmp["type"], icmp["code"]))
    if rule is None and icmp["type"] == UNREACHABLE[doc["family"]]:
        rule = "!%d" % icmp["code"]
    if doc["probe"]["parallel"]:
        # Its lines show no marker; the document keeps the one an unreachable reply gives
        # (parallel mode has no -M and no " !" for a low TTL).
        return marker == {LOW: None, TOO_BIG: "!F"}.get(rule, rule)
    if rule == LOW:
        ttl = answer["reply_ttl"]
        return marker == ("!" if ttl is not None and ttl <= 1 else None)
    if rule == TOO_BIG:
        return marker is not None and (marker.startswith("!M") if mtu_option else marker == "!F")
    return marker == rule


def population_deviation(times):
    mean = sum(times) / len(times)
    return math.sqrt(sum((t - mean) ** 2 for t in times) / len(times))


def fact_problems(doc, args):
    """What the fields beyond the hop lines say that disagrees with the lines or the command."""
    opt = options(args)
    problems = []
    family = "ipv6" if ":" in doc["destination"]["address"] else "ipv4"
    if doc["family"] != family:
        problems.append(f"family is {doc['family']}, the destination {doc['destination']['address']}")
    version = 6 if family == "ipv6" else 4
    source = doc["source"]
    if source is not None and ipaddress.ip_address(source).version != version:
        problems.append(f"source {source} is not of the family {family}")
    try:
        given = str(ipaddress.ip_address(opt["s"])) if opt["s"] is not None else None
    except ValueError:
        try:  # a form only inet_addr reads ("198.18.1"), as inet_aton reads it
            given = socket.inet_ntoa(socket.inet_aton(opt["s"]))
        except OSError:
            given = opt["s"]
    if given is not None and source != given:
        problems.append(f"source is {source!r}, -s says {opt['s']}")
    probe = doc["probe"]
    if (doc["path_mtu"] is None) == probe["path_mtu_discovery"]:
        problems.append(f"path_mtu is {doc['path_mtu']} with path_mtu_discovery {probe['path_mtu_discovery']}")
    numbers = {"udp": 17, "icmp": 1, "icmpv6": 58, "tcp": 6}
    if probe["protocol"] in numbers and numbers[probe["protocol"]] != probe["protocol_number"]:
        problems.append(f"protocol {probe['protocol']} with protocol_number {probe['protocol_number']}")
    if "syn_port" in probe and probe["port"] != probe["syn_port"]:
        problems.append(f"port {probe['port']} is not the syn_port {probe['syn_port']}")
    end = doc["end"]
    cut = end["reason"] == "error" or (end["reason"] == "check" and end["status"] == 23)
    for n, hop in enumerate(doc["hops"]):
        answers = [p["answer"] for p in hop["probes"] if p["answer"] is not None]
        where = f"hop {hop['ttl']}"
        for a in answers:
            # The last answer of a trace that an error cut short may lack its marker, as its line does.
            last = cut and n == len(doc["hops"]) - 1 and a is answers[-1]
            if not last and not expected_marker(doc, a, opt["M"]):
                problems.append(f"{where}: the marker {a['marker']!r} is not what ICMP {a['icmp']} with reply TTL "
                                f"{a['reply_ttl']} gives")
            if (a["origin"] is None) != (a["origins"] is None):
                problems.append(f"{where}: origin {a['origin']!r} beside origins {a['origins']!r}")
            elif a["origin"] is not None:
                printed = {int(n) for n in re.findall(r"(?:^|/)AS([0-9]+)(?=/|$)", a["origin"])}
                if not printed <= set(a["origins"]) or (not printed and a["origins"]):
                    problems.append(f"{where}: origins {a['origins']} do not hold the printed {a['origin']!r}")
        s = hop.get("stats")
        if s is None:
            continue
        if abs(s["loss_pct"] - 100.0 * (s["sent"] - s["answered"]) / s["sent"]) > 0.0006:
            problems.append(f"{where}: loss_pct {s['loss_pct']} for {s['answered']} of {s['sent']}")
        times = [a["rtt_ms"] for a in answers]
        if len(times) == s["answered"]:
            # rtt_ms is rounded to microseconds, the statistics come from the unrounded times.
            if abs(s["stddev_ms"] - population_deviation(times)) > 0.002:
                problems.append(f"{where}: stddev_ms {s['stddev_ms']}, the answers' times give "
                                f"{population_deviation(times):.3f}")
            spread = math.sqrt(sum(t * t for t in times)) / len(times)
            if abs(s["spread_ms"] - spread) > 0.002 + spread * 1e-5:
                problems.append(f"{where}: spread_ms {s['spread_ms']}, the answers' times give {spread:.3f}")
        else:
            problems.append(f"{where}: {len(times)} answers beside answered {s['answered']}")
    return problems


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
    problems += [f"{label}: {p}" for p in fact_problems(doc, case.args)]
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
    for path, bound in case.json_bounds:
        try:
            got = lookup(doc, path)
        except (KeyError, IndexError, ValueError, TypeError):
            problems.append(f"{label}: the document has no {path}")
            continue
        if not isinstance(got, (int, float)) or isinstance(got, bool) or got > bound:
            problems.append(f"{label}: {path} is {json.dumps(got)}, expected at most {bound}")
    if problems:
        problems.append(f"{label}: the document:")
        problems += ["  " + l for l in text.splitlines()]
    return problems
