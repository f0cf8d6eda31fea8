"""Two simulated machines signed in to one account server of our own: A with
the loopback dongle on its root port 1, B that connects it. The two-machine
tests and the main command's demo use it.

Run alone, it is the demo (scripts/run runs it): it starts everything,
shares the dongle from A, connects it on B, runs the function driver's
script on B's virtual device, prints each step and the result, and stops
everything it started, in order, however it ends: Ctrl+C, SIGTERM, SIGHUP,
a closed output, or a failed step. With --signed-in it stops short after
both machines signed in (and waits the same), which is quicker.

    two_machines.py ROOT BUILD FOLDER [--signed-in]"""

import collections
import json
import os
import re
import select
import signal
import subprocess
import sys
import threading
import time

import machines

EMAIL = "pair@velmora.test"
PASSWORD = "pair-password"
DONGLE_SERIAL = "SIM0001"
DONGLE_ID = "USB/VID_1234&PID_5678&REV_0100&SN_SIM0001"
DONGLE_HARDWARE_ID = "USB\\VID_1234&PID_5678&REV_0100"
DONGLE_HARDWARE_IDS = [DONGLE_HARDWARE_ID, "USB\\VID_1234&PID_5678"]
DONGLE_PORT = "USBPORT/1:1"
# Descriptors, configuration, vendor OUT then IN, 4 KiB and 2 MiB in bulk,
# then four numbered 64 KiB OUTs read back by four INs in flight at once.
SCRIPT = """device-descriptor
configuration-descriptor
select-configuration
vendor-out 0x02 000102030405060708090a0b0c0d0e0f
vendor-in 0x01 16
bulk-out 0x01 4096
bulk-in 0x81 4096
bulk-out 0x01 2097152
bulk-in 0x81 2097152
bulk-stream 0x01 65536 4 4
bulk-stream 0x81 65536 4 4
"""

# The computers' names, which their nodes report: the desktop client's node
# headers and the services' logs tell the two apart by them.
NAMES = {"A": "MACHINE-A", "B": "MACHINE-B"}

# What a service logs when a device transport takes its connection's key.
KEY_TAKEN = "set & enable encryption key"

ScriptRun = collections.namedtuple("ScriptRun", "ok lines output")
VirtualDevice = collections.namedtuple("VirtualDevice", "instance hardware_ids location device_id")
Connection = collections.namedtuple("Connection", "cid answer")
Stopped = collections.namedtuple("Stopped", "ok detail")


class PairMachine(machines.Machine):
    """A machine of the pair, with what the pair's steps read and run."""

    def function_driver(self, *words):
        """The command of the function driver's script tool on this machine,
        with `words` after it."""
        return self.pinning + [self.tool("tools/ksimfn/ksimfn"), "--machine", self.root, *words]

    def script(self, script_file):
        """The function driver's script on this machine's newest device of
        that driver (A's dongle, or B's virtual device)."""
        result = machines.run_tool(self.function_driver(script_file),
                                   capture_output=True, text=True, env=self.environment, timeout=120)
        lines = result.stdout.splitlines()
        succeeded = all(" status=0x00000000 usbd=0x00000000" in line for line in lines)
        return ScriptRun(result.returncode == 0 and len(lines) == SCRIPT.count("\n") and succeeded, lines,
                         result.stdout + result.stderr)

    def script_gives(self, script_file, lines, seconds, step):
        """Runs the script until it gives `lines`: (True, "") as soon as it
        does, else (False, what the last run printed) after `seconds`."""
        runs = []

        def gives():
            runs.append(self.script(script_file))
            return runs[-1].lines == lines
        if machines.wait_until(gives, seconds, step):
            return True, ""
        return False, f"{len(runs)} runs, the last:\n" + (runs[-1].output if runs else "")

    def has_function_device(self):
        """Whether a device of the function driver is present (an empty
        script opens it and runs nothing)."""
        return machines.run_tool(self.function_driver("-"), input="",
                                 capture_output=True, text=True, env=self.environment, timeout=60).returncode == 0

    def location(self):
        """The location strings of this machine's newest device of the
        function driver (its PDO's location interface), or None."""
        result = machines.run_tool(self.function_driver("--location"),
                                   capture_output=True, text=True, env=self.environment, timeout=60)
        return result.stdout.splitlines() if result.returncode == 0 else None

    def registry(self, key):
        """`velmora-reg query KEY /s` as {key: {value name: data text}}."""
        result = machines.run_tool([self.tool("platform/registry/velmora-reg"), "query", key, "/s"],
                                   capture_output=True, text=True, env=self.environment)
        keys, current = {}, None
        for line in result.stdout.splitlines():
            if line.startswith("HKEY_"):
                current = keys.setdefault(line.strip(), {})
            elif current is not None and line.strip():
                parts = re.split(r"\s{4}", line.strip(), maxsplit=2)
                if len(parts) == 3:
                    current[parts[0]] = parts[2]
                elif len(parts) == 2:
                    current[parts[0]] = ""
        return keys

    def virtual_device(self, hardware_id):
        """The device node whose first hardware id is `hardware_id`, while a
        device of the function driver is present (the registry keeps the
        nodes of absent devices), or None."""
        if not self.has_function_device():
            return None
        for key, values in self.registry(r"HKLM\SYSTEM\CurrentControlSet\Enum\USB").items():
            ids = [part for part in values.get("HardwareID", "").split("\\0") if part]
            if ids and ids[0] == hardware_id:
                instance = key.split("\\Enum\\", 1)[1]
                return VirtualDevice(instance, ids, self.location(), device_id_of(ids, instance))
        return None

    def ledger(self):
        return self.ksimctl("ledger").stdout


