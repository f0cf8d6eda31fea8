"""A USB device shared between two machines beside the link it travels on:
the loopback dongle of machine A connected on B (direct TCP, zip "no"), the
function driver's transfers on B's virtual device timed step by step, and
in the same run the link alone (`link_probe`, answered from A's machine and
measured from B's, with each node's own identity context on A's address, as
the device link is made): bulk MB/s against its TLS stream, and the vendor
IN round trip against the round trip of a small framed message on it, with
plain TCP on the same path printed beside. The same script on A's dongle,
locally, before B connects and after it lets go, stands beside both. Rounds
alternate B's script and the link alone; each figure is the median of the
rounds, each ratio the median of the rounds' ratios.

    usb_pair_bench.py ROOT BUILD [--smoke]

Needs root for the machines' network namespace (exits 77 without)."""

import math
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "machines"))

import machines  # noqa: E402
import two_machines  # noqa: E402

# Round trips left out at the start of each run, as the link's probe leaves
# out its first framed messages: the first of a run meet threads that slept
# through the pause between runs and buffers not yet grown.
WARM_UP = 8
STEP = re.compile(r"^(?P<verb>[a-z-]+) \S+ (?P<size>\S+).*: status=0x00000000 usbd=0x00000000 .* us=(?P<us>[0-9.]+)$")


def timing_script(trips, bulk_pairs, bulk_bytes):
    """Set-up steps, then `trips` vendor IN round trips and `bulk_pairs`
    bulk OUT and IN transfers of `bulk_bytes`."""
    return ("configuration-descriptor\nselect-configuration\nvendor-out 0x02 000102030405060708090a0b0c0d0e0f\n" +
            "vendor-in 0x01 16\n" * trips + f"bulk-out 0x01 {bulk_bytes}\nbulk-in 0x81 {bulk_bytes}\n" * bulk_pairs)


def run_timed(machine, script_file, steps):
    """{"trips": [us] after the warm-up, "mbps": bulk MB/s} of one timed run
    of the function driver's script on `machine`, or None when a step
    failed."""
    result = subprocess.run([machine.tool("tools/ksimfn/ksimfn"), "--times", "--machine", machine.root, script_file],
                            capture_output=True, text=True, env=machine.environment, timeout=600)
    lines = result.stdout.splitlines()
    if result.returncode != 0 or len(lines) != steps:
        print(f"the timed script failed on {machine.root}:\n{result.stdout[-2000:]}{result.stderr[-2000:]}",
              flush=True)
        return None
    if not all(" status=0x00000000 " in line for line in lines[:3]):
        print("a set-up step failed:\n" + "\n".join(lines[:3]), flush=True)
        return None
    trips, bulk_bytes, bulk_us = [], 0, 0.0
    for line in lines[3:]:
        step = STEP.match(line)
        if not step:
            print(f"a step failed: {line}", flush=True)
            return None
        if step["verb"] == "vendor-in":
            trips.append(float(step["us"]))
        else:
            bulk_bytes += int(step["size"])
            bulk_us += float(step["us"])
    return {"trips": trips[WARM_UP:], "mbps": bulk_bytes / bulk_us if bulk_us else 0}


FIGURE = re.compile(r"^(?P<link>tls|tcp) (?:MBps=(?P<mbps>[0-9.]+)|framed-round-trip p50_us=(?P<p50>[0-9.]+) "
                    r"p99_us=(?P<p99>[0-9.]+)|negotiated=(?P<negotiated>\S+))$")


def probe(pair, bulk_mib, trips):
    """The link alone between A and B: {"tls": {"mbps", "p50", "p99"},
    "tcp": {...}, "negotiated": "<protocol>/<cipher>"}, or None."""
    program = os.path.join(pair.build, "bench", "link_probe")
    answer = subprocess.Popen(pair.a.prefix + [program, "--answer", machines.LAN_ADDRESS], env=pair.a.environment,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        port = answer.stdout.readline().strip().removeprefix("port=")
        if not port.isdigit():
            print("link_probe did not answer: " + answer.communicate(timeout=60)[1], flush=True)
            return None
        result = subprocess.run(pair.b.prefix + [program, "--to", f"{machines.LAN_ADDRESS}:{port}", "--bulk-mib",
                                                 str(bulk_mib), "--trips", str(trips)],
                                capture_output=True, text=True, env=pair.b.environment, timeout=600)
        answered = answer.wait(timeout=60) == 0
    finally:
        if answer.poll() is None:
            answer.kill()
            answer.wait()
    figures = {"tls": {}, "tcp": {}}
    for line in result.stdout.splitlines():
        figure = FIGURE.match(line)
        if figure:
            found = {key: value for key, value in figure.groupdict().items() if value and key != "link"}
            if "negotiated" in found:
                figures["negotiated"] = found["negotiated"]
            else:
                figures[figure["link"]].update({key: float(value) for key, value in found.items()})
    complete = all(figures[link].keys() == {"mbps", "p50", "p99"} for link in ("tls", "tcp"))
    if result.returncode != 0 or not answered or not complete or "negotiated" not in figures:
        print("link_probe failed: " + result.stdout + result.stderr, flush=True)
        return None
    return figures


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else 0


def summary(runs):
    """The medians over rounds of bulk MB/s and of each round's p50 and p99."""
    return {"mbps": statistics.median(run["mbps"] for run in runs),
            "p50": statistics.median(percentile(run["trips"], 0.5) for run in runs),
            "p99": statistics.median(percentile(run["trips"], 0.99) for run in runs)}


def spread(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f} .. {max(values):.2f})"


