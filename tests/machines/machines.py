"""Simulated computers for tests that run the real programs: the account
server of our own, and machines, each a machine root with its kernel host
(the simulated USB stack) and the service in console mode.

The service reaches the account server on the system's fixed ports, so
these tests run in a network namespace of their own (`in_own_network`),
which needs root, and reach nothing outside it."""

import contextlib
import ctypes
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIPPED = 77
SIGNED_IN = "StatusFlag 'SERVER_LOGGED' (#3) is set"


# The address of the namespace's own network card (`in_own_network` with
# `lan`): nodes report no loopback address, so a direct link needs one.
LAN_ADDRESS = "10.77.0.1"


def in_own_network(lan=False):
    """Runs this script again in a network namespace of its own with only
    loopback up (and, with `lan`, a card with LAN_ADDRESS whose other end
    stays in the namespace); returns when already inside. Exits SKIPPED
    without root."""
    if os.environ.get("VELMORA_OWN_NETWORK") == "1":
        return
    if os.geteuid() != 0:
        print("needs root for a network namespace of its own")
        sys.exit(SKIPPED)
    environment = dict(os.environ, VELMORA_OWN_NETWORK="1")
    setup = "ip link set lo up"
    if lan:
        setup += (f" && ip link add lan0 type veth peer name lan1 && ip addr add {LAN_ADDRESS}/24 dev lan0"
                  " && ip link set lan0 up && ip link set lan1 up")
    command = ["unshare", "--net", "--", "sh", "-c", setup + ' && exec "$0" "$@"',
               sys.executable] + sys.argv
    sys.exit(subprocess.call(command, env=environment))


class NatNetwork:
    """Two home networks behind gateways that masquerade (keeping ports) and
    drop what nobody inside asked for, joined by an outside network: named
    network namespaces "pub" (SERVER_ADDRESS), "host1" (10.1.0.2 behind
    "gw1") and "host2" (10.2.0.2 behind "gw2"). Use it with `with`: the
    namespaces and whatever runs in them go at its end."""

    SERVER_ADDRESS = "100.64.0.1"
    # Where the hole punchers send their decoy datagrams: nobody, outside.
    DECOY_ADDRESS = "100.64.0.250"

    def __init__(self):
        self.prefix = f"vp{os.getpid()}-"
        self.names = []

    def full(self, name):
        return self.prefix + name

    def __enter__(self):
        try:
            for name in ("pub", "gw1", "host1", "gw2", "host2"):
                subprocess.run(["ip", "netns", "add", self.full(name)], check=True)
                self.names.append(name)
                self.run(name, "ip link set lo up")
            pub = self.full("pub")
            script = [f"ip -n {pub} link add br0 type bridge", f"ip -n {pub} addr add {self.SERVER_ADDRESS}/24 dev br0",
                      f"ip -n {pub} link set br0 up"]
            for side in ("1", "2"):
                gateway, host = self.full("gw" + side), self.full("host" + side)
                script += [f"ip -n {gateway} link add wan type veth peer name port{side} netns {pub}",
                           f"ip -n {gateway} addr add 100.64.0.1{side}/24 dev wan", f"ip -n {gateway} link set wan up",
                           f"ip -n {pub} link set port{side} master br0 up",
                           f"ip -n {gateway} link add lan type veth peer name eth0 netns {host}",
                           f"ip -n {gateway} addr add 10.{side}.0.1/24 dev lan", f"ip -n {gateway} link set lan up",
                           f"ip -n {host} addr add 10.{side}.0.2/24 dev eth0", f"ip -n {host} link set eth0 up",
                           f"ip -n {host} route add default via 10.{side}.0.1",
                           f"ip netns exec {gateway} sysctl -qw net.ipv4.ip_forward=1"]
            subprocess.run(" && ".join(script), shell=True, check=True)
            for side in ("1", "2"):
                rules = ("table ip nat { chain post { type nat hook postrouting priority 100; oifname wan masquerade; }; }\n"
                         "table inet filter { chain input { type filter hook input priority 0; "
                         "iifname wan ct state new drop; }; }\n")
                subprocess.run(["ip", "netns", "exec", self.full("gw" + side), "nft", "-f", "-"], input=rules,
                               text=True, check=True)
        except (subprocess.CalledProcessError, OSError):
            self.__exit__(None, None, None)
            raise RuntimeError("the NAT namespaces could not be made")
        return self

    def __exit__(self, *_):
        for name in reversed(self.names):
            pids = subprocess.run(["ip", "netns", "pids", self.full(name)], capture_output=True, text=True).stdout
            for pid in pids.split():
                with contextlib.suppress(OSError):
                    os.kill(int(pid), signal.SIGKILL)
            subprocess.run(["ip", "netns", "del", self.full(name)], stderr=subprocess.DEVNULL)
        self.names = []

    def run(self, name, command):
        subprocess.run(["ip", "netns", "exec", self.full(name)] + command.split(), check=True)

    def command(self, name):
        """The words that run a program in namespace `name`."""
        return ["ip", "netns", "exec", self.full(name)]

    def inside(self, name, function):
        """`function()` run on a thread inside namespace `name` (a socket it
        makes stays there); its result."""
        result, failure = [], []

        def enter():
            try:
                libc = ctypes.CDLL(None, use_errno=True)
                with open(os.path.join("/run/netns", self.full(name))) as handle:
                    if libc.setns(handle.fileno(), 0x40000000) != 0:  # CLONE_NEWNET
                        raise OSError(ctypes.get_errno(), "setns")
                result.append(function())
            except Exception as error:  # noqa: BLE001 - handed to the caller's thread
                failure.append(error)

        thread = threading.Thread(target=enter)
        thread.start()
        thread.join()
        if failure:
            raise failure[0]
        return result[0]