def device_id_of(hardware_ids, instance):
    """The service's id text of a USB device from its first hardware id
    "USB\\VID_v&PID_p&REV_r" and its instance path ending in its serial:
    "USB/VID_v&PID_p&REV_r&SN_serial"."""
    if not hardware_ids or not hardware_ids[0].startswith("USB\\"):
        return None
    return "USB/" + hardware_ids[0][4:] + "&SN_" + instance.rsplit("\\", 1)[-1]


def split_processors():
    """The host's processors in two halves, one a machine, as two computers
    have processors of their own; (None, None) with fewer than four."""
    processors = sorted(os.sched_getaffinity(0))
    if len(processors) < 4:
        return None, None
    half = len(processors) // 2
    return processors[:half], processors[half:]


class Pair:
    """With `network` (a machines.NatNetwork), the server runs outside and
    A and B each behind a gateway of its own; otherwise all run on the
    test's network."""

    def __init__(self, root, build, folder, network=None, own_processors=False):
        self.root, self.build, self.folder, self.network = root, build, folder, network
        self.processors = split_processors() if own_processors else (None, None)
        self.server = self.a = self.b = None
        self.links = {}
        self.tags = iter(range(1, 1 << 30))
        self.script_file = os.path.join(folder, "script.txt")
        with open(self.script_file, "w") as out:
            out.write(SCRIPT)

    def start(self, say):
        """Starts the server and both machines, plugs the dongle into A and
        lets A share it; `say` gets a line per step."""
        self.start_machines(say)
        self.dongle_file = os.path.join(self.folder, "dongle.json")
        with open(self.dongle_file, "w") as out:
            json.dump({"model": {"kind": "loopback", "params": {}}, "vendor_id": 0x1234, "product_id": 0x5678}, out)
        plugged = self.plug_dongle()
        if plugged.returncode != 0:
            raise RuntimeError("the dongle was not plugged: " + plugged.stdout + plugged.stderr)
        say(f"dongle plugged into A at {DONGLE_PORT}")
        self.share("A", DONGLE_ID)
        say(f"A shares {DONGLE_ID}")

    def share(self, name, device_id):
        """Once `name`'s service lists the device, unlocks it and waits until
        the account server lists it too."""
        if not machines.wait_until(lambda: device_id in self.local_devices(name), 30, 0.3):
            raise RuntimeError(f"{name}'s service does not list {device_id}: " + str(self.local_devices(name)))
        answer = self.ask(name, {"cmd": "set_access_device", "devid": device_id, "st": "onl"})
        if not answer or answer.get("err") != "OK":
            raise RuntimeError(f"{name} did not unlock {device_id}: " + str(answer))
        if not machines.wait_until(lambda: device_id in (self.server.node(self.nid[name]) or {}).get("devs", {}),
                                   30, 0.3):
            raise RuntimeError(f"the account server does not list {name}'s {device_id}")

    def start_machines(self, say):
        """Starts the server and both machines with their services signed in
        to one account."""
        network = self.network
        server_folder = os.path.join(self.folder, "server")
        say("starting the account server")
        if network:
            self.server = machines.AccountServer(self.build, server_folder, network.SERVER_ADDRESS,
                                                 network.command("pub"))
        else:
            self.server = machines.AccountServer(self.build, server_folder)
        say("account server started")
        self.server.add_account(EMAIL, PASSWORD)
        say("starting machines A and B (kernel hosts, drivers)")
        self.a = PairMachine(self.build, os.path.join(self.folder, "a"),
                             prefix=network.command("host1") if network else (), name=NAMES["A"],
                             processors=self.processors[0])
        self.b = PairMachine(self.build, os.path.join(self.folder, "b"),
                             prefix=network.command("host2") if network else (), name=NAMES["B"],
                             processors=self.processors[1])
        say(f"machines A and B started as {NAMES['A']} and {NAMES['B']} (kernel hosts, drivers installed)")
        for name, machine in (("A", self.a), ("B", self.b)):
            if network:
                machine.set_setting("master_host", network.SERVER_ADDRESS)
                machine.set_setting("natt_decoy_ip", network.DECOY_ADDRESS)
            say(f"starting the service of {name} and signing it in")
            machine.start_service(self.server)
            machine.enrol(EMAIL, PASSWORD)
            self.link_to(name)
            say(f"service of {name} signed in")
        self.nid = {name: self.ask(name, {"cmd": "get_local_list_dev"})["nid"] for name in ("A", "B")}

    def link_to(self, name):
        """A desktop client's link to `name`'s service, made in its network."""
        machine = self.machine(name)
        make = lambda: machines.desktop_link(self.root, machine.gui_port)  # noqa: E731
        self.links[name] = self.network.inside("host1" if name == "A" else "host2", make) if self.network else make()

    def ask(self, name, message, seconds=60):
        """The final answer of `name`'s service to `message` (an "ACK" is
        passed over), or None."""
        message = dict(message, tag=next(self.tags))
        link = self.links[name]
        link.send(message)
        deadline = machines.time.monotonic() + seconds
        while True:
            received = link.receive(deadline)
            if received is None:
                return None
            if received.get("tag") == str(message["tag"]) and received.get("err") not in (None, "ACK"):
                return received

    def receive_until(self, name, accept, seconds):
        """The first message on `name`'s link that `accept` takes, or None."""
        deadline = machines.time.monotonic() + seconds
        while True:
            received = self.links[name].receive(deadline)
            if received is None or accept(received):
                return received

    def chat(self, text, seconds=60):
        """B opens a chat with A and sends `text`; A's session hands it to
        its desktop client. The message A's client got, or None."""
        self.links["B"].send({"cmd": "chat_open", "tag": next(self.tags), "nid": self.nid["A"]})
        self.links["B"].send({"cmd": "chat_msg", "tag": next(self.tags), "nid": self.nid["A"], "mid": "m1",
                              "text": text})
        return self.receive_until("A", lambda message: message.get("cmd") == "chat_msg"
                                  and message.get("nid") == self.nid["B"] and text in json.dumps(message), seconds)

    def local_devices(self, name):
        answer = self.ask(name, {"cmd": "get_local_list_dev"})
        return sorted(answer.get("devs", {})) if answer and answer.get("err") == "OK" else []

    def connect(self, zip_kind, restore=False):
        """B connects A's dongle (to come back by itself when lost, with
        `restore`); the connection (cid None when refused)."""
        answer = self.ask("B", {"cmd": "connect_remote_dev", "devid": DONGLE_ID, "nid_server": self.nid["A"],
                                "nid_client": self.nid["B"], "zip": zip_kind, "restore": restore})
        cid = answer.get("cid") if answer and answer.get("err") == "OK" else None
        if cid is not None and not machines.wait_until(lambda: self.b.virtual_device(DONGLE_HARDWARE_ID), 60, 0.3):
            return Connection(None, {"err": "no virtual device on B", "answer": answer})
        return Connection(cid, answer)

    def use_methods(self, methods):
        """Makes the account server set links up only by `methods` ("tcp",
        "reverse_tcp", "udp", "relay")."""
        return self.server.call({"op": "methods", "methods": methods}).get("ok", False)

    def use_keys(self, on):
        """Makes the account server give connections set up from now on a
        key, or none."""
        return self.server.call({"op": "connection_keys", "on": on}).get("ok", False)

    def link_kind(self, cid):
        """How the account server lists connection `cid`'s link ("direct",
        "redirector", "udp"), or None."""
        return self.server.call({"op": "state"})["state"].get("conns", {}).get(cid, {}).get("link")

    def keyed_transports(self):
        """How many device transports of A's and of B's service took a key
        so far."""
        return tuple(machine.service.output().count(KEY_TAKEN) for machine in (self.a, self.b))

    def plug_dongle(self):
        """Plugs the dongle into A; the tool's result."""
        return self.a.ksimctl("plug", DONGLE_PORT, self.dongle_file, "--serial", DONGLE_SERIAL)

    def replug(self, away_seconds):
        """Unplugs A's dongle and plugs it in again `away_seconds` later;
        True when both were done."""
        if self.a.ksimctl("unplug", DONGLE_PORT).returncode != 0:
            return False
        machines.time.sleep(away_seconds)
        return self.plug_dongle().returncode == 0

    def machine(self, name):
        return self.a if name == "A" else self.b

    def restart_service(self, name):
        """Starts `name`'s service again (after it died) and links to it
        anew."""
        self.links[name].sock.close()
        self.machine(name).start_service(self.server)
        self.signed_in_again(name)

    def restart_machine(self, name):
        """Restarts `name`'s computer (its service and kernel host; A's
        dongle stays in its port) and links to its service anew; whether
        both had stopped cleanly."""
        self.links[name].sock.close()
        stopped = self.machine(name).restart(self.server)
        self.signed_in_again(name)
        return stopped

    def signed_in_again(self, name):
        if not self.machine(name).service.wait_for(machines.SIGNED_IN, 60):
            raise RuntimeError(f"{name}'s session did not sign in again")
        self.link_to(name)

    def script_in_background(self, script_text):
        """B's script run started now; its process."""
        path = os.path.join(self.folder, "long-script.txt")
        with open(path, "w") as out:
            out.write(script_text)
        return subprocess.Popen(self.b.function_driver(path),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.b.environment)

    def disconnect(self, connection):
        answer = self.ask("B", {"cmd": "disconnect_remote_dev", "cid": connection.cid})
        return answer is not None and answer.get("err") == "OK"

    def stop(self, say=lambda _: None):
        """Stops both machines and the server, saying each; whether all
        ended cleanly."""
        stopped = self.stop_machines(say)
        self.stop_server(say)
        return stopped

    def close_links(self):
        """Closes the scripted desktop clients' links, each once what came
        on it is answered."""
        for link in self.links.values():
            link.close()
        self.links.clear()

    def stop_machines(self, say):
        """Stops B, then A (service, then kernel host), saying each; whether
        both ended cleanly."""
        detail = []
        self.close_links()
        for name, machine in (("B", self.b), ("A", self.a)):
            if machine is None:
                continue
            say(f"stopping {name}'s service and kernel host")
            ledger = machine.ledger() if machine.host.process.poll() is None else ""
            if not machine.stop():
                detail.append(f"{name} did not stop cleanly (service, kernel host exit codes: {machine.exit_codes})")
            last = os.path.join(machine.root, "kernel", "ledger", "last.txt")
            ledger += open(last).read() if os.path.exists(last) else ""
            if ledger.strip():
                detail.append(f"{name}'s ledger: {ledger.strip()}")
        return Stopped(not detail, "\n".join(detail))

    def stop_server(self, say):
        if self.server:
            say("stopping the account server")
            self.server.stop()

    def check_stopped(self, check, stopped):
        """Checks that `stopped` (what stop gave) says everything ended
        cleanly, and prints the logs when any step of `check` failed."""
        check("both services and kernel hosts stopped cleanly, the hosts' ledgers empty", stopped.ok, stopped.detail)
        if check.failures:
            self.print_logs(check.failures)

    def print_logs(self, failures=()):
        """The services', kernel hosts' and account server's last lines, and
        what each service logged during each failed step (`failures`: (step,
        detail, start, end) with the step's times in seconds since the
        epoch)."""
        for name, machine in (("A", self.a), ("B", self.b)):
            if machine and machine.service:
                for what, _, start, end in failures:
                    print(f"--- service of {name} while this step ran: {what} ---")
                    print("".join(service.output_between(start - 1, end, 400) for service in machine.services))
                print(f"--- service of {name} ---")
                print(machine.service.output()[-15000:])
            if machine:
                print(f"--- kernel host of {name} ---")
                print(machine.host.output()[-5000:])
        # A step that failed before the machines started has only the
        # server's lines to tell why.
        if self.server:
            print(f"--- account server (exit code {self.server.server.process.poll()}) ---")
            print(self.server.server.output()[-5000:])


