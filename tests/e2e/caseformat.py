"""Reads one end-to-end case file into a Case; the format is described in README.md."""

import json
import os
import re
import shlex
import signal
from dataclasses import dataclass, field


class CaseError(Exception):
    """A case file that cannot be run as written; carries file and line."""


SETUPS = ("none", "sim", "routers")
USERS = ("root", "nobody")
INSTALLS = ("plain", "setuid", "setcap", "setuid-setcap", "setgid-setcap", "setuid-setgid")
OUTPUT_FLAGS = {"pattern", "noeol", "esc"}
BLOCKS = {
    "stdout": OUTPUT_FLAGS,
    "stderr": OUTPUT_FLAGS,
    "then-stdout": OUTPUT_FLAGS,
    "then-stderr": OUTPUT_FLAGS,
    "hosts": {"noeol", "esc"},
    "resolv.conf": {"noeol", "esc"},
    "scenario": {"noeol", "esc"},
    "record": set(),
    "proc-status": set(),
    "nftables": set(),
    "json": set(),
    "whois": set(),
}
REPEATABLE = {"env", "addr", "signal", "proc-status", "fd-theft", "link-mtu", "route", "ip",
              "source-route", "sysctl", "beside", "listen", "no-half-open"}
SINGLE = {"stdout-file", "stderr-file", "args", "argv0", "status", "setup", "hostname", "user", "install", "inject",
          "timeout", "scenario", "sim-mtu", "record-lines", "routers", "then-args", "then-status", "also-json",
          "ipv6", "also-with", "qdisc", "suid-dumpable", "fd-race", "never-shows",
          "firewall", "stdout-to"}
# Options a case may ask to be run with a second time, expecting the same results.
ALSO_WITH = ("-v",)

# Shorthands inside {{ }} of a pattern block, for the values that vary most.
PATTERN_ALIASES = {"n": r"[0-9]+", "f": r"[0-9]+\.[0-9]+"}

# What -v adds on standard error: the dump of a datagram that answers nothing (its
# head line, begun on a line of its own, and its words), and the too-short message.
VERBOSE_DUMP = re.compile(
    rb"\n[0-9]+ bytes from [0-9a-f.:]+ to [0-9a-f.:]+: icmp6? type [0-9]+ \([^)\n]*\) code [0-9]+\n"
    rb"(?: ?[0-9]+: x[0-9a-f]{8,16}\n)*"
    # the dump of an error-queue entry, on ordinary sockets
    rb"|\nerror queue: [0-9]+ bytes from [0-9a-f.:]+ about [0-9a-f.:]+ port [0-9]+: icmp6? type [0-9]+ code [0-9]+ info [0-9]+\n"
    rb"(?: ?[0-9]+: x[0-9a-f]{8}\n)*"
    rb"|packet too short \(-?[0-9]+ bytes\) from [0-9a-f.:]+\n")


@dataclass
class Output:
    """What one stream must hold: exact bytes, or a pattern to match in full. With
    dump_allowed, the verbose dump is taken out of the stream before it is compared."""
    text: bytes
    regex: "re.Pattern | None" = None
    dump_allowed: bool = False

    def matches(self, actual: bytes) -> bool:
        if self.dump_allowed:
            actual = VERBOSE_DUMP.sub(b"", actual)
        if self.regex is None:
            return actual == self.text
        return self.regex.fullmatch(actual.decode("latin-1")) is not None


@dataclass
class Action:
    """One step while hopscan runs: send a signal, read /proc/<pid>/status, or try to
    take its sockets as the user nobody."""
    kind: str                      # "signal", "proc-status" or "fd-theft"
    signal: str = ""               # e.g. "SIGINT"
    delay: float = 0.0             # seconds after the previous step, for "after"
    when: "re.Pattern | None" = None  # stdout pattern to wait for, for "when"
    line: int = 0


