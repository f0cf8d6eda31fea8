"""A serial port shared between two simulated machines, end to end: A's
real port (a pty of a socat pair whose other end the test holds as the
device on the cable) is added to A, shared, and connected by B as its
virtual port "COM7"; a terminal on B's COM7 sets the speed and stop bits,
which A's real port takes, and every byte value crosses both ways.

    com_pair_test.py ROOT BUILD"""

import os
import sys
import termios

import machines
import serial_ports
import two_machines

PORT_ID = "COM/COM3"
VIRTUAL_NAME = "COM7"


def connect_port(pair):
    """B names A's port COM7 and connects it; the connection id or None."""
    answer = pair.ask("B", {"cmd": "set_comport_name", "devid": PORT_ID, "nid": pair.nid["A"],
                            "name": VIRTUAL_NAME})
    if not answer or answer.get("err") != "OK":
        return None, answer
    answer = pair.ask("B", {"cmd": "connect_remote_dev", "devid": PORT_ID, "nid_server": pair.nid["A"],
                            "nid_client": pair.nid["B"], "zip": "no"})
    return (answer.get("cid") if answer and answer.get("err") == "OK" else None), answer


def main():
    root, build = sys.argv[1], sys.argv[2]
    machines.in_own_network()
    failures = []

    def check(what, condition, detail=""):
        print(("ok    " if condition else "FAIL  ") + what, flush=True)
        if not condition:
            failures.append(what)
            if detail:
                print("      " + detail[-4000:], flush=True)
        return condition

    with machines.test_folder("velmora-com-pair-") as folder:
        pair = two_machines.Pair(root, build, folder)
        ports = None
        terminal = None
        try:
            pair.start_machines(lambda line: print("      " + line, flush=True))
            ports = serial_ports.PtyPair(folder)
            added = pair.a.ksimctl("serial-add", "COM3", ports.port)
            if not check("COM3 is added to A", added.returncode == 0, added.stdout + added.stderr):
                return 1
            pair.share("A", PORT_ID)
            cid, answer = connect_port(pair)
            if not check("B connects A's COM3 as COM7", cid is not None, str(answer)):
                return 1
            virtual = os.path.join(pair.b.root, "dev", VIRTUAL_NAME)
            if not check("COM7 is there on B", machines.wait_until(lambda: os.path.exists(virtual), 60, 0.2)):
                return 1
            terminal = serial_ports.Terminal(virtual)
            terminal.set(19200, True)
            check("A's real port runs at the terminal's 19200 baud",
                  machines.wait_until(lambda: ports.termios()[5] == termios.B19200, 30, 0.2))
            check("with its two stop bits", machines.wait_until(lambda: ports.termios()[2] & termios.CSTOPB, 30, 0.2))

            every_byte = bytes(range(256)) * 4
            serial_ports.write_all(terminal.fd, every_byte)
            arrived = serial_ports.read_exactly(ports.device, len(every_byte))
            check("every byte value (0xFF too) crosses from COM7 to the device", arrived == every_byte,
                  f"{len(arrived)} bytes, first difference at "
                  f"{next((i for i, (a, b) in enumerate(zip(arrived, every_byte)) if a != b), len(arrived))}")
            serial_ports.write_all(ports.device, every_byte)
            arrived = serial_ports.read_exactly(terminal.fd, len(every_byte))
            check("and from the device to COM7", arrived == every_byte, f"{len(arrived)} bytes")

            terminal.set(57600, False)
            check("a new speed follows", machines.wait_until(
                lambda: ports.termios()[5] == termios.B57600 and not ports.termios()[2] & termios.CSTOPB, 30, 0.2))
            terminal.close()
            terminal = None
            check("B disconnects", pair.disconnect(two_machines.Connection(cid, None)))
            check("COM7 goes from B", machines.wait_until(lambda: not os.path.exists(virtual), 30, 0.2))
        except (RuntimeError, OSError) as error:
            check("the machines came up and served the port", False, str(error))
        finally:
            if terminal:
                terminal.close()
            stopped = pair.stop()
            if ports:
                ports.stop()
            check("everything stopped cleanly", stopped.ok, stopped.detail)
            if failures:
                pair.print_logs()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