def start_demo_client(pair, folder, say):
    """The desktop client on B's machine when VELMORA_DEMO_CLIENT names it
    (the main command does so when a display is there), or None."""
    program = os.environ.get("VELMORA_DEMO_CLIENT")
    if not program:
        return None
    client = machines.Program([program], pair.b.environment, os.path.join(folder, "gui-output.log"))
    say(f"desktop client started on B (display {os.environ.get('DISPLAY', '')})")
    return client


class Ended(Exception):
    """The demo was told to end (a signal)."""


class Voice:
    """The demo's lines: on its output while that is open, and always in
    FOLDER/demo.log, so what it did is kept when the output closed early.
    While a step takes long, a line every ten seconds says which one it
    is (`remind_while_slow`). Its main thread and the reminder write whole
    lines each, without a lock of their own, and the main thread holds the
    stop signals back while it writes or stops the reminders: their
    handler raises wherever the main thread is, and could leave a lock
    (the output's, the reminders' event's) held between its taking and the
    block that gives it back, so that the demo's stop waited for ever."""

    # Seconds (VELMORA_DEMO_REMIND_SECONDS: its test waits less).
    REMIND_EVERY = float(os.environ.get("VELMORA_DEMO_REMIND_SECONDS", "10"))
    # How long a stop signal may wait for the main thread to take it.
    LOOK_EVERY_MS = 500

    def __init__(self, folder):
        self.log = open(os.path.join(folder, "demo.log"), "a")
        self.output_open = True
        # Taken once, never waited for: the output is closed only once.
        self._closing = threading.Lock()
        self.last_said = ("", time.monotonic())
        self.stopped = threading.Event()
        threading.Thread(target=self._remind, daemon=True).start()

    def __call__(self, line):
        self.last_said = (line, time.monotonic())
        self._write(line)

    def _write(self, line):
        # A stop signal that comes meanwhile is taken once the line is out.
        with machines.stop_signals_held():
            self.log.write(time.strftime("%H:%M:%S ") + line + "\n")
            self.log.flush()
            if not self.output_open:
                return
            try:
                sys.stdout.write(line + "\n")
                sys.stdout.flush()
            except (BrokenPipeError, OSError):
                self._output_closed()

    def _remind(self):
        while not self.stopped.wait(self.REMIND_EVERY):
            last, last_at = self.last_said
            waited = int(time.monotonic() - last_at)
            if waited >= self.REMIND_EVERY and last.startswith(("starting", "connecting")):
                self._write(f"... still {last} ({waited} s)")

    def quiet(self):
        """No more reminders: the demo waits for its end, or ends. A stop
        signal that comes meanwhile is taken once they are stopped: the
        event takes a lock that a raising handler could leave held, and the
        demo's stop, which quiets the voice again, would wait for it."""
        with machines.stop_signals_held():
            self.stopped.set()

    def _output_closed(self):
        """The reader went away: nothing more goes to the output (the
        interpreter's own last flush has nowhere to fail), and the demo
        ends (a SIGTERM of its own, which its main thread takes)."""
        if not self._closing.acquire(blocking=False):
            return
        self.output_open = False
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGTERM)

    def wait_for_output_closed(self):
        """Returns once the reader of the output went away (a pipe's write
        end then reports an error; a terminal or a file never does). It
        looks again every half second: a stop signal the kernel gave to
        another of the demo's threads interrupts no wait of the main thread,
        whose handler runs only once it is back from the wait."""
        poller = select.poll()
        poller.register(sys.stdout.fileno(), 0)
        while not poller.poll(self.LOOK_EVERY_MS):
            pass
        self._output_closed()