@dataclass
class FollowUp:
    """A second hopscan run in the same namespaces, after the first one has ended: what
    the first run leaves behind in the kernel (a cached route, a queued datagram) shows."""
    args: list = field(default_factory=list)
    status: int = 0
    stdout: Output = field(default_factory=lambda: Output(b""))
    stderr: Output = field(default_factory=lambda: Output(b""))


@dataclass
class Case:
    path: str
    args: list = field(default_factory=list)
    argv0: str = "hopscan"
    env: dict = field(default_factory=dict)
    status: int = 0
    setup: str = "none"
    addrs: list = field(default_factory=list)
    hostname: "str | None" = None
    inject: "str | None" = None    # strace's -e inject= argument: a failing system call
    user: str = "root"
    install: str = "plain"
    timeout: float = 60.0
    stdout: Output = field(default_factory=lambda: Output(b""))
    stderr: Output = field(default_factory=lambda: Output(b""))
    hosts: "bytes | None" = None
    resolv_conf: "bytes | None" = None
    etc_files: dict = field(default_factory=dict)    # other /etc files, by name
    actions: list = field(default_factory=list)
    proc_status: list = field(default_factory=list)   # (field name, compiled regex)
    # sim
    scenario_text: "bytes | None" = None
    scenario_path: "str | None" = None               # a named file is passed as is (replay files sit beside it)
    sim_mtu: "int | None" = None
    record: list = field(default_factory=list)        # compiled regexes, one per record line
    record_lines: "int | None" = None
    # routers
    routers: int = 1
    link_mtus: dict = field(default_factory=dict)     # link index -> mtu
    routes: list = field(default_factory=list)        # (node, [ip route words])
    ip_commands: list = field(default_factory=list)   # (node, [ip words]), after the chain is set up
    source_route: set = field(default_factory=set)    # nodes with accept_source_route on
    sysctls: list = field(default_factory=list)       # (node, "key=value"); node "host" outside routers
    ipv6: bool = False                                # routers: the chain also forwards IPv6
    nft_node: "str | None" = None                     # the node whose firewall is the nftables block
    nft_ruleset: "bytes | None" = None
    listeners: list = field(default_factory=list)     # (node, TCP port)
    no_half_open: list = field(default_factory=list)  # nodes that must hold no half-open connection after a run
    then: "FollowUp | None" = None
    # other users
    beside: list = field(default_factory=list)        # (uid, [other_user.py words]), started before hopscan
    never_shows: "bytes | None" = None                # a victim's pattern, in no byte order in either stream
    stdout_to: "str | None" = None                    # full: /dev/full on standard output; closed: none at all
    suid_dumpable: "int | None" = None                # fs.suid_dumpable for the case, restored after it
    fd_race: bool = False                             # nobody tries to take the raw sockets the whole run
    also_with: "str | None" = None                   # run once more with this option in front
    qdisc: list = field(default_factory=list)         # sim: tc qdisc add dev sim0 root WORDS
    # -j: the case runs a second time with -j in front of its arguments, unless also_json
    # is off; its steps come at the moments they came in the first run
    also_json: bool = True
    json_fields: list = field(default_factory=list)  # (dotted path, value) the document must hold
    json_bounds: list = field(default_factory=list)  # (dotted path, number) the document's number may not exceed
    whois: "dict | None" = None                      # query text -> reply bytes of the fixture whois server

    def runs_with_json(self):
        return self.also_json


def unescape(text: str) -> str:
    """Backslash escapes for bytes a case cannot show literally: \\n \\t \\r \\\\ \\xNN."""
    def one(m):
        s = m.group(1)
        if s[0] == "x":
            return chr(int(s[1:], 16))
        return {"n": "\n", "t": "\t", "r": "\r", "\\": "\\"}[s]
    return re.sub(r"\\(x[0-9a-fA-F]{2}|[ntr\\])", one, text)


