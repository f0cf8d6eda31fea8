"""A USB device shared between two simulated machines, end to end: machine A
shares its loopback dongle, machine B connects it through the account
server ("connect_remote_dev"), and the function driver's URB script on B's
virtual device gives what it gives on A locally.

    two_machines_test.py ROOT BUILD lan|nat

"lan" runs the pair on one network (direct TCP, the relay, reverse TCP;
replug, disconnect, A's service lost), "nat" the pair behind two gateways
(UDP); ctest runs the two at the same time."""

import os
import subprocess
import sys

import machines
import two_machines


# The link, the compression and whether the server gives the connection a
# key, each on the pair on one network (direct TCP without compression, with
# a key, is the first case)...
VARIANTS = [("relay", "no", True), ("tcp", "lz4", False), ("relay", "lz4", True), ("reverse_tcp", "no", False)]
# ... and on the pair behind two gateways, where only UDP gets through.
NAT_VARIANTS = [("udp", "no", True), ("udp", "lz4", False)]


def run_variant(pair, check, local, method, zip_kind, key):
    """One connection set up by `method` with `zip_kind`, with or without a
    key: the script gives A's local results on B, and the disconnect removes
    the device."""
    case = f"[{method}, zip {zip_kind}, {'with' if key else 'without'} a key] "
    if not check(case + "the server takes the method and the key setting",
                 pair.use_methods([method]) and pair.use_keys(key)):
        return
    keyed = pair.keyed_transports()
    connection = pair.connect(zip_kind)
    if not check(case + "B connects A's dongle", connection.cid is not None, str(connection.answer)):
        return
    check(case + "the server lists the connection's link as made by the method",
          pair.link_kind(connection.cid) == LINK_KINDS[method], str(pair.link_kind(connection.cid)))
    check(case + "both transports take a key exactly when the server gave one",
          machines.wait_until(lambda: pair.keyed_transports() == (keyed[0] + key, keyed[1] + key), 30, 0.3),
          f"before {keyed}, now {pair.keyed_transports()}")
    remote = pair.b.script(pair.script_file)
    check(case + "the script on B gives A's local results", remote.ok and remote.lines == local.lines,
          remote.output)
    check(case + "B disconnects and the virtual device goes",
          pair.disconnect(connection) and machines.wait_until(lambda: not pair.b.has_function_device(), 30, 0.3))
    check(case + "A's port is back with its own driver",
          *pair.a.script_gives(pair.script_file, local.lines, 30, 1))


# How the server's state names a connection's link.
LINK_KINDS = {"tcp": "direct", "reverse_tcp": "direct", "relay": "redirector", "udp": "udp"}


# Bulk round trips long enough to be under way when A's service dies.
LONG_SCRIPT = "configuration-descriptor\nselect-configuration\n" + "bulk-out 0x01 2097152\nbulk-in 0x81 2097152\n" * 20


def run_service_loss(pair, check, local):
    """A's service killed in the middle of B's transfers: B reports the
    loss, and once A's service is back B gets the device again by itself."""
    case = "[A's service killed] "
    pair.use_methods(["tcp"])
    connection = pair.connect("no", restore=True)
    if not check(case + "B connects A's dongle to come back by itself", connection.cid is not None,
                 str(connection.answer)):
        return
    transfers = pair.script_in_background(LONG_SCRIPT)
    # The tool names the device it opened before its first step.
    transfers.stderr.readline()
    pair.a.service.process.kill()
    pair.a.service.stop()
    try:
        output = transfers.communicate(timeout=120)[0]
    except subprocess.TimeoutExpired:
        transfers.kill()
        output = transfers.communicate()[0]
    check(case + "B's transfers end with failures", transfers.returncode == 0 and
          any(" status=0x00000000 " not in line for line in output.splitlines()), output[-3000:])
    lost = pair.receive_until("B", lambda message: message.get("cmd") == "connection_status"
                              and message.get("id_connection") == connection.cid
                              and message.get("status") not in (None, "connected"), 60)
    check(case + "B's session reports the lost connection to its client", lost is not None)
    pair.restart_service("A")
    check(case + "with A's service back, B gets the device again and the script gives A's local results",
          *pair.b.script_gives(pair.script_file, local.lines, 120, 2))