@contextlib.contextmanager
def test_folder(prefix):
    """A temporary folder for one test's machines, removed at the end unless
    VELMORA_KEEP_TEST_FOLDERS is set (then its path is printed)."""
    if os.environ.get("VELMORA_KEEP_TEST_FOLDERS"):
        folder = tempfile.mkdtemp(prefix=prefix)
        print("test folder kept:", folder, flush=True)
        yield folder
        return
    with tempfile.TemporaryDirectory(prefix=prefix) as folder:
        yield folder


class Checks:
    """A test's steps, each printed as it is judged. The failed ones are kept
    with their details and times (seconds since the epoch, each step from the
    end of the one before) to be printed again at the end of a long output,
    where a reader of a failed run looks first."""

    def __init__(self):
        self.failures = []
        self._step_start = time.time()

    def __call__(self, what, condition, detail=""):
        print(("ok    " if condition else "FAIL  ") + what, flush=True)
        end = time.time()
        if not condition:
            shown = "      " + detail.replace("\n", "\n      ") if detail else ""
            self.failures.append((what, shown, self._step_start, end))
            if shown:
                print(shown, flush=True)
        self._step_start = end
        return condition

    def exit_code(self):
        """Prints the failed steps again and gives the test's exit code."""
        for what, shown, _, _ in self.failures:
            print("FAIL  " + what + ("\n" + shown if shown else ""), flush=True)
        return 1 if self.failures else 0


def wait_until(condition, seconds, step=0.1):
    """True as soon as `condition()` is; False after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def thread_stacks(pid):
    """The stacks of every thread of process `pid` (by gdb), or why not."""
    if not shutil.which("gdb"):
        return "(no gdb to show them)"
    try:
        output = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                                capture_output=True, text=True, timeout=120).stdout
    except subprocess.TimeoutExpired:
        return "(gdb did not answer)"
    # The threads and their frames in the project's own code.
    return "\n".join(line for line in output.splitlines()
                     if line.startswith("Thread ") or (" at /" in line and " at /usr/" not in line))


LOG_STAMP = re.compile(r"^\d{8}\.\d{6}\.\d{3}")


def log_stamp(seconds):
    """The logs' time stamp of a moment, comparable as text."""
    return time.strftime("%Y%m%d.%H%M%S", time.localtime(seconds)) + f".{int(seconds % 1 * 1000):03d}"


