"""A pair whose programs end at bad moments and come back: B uses A's dongle
over a connection that keeps the device and comes back by itself, and the
dongle must come back on B each time.

- B's service killed while it uses the dongle: A keeps the device for it,
  and B's service started again gets it.
- A's computer restarted (service and kernel host), nobody plugging the
  dongle in again: it is still in its port, A's service lists it, the hub
  filter is on A's hubs again, and B gets the dongle.

    restart_test.py ROOT BUILD"""

import os
import sys

import machines
import two_machines


def script_comes_back(pair, check, what, local):
    check(what, *pair.b.script_gives(pair.script_file, local.lines, 120, 2))


def run(root, build, folder, check):
    os.makedirs(folder)
    pair = two_machines.Pair(root, build, folder)
    try:
        pair.start(print)
        local = pair.a.script(pair.script_file)
        check("the script runs on A's dongle locally", local.ok, local.output)
        pair.use_methods(["tcp"])
        answer = pair.ask("B", {"cmd": "connect_remote_dev", "devid": two_machines.DONGLE_ID,
                                "nid_server": pair.nid["A"], "nid_client": pair.nid["B"], "zip": "no",
                                "restore": True, "keepdev": True})
        if not check("B connects A's dongle, kept and to come back by itself",
                     answer is not None and answer.get("err") == "OK", str(answer)):
            return
        script_comes_back(pair, check, "the script on B gives A's local results", local)

        pair.b.service.process.kill()
        pair.b.service.stop()
        check("B's virtual device goes with B's service",
              machines.wait_until(lambda: not pair.b.has_function_device(), 30, 0.3))
        pair.restart_service("B")
        script_comes_back(pair, check, "with B's service started again, B gets the dongle again", local)

        check("A's computer restarts, its service and kernel host stopping cleanly", pair.restart_machine("A"),
              f"exit codes {pair.a.exit_codes}")
        listed = pair.a.ksimctl("list").stdout
        check("A's dongle is in its port again by itself",
              listed == f"{two_machines.DONGLE_PORT} loopback:1234:5678 {two_machines.DONGLE_SERIAL}\n", listed)
        check("A's service lists its dongle again",
              machines.wait_until(lambda: two_machines.DONGLE_ID in pair.local_devices("A"), 30, 0.3),
              str(pair.local_devices("A")))
        script_comes_back(pair, check, "with A's computer back, B gets the dongle again", local)
    except (RuntimeError, OSError) as error:
        check("the pair ran its steps", False, str(error))
    finally:
        clean = pair.stop()
    pair.check_stopped(check, clean)


def main():
    root, build = sys.argv[1], sys.argv[2]
    machines.in_own_network(lan=True)
    check = machines.Checks()
    with machines.test_folder("velmora-restart-") as folder:
        run(root, build, os.path.join(folder, "pair"), check)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
