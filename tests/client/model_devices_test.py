"""The desktop client's link library (through velmora-client-probe) signs a
simulated machine's node in over HTTPS and keeps its model of the node: the
status, the account and the local node tree; devices then plugged,
unlocked and unplugged show in the model as the service tells it of them.

    model_devices_test.py ROOT BUILD"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "machines"))
import machines  # noqa: E402

EMAIL = "model@velmora.test"
PASSWORD = "model-password"
DONGLE_ID = "USB/VID_fee0&PID_0001&REV_0100&SN_S1"
SECOND_ID = DONGLE_ID.replace("SN_S1", "SN_S2")


class Probe:
    """velmora-client-probe on a machine: its events, and calls sent to it."""

    def __init__(self, build, machine, log):
        self.process = subprocess.Popen([os.path.join(build, "tests", "client", "velmora-client-probe")],
                                        env=machine.environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=open(log, "w"), text=True)
        self.events = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.changed:
                self.events.append(event)
                self.changed.notify_all()

    def call(self, **call):
        self.process.stdin.write(json.dumps(call) + "\n")
        self.process.stdin.flush()

    def wait_for(self, match, seconds=30):
        """The first event since `start` for which `match` holds, or None."""
        deadline = time.monotonic() + seconds
        with self.changed:
            while True:
                for event in self.events:
                    if match(event):
                        return event
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self.changed.wait(min(remaining, 0.5))

    def clear(self):
        with self.changed:
            self.events.clear()

    def stop(self):
        self.call(call="quit")
        try:
            return self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return None


def local_devices(event):
    """{device id: locked} of a "computer_changed" event of the local node."""
    info = event.get("comp_info") or {}
    if event.get("event") != "computer_changed" or not info.get("local"):
        return None
    return {device["id_device"]: device.get("locked") for device in info.get("devices", [])}


def main():
    root, build = sys.argv[1], sys.argv[2]
    machines.in_own_network()
    check = machines.Checks()
    with tempfile.TemporaryDirectory(prefix="velmora-model-") as folder:
        server = machines.AccountServer(build, os.path.join(folder, "server"))
        machine = machines.Machine(build, os.path.join(folder, "a"))
        probe = None
        try:
            server.add_account(EMAIL, PASSWORD)
            machine.start_service(server)
            probe = Probe(build, machine, os.path.join(folder, "probe.log"))
            check("the service asks for a sign-in",
                  probe.wait_for(lambda e: e.get("event") == "login_required") is not None)
            probe.call(call="login", email=EMAIL, password=PASSWORD)
            signed_in = probe.wait_for(lambda e: e.get("event") == "command_result"
                                       and e.get("parameters", {}).get("command") == "LoginComputer")
            check("the sign-in over HTTPS ends OK", signed_in is not None and signed_in["result"].get("error") == "OK")
            check("the status shows the server connected",
                  probe.wait_for(lambda e: e.get("event") == "status_changed"
                                 and e["status"].get("server") == "connected") is not None)
            check("the local node arrives without devices",
                  probe.wait_for(lambda e: local_devices(e) == {}) is not None)
            misc = probe.wait_for(lambda e: e.get("event") == "misc_info")
            check("the account's e-mail is known", misc is not None and misc.get("email") == EMAIL)

            dongle = os.path.join(folder, "dongle.json")
            with open(dongle, "w") as out:
                json.dump({"model": {"kind": "loopback", "params": {}}}, out)
            probe.clear()
            check("plugged", machine.ksimctl("plug", "USBPORT/1:2", dongle, "--serial", "S1").returncode == 0)
            check("the plugged dongle appears, locked",
                  probe.wait_for(lambda e: local_devices(e) == {DONGLE_ID: True}, 30) is not None)
            probe.call(call="lock", device=DONGLE_ID, locked=0, shared=0)
            check("the unlocked dongle shows unlocked",
                  probe.wait_for(lambda e: local_devices(e) == {DONGLE_ID: False}, 30) is not None)
            check("plugged a second", machine.ksimctl("plug", "USBPORT/1:3", dongle, "--serial", "S2").returncode == 0)
            check("both are listed",
                  probe.wait_for(lambda e: (local_devices(e) or {}).keys() == {DONGLE_ID, SECOND_ID}, 30) is not None)
            probe.clear()
            for location in ("USBPORT/1:2", "USBPORT/1:3"):
                check("unplugged " + location, machine.ksimctl("unplug", location).returncode == 0)
            check("unplugged devices vanish from the model",
                  probe.wait_for(lambda e: local_devices(e) == {}) is not None)
        finally:
            probe_code = probe.stop() if probe else 0
            clean = machine.stop()
            server.stop()
        check("the probe ended cleanly", probe_code == 0)
        check("the service and the kernel host stopped cleanly", clean, f"exit codes: {machine.exit_codes}")
        if check.failures and machine.service:
            print(machine.service.output()[-20000:])
            with open(os.path.join(folder, "probe.log")) as log:
                print(log.read()[-10000:])
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