def run_nat_pair(root, build, folder, check):
    """The rows over UDP: A and B each behind a gateway of its own, the
    server outside."""
    case = "[behind gateways] "
    failed_before = len(check.failures)
    with machines.NatNetwork() as network:
        os.makedirs(folder)
        pair = two_machines.Pair(root, build, folder, network)
        try:
            pair.start(print)
            local = pair.a.script(pair.script_file)
            if check(case + "the script runs on A's dongle locally", local.ok, local.output):
                for method, zip_kind, key in NAT_VARIANTS:
                    run_variant(pair, check, local, method, zip_kind, key)
        except (RuntimeError, OSError) as error:
            check(case + "the pair ran its steps", False, str(error))
        finally:
            clean = pair.stop()
        check(case + "both services and kernel hosts stopped cleanly, the hosts' ledgers empty", clean.ok,
              clean.detail)
        if len(check.failures) > failed_before:
            pair.print_logs(check.failures[failed_before:])


def run_lan_pair(root, build, folder, check):
    """The pair on one network: the first connection's checks, then the
    rows on this network and A's service lost."""
    os.makedirs(folder)
    pair = two_machines.Pair(root, build, folder)
    try:
        pair.start(print)
        started = [line for machine in (pair.a, pair.b) for line in machine.service.output().splitlines()]
        missing = [line for line in started if "is not loaded" in line]
        check("both services find their drivers loaded at their start", not missing, "\n".join(missing))
        # (IPv4 may take a second port: the machines may share an address.)
        unheard = [line for line in started if "Failed to open IPv6" in line]
        check("both services listen for their peers on IPv6 beside IPv4", not unheard, "\n".join(unheard))
        message = pair.chat("hello from B")
        check("a chat message from B's session reaches A's desktop client through the account server",
              message is not None, str(message))
        local = pair.a.script(pair.script_file)
        check("the script runs on A's dongle locally", local.ok, local.output)
        pair.use_methods(["tcp"])
        connection = pair.connect("no")
        check("B connects A's dongle through the account server", connection.cid is not None,
              str(connection.answer))
        if connection.cid is not None:
            device = pair.b.virtual_device(two_machines.DONGLE_HARDWARE_ID)
            check("B's virtual device has the dongle's hardware ids",
                  device is not None and device.hardware_ids == two_machines.DONGLE_HARDWARE_IDS,
                  str(device and device.hardware_ids))
            check("B's virtual device is at \"USB(1)\"",
                  device is not None and device.location == ["USB(1)"], str(device and device.location))
            check("B's virtual device has the dongle's id",
                  device is not None and device.device_id == two_machines.DONGLE_ID,
                  str(device and device.device_id))
            remote = pair.b.script(pair.script_file)
            check("the script on B's virtual device gives A's local results",
                  remote.ok and remote.lines == local.lines,
                  "A:\n" + local.output + "\nB:\n" + remote.output)
            # Unplugged and plugged in again within the sharing side's
            # 10 s: the transport resets and B gets the device again.
            check("A's dongle is unplugged and plugged in again 2 s later", pair.replug(2))
            check("B's virtual device comes back and the script gives A's local results again",
                  *pair.b.script_gives(pair.script_file, local.lines, 60, 1))
            check("B disconnects", pair.disconnect(connection))
            check("the virtual device is removed on B",
                  machines.wait_until(lambda: not pair.b.has_function_device(), 30, 0.3))
            check("A's port is back with its own driver",
                  *pair.a.script_gives(pair.script_file, local.lines, 30, 1))
            for method, zip_kind, key in VARIANTS:
                run_variant(pair, check, local, method, zip_kind, key)
            run_service_loss(pair, check, local)
    except (RuntimeError, OSError) as error:
        check("the pair ran its steps", False, str(error))
    finally:
        clean = pair.stop()
    pair.check_stopped(check, clean)


PARTS = {"lan": run_lan_pair, "nat": run_nat_pair}


def main():
    root, build, part = sys.argv[1], sys.argv[2], sys.argv[3]
    machines.in_own_network(lan=True)
    check = machines.Checks()
    with machines.test_folder("velmora-two-") as folder:
        PARTS[part](root, build, os.path.join(folder, part), check)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