def compile_pattern(text: str, where: str) -> "re.Pattern":
    """Literal text with {{regex}} holes; everything outside the holes must match as is."""
    parts = []
    pos = 0
    for m in re.finditer(r"\{\{(.*?)\}\}(?!\})", text, re.S):
        parts.append(re.escape(text[pos:m.start()]))
        hole = m.group(1)
        parts.append("(?:" + PATTERN_ALIASES.get(hole, hole) + ")")
        pos = m.end()
    parts.append(re.escape(text[pos:]))
    try:
        return re.compile("".join(parts), re.S)
    except re.error as e:
        raise CaseError(f"{where}: bad pattern: {e}") from None


def parse_trigger(raw, where):
    """'after SECONDS' or 'when REGEX'. The regex is the rest of the line as written, blanks
    included, searched in stdout so far."""
    words = raw.split()
    if len(words) == 2 and words[0] == "after":
        try:
            return float(words[1]), None
        except ValueError:
            raise CaseError(f"{where}: 'after' needs seconds, got {words[1]!r}") from None
    head = raw.lstrip()
    if head.startswith("when "):
        try:
            return 0.0, re.compile(head[5:], re.M)
        except re.error as e:
            raise CaseError(f"{where}: bad regex: {e}") from None
    raise CaseError(f"{where}: expected 'after SECONDS' or 'when REGEX'")


def load(path: str) -> Case:
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()            # the file's final newline ends its last line
    case = Case(path=path)
    seen = set()
    i = 0
    while i < len(lines):
        line = lines[i]
        where = f"{path}:{i + 1}"
        if line.startswith("--- "):
            words = line[4:].split()
            if not words or not (words[0] in BLOCKS or etc_block(words[0])):
                raise CaseError(f"{where}: unknown block {line!r}")
            name, flags = words[0], set(words[1:])
            allowed = BLOCKS.get(name, {"noeol", "esc"})
            if not flags <= allowed:
                raise CaseError(f"{where}: flags {sorted(flags - allowed)} not allowed for {name}")
            if name in seen or f"{name}-file" in seen:
                raise CaseError(f"{where}: second {name} block (or a {name}-file line too)")
            seen.add(name)
            j = i + 1
            while j < len(lines) and not lines[j].startswith("--- "):
                j += 1
            body = lines[i + 1:j]
            take_block(case, name, flags, body, where)
            i = j
            continue
        i += 1
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        key, sep, value = line.partition(":")
        raw = value
        key, value = key.strip(), value.strip()
        if not sep or (key not in SINGLE and key not in REPEATABLE):
            raise CaseError(f"{where}: unknown line {line!r}")
        if key in SINGLE:
            if key in seen or key.removesuffix("-file") in seen:
                raise CaseError(f"{where}: {key} given twice")
            seen.add(key)
        take_key(case, key, value, raw, where)
    if "status" not in seen:
        raise CaseError(f"{path}: no 'status:' line; every case states the exit status it expects")
    check_setup(case, seen, path)
    return case


def etc_block(name):
    """etc/FILE: a file that replaces /etc/FILE inside the namespace (protocols, services)."""
    return re.fullmatch(r"etc/[A-Za-z0-9._-]+", name) is not None and name not in ("etc/hosts", "etc/resolv.conf")


