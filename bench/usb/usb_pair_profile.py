"""Where the device path's time goes: the pair of usb_pair_bench (A's
loopback dongle on B over direct TCP, zip "no"), its bulk scripts (one
transfer at a time and queued) and its vendor IN script each run once
under `perf`; for each, a table of the processor time the five processes
along the path (both services, both kernel hosts, the function driver)
spend in each kind of work, per MB of bulk or per trip, and the context
switches and waiting calls each costs;
then each script once more under the scheduler's trace, with the wall time
per MB or per trip split by which of the five processes were on a
processor meanwhile: one alone (the path waits on its work), two or more
at once (their work overlaps), or none (the path waits for a wake-up).
Each machine runs on half of the host's processors, as in usb_pair_bench.

    usb_pair_profile.py ROOT BUILD [--trips N] [--bulk-pairs N]

Needs root (the machines' network namespace, perf on every processor). A
tool to find what to take out next, with no goal of its own."""

import collections
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import usb_pair_bench  # noqa: E402  (it also finds the machines' modules)
import machines  # noqa: E402
import two_machines  # noqa: E402

SAMPLES_PER_SECOND = 1999
PERF_START_SECONDS = 3

# The kinds of work, by the symbol a sample is in ("name (library)"); the
# first match wins. libcrypto's ciphers are assembly without symbols.
KINDS = [
    ("AES-GCM", re.compile(r"aes|gcm|ghash|gf_mul|^\[unknown\] \(\S*libcrypto", re.I)),
    ("memcpy in programs", re.compile(r"^__mem(cpy|move)|^memcpy|^memmove")),
    ("copies in the kernel", re.compile(r"copy_(user|to_user|from_user|page)|rep_movs|_copy_(to|from)_iter|"
                                        r"copyout|copyin|skb_copy_datagram")),
    ("memset", re.compile(r"memset|clear_page|clear_user")),
    # A look for the next piece (LookFor), a yield, a kernel lock waited for.
    ("spinning waits", re.compile(r"LookFor|BriefSpin|SpinPause|sched_yield|queued_spin_lock_slowpath|^pause")),
    # A sample taken while interrupts were off lands where they come back
    # on: the end of a wake-up or a switch (_raw_spin_unlock_irq...).
    ("scheduling and wake-ups", re.compile(r"schedule|switch_to|switch_mm|wake_up|ttwu|enqueue|dequeue|"
                                           r"_raw_spin_unlock_irq|"
                                           r"pick_next|update_curr|finish_task_switch|select_task_rq|"
                                           r"sched_clock|psi_|futex|wake_q|hrtimer|tick_")),
    ("sockets and other calls", re.compile(r"unix_|sock|tcp_|skb|sys_|entry_SYSCALL|syscall|ip_|netif|"
                                           r"sendmsg|recvmsg|poll|eventfd|fdget|fput|_raw_spin", re.I)),
]

WAITING_CALLS = ["sched_yield", "futex", "read", "write", "recvmsg", "sendmsg", "poll", "ppoll", "epoll_wait"]
EVENTS = ["context-switches"] + [f"syscalls:sys_enter_{call}" for call in WAITING_CALLS]


def kind_of(symbol):
    for name, pattern in KINDS:
        if pattern.search(symbol):
            return name
    return "other"


def processor_seconds(record, pids):
    """{pid: {kind: processor-seconds}} of the samples of the processes
    `pids` in `record`."""
    script = subprocess.run(["perf", "script", "-i", record, "-F", "pid,period,ip,sym,dso"], capture_output=True,
                            text=True, timeout=900).stdout
    seconds = {pid: collections.Counter() for pid in pids}
    for line in script.splitlines():
        fields = line.split(None, 3)
        if len(fields) < 3 or not fields[0].isdigit() or int(fields[0]) not in seconds:
            continue
        symbol = fields[3] if len(fields) > 3 else "[unknown]"
        seconds[int(fields[0])][kind_of(symbol)] += int(fields[1]) / 1e9
    return seconds


def read_counts(path):
    counts = collections.Counter()
    with open(path) as stats:
        for line in stats:
            fields = line.strip().split(",")
            if len(fields) > 2 and fields[0].isdigit():
                counts[fields[2].removeprefix("syscalls:sys_enter_")] += int(fields[0])
    return counts


def start_driver(machine, script):
    return subprocess.Popen(machine.function_driver(script.path),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=machine.environment)


def finished(driver, script, label):
    """Waits for the function driver; false (said) when a step failed."""
    output, errors = driver.communicate(timeout=600)
    lines = output.splitlines()
    if driver.returncode != 0 or len(lines) != script.steps or \
            not all(" status=0x00000000 " in line for line in lines):
        print(f"the {label} script failed:\n{output[-2000:]}{errors[-2000:]}", flush=True)
        return False
    return True


