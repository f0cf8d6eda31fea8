"""Devices plugged into and unplugged from a running machine appear in and
vanish from the service's local list ("get_local_list_dev") and, once the
user unlocked them (a new device is locked, so kept from the account), the
account server's view of the node, within the watcher's delays; a burst of
changes settles into one refresh. A serial port added to and removed from
the machine comes and goes the same way. Last, a local program that floods
the service with requests and reads nothing holds neither the service nor
the desktop client's requests.

    device_list_test.py ROOT BUILD"""

import json
import os
import sys
import tempfile
import time

import machines
import serial_ports

EMAIL = "devices@velmora.test"
DONGLE_ID = "USB/VID_fee0&PID_0001&REV_0100&SN_S1"
THIRD_ID = DONGLE_ID.replace("SN_S1", "SN_S3")
PORT_ID = "COM/COM3"
# The daemon's first line for each list the watcher hands it.
REFRESHES = ("USB devices:", "Looks like there are no USB devices attached")
# The watcher's line at the end of each refresh of its list.
REFRESHED = "the device list was refreshed"
# The watcher hands its list on 1.5 s after a refresh unless another refresh
# comes first, so refreshes closer together than that end in one list. The
# margin covers the little the watcher does after its line.
NOTICE_PUSH_BACK_S = 1.5
NOTICE_MARGIN_S = 0.3


# How long a flooding program sends its requests at most (it stops sooner
# once the service has stopped reading them).
FLOOD_S = 20


def flood(link, seconds):
    """Sends requests on `link` for `seconds`, reading nothing, until the
    socket takes no more for half a second; how many were sent."""
    link.sock.settimeout(0.5)
    sent = 0
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            link.send({"cmd": "get_local_list_dev", "tag": f"flood-{sent}"})
            sent += 1
    except OSError:
        pass
    return sent


def device_ids(listing):
    return sorted(listing.get("devs", {}))


def refreshes(output):
    return sum(output.count(line) for line in REFRESHES)


