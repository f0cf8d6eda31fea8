"""The pair shares its dongle while a stranger floods it: a node of another
account, signed in to the same account server with a certificate of its
own (velmora-stranger), holds silent connections and partial TLS hellos on
both services' peer ports from many addresses (the pair's own among them),
sprays TLS handshakes naming the pair's links, holds idle connections to the
relay and claims the pair's relayed sides with wrong secrets. Meanwhile B
connects A's dongle over TCP, reverse TCP and the relay: each connect
succeeds (within three tries: a link the listener refuses while the
stranger's young set-ups fill it is tried again) and the script gives A's
local results, and neither service grows
past a stated bound of threads and resident memory over its quiet figures
(read from /proc), nor does the relay hand the stranger a side.

    flood_test.py ROOT BUILD"""

import os
import re
import sys
import threading
import time

import machines
import two_machines

STRANGER_EMAIL = "stranger@velmora.test"
STRANGER_PASSWORD = "stranger-password"
STRANGER_HID = "STRANGER-HID"
# The account server's TLS and relay ports: its defaults, which the nodes
# reach it on.
SERVER_TLS_PORT = 12063
RELAY_PORT = 12065
METHODS = ["tcp", "reverse_tcp", "relay"]
# The stranger's source addresses: the pair's own (its links come from
# there), loopback's first, and more of loopback's, so that it holds more
# than one address's share of every bound.
SOURCES = [machines.LAN_ADDRESS, "127.0.0.1"] + [f"127.0.1.{n}" for n in range(1, 31)]
# What one stranger may cost a service over its quiet figures, whatever it
# holds: the listener's 32 TLS set-up places take a thread each and the 32
# links waiting for their handshake two each (a stranger's links never wait:
# no ticket expects its certificate); the rest is room for set-ups being
# closed and the pair's own link. The service before these bounds grew by
# thousands of threads and more than a GiB.
THREAD_BOUND = 32 + 2 * 32 + 64
MEMORY_BOUND_KIB = 128 * 1024
HELD_LINE = re.compile(r"^held peer=(\d+) own=(\d+) relay=(\d+); opened peer=(\d+) relay=(\d+); "
                       r"tls=(\d+) sprayed=(\d+) claims=(\d+) taken=(\d+)")
MOST_HELD_LINE = re.compile(r"^most held peer=(\d+) relay=(\d+)")


def figures(pid):
    """(threads, resident KiB) of process `pid`, from /proc."""
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, rest = line.partition(":")
            values[name] = rest.split()
    return int(values["Threads"][0]), int(values["VmRSS"][0])


class Sampler:
    """The most threads and resident memory each service had while it ran,
    read every quarter second."""

    def __init__(self, pids):
        self.pids = pids
        self.most = {name: (0, 0) for name in pids}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.25):
            self.sample()

    def sample(self):
        for name, pid in self.pids.items():
            threads, resident = figures(pid)
            most = self.most[name]
            self.most[name] = (max(most[0], threads), max(most[1], resident))

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)
        self.sample()
        return self.most


# Connects under the flood: a link that comes while the stranger's set-ups
# fill every place of a listener, none silent and none older than a second,
# is refused (the listener's rule), and the pair connects again, as its
# user would; what the flood must not do is keep it out.
FLOODED_TRIES = 3


def connect_round(pair, check, local, method, case, tries=1):
    """B connects A's dongle by `method` (up to `tries` times while the
    link is refused), runs the script and disconnects; the connect's
    seconds (None when it failed) and the connection's id."""
    if not check(case + f"the server takes the method {method}", pair.use_methods([method])):
        return None, None
    started = time.monotonic()
    for tried in range(1, tries + 1):
        connection = pair.connect("no")
        if connection.cid is not None or (connection.answer or {}).get("err") != "tcp_error" or tried == tries:
            break
        print(f"{case}connect over {method} refused ({connection.answer}); trying again", flush=True)
        time.sleep(1)
    took = time.monotonic() - started
    if not check(case + f"B connects A's dongle over {method}", connection.cid is not None, str(connection.answer)):
        return None, None
    remote = pair.b.script(pair.script_file)
    check(case + "the script on B gives A's local results", remote.ok and remote.lines == local.lines, remote.output)
    check(case + "B disconnects and the virtual device goes",
          pair.disconnect(connection) and machines.wait_until(lambda: not pair.b.has_function_device(), 30, 0.3))
    check(case + "A's port is back with its own driver", *pair.a.script_gives(pair.script_file, local.lines, 30, 1))
    return took, connection.cid


