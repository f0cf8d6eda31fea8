"""A serial port shared through the services of two machines beside the pty
pair it stands on alone: bytes per second from the application on B's
virtual COM7 to the device on A's real port, and the round trip of one byte
(COM7 -> device -> COM7), over a direct TCP link on the machines' LAN, as
usb_pair_bench measures a USB device (without a LAN address the services
could only meet through the relay). Rounds alternate the shared path and a pty pair
of its own, and the median ratio of each round's pair is the figure; the
rounds run again under a busy loop on every processor, which the benchmark
starts and ends itself.

    com_pair_bench.py ROOT BUILD [--smoke]

Needs root for the machines' network namespace (exits 77 without)."""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "machines"))
sys.path.insert(0, os.path.join(HERE, "..", "machines"))

import com_pair_test  # noqa: E402
import machines  # noqa: E402
import processor_load  # noqa: E402
import serial_ports  # noqa: E402
import two_machines  # noqa: E402


def throughput(write_fd, read_fd, total):
    """Bytes per second from `write_fd` to `read_fd`; 0 when some were lost."""
    block = bytes(range(256)) * 16
    started = time.monotonic()
    sent, got = 0, 0
    deadline = started + 120
    while got < total and time.monotonic() < deadline:
        if sent < total:
            try:
                sent += os.write(write_fd, block[:min(len(block), total - sent)])
            except BlockingIOError:
                pass
        try:
            got += len(os.read(read_fd, 65536))
        except BlockingIOError:
            serial_ports.select.select([read_fd], [write_fd] if sent < total else [], [], 0.01)
    return total / (time.monotonic() - started) if got == total else 0


def round_trip(near, far, count):
    """Seconds of one byte there and back; 0 when one was lost."""
    started = time.monotonic()
    for number in range(count):
        byte = bytes([number & 0xFF])
        if not serial_ports.write_all(near, byte) or serial_ports.read_exactly(far, 1, 10) != byte:
            return 0
        if not serial_ports.write_all(far, byte) or serial_ports.read_exactly(near, 1, 10) != byte:
            return 0
    return (time.monotonic() - started) / count


def alternate(rounds, figure, baseline):
    """Each round's (figure, baseline), the figure first in even rounds."""
    pairs = []
    for number in range(rounds):
        if number % 2 == 0:
            one = figure()
            pairs.append((one, baseline()))
        else:
            other = baseline()
            pairs.append((figure(), other))
    return pairs


def report(what, phases, scale, unit, bound, at_most=False):
    """Prints the quiet and loaded figures of `phases` ({"quiet", "loaded":
    [(figure, baseline)], "quiet_load", "loaded_load", "loops"}) against the
    goal, a ratio at least (or, for a time, at most) `bound`; True when
    every round measured both."""
    medians = {}
    complete = True
    for phase in ("quiet", "loaded"):
        pairs = phases[phase]
        ratios = sorted(f / b for f, b in pairs if b > 0 and f > 0)
        complete = complete and len(ratios) == len(pairs)
        figure = statistics.median(f for f, _ in pairs) / scale
        base = statistics.median(b for _, b in pairs) / scale
        spread = f"{ratios[0]:.3f} .. {ratios[-1]:.3f}" if ratios else "none"
        ratio = medians[phase] = statistics.median(ratios) if ratios else 0
        met = ratio <= bound if at_most else ratio >= bound
        line = (f"{what}, {'quiet' if phase == 'quiet' else 'under load'}: {figure:.3f} {unit} vs {base:.3f} {unit} "
                f"alone; ratio {ratio:.3f} ({spread} over {len(pairs)} rounds); goal {'at most' if at_most else 'at least'}"
                f" {bound}: {'met' if met else 'NOT met'}")
        if phase == "loaded" and medians["quiet"] and ratio:
            kept = processor_load.kept_under_load(medians["quiet"], ratio, at_most)
            line += (f"; kept {kept:.2f} of quiet (at least {processor_load.KEPT_UNDER_LOAD}): "
                     f"{'met' if kept >= processor_load.KEPT_UNDER_LOAD else 'NOT met'}; {phases['loops']} busy loops")
        print(line + f"; load average {phases[phase + '_load']:.1f}", flush=True)
    return complete


def quiet_and_loaded(rounds, loops, figure, baseline):
    """`alternate` quietly and again beside `loops` busy loops (None: one a
    processor), as `report` takes them."""
    quiet = alternate(rounds, figure, baseline)
    quiet_load = os.getloadavg()[0]
    with processor_load.BusyLoops(loops) as busy:
        loaded = alternate(rounds, figure, baseline)
        loaded_load = os.getloadavg()[0]
    return {"quiet": quiet, "loaded": loaded, "quiet_load": quiet_load, "loaded_load": loaded_load,
            "loops": busy.count}


def main():
    root, build = sys.argv[1], sys.argv[2]
    smoke = "--smoke" in sys.argv[3:]
    machines.in_own_network(lan=True)
    total = 64 * 1024 if smoke else 1024 * 1024
    trips = 20 if smoke else 300
    rounds = 1 if smoke else 7
    # The smoke run in the test suite only tries the phase: a loop on every
    # processor would slow every test that runs beside it.
    loops = 1 if smoke else None
    with machines.test_folder("velmora-com-bench-") as folder:
        pair = two_machines.Pair(root, build, folder)
        ports = alone = terminal = None
        complete = False
        try:
            pair.start_machines(lambda line: None)
            ports = serial_ports.PtyPair(os.path.join(folder, "a"))
            alone = serial_ports.PtyPair(os.path.join(folder, "b"))
            if pair.a.ksimctl("serial-add", "COM3", ports.port).returncode != 0:
                raise RuntimeError("COM3 was not added to A")
            pair.share("A", com_pair_test.PORT_ID)
            pair.use_methods(["tcp"])
            cid, answer = com_pair_test.connect_port(pair)
            virtual = os.path.join(pair.b.root, "dev", com_pair_test.VIRTUAL_NAME)
            if cid is None or not machines.wait_until(lambda: os.path.exists(virtual), 60, 0.2):
                raise RuntimeError(f"B did not connect the port: {answer}")
            terminal = serial_ports.Terminal(virtual, pair.b.root)
            terminal.set(115200, "N", 8, 1)
            pty_end = serial_ports.Terminal(alone.port)
            pty_end.set(115200, "N", 8, 1)
            # The first bytes wait for the port's settings to cross.
            round_trip(terminal.fd, ports.device, 1)
            bytes_phases = quiet_and_loaded(rounds, loops, lambda: throughput(terminal.fd, ports.device, total),
                                            lambda: throughput(pty_end.fd, alone.device, total))
            trip_phases = quiet_and_loaded(rounds, loops,
                                           lambda: round_trip(terminal.fd, ports.device, trips) * 1e6,
                                           lambda: round_trip(pty_end.fd, alone.device, trips) * 1e6)
            pty_end.close()
            complete = report("COM7 on B to the device on A's COM3, through both services", bytes_phases, 1e6,
                              "MB/s", 0.5)
            complete = report("one-byte round trip through both services", trip_phases, 1, "us", 3,
                              at_most=True) and complete
        except (RuntimeError, OSError) as error:
            print(f"the shared port did not come up: {error}", flush=True)
        finally:
            if terminal:
                terminal.close()
            pair.stop()
            for pty in (ports, alone):
                if pty:
                    pty.stop()
    return 0 if complete else 1


if __name__ == "__main__":
    sys.exit(main())
