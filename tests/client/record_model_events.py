"""Records the "computer_changed" events that the desktop client's link
library hands over while a real service runs, as fixtures for the client
model's and controller's tests: two simulated machines of one account, each
with a plugged dongle, the second unlocking its dongle, then the first
unlocking its own; the first machine's probe writes the computer objects it
receives. A third machine, of another account, is then invited to the first
one's dongle and the invitation deleted: the first machine's local node and
the third machine's view of the first are written at each step.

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
OTHER_EMAIL = "fixtures-other@velmora.test"


def remote_with_devices(event):
    info = event.get("comp_info") or {}
    return event.get("event") == "computer_changed" and not info.get("local") and info.get("devices")


def invites_of(event, device):
    """The invitations of local device `device` in a "computer_changed"
    event of the local node, or None."""
    info = event.get("comp_info") or {}
    if event.get("event") != "computer_changed" or not info.get("local"):
        return None
    for entry in info.get("devices", []):
        if entry.get("id_device") == device:
            return entry.get("invites") or []
    return None


def view_of(event, node_id):
    """{device id: name} of node `node_id` in a "computer_changed" event of
    another node, or None."""
    info = event.get("comp_info") or {}
    if event.get("event") != "computer_changed" or info.get("local") or event.get("id_comp") != node_id:
        return None
    return {entry["id_device"]: entry.get("name") for entry in info.get("devices", [])}


def record_invitation(a_probe, c_probe, local, device):
    """A invites C's account to `device` and deletes the invitation; the
    events of each step by name, or raises."""
    node_id = local["id_comp"]
    a_probe.clear()
    c_probe.clear()
    a_probe.call(call="invite", device=device, email=OTHER_EMAIL)
    invited = a_probe.wait_for(lambda e: bool(invites_of(e, device)), 60)
    shared = c_probe.wait_for(lambda e: device in (view_of(e, node_id) or {}), 60)
    if not invited or not shared:
        raise RuntimeError("the invitation did not arrive: local %s other %s" % (bool(invited), bool(shared)))
    invite_id = invites_of(invited, device)[0]["id_invite"]
    a_probe.clear()
    c_probe.clear()
    a_probe.call(call="delinvite", invite=invite_id)
    uninvited = a_probe.wait_for(lambda e: invites_of(e, device) == [], 60)
    unshared = c_probe.wait_for(lambda e: e.get("event") == "computer_changed" and e.get("id_comp") == node_id
                                and device not in (view_of(e, node_id) or {}), 60)
    if not uninvited or not unshared:
        for event in a_probe.events + c_probe.events:
            print(json.dumps(event)[:600])
        raise RuntimeError("the deletion did not arrive: local %s other %s" % (bool(uninvited), bool(unshared)))
    return [("local_invited", invited), ("other_account_shared", shared), ("local_uninvited", uninvited),
            ("other_account_unshared", unshared)]


def main():
    root, build, out = sys.argv[1], sys.argv[2], sys.argv[3]
    machines.in_own_network()
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="velmora-record-") as folder:
        server = machines.AccountServer(build, os.path.join(folder, "server"))
        first = machines.Machine(build, os.path.join(folder, "a"))
        second = machines.Machine(build, os.path.join(folder, "b"))
        third = machines.Machine(build, os.path.join(folder, "c"))
        probes = []
        try:
            server.add_account(EMAIL, PASSWORD)
            server.add_account(OTHER_EMAIL, PASSWORD)
            dongle = os.path.join(folder, "dongle.json")
            with open(dongle, "w") as model:
                json.dump({"model": {"kind": "loopback", "params": {}}}, model)
            for name, machine, email in (("a", first, EMAIL), ("b", second, EMAIL), ("c", third, OTHER_EMAIL)):
                machine.start_service(server)
                probe = Probe(build, machine, os.path.join(folder, name + "-probe.log"))
                probes.append(probe)
                if not probe.wait_for(lambda e: e.get("event") == "login_required"):
                    raise RuntimeError(name + ": no sign-in asked for")
                probe.call(call="login", email=email, password=PASSWORD)
                if not probe.wait_for(lambda e: local_devices(e) == {}, 60):
                    raise RuntimeError(name + ": the local node did not arrive")
                if machine is not third:
                    machine.ksimctl("plug", "USBPORT/1:2", dongle, "--serial", "S-" + name)
            a_probe, b_probe, c_probe = probes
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
            recorded += record_invitation(a_probe, c_probe, local, device)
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
            third.stop()
            server.stop()


if __name__ == "__main__":
    sys.exit(main())
