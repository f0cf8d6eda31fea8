"""Records the "computer_changed" events that the desktop client's link
library hands over while a real service runs, as fixtures for the client
model's tests: two simulated machines of one account, each with a plugged
dongle, the second unlocking its dongle, then the first unlocking its own;
the first machine's probe writes the computer objects it receives.

    record_model_events.py ROOT BUILD OUT_DIR"""

import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "machines"))
import machines  # noqa: E402
from model_devices_test import Probe, local_devices  # noqa: E402

EMAIL = "fixtures@velmora.test"
PASSWORD = "fixtures-password"


def remote_with_devices(event):
    info = event.get("comp_info") or {}
    return event.get("event") == "computer_changed" and not info.get("local") and info.get("devices")


def main():
    root, build, out = sys.argv[1], sys.argv[2], sys.argv[3]
    machines.in_own_network()
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="velmora-record-") as folder:
        server = machines.AccountServer(build, os.path.join(folder, "server"))
        first = machines.Machine(build, os.path.join(folder, "a"))
        second = machines.Machine(build, os.path.join(folder, "b"))
        probes = []
        try:
            server.add_account(EMAIL, PASSWORD)
            dongle = os.path.join(folder, "dongle.json")
            with open(dongle, "w") as model:
                json.dump({"model": {"kind": "loopback", "params": {}}}, model)
            for name, machine in (("a", first), ("b", second)):
                machine.start_service(server)
                probe = Probe(build, machine, os.path.join(folder, name + "-probe.log"))
                probes.append(probe)
                if not probe.wait_for(lambda e: e.get("event") == "login_required"):
                    raise RuntimeError(name + ": no sign-in asked for")
                probe.call(call="login", email=EMAIL, password=PASSWORD)
                if not probe.wait_for(lambda e: local_devices(e) == {}, 60):
                    raise RuntimeError(name + ": the local node did not arrive")
                machine.ksimctl("plug", "USBPORT/1:2", dongle, "--serial", "S-" + name)
            a_probe, b_probe = probes
            b_local = b_probe.wait_for(lambda e: local_devices(e) and all(local_devices(e).values()), 60)
            if not b_local:
                raise RuntimeError("b: the dongle did not appear")
            b_probe.call(call="lock", device=next(iter(local_devices(b_local))), locked=0, shared=0)
            local = a_probe.wait_for(lambda e: local_devices(e), 60)
            remote = a_probe.wait_for(remote_with_devices, 90)
            if not remote:
                remote = a_probe.wait_for(lambda e: e.get("event") == "computer_changed"
                                          and not (e.get("comp_info") or {}).get("local"), 5)
            if not local or not remote:
                for event in a_probe.events:
                    print(json.dumps(event)[:400])
                raise RuntimeError("a: missing events; local %s remote %s" % (bool(local), bool(remote)))
            device = next(iter(local_devices(local)))
            a_probe.call(call="lock", device=device, locked=0, shared=0)
            unlocked = a_probe.wait_for(lambda e: local_devices(e) == {device: False}, 60)
            recorded = [("local", local), ("account_view_of_local", remote)]
            if unlocked:
                recorded.append(("local_unlocked", unlocked))
            else:
                print("the unlock did not arrive: " + json.dumps([e for e in a_probe.events if "call" in e
                                                                  or e.get("event") == "command_result"])[:2000])
            for name, event in recorded:
                with open(os.path.join(out, "computer_changed_%s.json" % name), "w") as fixture:
                    json.dump(event, fixture, indent=2, sort_keys=True)
                    fixture.write("\n")
            print("recorded into " + out)
            return 0
        finally:
            for probe in probes:
                probe.stop()
            first.stop()
            second.stop()
            server.stop()


if __name__ == "__main__":
    sys.exit(main())
