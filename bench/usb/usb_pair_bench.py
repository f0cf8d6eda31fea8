"""A USB device shared between two machines beside the link it travels on:
the loopback dongle of machine A connected on B (direct TCP, zip "no"), the
function driver's transfers on B's virtual device timed step by step, and
in the same run the link alone (`link_probe`, answered from A's machine and
measured from B's, with each node's own identity context on A's address, as
the device link is made): bulk MB/s against its TLS stream (one transfer at
a time, and four in flight as a disk's driver queues them), and the vendor
IN round trip against the round trip of a small framed message on it, with
plain TCP on the same path printed beside. The same script on A's dongle,
locally, before B connects and after it lets go, stands beside both. Rounds
alternate B's script and the link alone; each figure is the median of the
rounds, each ratio the median of the rounds' ratios. Beside each figure, the
processor time the five processes along the path (both services, both
kernel hosts and the function driver) spend per round trip and per MB; and
every round of B and of the link alone again under a busy loop on every
processor, which the benchmark starts and ends itself. Each machine's
programs run on half of the host's processors, as two computers have their
own: sharing them, the scheduler put one service's sending thread and the
other's receiving thread on one processor, where they took turns.

    usb_pair_bench.py ROOT BUILD [--smoke]

Needs root for the machines' network namespace (exits 77 without)."""

import math
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "machines"))
sys.path.insert(0, os.path.join(HERE, "..", "machines"))

import machines  # noqa: E402
import processor_load  # noqa: E402
import two_machines  # noqa: E402

# Round trips left out at the start of each run, as the link's probe leaves
# out its first framed messages: the first of a run meet threads that slept
# through the pause between runs and buffers not yet grown.
WARM_UP = 8
STEP = re.compile(r"^(?P<verb>[a-z-]+) .*: status=0x00000000 usbd=0x00000000 bytes=(?P<bytes>[0-9]+).* us=(?P<us>[0-9.]+)$")


# Bulk transfers in flight at once in the queued runs, as a disk's driver
# keeps a few queued.
IN_FLIGHT = 4

SET_UP = "configuration-descriptor\nselect-configuration\nvendor-out 0x02 000102030405060708090a0b0c0d0e0f\n"


class Script:
    """A script of the function driver in the benchmark's folder: the
    set-up steps, then `trips` vendor IN round trips and `bulk_pairs` bulk
    OUT and IN transfers of `bulk_bytes`, one at a time; or, with
    `in_flight`, a stream of the OUT ones with that many in flight at once,
    read back by a stream of the IN ones. Queued OUT transfers go down from
    a DPC, as a disk's driver sends them from its completions: there the
    virtual hub cannot hold its caller until the answer, as it holds a
    vendor pipe's OUT sent from a thread. The loopback's FIFO holds the
    whole stream (16 MiB)."""

    def __init__(self, folder, name, trips=0, bulk_pairs=0, bulk_bytes=0, in_flight=0):
        self.path = os.path.join(folder, name)
        self.trips = trips
        self.megabytes = 2 * bulk_pairs * bulk_bytes / 1e6
        if in_flight:
            bulk = (f"bulk-stream 0x01 {bulk_bytes} {bulk_pairs} {in_flight} dpc\n"
                    f"bulk-stream 0x81 {bulk_bytes} {bulk_pairs} {in_flight}\n")
            self.steps = 3 + trips + 2
        else:
            bulk = f"bulk-out 0x01 {bulk_bytes}\nbulk-in 0x81 {bulk_bytes}\n" * bulk_pairs
            self.steps = 3 + trips + 2 * bulk_pairs
        with open(self.path, "w") as out:
            out.write(SET_UP + "vendor-in 0x01 16\n" * trips + bulk)