def say_how_to_look(say, pair, build):
    """The last lines: how to see B's desktop client without a display."""
    client = os.path.join(build, "gui", "windows", "app", "velmora-gui")
    say("To see B's desktop client without a display (packages xvfb and imagemagick):")
    say("  Xvfb :99 -screen 0 1024x768x24 &")
    say(f"  DISPLAY=:99 VELMORA_MACHINE={pair.b.root} {client} &")
    say("  import -display :99 -window root b-client.png")


def demo(root, build, folder, mode=None):
    """The main command's demo; 0 when B's script gave A's local results
    (with --signed-in, once both machines signed in)."""
    say = Voice(folder)

    def end(number, _frame):
        raise Ended("the output was closed" if not say.output_open else signal.Signals(number).name + " received")

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, end)
    pair = Pair(root, build, folder)
    client = None
    outcome = 1
    try:
        if mode == "--signed-in":
            pair.start_machines(say)
        else:
            pair.start(say)
        if mode == "--signed-in":
            outcome = 0
        else:
            same = run_script_on_both(pair, say)
            # The exit code is known before the result is said: a stop that
            # comes as it is said ends with the code the result gave.
            outcome = 0 if same else 1
            say("result: " + ("B's results equal A's local ones" if same else "B's results DIFFER from A's"))
            client = start_demo_client(pair, folder, say)
        # The scripted links have done their part; left open, they would
        # leave the services' notifications unanswered for as long as the
        # demo runs.
        pair.close_links()
        if client is None:
            say_how_to_look(say, pair, build)
        say("running; Ctrl+C stops everything")
        say.quiet()
        say.wait_for_output_closed()
        while True:
            signal.pause()
    except Ended as ended:
        say(f"{ended}")
        return outcome
    except Exception as error:  # noqa: BLE001 - whatever failed, what the demo started stops
        say(f"a step failed: {error}")
        return 1
    finally:
        # A second signal while stopping does not cut the stop short.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        say.quiet()
        say("stopping everything the demo started")
        if client:
            say("stopping B's desktop client")
            client.stop()
        stopped = pair.stop_machines(say)
        # What a step cut short had started (a machine half made), before
        # the server that the machines talk to.
        ended = machines.stop_left(say, but=[pair.server.server] if pair.server else [])
        pair.stop_server(say)
        if not stopped.ok or not ended:
            for line in stopped.detail.splitlines():
                say(line)
            say("stopped, not cleanly (see the logs in " + folder + ")")
        else:
            say("stopped cleanly: nothing the demo started is left")


def run_script_on_both(pair, say):
    """A's script locally, B's connection, B's script through it; whether
    B's results equal A's."""
    local = pair.a.script(pair.script_file)
    say("script on A, locally:")
    for line in local.lines:
        say("  " + line)
    say("connecting the dongle on B")
    connection = pair.connect("lz4")
    if connection.cid is None:
        raise RuntimeError(f"B could not connect the dongle: {connection.answer}")
    device = pair.b.virtual_device(DONGLE_HARDWARE_ID)
    say(f"B connected the dongle (connection {connection.cid}): virtual device {device.device_id} "
        f"at {', '.join(device.location or [])}, hardware ids {', '.join(device.hardware_ids)}")
    remote = pair.b.script(pair.script_file)
    say("script on B, through the virtual device:")
    for line in remote.lines:
        say("  " + line)
    return remote.ok and remote.lines == local.lines


if __name__ == "__main__":
    sys.exit(demo(*sys.argv[1:5]))