def stamp_seconds(stamp):
    """The moment (seconds since the epoch) of a logs' time stamp."""
    return time.mktime(time.strptime(stamp[:15], "%Y%m%d.%H%M%S")) + int(stamp[16:19]) / 1000


# Every program started here, in the order they started: whoever started
# them can stop what is left after a failed step (`stop_left`).
STARTED = []


def stop_left(say, but=()):
    """Stops every started program still running, the newest first, saying
    each, except those of `but`; whether each ended by itself once told
    (none had to be killed)."""
    left = [program for program in reversed(STARTED) if program.process.poll() is None and program not in but]
    ended = True
    for program in left:
        say(f"stopping {program.name} (pid {program.process.pid}), left running")
        ended = program.stop() is not None and ended
    return ended


def takes_stop_signal(pid):
    """Whether process `pid` blocks SIGTERM (in its first thread) or
    catches it: then a SIGTERM stops it in order instead of killing it."""
    bit = 1 << (signal.SIGTERM - 1)
    try:
        with open(f"/proc/{pid}/status") as status:
            masks = [int(line.split()[1], 16) for line in status if line.startswith(("SigBlk:", "SigCgt:"))]
    except OSError:
        return False
    return any(mask & bit for mask in masks)


# The signals that end a test or demo whose handler raises to stop it.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