def take_block(case, name, flags, body, where):
    text = "".join(l + "\n" for l in body)
    if "noeol" in flags:
        if not text:
            raise CaseError(f"{where}: noeol on an empty block")
        text = text[:-1]
    if "esc" in flags:
        text = unescape(text)
    if name in ("stdout", "stderr", "then-stdout", "then-stderr"):
        data = text.encode("utf-8")
        regex = compile_pattern(data.decode("latin-1"), where) if "pattern" in flags else None
        if name.startswith("then-"):
            setattr(follow_up(case), name[5:], Output(data, regex))
        else:
            setattr(case, name, Output(data, regex))
    elif name == "hosts":
        case.hosts = text.encode("utf-8")
    elif etc_block(name):
        case.etc_files[name[4:]] = text.encode("utf-8")
    elif name == "resolv.conf":
        case.resolv_conf = text.encode("utf-8")
    elif name == "scenario":
        if case.scenario_text is not None:
            raise CaseError(f"{where}: scenario given both as a file and inline")
        case.scenario_text = text.encode("utf-8")
    elif name == "nftables":
        case.nft_ruleset = text.encode("utf-8")
    elif name == "record":
        for n, l in enumerate(body):
            try:
                case.record.append(re.compile(l))
            except re.error as e:
                raise CaseError(f"{where}: record line {n + 1}: bad regex: {e}") from None
    elif name == "json":
        for n, l in enumerate(body):
            if not l.strip():
                continue
            path, sep, value = l.partition(" = ")
            try:
                if not sep:
                    path, sep, value = l.partition(" <= ")
                    bound = json.loads(value) if sep else None
                    if not isinstance(bound, (int, float)) or isinstance(bound, bool):
                        raise ValueError("expected 'PATH = JSON VALUE' or 'PATH <= NUMBER'")
                    case.json_bounds.append((path.strip(), bound))
                    continue
                case.json_fields.append((path.strip(), json.loads(value)))
            except ValueError as e:
                raise CaseError(f"{where}: json line {n + 1}: {e}") from None
    elif name == "whois":
        case.whois = {}
        for n, l in enumerate(body):
            if not l.strip():
                continue
            query, sep, value = l.partition(" = ")
            try:
                reply = json.loads(value) if sep else None
                if not isinstance(reply, str):
                    raise ValueError("expected 'QUERY = JSON STRING'")
                case.whois[query.strip()] = reply.encode("latin-1")
            except ValueError as e:
                raise CaseError(f"{where}: whois line {n + 1}: {e}") from None
    elif name == "proc-status":
        for l in body:
            if not l.strip():
                continue
            fname, sep, pat = l.partition(":")
            if not sep:
                raise CaseError(f"{where}: proc-status lines read 'Field: regex', got {l!r}")
            try:
                case.proc_status.append((fname.strip(), re.compile(pat.strip())))
            except re.error as e:
                raise CaseError(f"{where}: bad regex for {fname}: {e}") from None


def follow_up(case):
    if case.then is None:
        case.then = FollowUp()
    return case.then


def parse_status(value, number):
    # A number, or the name of the signal that must end the process (kept negative,
    # as subprocess reports a death by signal).
    if value.startswith("SIG") and hasattr(signal, value):
        return -int(getattr(signal, value))
    return number()


