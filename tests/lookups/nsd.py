"""An NSD configuration for one test: authoritative reverse zones on 127.0.0.1:53,
everything kept in the test's work directory."""

import os


def zone_file(zone, rname, records):
    return (f"$ORIGIN {zone}.\n$TTL 3600\n"
            f"@ IN SOA ns.test. {rname} 2026121801 7200 3600 1209600 300\n"
            f"@ IN NS ns.test.\n{records}")


def write_config(work, zones, control=False):
    """Writes a zone file per entry of zones ({zone: (rname, records)}) and the server
    configuration into work; returns the configuration's path. With control, the
    server answers nsd-control on a socket in work (for its query counters)."""
    for zone, (rname, records) in zones.items():
        with open(os.path.join(work, f"{zone}.zone"), "w") as f:
            f.write(zone_file(zone, rname, records))
    remote = (f'    control-enable: yes\n    control-interface: "{work}/nsd.ctl"\n' if control
              else "    control-enable: no\n")
    conf = f"""server:
    ip-address: 127.0.0.1
    port: 53
    do-ip6: no
    username: ""
    chroot: ""
    zonesdir: "{work}"
    database: ""
    pidfile: "{work}/nsd.pid"
    xfrdfile: "{work}/xfrd.state"
    xfrdir: "{work}"
    zonelistfile: "{work}/zone.list"
    server-count: 1
    verbosity: 1
remote-control:
{remote}"""
    for zone in zones:
        conf += f'zone:\n    name: "{zone}"\n    zonefile: "{zone}.zone"\n'
    path = os.path.join(work, "nsd.conf")
    with open(path, "w") as f:
        f.write(conf)
    return path


def query_count(ns, conf):
    """NSD's count of the queries it has answered, read with nsd-control in ns (a
    ServerNamespace) from a server configured with control."""
    status, out, err = ns.run(["nsd-control", "-c", conf, "stats_noreset"], timeout=15)
    for line in out.splitlines():
        if line.startswith("num.queries="):
            return int(line.split("=", 1)[1])
    raise RuntimeError(f"nsd-control gave no query count: {status} {out!r} {err!r}")