def start_stranger(pair, build, folder, first_link):
    """Registers the stranger's account and node, and starts its flood of
    the pair (the links it names from `first_link` on); the program."""
    tool = os.path.join(build, "tests", "machines", "velmora-stranger")
    pair.server.add_account(STRANGER_EMAIL, STRANGER_PASSWORD)
    key_file = os.path.join(folder, "stranger.key")
    made = machines.subprocess.run([tool, "request", STRANGER_HID, key_file], capture_output=True, text=True)
    if made.returncode != 0:
        raise RuntimeError("the stranger's request was not made: " + made.stderr)
    registered = pair.server.call({"op": "register", "email": STRANGER_EMAIL, "hid": STRANGER_HID,
                                   "name": "STRANGER", "csr": made.stdout})
    if not registered.get("ok"):
        raise RuntimeError(f"the stranger's node was not registered: {registered}")
    identity = os.path.join(folder, "stranger.pem")
    with open(os.open(identity, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as out:
        out.write(registered["certificate"])
        with open(key_file) as key:
            out.write(key.read())
    peer_ports = []
    for name in ("A", "B"):
        addresses = sorted(pair.server.node(pair.nid[name]).get("addr", {}))
        peer_ports += ["--peer", addresses[0].rsplit(":", 1)[1]]
    sources = [word for source in SOURCES for word in ("--source", source)]
    command = [tool, "flood", "--root", pair.server.root_pem, "--identity", identity, "--email", STRANGER_EMAIL,
               "--hid", STRANGER_HID, "--server-port", str(SERVER_TLS_PORT), "--relay", str(RELAY_PORT),
               "--own-address", machines.LAN_ADDRESS,
               "--nodes", f"{pair.nid['A']},{pair.nid['B']}", "--links", f"{first_link},60", "--seconds", "200"]
    stranger = machines.Program(command + peer_ports + sources, log=os.path.join(folder, "stranger.log"),
                                takes_input=True)
    return stranger, registered["nid"]


def held_counts(stranger):
    """The stranger's last "held" line as numbers, or None."""
    lines = [HELD_LINE.match(line) for line in stranger.output().splitlines()]
    found = [line for line in lines if line]
    return [int(value) for value in found[-1].groups()] if found else None


def run(root, build, folder, check):
    os.makedirs(folder)
    pair = two_machines.Pair(root, build, folder)
    stranger = None
    try:
        pair.start(print)
        pids = {"A": pair.a.service.process.pid, "B": pair.b.service.process.pid}
        local = pair.a.script(pair.script_file)
        if not check("the script runs on A's dongle locally", local.ok, local.output):
            return
        quiet_times, cids = {}, []
        for method in METHODS:
            quiet_times[method], cid = connect_round(pair, check, local, method, "[quiet] ")
            cids.append(int(cid or 0))
        quiet = {name: figures(pid) for name, pid in pids.items()}

        stranger, stranger_nid = start_stranger(pair, build, folder, max(cids) + 1)
        check("the stranger signs in with its own certificate", stranger.wait_for("signed in", 60) is not None,
              stranger.output()[-3000:])
        check("the account server lists the stranger's node online",
              machines.wait_until(lambda: stranger_nid in pair.server.call({"op": "state"})["state"].get("online", []),
                                  30, 0.2))
        # Flooding in full once it holds set-up places of the pair's own
        # address and connections to the relay. It cannot count on holding
        # all eight: when its other addresses fill a listener, the address
        # holding the most places (the pair's, then) gives way first, and on
        # a slow machine that is most of the time.
        check("the stranger holds links to the services and the relay, and places of the pair's address",
              stranger.wait_for(re.compile(r"^held peer=[1-9]\d* own=[1-9] relay=[1-9]"), 60) is not None,
              stranger.output()[-3000:])
        sampler = Sampler(pids)
        flooded_times = {}
        for method in METHODS:
            flooded_times[method], _ = connect_round(pair, check, local, method, "[flooded] ", FLOODED_TRIES)
        most = sampler.stop()
        during = held_counts(stranger)
        stranger.tell("stop\n")
        line = stranger.wait_for(MOST_HELD_LINE, 30)
        final = MOST_HELD_LINE.match(line) if line else None

        for name in pids:
            print(f"service of {name}: quiet {quiet[name][0]} threads, {quiet[name][1]} KiB resident; "
                  f"under the flood at most {most[name][0]} threads, {most[name][1]} KiB")
            check(f"{name}'s service stays within {THREAD_BOUND} threads over its quiet figure under the flood",
                  most[name][0] <= quiet[name][0] + THREAD_BOUND, f"{quiet[name][0]} -> {most[name][0]}")
            check(f"{name}'s service stays within {MEMORY_BOUND_KIB // 1024} MiB over its quiet resident memory",
                  most[name][1] <= quiet[name][1] + MEMORY_BOUND_KIB, f"{quiet[name][1]} -> {most[name][1]} KiB")
        for method in METHODS:
            print(f"connect over {method}: {quiet_times[method]} s quiet, {flooded_times[method]} s under the flood")
        print(f"the stranger, as the pair's last round ended: {during}")
        if final:
            print(f"the stranger held at most {final.group(1)} links to the services' peer ports and "
                  f"{final.group(2)} to the relay at once")
        check("the stranger sprayed handshakes and claimed relay sides", during is not None and during[6] > 0
              and during[7] > 0, str(during))
        check("the relay gave the stranger no side", during is not None and during[8] == 0, str(during))
    except (RuntimeError, OSError) as error:
        check("the pair ran its steps", False, str(error))
    finally:
        if stranger:
            stranger.tell("stop\n")
            stranger.stop()
        clean = pair.stop()
    pair.check_stopped(check, clean)
    if check.failures and stranger:
        print("--- the stranger ---\n" + stranger.output()[-5000:])


def main():
    root, build = sys.argv[1], sys.argv[2]
    machines.in_own_network(lan=True)
    # Under AddressSanitizer freed blocks wait in a quarantine of up to 256
    # MiB before they are reused, which the resident figure counts: a small
    # one keeps that figure about what the services hold.
    os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16"
    check = machines.Checks()
    with machines.test_folder("velmora-flood-") as folder:
        run(root, build, os.path.join(folder, "pair"), check)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