def run_timed(machine, script, processes):
    """{"trips": [us] after the warm-up, "mbps": bulk MB/s, "cpu_ms": the
    processor time of `processes` and the function driver} of one timed
    run of the function driver's `script` on `machine`, or None when a
    step failed."""
    processor = processor_load.ProcessorTime(processes)
    steps, script_file = script.steps, script.path
    result = subprocess.run(machine.function_driver("--times", script_file),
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
            bulk_bytes += int(step["bytes"])
            bulk_us += float(step["us"])
    return {"trips": trips[WARM_UP:], "mbps": bulk_bytes / bulk_us if bulk_us else 0,
            "cpu_ms": processor.seconds() * 1000}


def run_round(machine, trip_script, bulk_script, queued_script, processes):
    """One round on `machine`: the round trips, the bulk transfers one at a
    time and queued, each in a run of its own, so that the processor
    time of each is told apart; {"trips", "mbps", "queued_mbps",
    "trip_cpu_ms" (per trip), "mb_cpu_ms", "queued_mb_cpu_ms" (per MB)}, or
    None."""
    trips = run_timed(machine, trip_script, processes)
    bulk = run_timed(machine, bulk_script, processes)
    queued = run_timed(machine, queued_script, processes)
    if trips is None or bulk is None or queued is None:
        return None
    return {"trips": trips["trips"], "mbps": bulk["mbps"], "queued_mbps": queued["mbps"],
            "trip_cpu_ms": trips["cpu_ms"] / trip_script.trips, "mb_cpu_ms": bulk["cpu_ms"] / bulk_script.megabytes,
            "queued_mb_cpu_ms": queued["cpu_ms"] / queued_script.megabytes}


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
    """The medians over rounds of bulk MB/s (one at a time and queued), of
    each round's p50 and p99 and of the processor time per trip and per MB."""
    figures = {key: lambda run, key=key: run[key]
               for key in ("mbps", "queued_mbps", "trip_cpu_ms", "mb_cpu_ms", "queued_mb_cpu_ms")}
    figures["p50"] = lambda run: percentile(run["trips"], 0.5)
    figures["p99"] = lambda run: percentile(run["trips"], 0.99)
    return {key: statistics.median(figure(run) for run in runs) for key, figure in figures.items()}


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


# A round is in the slow state when its vendor IN p50 is above this many
# times the link alone's framed round trip of the same round.
SLOW_STATE = 1.5


def report(phase, remote, links, local, quiet=None):
    """Prints the table of one phase ("quiet", "under load"), the second
    against `quiet`, what the first answered; (True when every goal is
    met, {"p50": the vendor IN p50 on B, "bulk", "queued", "trip": the
    median bulk (one at a time, four in flight) and vendor IN ratios})."""
    b, tls, tcp = summary(remote), link_summary(links, "tls"), link_summary(links, "tcp")
    a = summary(local) if local else None
    bulk_ratios = [r["mbps"] / l["tls"]["mbps"] for r, l in zip(remote, links)]
    queued_ratios = [r["queued_mbps"] / l["tls"]["mbps"] for r, l in zip(remote, links)]
    trip_ratios = [percentile(r["trips"], 0.5) / l["tls"]["p50"] for r, l in zip(remote, links)]
    slow = sum(ratio > SLOW_STATE for ratio in trip_ratios)

    def local_figure(key, form):
        return form.format(a[key]) if a else "-"

    rows = [
        ("bulk out+in, MB/s", f"{b['mbps']:.1f}", f"TLS stream {tls['mbps']:.1f}", spread(bulk_ratios), ">= 0.6",
         statistics.median(bulk_ratios) >= 0.6, f"{tcp['mbps']:.1f}", local_figure("mbps", "{:.1f}")),
        (f"bulk, {IN_FLIGHT} in flight, MB/s", f"{b['queued_mbps']:.1f}", f"TLS stream {tls['mbps']:.1f}",
         spread(queued_ratios), ">= 0.6", statistics.median(queued_ratios) >= 0.6, f"{tcp['mbps']:.1f}",
         local_figure("queued_mbps", "{:.1f}")),
        ("vendor IN round trip p50, us", f"{b['p50']:.0f}", f"framed msg {tls['p50']:.0f}", spread(trip_ratios),
         "<= 1.5", statistics.median(trip_ratios) <= 1.5, f"{tcp['p50']:.0f}", local_figure("p50", "{:.0f}")),
        ("vendor IN round trip p99, us", f"{b['p99']:.0f}", f"framed msg {tls['p99']:.0f}", "-", "<= 1000 us",
         b["p99"] <= 1000, f"{tcp['p99']:.0f}", local_figure("p99", "{:.0f}")),
        ("processor ms per vendor IN trip", f"{b['trip_cpu_ms']:.2f}", "-", "-", "<= 0.5", b["trip_cpu_ms"] <= 0.5,
         "-", local_figure("trip_cpu_ms", "{:.2f}")),
        ("processor ms per MB of bulk", f"{b['mb_cpu_ms']:.2f}", "-", "-", "<= 3", b["mb_cpu_ms"] <= 3, "-",
         local_figure("mb_cpu_ms", "{:.2f}")),
        (f"processor ms per MB, {IN_FLIGHT} in flight", f"{b['queued_mb_cpu_ms']:.2f}", "-", "-", "<= 3",
         b["queued_mb_cpu_ms"] <= 3, "-", local_figure("queued_mb_cpu_ms", "{:.2f}")),
        (f"rounds in the slow state (p50 > {SLOW_STATE}x)", f"{slow} of {len(trip_ratios)}", "-", "-", "0",
         slow == 0, "-", "-"),
    ]
    bulk_ratio, trip_ratio = statistics.median(bulk_ratios), statistics.median(trip_ratios)
    queued_ratio = statistics.median(queued_ratios)
    if quiet:
        kept_bulk = processor_load.kept_under_load(quiet["bulk"], bulk_ratio)
        kept_queued = processor_load.kept_under_load(quiet["queued"], queued_ratio)
        kept_trip = processor_load.kept_under_load(quiet["trip"], trip_ratio, at_most=True)
        rows += [
            ("vendor IN p50 against quiet", f"{b['p50']:.0f}", "-", f"{b['p50'] / quiet['p50']:.2f}", "<= 2",
             b["p50"] <= 2 * quiet["p50"], "-", "-"),
            ("bulk ratio kept of quiet", f"{bulk_ratio:.2f}", "-", f"{kept_bulk:.2f}", f">= {processor_load.KEPT_UNDER_LOAD}",
             kept_bulk >= processor_load.KEPT_UNDER_LOAD, "-", "-"),
            (f"bulk, {IN_FLIGHT} in flight, ratio kept of quiet", f"{queued_ratio:.2f}", "-", f"{kept_queued:.2f}",
             f">= {processor_load.KEPT_UNDER_LOAD}", kept_queued >= processor_load.KEPT_UNDER_LOAD, "-", "-"),
            ("vendor IN ratio kept of quiet", f"{trip_ratio:.2f}", "-", f"{kept_trip:.2f}", f">= {processor_load.KEPT_UNDER_LOAD}",
             kept_trip >= processor_load.KEPT_UNDER_LOAD, "-", "-"),
        ]
    header = (phase, "B (via A)", "link alone", "ratio (spread)", "goal", "met", "plain TCP", "A local")
    widths = [max(len(str(row[i] if i != 5 else "yes")) for row in rows + [header]) for i in range(len(header))]
    print("  ".join(text.ljust(width) for text, width in zip(header, widths)), flush=True)
    for row in rows:
        cells = list(row)
        cells[5] = "yes" if cells[5] else "NO"
        print("  ".join(str(text).ljust(width) for text, width in zip(cells, widths)), flush=True)
    for name, ratios in (("bulk", bulk_ratios), (f"bulk, {IN_FLIGHT} in flight", queued_ratios), ("vendor IN p50", trip_ratios)):
        if wider_than_between_runs(ratios, 0.1):
            print(f"{name}: spread wider than 10 % between runs: another run may differ by more", flush=True)
    return all(row[5] for row in rows), {"p50": b["p50"], "bulk": bulk_ratio, "queued": queued_ratio,
                                         "trip": trip_ratio}


def connect_over_tcp(pair):
    """B connects A's dongle over direct TCP, zip "no", as every figure here
    is measured; the connection (RuntimeError when it did not connect)."""
    pair.use_methods(["tcp"])
    connection = pair.connect("no")
    if connection.cid is None:
        raise RuntimeError(f"B could not connect the dongle: {connection.answer}")
    return connection


def phase(pair, rounds, scripts, bulk_mib, trips):
    """`rounds` rounds alternating B's scripts and the link alone:
    (B's rounds, the link's rounds)."""
    processes = [machine.service.process.pid for machine in (pair.a, pair.b)] + \
        [machine.host.process.pid for machine in (pair.a, pair.b)]
    remote, links = [], []
    for number in range(rounds):
        if number % 2 == 0:
            remote.append(run_round(pair.b, *scripts, processes))
            links.append(probe(pair, bulk_mib, trips))
        else:
            links.append(probe(pair, bulk_mib, trips))
            remote.append(run_round(pair.b, *scripts, processes))
    if None in remote + links:
        raise RuntimeError("a run failed")
    return remote, links


def main():
    root, build = sys.argv[1], sys.argv[2]
    smoke = "--smoke" in sys.argv[3:]
    machines.in_own_network(lan=True)
    rounds = 1 if smoke else 5
    trips = 50 if smoke else 2000
    bulk_pairs, bulk_bytes = (2, 65536) if smoke else (16, 1048576)
    bulk_mib = 4 if smoke else 64
    load_before = os.getloadavg()
    with machines.test_folder("velmora-usb-bench-") as folder:
        pair = two_machines.Pair(root, build, folder, own_processors=True)
        scripts = (Script(folder, "trips.txt", trips=trips),
                   Script(folder, "bulk.txt", bulk_pairs=bulk_pairs, bulk_bytes=bulk_bytes),
                   Script(folder, "queued.txt", bulk_pairs=bulk_pairs, bulk_bytes=bulk_bytes, in_flight=IN_FLIGHT))
        complete = False
        try:
            pair.start(lambda line: None)
            own = [pair.a.service.process.pid, pair.a.host.process.pid]
            local = [run_round(pair.a, *scripts, own) for _ in range(rounds)]
            connection = connect_over_tcp(pair)
            remote, links = phase(pair, rounds, scripts, bulk_mib, trips)
            load_quiet = os.getloadavg()
            # The smoke run in the test suite only tries the phase: a loop on
            # every processor would slow every test that runs beside it.
            with processor_load.BusyLoops(1 if smoke else None) as busy:
                loaded_remote, loaded_links = phase(pair, rounds, scripts, bulk_mib, trips)
                load_busy = os.getloadavg()
            if not pair.disconnect(connection) or \
                    not machines.wait_until(lambda: pair.a.script(pair.script_file).ok, 30, 1):
                raise RuntimeError("A's dongle did not come back to its own driver")
            local += [run_round(pair.a, *scripts, own) for _ in range(rounds)]
            if None in local:
                raise RuntimeError("a run failed")
            print(f"Loopback dongle of A used on B over direct TCP (zip \"no\"), {rounds} rounds of {trips} vendor IN "
                  f"round trips (the first {WARM_UP} of each left out) and {bulk_pairs} x {bulk_bytes >> 10} KiB out "
                  f"and in, one at a time and {IN_FLIGHT} in flight; link alone: {bulk_mib} MiB and {trips} framed round trips from B to A's address with the "
                  f"nodes' own contexts ({', '.join(sorted({one['negotiated'] for one in links}))}), plain TCP "
                  f"beside; A local: {len(local)} runs before B connects and after it lets go; processor time over "
                  f"both services, both kernel hosts and the function driver; load average {load_before[0]:.1f} at "
                  f"the start, {load_quiet[0]:.1f} after the quiet rounds, {load_busy[0]:.1f} at the end of the "
                  f"rounds under {busy.count} busy loops", flush=True)
            met, quiet = report("quiet", remote, links, local)
            loaded_met, _ = report("under load", loaded_remote, loaded_links, None, quiet)
            print("all goals met" if met and loaded_met else "some goals not met", flush=True)
            complete = True
        except (RuntimeError, OSError, subprocess.TimeoutExpired) as error:
            print(f"the pair did not run: {error}", flush=True)
        finally:
            pair.stop()
    return 0 if complete else 1


if __name__ == "__main__":
    sys.exit(main())