def take_key(case, key, value, raw, where):
    def words():
        try:
            return shlex.split(value)
        except ValueError as e:
            raise CaseError(f"{where}: {e}") from None

    def number(kind=int):
        try:
            return kind(value)
        except ValueError:
            raise CaseError(f"{where}: {key} needs a number, got {value!r}") from None

    def choice(options):
        if value not in options:
            raise CaseError(f"{where}: {key} is one of {', '.join(options)}")
        return value

    if key == "args":
        case.args = words()
    elif key == "argv0":
        w = words()
        if len(w) != 1:
            raise CaseError(f"{where}: argv0 is one word (quote it)")
        case.argv0 = w[0]
    elif key == "env":
        for w in words():
            name, sep, val = w.partition("=")
            if not sep or not name:
                raise CaseError(f"{where}: env takes NAME=VALUE, got {w!r}")
            case.env[name] = val
    elif key == "status":
        case.status = parse_status(value, number)
    elif key == "then-args":
        follow_up(case).args = words()
    elif key == "then-status":
        follow_up(case).status = parse_status(value, number)
    elif key == "setup":
        case.setup = choice(SETUPS)
    elif key == "addr":
        case.addrs.extend(words())
    elif key == "hostname":
        case.hostname = value
    elif key == "stdout-to":
        case.stdout_to = choice(("full", "closed"))
    elif key == "inject":
        case.inject = value
    elif key == "user":
        case.user = choice(USERS)
    elif key == "install":
        case.install = choice(INSTALLS)
    elif key == "timeout":
        case.timeout = number(float)
    elif key == "signal":
        w = words()
        if not w or not hasattr(signal, w[0]) or not w[0].startswith("SIG"):
            raise CaseError(f"{where}: signal lines read 'SIGNAME after S' or 'SIGNAME when REGEX'")
        delay, when = parse_trigger(raw.lstrip()[len(w[0]):], where)
        case.actions.append(Action("signal", w[0], delay, when, int(where.rsplit(":", 1)[1])))
    elif key == "proc-status":
        delay, when = parse_trigger(raw, where)
        case.actions.append(Action("proc-status", "", delay, when, int(where.rsplit(":", 1)[1])))
    elif key == "fd-theft":
        delay, when = parse_trigger(raw, where)
        case.actions.append(Action("fd-theft", "", delay, when, int(where.rsplit(":", 1)[1])))
    elif key == "scenario":
        full = os.path.join(os.path.dirname(case.path), value)
        try:
            with open(full, "rb") as f:
                case.scenario_text = f.read()
            case.scenario_path = os.path.abspath(full)
        except OSError as e:
            raise CaseError(f"{where}: scenario {value}: {e.strerror}") from None
    elif key in ("stdout-file", "stderr-file"):
        # Exact text shared by several cases (the usage text), kept in one file beside them.
        full = os.path.join(os.path.dirname(case.path), value)
        try:
            with open(full, "rb") as f:
                setattr(case, key.split("-")[0], Output(f.read()))
        except OSError as e:
            raise CaseError(f"{where}: {value}: {e.strerror}") from None
    elif key == "also-json":
        case.also_json = choice(("yes", "no")) == "yes"
    elif key == "sim-mtu":
        case.sim_mtu = number()
    elif key == "also-with":
        case.also_with = choice(ALSO_WITH)
    elif key == "qdisc":
        case.qdisc = words()
        if not case.qdisc:
            raise CaseError(f"{where}: qdisc takes the words of 'tc qdisc add dev sim0 root'")
    elif key == "record-lines":
        case.record_lines = number()
    elif key == "routers":
        case.routers = number()
        if not 1 <= case.routers <= 200:
            raise CaseError(f"{where}: routers must be 1 to 200")
    elif key == "ipv6":
        case.ipv6 = choice(("on", "off")) == "on"
    elif key == "link-mtu":
        w = words()
        if len(w) != 2 or not all(x.isdigit() for x in w):
            raise CaseError(f"{where}: link-mtu takes LINK MTU")
        case.link_mtus[int(w[0])] = int(w[1])
    elif key == "route":
        w = words()
        if len(w) < 2:
            raise CaseError(f"{where}: route takes NODE and the words of 'ip route add'")
        case.routes.append((w[0], w[1:]))
    elif key == "ip":
        w = words()
        if len(w) < 2:
            raise CaseError(f"{where}: ip takes NODE and the words of an 'ip' command")
        case.ip_commands.append((w[0], w[1:]))
    elif key == "source-route":
        case.source_route.update(words())
    elif key == "beside":
        w = words()
        if len(w) < 2 or not w[0].isdigit():
            raise CaseError(f"{where}: beside takes UID MODE ARGS... (a mode of other_user.py)")
        case.beside.append((int(w[0]), w[1:]))
    elif key == "never-shows":
        try:
            case.never_shows = bytes.fromhex(value)
        except ValueError:
            raise CaseError(f"{where}: never-shows takes the pattern's bytes in hex") from None
        if len(case.never_shows) < 4:
            raise CaseError(f"{where}: never-shows needs a pattern of 4 bytes or more")
    elif key == "suid-dumpable":
        case.suid_dumpable = number()
        if case.suid_dumpable not in (0, 1, 2):
            raise CaseError(f"{where}: suid-dumpable is 0, 1 or 2")
    elif key == "fd-race":
        case.fd_race = choice(("yes", "no")) == "yes"
    elif key == "firewall":
        case.nft_node = value
    elif key == "listen":
        w = words()
        if len(w) != 2 or not w[1].isdigit() or not 0 < int(w[1]) < 65536:
            raise CaseError(f"{where}: listen takes NODE PORT")
        case.listeners.append((w[0], int(w[1])))
    elif key == "no-half-open":
        case.no_half_open.extend(words())
    elif key == "sysctl":
        w = words()
        if len(w) != 2 or "=" not in w[1]:
            raise CaseError(f"{where}: sysctl takes NODE key=value")
        case.sysctls.append((w[0], w[1]))