def wider_than_between_runs(values, fraction):
    """True when the median of `values` is likely to move by more than
    `fraction` of itself from one run to the next (as bench/rounds says)."""
    if len(values) < 2:
        return True
    quartiles = percentile(values, 0.75) - percentile(values, 0.25)
    return 2 * math.sqrt(2) * 0.93 * quartiles / math.sqrt(len(values)) > fraction * statistics.median(values)


def link_summary(links, kind):
    """The medians over rounds of the link alone's figures on `kind` ("tls"
    or "tcp")."""
    return {key: statistics.median(one[kind][key] for one in links) for key in ("mbps", "p50", "p99")}


def report(remote, links, local):
    """Prints the table; True when every goal is met."""
    b, tls, tcp, a = summary(remote), link_summary(links, "tls"), link_summary(links, "tcp"), summary(local)
    bulk_ratios = [r["mbps"] / l["tls"]["mbps"] for r, l in zip(remote, links)]
    trip_ratios = [percentile(r["trips"], 0.5) / l["tls"]["p50"] for r, l in zip(remote, links)]
    bulk_ok = statistics.median(bulk_ratios) >= 0.6
    p50_ok = statistics.median(trip_ratios) <= 1.5
    p99_ok = b["p99"] <= 1000
    rows = [
        ("bulk out+in, MB/s", f"{b['mbps']:.1f}", f"TLS stream {tls['mbps']:.1f}", spread(bulk_ratios), ">= 0.6",
         bulk_ok, f"{tcp['mbps']:.1f}", f"{a['mbps']:.1f}"),
        ("vendor IN round trip p50, us", f"{b['p50']:.0f}", f"framed msg {tls['p50']:.0f}", spread(trip_ratios),
         "<= 1.5", p50_ok, f"{tcp['p50']:.0f}", f"{a['p50']:.0f}"),
        ("vendor IN round trip p99, us", f"{b['p99']:.0f}", f"framed msg {tls['p99']:.0f}", "-", "<= 1000 us",
         p99_ok, f"{tcp['p99']:.0f}", f"{a['p99']:.0f}"),
    ]
    header = ("figure", "B (via A)", "link alone", "ratio (spread)", "goal", "met", "plain TCP", "A local")
    widths = [max(len(str(row[i] if i != 5 else "yes")) for row in rows + [header]) for i in range(len(header))]
    print("  ".join(text.ljust(width) for text, width in zip(header, widths)), flush=True)
    for row in rows:
        cells = list(row)
        cells[5] = "yes" if cells[5] else "NO"
        print("  ".join(str(text).ljust(width) for text, width in zip(cells, widths)), flush=True)
    for name, ratios in (("bulk", bulk_ratios), ("vendor IN p50", trip_ratios)):
        if wider_than_between_runs(ratios, 0.1):
            print(f"{name}: spread wider than 10 % between runs: another run may differ by more", flush=True)
    return bulk_ok and p50_ok and p99_ok


def main():
    root, build = sys.argv[1], sys.argv[2]
    smoke = "--smoke" in sys.argv[3:]
    machines.in_own_network(lan=True)
    rounds = 1 if smoke else 5
    trips = 50 if smoke else 2000
    bulk_pairs, bulk_bytes = (2, 65536) if smoke else (16, 1048576)
    bulk_mib = 4 if smoke else 64
    steps = 3 + trips + 2 * bulk_pairs
    load_before = os.getloadavg()
    with machines.test_folder("velmora-usb-bench-") as folder:
        pair = two_machines.Pair(root, build, folder)
        script_file = os.path.join(folder, "timed.txt")
        with open(script_file, "w") as out:
            out.write(timing_script(trips, bulk_pairs, bulk_bytes))
        complete = False
        try:
            pair.start(lambda line: None)
            local = [run_timed(pair.a, script_file, steps) for _ in range(rounds)]
            pair.use_methods(["tcp"])
            connection = pair.connect("no")
            if connection.cid is None:
                raise RuntimeError(f"B could not connect the dongle: {connection.answer}")
            remote, links = [], []
            for number in range(rounds):
                if number % 2 == 0:
                    remote.append(run_timed(pair.b, script_file, steps))
                    links.append(probe(pair, bulk_mib, trips))
                else:
                    links.append(probe(pair, bulk_mib, trips))
                    remote.append(run_timed(pair.b, script_file, steps))
            if not pair.disconnect(connection) or \
                    not machines.wait_until(lambda: pair.a.script(pair.script_file).ok, 30, 1):
                raise RuntimeError("A's dongle did not come back to its own driver")
            local += [run_timed(pair.a, script_file, steps) for _ in range(rounds)]
            if None in remote + links + local:
                raise RuntimeError("a run failed")
            load = os.getloadavg()
            print(f"Loopback dongle of A used on B over direct TCP (zip \"no\"), {rounds} rounds of {trips} vendor IN "
                  f"round trips (the first {WARM_UP} of each left out) and {bulk_pairs} x {bulk_bytes >> 10} KiB out and in; link alone: {bulk_mib} MiB "
                  f"and {trips} framed round trips from B to A's address with the nodes' own contexts "
                  f"({', '.join(sorted({one['negotiated'] for one in links}))}), plain TCP beside; A local: "
                  f"{len(local)} runs before B connects and after it lets go; load average {load_before[0]:.1f} "
                  f"at the start, {load[0]:.1f} at the end", flush=True)
            met = report(remote, links, local)
            print("all goals met" if met else "some goals not met", flush=True)
            complete = True
        except (RuntimeError, OSError, subprocess.TimeoutExpired) as error:
            print(f"the pair did not run: {error}", flush=True)
        finally:
            pair.stop()
    return 0 if complete else 1


if __name__ == "__main__":
    sys.exit(main())