def main():
    root, build = sys.argv[1], sys.argv[2]
    machines.in_own_network()
    check = machines.Checks()
    with tempfile.TemporaryDirectory(prefix="velmora-devices-") as folder:
        server = machines.AccountServer(build, os.path.join(folder, "server"))
        machine = machines.Machine(build, os.path.join(folder, "a"))
        try:
            check("the drivers the setup tool installed load with the host",
                  "ROOT\\SYSTEM\\0000: START_DEVICE" in machine.ksimctl("pnp-log").stdout)
            server.add_account(EMAIL, "devices-password")
            machine.start_service(server)
            machine.enrol(EMAIL, "devices-password")
            link = machines.desktop_link(root, machine.gui_port)
            tags = iter(range(1, 1000))

            def local_ids():
                answer = machines.ask(link, {"cmd": "get_local_list_dev", "tag": next(tags)})
                return device_ids(answer) if answer and answer.get("err") == "OK" else None

            nid = machines.ask(link, {"cmd": "get_local_list_dev", "tag": 0})["nid"]

            def server_ids():
                node = server.node(nid)
                return device_ids(node) if node else None

            def check_lists(what, local, shared):
                shown = machines.wait_until(lambda: local_ids() == local and server_ids() == shared, 30, 0.3)
                check(what, shown, "" if shown else
                      f"wanted {local} and {shared}; the service lists {local_ids()}, the server {server_ids()}")

            def unlock(device_id):
                answer = machines.ask(link, {"cmd": "set_access_device", "tag": next(tags),
                                             "devid": device_id, "st": "onl"})
                return answer is not None and answer.get("err") == "OK"

            check_lists("no devices at the start", [], [])
            dongle = os.path.join(folder, "dongle.json")
            with open(dongle, "w") as out:
                json.dump({"model": {"kind": "loopback", "params": {}}}, out)
            check("plugged", machine.ksimctl("plug", "USBPORT/1:2", dongle, "--serial", "S1").returncode == 0)
            check_lists("the plugged dongle is listed by the service, not yet by the server", [DONGLE_ID], [])
            check("the dongle is unlocked", unlock(DONGLE_ID))
            check_lists("the unlocked dongle reaches the server", [DONGLE_ID], [DONGLE_ID])

            # A burst: two more devices come and one goes.
            burst_start = time.time()
            burst = [("plug", "USBPORT/1:3", dongle, "--serial", "S2"),
                     ("plug", "USBPORT/1:4", dongle, "--serial", "S3"),
                     ("unplug", "USBPORT/1:3")]
            made = True
            for step in burst:
                made = machine.ksimctl(*step).returncode == 0 and made
            check("the burst's changes were made", made)
            check_lists("after the burst the service lists what is plugged", [DONGLE_ID, THIRD_ID], [DONGLE_ID])
            # A refresh that ended just before the burst may still have its
            # list pending, so the refreshes are read from one push-back
            # earlier.
            settled = time.time()
            logged = machine.service.output_between(burst_start - NOTICE_PUSH_BACK_S, settled, 100000)
            refreshed = [machines.stamp_seconds(line) for line in logged.splitlines() if REFRESHED in line]
            heard = refreshes(machine.service.output_between(burst_start, settled, 100000))
            longest_gap = max((later - earlier for earlier, later in zip(refreshed, refreshed[1:])), default=0.0)
            # On a busy machine a change can reach the watcher later than a
            # push-back after the one before: then the burst is two.
            if refreshed and longest_gap < NOTICE_PUSH_BACK_S - NOTICE_MARGIN_S:
                check(f"the burst's {len(refreshed)} refreshes (up to {longest_gap:.1f} s apart) reached the service "
                      f"as one list (saw {heard})", heard == 1)
            else:
                print(f"note  the burst's refreshes came up to {longest_gap:.1f} s apart, too far to make one list; "
                      f"{heard} lists", flush=True)
            check("the third device is unlocked", unlock(THIRD_ID))
            check_lists("both unlocked devices reach the server", [DONGLE_ID, THIRD_ID], [DONGLE_ID, THIRD_ID])

            for location in ("USBPORT/1:2", "USBPORT/1:4"):
                check("unplugged " + location, machine.ksimctl("unplug", location).returncode == 0)
            check_lists("unplugged devices vanish from both lists", [], [])

            pair = serial_ports.PtyPair(folder)
            try:
                check("a serial port is added", machine.ksimctl("serial-add", "COM3", pair.port).returncode == 0)
                check_lists("the serial port is listed by the service", [PORT_ID], [])
                for words, what in ((("serial-add", "COM3", pair.port), "a name taken"),
                                    (("serial-add", "COM4", dongle), "a file that is no tty"),
                                    (("serial-add", "../COM4", pair.port), "a name that is no port name"),
                                    (("serial-remove", "COM4"), "the removal of a port not there")):
                    check("refused: " + what, machine.ksimctl(*words).returncode == 1)
                check("the port is unlocked", unlock(PORT_ID))
                check_lists("the unlocked port reaches the server", [PORT_ID], [PORT_ID])
                check("the serial port is removed", machine.ksimctl("serial-remove", "COM3").returncode == 0)
                check_lists("the removed port vanishes from both lists", [], [])
            finally:
                pair.stop()
            # A local program that sends requests and reads nothing holds
            # neither the service nor the desktop client's requests.
            flooder = machines.desktop_link(root, machine.gui_port)
            flooded = flood(flooder, FLOOD_S)
            # The service answers the flood while these wait: once its answers
            # fill the program's socket, a service that writes them on its
            # session's loop answers nothing more.
            answers = [machines.ask(link, {"cmd": "get_local_list_dev", "tag": next(tags)}, 20) for _ in range(3)]
            check(f"the desktop client's requests are answered after a local program sent {flooded} requests "
                  "and read nothing", all(answer and answer.get("err") == "OK" for answer in answers), str(answers))
            flooder.sock.close()
            link.sock.close()
        finally:
            clean = machine.stop()
            server.stop()
        check("the service and the kernel host stopped cleanly", clean, f"exit codes: {machine.exit_codes}")
        if check.failures:
            print(machine.service.output()[-20000:])
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