@contextlib.contextmanager
def stop_signals_held():
    """Holds the handlers of the stop signals back until the block is done,
    then handles a signal that came meanwhile. A handler that raises inside
    a program's start (after the fork, before the program is recorded)
    would leave the program running, known to nobody. Only the main thread
    runs handlers, and only those of our own are held: an ignored or
    default signal stays as it is for the program started."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    came = []
    held = {number: signal.getsignal(number) for number in STOP_SIGNALS if callable(signal.getsignal(number))}
    for number in held:
        signal.signal(number, lambda number, _frame: came.append(number))
    try:
        yield
    finally:
        for number, handler in held.items():
            signal.signal(number, handler)
        if came:
            signal.raise_signal(came[0])


def run_tool(command, input=None, capture_output=False, timeout=None, check=False, **options):
    """subprocess.run for a tool of a machine's step (the same arguments),
    with the stop signals held while the tool starts: a handler raising
    inside the start would leave it running unseen. Once started, a stop
    kills it, as subprocess.run does."""
    if capture_output:
        options.update(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if input is not None:
        options["stdin"] = subprocess.PIPE
    process = None
    try:
        with stop_signals_held():
            process = subprocess.Popen(command, **options)
        stdout, stderr = process.communicate(input, timeout=timeout)
    except BaseException:
        if process is not None:
            process.kill()
            process.communicate()
        raise
    result = subprocess.CompletedProcess(command, process.returncode, stdout, stderr)
    if check:
        result.check_returncode()
    return result


class Program:
    """A started program whose output is gathered line by line. With
    `stops_in_order`, the program takes SIGTERM to stop in order once it
    set itself up, and its stop waits until it does: a SIGTERM just after
    the start (a demo ended while it starts one) would kill it."""

    def __init__(self, command, environment=None, log=None, stops_in_order=False, takes_input=False):
        # `takes_input`: its input is a pipe that `tell` writes to (else it
        # reads the caller's).
        self.command = command
        self.stops_in_order = stops_in_order
        self.name = os.path.basename(next((word for word in command if os.path.isabs(word)), command[0]))
        self.lines = []
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        with stop_signals_held():
            # Its log is there exactly when it was started: a demo's stop
            # tells from it whether a step cut short had started it.
            self._log = open(log, "w") if log else None
            # A session of its own: a Ctrl+C meant for the test or demo
            # reaches the program only through the stop of whoever started it.
            self.process = subprocess.Popen(command, env=environment, stdout=subprocess.PIPE,
                                            stdin=subprocess.PIPE if takes_input else None,
                                            stderr=subprocess.STDOUT, text=True, errors="replace",
                                            start_new_session=True)
            self._reader.start()
            STARTED.append(self)

    def _read(self):
        for line in self.process.stdout:
            if self._log:
                self._log.write(line)
                self._log.flush()
            with self._changed:
                self.lines.append(line)
                self._changed.notify_all()

    def output(self):
        with self._changed:
            return "".join(self.lines)

    def tell(self, text):
        """Writes `text` to the program's input (see `takes_input`); False
        once it no longer reads it."""
        try:
            self.process.stdin.write(text)
            self.process.stdin.flush()
            return True
        except (BrokenPipeError, OSError, ValueError):
            return False

    def output_between(self, start, end, limit):
        """The first `limit` lines of the output stamped from `start` to
        `end` (seconds since the epoch; a log line begins with its local
        time, as "20261218.103356.459"), with the unstamped lines that
        continue them."""
        first, last = log_stamp(start), log_stamp(end)
        taken, within = [], False
        with self._changed:
            for line in self.lines:
                stamp = LOG_STAMP.match(line)
                if stamp:
                    within = first <= stamp.group(0) <= last
                if within:
                    taken.append(line)
                    if len(taken) == limit:
                        break
        return "".join(taken)

    def wait_for(self, text, seconds):
        """The first line holding `text` (or matching it, when a pattern),
        or None after `seconds` or once the program ended without it."""
        deadline = time.monotonic() + seconds
        with self._changed:
            while True:
                for line in self.lines:
                    if (text.search(line) if isinstance(text, re.Pattern) else text in line):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.process.poll() is not None and not self._reader.is_alive()):
                    return None
                self._changed.wait(min(remaining, 0.5))

    def stop(self, seconds=60):
        """SIGTERM, then the exit code (None when it had to be killed)."""
        if self.stops_in_order:
            wait_until(lambda: self.process.poll() is not None or takes_stop_signal(self.process.pid), seconds, 0.02)
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            # Where it hangs is what the failure needs to say.
            print(f"{os.path.basename(self.command[0])} did not end within {seconds} s after SIGTERM; its threads:\n"
                  + thread_stacks(self.process.pid), flush=True)
            self.process.kill()
            self.process.wait()
            code = None
        self._reader.join(timeout=30)
        if self._log:
            self._log.close()
        return code


class AccountServer:
    """The account server of our own on loopback, driven through its control
    socket (one JSON object per line each way)."""

    def __init__(self, build, folder, bind="127.0.0.1", prefix=()):
        self.folder = folder
        self.program = os.path.join(build, "tools", "account-server", "account-server")
        self.control = os.path.join(folder, "control")
        os.makedirs(folder, exist_ok=True)
        self.root_pem = os.path.join(folder, "ca", "root.pem")
        # The nodes check the server's name against the host they reach it by.
        names = ["--bind", bind] + ([] if bind == "127.0.0.1" else ["--host", bind])
        # Its log lines are kept for a failure: a demo's reader needs none.
        made = run_tool([self.program] + names + ["--ca-dir", os.path.join(folder, "ca"), "init-ca"],
                        capture_output=True, text=True)
        if made.returncode != 0:
            raise RuntimeError("the account server's certificates were not made:\n" + made.stdout + made.stderr)
        # The server checks the node's signed forms with the key the build gave the service.
        key_file = os.path.join(folder, "signing-key")
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            key = next(line.split("=", 1)[1].strip() for line in cache
                       if line.startswith("VELMORA_REQUEST_SIGNING_KEY:"))
        with open(os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as out:
            out.write(key + "\n")
        self.server = Program(list(prefix) + [self.program] + names + ["--ca-dir", os.path.join(folder, "ca"),
                               "--state-file", os.path.join(folder, "state.json"), "--signing-key-file", key_file,
                               "--control", "unix:" + self.control, "run"],
                              log=os.path.join(folder, "server.log"), stops_in_order=True)
        if not wait_until(lambda: os.path.exists(self.control), 30):
            raise RuntimeError("the account server did not start:\n" + self.server.output())

    def call(self, request):
        with socket.socket(socket.AF_UNIX) as link:
            link.settimeout(60)
            link.connect(self.control)
            link.sendall(json.dumps(request).encode() + b"\n")
            return json.loads(link.makefile().readline())

    def add_account(self, email, password):
        if not self.call({"op": "account", "email": email, "password": password})["ok"]:
            raise RuntimeError("the account " + email + " was not made")

    def node(self, nid):
        """The server's record of one node, without secrets."""
        for node in self.call({"op": "state"})["state"].get("nodes", []):
            if node.get("nid") == nid:
                return node
        return None

    def stop(self):
        return self.server.stop()