def check_setup(case, seen, path):
    sim_only = {"scenario", "sim-mtu", "record", "record-lines", "qdisc"} & seen
    if case.scenario_text is not None:
        sim_only.add("scenario")
    if case.setup != "sim" and sim_only:
        raise CaseError(f"{path}: {sorted(sim_only)} need 'setup: sim'")
    if case.setup == "sim" and case.scenario_text is None:
        raise CaseError(f"{path}: 'setup: sim' needs a scenario (a 'scenario:' file or a '--- scenario' block)")
    router_only = {"routers", "ipv6"} & seen
    if case.link_mtus or case.routes or case.source_route or case.ip_commands:
        router_only.add("link-mtu/route/source-route/ip")
    if case.setup != "routers" and any(n != "host" for n, _ in case.sysctls):
        raise CaseError(f"{path}: without 'setup: routers' a sysctl names the node 'host' (hopscan's namespace)")
    if case.nft_node or case.nft_ruleset is not None or case.listeners or case.no_half_open:
        router_only.add("firewall/listen/no-half-open")
    if case.setup != "routers" and router_only:
        raise CaseError(f"{path}: {sorted(router_only)} need 'setup: routers'")
    if case.setup == "routers":
        nodes = {"src", "dst"} | {f"r{k}" for k in range(1, case.routers + 1)}
        named = ({n for n, _ in case.routes} | {n for n, _ in case.ip_commands} | case.source_route | {n for n, _ in case.sysctls} |
                 {n for n, _ in case.listeners} | set(case.no_half_open) |
                 ({case.nft_node} if case.nft_node else set()))
        if named - nodes:
            raise CaseError(f"{path}: unknown nodes {sorted(named - nodes)}; nodes are src, r1..r{case.routers}, dst")
        bad = [k for k in case.link_mtus if k > case.routers]
        if bad:
            raise CaseError(f"{path}: links are numbered 0 to {case.routers}, got {bad}")
    if (case.nft_node is None) != (case.nft_ruleset is None):
        raise CaseError(f"{path}: 'firewall: NODE' and a '--- nftables' block go together")
    then_keys = {"then-args", "then-status", "then-stdout", "then-stderr"} & seen
    if then_keys and not {"then-args", "then-status"} <= then_keys:
        raise CaseError(f"{path}: a second run needs both 'then-args:' and 'then-status:'")
    if case.also_with is not None and (case.also_with in case.args or case.actions or case.inject is not None):
        raise CaseError(f"{path}: also-with {case.also_with}: the case has it already, or signals, status "
                        "reads or an injected fault, whose timing a second run would not repeat")
    if (case.json_fields or case.json_bounds) and not case.runs_with_json():
        raise CaseError(f"{path}: a json block needs the run with -j, which 'also-json: no' rules out")
    if case.proc_status and not any(a.kind == "proc-status" for a in case.actions):
        raise CaseError(f"{path}: a proc-status block needs a 'proc-status: after S' or 'when REGEX' line")
    if any(a.kind == "proc-status" for a in case.actions) and not case.proc_status:
        raise CaseError(f"{path}: a 'proc-status:' line needs a '--- proc-status' block of patterns")