def stop(perfs):
    for perf in perfs:
        if perf.poll() is None:
            perf.send_signal(2)
        perf.wait(timeout=120)


def run_profiled(machine, script, processes, folder, label):
    """Runs `script` on `machine` under `perf record -a` and under `perf
    stat` of the path's processes: ({process name: {kind: seconds}},
    {event: count}), or None when the script failed."""
    record = os.path.join(folder, f"{label}.data")
    stats = [os.path.join(folder, f"{label}.{name}.stat") for name in ("path", "driver")]

    def count(pids, output):
        return subprocess.Popen(["perf", "stat", "-x,", "-o", output, "-e", ",".join(EVENTS), "-p",
                                 ",".join(str(pid) for pid in pids)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    recorder = subprocess.Popen(["perf", "record", "-a", "-q", "-F", str(SAMPLES_PER_SECOND), "-o", record],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    counters = [count(processes.values(), stats[0])]
    # perf has nothing to tell when it is ready: a few seconds are plenty
    # for it to open its events on every processor and to list the
    # processes already there.
    time.sleep(PERF_START_SECONDS)
    driver = start_driver(machine, script)
    # Counted from just after its start: what it does before the first
    # request is the same few calls in every run.
    counters.append(count([driver.pid], stats[1]))
    ok = finished(driver, script, label)
    stop(counters + [recorder])
    if not ok:
        return None
    by_pid = processor_seconds(record, list(processes.values()) + [driver.pid])
    os.unlink(record)
    seconds = {name: by_pid[pid] for name, pid in processes.items()}
    seconds["function driver"] = by_pid[driver.pid]
    return seconds, read_counts(stats[0]) + read_counts(stats[1])


def on_processor(record, pids, driver_pid):
    """{name: [(start, end)]}: when some thread of each of the processes
    `pids` ({name: pid}) and of the function driver was on a processor,
    from the scheduler's switches in `record`."""
    script = subprocess.run(["perf", "script", "-i", record, "-F", "pid,tid,time,trace"], capture_output=True,
                            text=True, timeout=900).stdout
    switches, process_of = [], {}
    for line in script.splitlines():
        match = re.match(r"\s*(\d+)/(\d+)\s+([\d.]+):.*next_pid=(\d+)", line)
        if match:
            pid, tid, at, next_tid = int(match[1]), int(match[2]), float(match[3]), int(match[4])
            # A switch is sampled on the thread that leaves the processor.
            process_of[tid] = pid
            switches.append((at, tid, next_tid))
    names = {pid: name for name, pid in pids.items()}
    names[driver_pid] = "function driver"
    since, spans = {}, collections.defaultdict(list)
    for at, leaving, coming in switches:
        if leaving in since and process_of.get(leaving) in names:
            spans[names[process_of[leaving]]].append((since.pop(leaving), at))
        since[coming] = at
    return spans


def who_ran(spans, names):
    """{one name, "two or more", "none": seconds} over the driver's life:
    how long each process ran alone, several overlapped, or none ran."""
    edges = sorted((at, step, name) for name, pairs in spans.items() for start, end in pairs
                   for at, step in ((start, 1), (end, -1)))
    first, last = min(start for start, _ in spans["function driver"]), max(end for _, end in spans["function driver"])
    running, seconds, before = collections.Counter(), collections.Counter(), first
    for at, step, name in edges:
        at = min(max(at, first), last)
        busy = [one for one in names if running[one] > 0]
        seconds["none" if not busy else busy[0] if len(busy) == 1 else "two or more"] += at - before
        running[name] += step
        before = at
    return seconds


def run_traced(machine, script, processes, folder, label):
    """Runs `script` on `machine` under the scheduler's trace: the wall time
    by who ran (who_ran), or None when the script failed."""
    record = os.path.join(folder, f"{label}.sched")
    recorder = subprocess.Popen(["perf", "record", "-a", "-q", "-e", "sched:sched_switch", "-o", record],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(PERF_START_SECONDS)
    driver = start_driver(machine, script)
    ok = finished(driver, script, label)
    stop([recorder])
    if not ok:
        return None
    spans = on_processor(record, processes, driver.pid)
    os.unlink(record)
    return who_ran(spans, list(processes) + ["function driver"])


def print_wall(title, seconds, per, unit, names):
    cells = [(name, seconds.get(name, 0)) for name in names + ["two or more", "none"]]
    print(f"{title}: wall ms per {unit} by who ran: " +
          ", ".join(f"{name} alone {value * 1000 / per:.3f}" if name in names else f"{name} {value * 1000 / per:.3f}"
                    for name, value in cells) + f"; all {sum(seconds.values()) * 1000 / per:.3f}", flush=True)


def print_table(title, seconds, counts, per, unit):
    """The processor-ms per `unit` (`per` of them in the run) by kind and
    by process, then the events per `unit`."""
    kinds = [name for name, _ in KINDS] + ["other"]
    names = list(seconds)
    print(f"{title}: processor-ms per {unit}", flush=True)
    widths = [24] + [max(9, len(name)) for name in names] + [7, 6]
    header = ["kind"] + names + ["all", "share"]
    print("  ".join(text.ljust(width) for text, width in zip(header, widths)), flush=True)
    everything = sum(sum(by_kind.values()) for by_kind in seconds.values()) * 1000 / per
    for kind in kinds + ["all"]:
        cells = [sum(seconds[name].get(one, 0) for one in (kinds if kind == "all" else [kind])) * 1000 / per
                 for name in names]
        row = [kind] + [f"{cell:.3f}" for cell in cells] + [f"{sum(cells):.3f}",
                                                            f"{100 * sum(cells) / everything:.0f} %" if everything else "-"]
        print("  ".join(text.ljust(width) for text, width in zip(row, widths)), flush=True)
    print(f"{title}: per {unit} over the five processes: " +
          ", ".join(f"{event} {counts.get(event, 0) / per:.1f}" for event in
                    ["context-switches"] + WAITING_CALLS), flush=True)


def main():
    root, build = sys.argv[1], sys.argv[2]
    options = sys.argv[3:]
    trips = int(options[options.index("--trips") + 1]) if "--trips" in options else 2000
    bulk_pairs = int(options[options.index("--bulk-pairs") + 1]) if "--bulk-pairs" in options else 16
    bulk_bytes = 1048576
    machines.in_own_network(lan=True)
    with machines.test_folder("velmora-usb-profile-") as folder:
        pair = two_machines.Pair(root, build, folder, own_processors=True)
        trip_script = usb_pair_bench.Script(folder, "trips.txt", trips=trips)
        bulk_script = usb_pair_bench.Script(folder, "bulk.txt", bulk_pairs=bulk_pairs, bulk_bytes=bulk_bytes)
        queued_script = usb_pair_bench.Script(folder, "queued.txt", bulk_pairs=bulk_pairs, bulk_bytes=bulk_bytes,
                                              in_flight=usb_pair_bench.IN_FLIGHT)
        transfers = f"{bulk_pairs} x 1 MiB out and in"
        # (title, script, what a figure is per, how many of them)
        runs = [(f"bulk ({transfers})", bulk_script, "MB", bulk_script.megabytes),
                (f"bulk ({transfers}, {usb_pair_bench.IN_FLIGHT} in flight)", queued_script, "MB",
                 queued_script.megabytes),
                (f"vendor IN ({trips} trips)", trip_script, "trip", trips)]
        complete = False
        try:
            pair.start(lambda line: None)
            usb_pair_bench.connect_over_tcp(pair)
            processes = {"A service": pair.a.service.process.pid, "A kernel host": pair.a.host.process.pid,
                         "B service": pair.b.service.process.pid, "B kernel host": pair.b.host.process.pid}
            # A first run warms both paths, as the benchmark's rounds are.
            if usb_pair_bench.run_timed(pair.b, bulk_script, []) is None:
                raise RuntimeError("the bulk script failed on B")
            profiles = [run_profiled(pair.b, script, processes, folder, "run") for _, script, _, _ in runs]
            walls = [run_traced(pair.b, script, processes, folder, "run") for _, script, _, _ in runs]
            if None in profiles + walls:
                raise RuntimeError("a profiled run failed")
            print(f"Loopback dongle of A used on B over direct TCP (zip \"no\"); perf on every processor at "
                  f"{SAMPLES_PER_SECOND} Hz; load average {os.getloadavg()[0]:.1f}", flush=True)
            for (title, _, unit, per), profile in zip(runs, profiles):
                print_table(title, *profile, per, unit)
            names = list(processes) + ["function driver"]
            for (title, _, unit, per), wall in zip(runs, walls):
                print_wall(title, wall, per, unit, names)
            complete = True
        except (RuntimeError, OSError, subprocess.TimeoutExpired) as error:
            print(f"the pair did not run: {error}", flush=True)
        finally:
            pair.stop()
    return 0 if complete else 1


if __name__ == "__main__":
    sys.exit(main())