class Machine:
    """One simulated computer: a machine root whose drivers the setup tool
    installed, its kernel host with a simulated USB controller, and the
    service in console mode."""

    def __init__(self, build, folder, usb_ports=4, prefix=(), name=None, processors=None):
        # `prefix`: the words that run the service (and the enrolment) in
        # the machine's network, when it has one of its own. `name`: the
        # computer's name, which its node reports (else the host's).
        # `processors`: the host's processors the machine's programs run on
        # (else any).
        self.pinning = ["taskset", "-c", ",".join(map(str, sorted(processors)))] if processors else []
        self.prefix = self.pinning + list(prefix)
        self.build = build
        self.folder = folder
        self.root = os.path.join(folder, "machine")
        os.makedirs(os.path.join(self.root, "ssl"), exist_ok=True)
        self.environment = dict(os.environ, VELMORA_MACHINE=self.root)
        self.write_hardware()
        if name:
            self.set_computer_name(name)
        # The host runs before the drivers are installed, as on a computer:
        # its hub driver makes the USB class key that the hub filter joins,
        # and the setup tool attaches the filter to the hubs that are there.
        self.usb_ports = usb_ports
        self.boots = 0
        self.boot()
        self.install_drivers()
        # Every service started on the machine, the one running now last.
        self.services = []
        self.gui_port = None

    def boot(self):
        """Starts the kernel host, as the computer starts; a host started
        again logs beside the one before."""
        self.boots += 1
        log = "host.log" if self.boots == 1 else f"host-{self.boots}.log"
        self.host = Program(self.pinning + [self.tool("platform/kernel/host/ksim-host"), "--machine", self.root,
                             "--usb", str(self.usb_ports)], self.environment, os.path.join(self.folder, log),
                            stops_in_order=True)
        if not wait_until(lambda: self.ksimctl("list").returncode == 0, 30):
            raise RuntimeError("the kernel host did not start:\n" + self.host.output())

    def restart(self, server):
        """Stops the service and the kernel host and starts both again, as a
        restart of the computer does (its devices stay in their ports: the
        kernel host plugs them in again); whether both had stopped
        cleanly."""
        stopped = self.stop()
        self.boot()
        self.start_service(server)
        return stopped

    @property
    def service(self):
        """The service started last, or None before the first."""
        return self.services[-1] if self.services else None

    def write_hardware(self):
        """The machine's own hardware, so that two machines of one host have
        two hardware ids (the account server takes one for one node): a
        network adapter whose address comes from the machine's folder."""
        hardware = os.path.join(self.root, "hardware")
        device = "sys/devices/pci0000:00/0000:00:03.0"
        interface = os.path.join(hardware, device, "net", "eth0")
        os.makedirs(interface, exist_ok=True)
        os.makedirs(os.path.join(hardware, "kernel"), exist_ok=True)
        os.makedirs(os.path.join(hardware, "sys", "bus", "pci"), exist_ok=True)
        octets = hashlib.sha256(os.path.abspath(self.root).encode()).digest()[:5]
        for name, content in (("type", "1"), ("address", "02:" + ":".join(f"{b:02x}" for b in octets)),
                              ("addr_len", "6")):
            with open(os.path.join(interface, name), "w") as out:
                out.write(content + "\n")

        def link(path, target):
            full = os.path.join(hardware, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            os.symlink(os.path.relpath(os.path.join(hardware, target), os.path.dirname(full)), full)

        link(os.path.join(device, "net", "eth0", "device"), device)
        link(os.path.join(device, "subsystem"), "sys/bus/pci")
        link("sys/class/net/eth0", os.path.join(device, "net", "eth0"))

    def tool(self, path):
        return os.path.join(self.build, path)

    def install_drivers(self):
        """Installs the drivers as the product's installer does: the setup
        tool, named for the product's client token, from the packages beside
        it (the hub filter's once it is built)."""
        product = os.path.join(self.folder, "product")
        os.makedirs(product, exist_ok=True)
        packages = self.tool("setup/driver-setup")
        for package in ("UsbStub.inf", "ndrk.inf"):
            shutil.copy(os.path.join(packages, package), product)
        shutil.copy(self.tool("drivers/pemk/nodrak.sys"), product)
        if os.path.exists(self.tool("drivers/kesmet/kesmet.sys")):
            shutil.copy(self.tool("drivers/kesmet/kesmet.sys"), product)
        tool = os.path.join(product, "rigwell_velmora")
        shutil.copy(os.path.join(packages, "rigwell"), tool)
        result = run_tool([tool], capture_output=True, text=True, env=self.environment)
        if "Virtual Usb Hub installation succeed." not in result.stdout:
            raise RuntimeError("the drivers were not installed:\n" + result.stdout + result.stderr)

    def set_computer_name(self, name):
        """Records the computer's name in the machine's registry, where the
        system's computer-name call reads it."""
        run_tool([self.tool("platform/registry/velmora-reg"), "add",
                  "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "/v", "ComputerName",
                  "/t", "REG_SZ", "/d", name, "/f"], check=True, capture_output=True, env=self.environment)

    def set_setting(self, name, text):
        """Sets the product's setting `name` (a text) in the machine's
        registry."""
        run_tool([self.tool("platform/registry/velmora-reg"), "add", "HKLM\\Software\\Nembris\\Velmora", "/v",
                  name, "/t", "REG_SZ", "/d", text, "/f"], check=True, capture_output=True,
                  env=self.environment)

    def ksimctl(self, *words):
        return run_tool([self.tool("tools/ksimctl/ksimctl"), "--machine", self.root] + list(words),
                        capture_output=True, text=True, env=self.environment)

    def start_service(self, server):
        """Starts the service trusting `server`'s certificates; the port of
        its control endpoint."""
        shutil.copy(server.root_pem, os.path.join(self.root, "ssl", "root.pem"))
        # A restarted service logs beside the one before it.
        log = "service.log" if not self.services else f"service-{len(self.services) + 1}.log"
        self.services.append(Program(self.prefix + [self.tool("daemon/win/velmora"), "console"], self.environment,
                                     os.path.join(self.folder, log), stops_in_order=True))
        line = self.service.wait_for(re.compile(r"Control::Host successfully launched at 127\.0\.0\.1:(\d+)\."), 60)
        if not line:
            raise RuntimeError("the service did not start:\n" + self.service.output())
        self.gui_port = int(re.search(r":(\d+)\.", line).group(1))

    def enrol(self, email, password):
        """Enrols the node as the desktop client would; waits until its session
        signed in."""
        result = run_tool(self.prefix + [self.tool("tools/enrol-node/velmora-enrol"), email],
                          capture_output=True, text=True,
                          env=dict(self.environment, VELMORA_ENROL_PASSWORD=password))
        if result.returncode != 0:
            raise RuntimeError("the node was not enrolled: " + result.stderr)
        if not self.service.wait_for(SIGNED_IN, 60):
            raise RuntimeError("the session did not sign in:\n" + self.service.output()[-20000:])

    def stop(self):
        """Stops the service, then the host; True when both ended cleanly
        (a service told to stop while it starts is sent the signal once it
        takes it, so it too ends with 0)."""
        service_code = self.service.stop() if self.service else 0
        self.ksimctl("shutdown")
        host_code = self.host.stop()
        self.exit_codes = (service_code, host_code)
        return service_code == 0 and host_code == 0


def desktop_link(root, port):
    """A link to a service's control endpoint, as the desktop client's
    (daemon/win/testing/desktop_client.py), reading quietly."""
    sys.path.insert(0, os.path.join(root, "daemon", "win", "testing"))
    import desktop_client
    return desktop_client.Link(port, quiet=True)


def ask(link, message, seconds=20):
    """Sends `message` and gives its answer (same tag, with "err"), or None."""
    link.send(message)
    deadline = time.monotonic() + seconds
    while True:
        received = link.receive(deadline)
        if received is None:
            return None
        if received.get("tag") == str(message["tag"]) and "err" in received:
            return received
