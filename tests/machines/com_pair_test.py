"""A serial port shared between two simulated machines, end to end: A's
real port (a pty of a socat pair whose other end the test holds as the
device on the cable) is added to A, shared, and connected by B as its
virtual port "COM7"; a terminal on B's COM7 sets 19200,E,7,1, which A's
real port takes (the speed and stop bits in its tty's termios, the word
size and parity, which a pty drops, in the port's state file), every byte
value crosses both ways, the terminal's DTR and RTS reach A's port, and the
lines the device sets on A's port (CTS, DSR, DCD, RING) reach COM7.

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


def set_and_wait_pass(root, name, sentinel, truth, **lines):
    """Sets `lines` in the state file of port `name` and waits until the
    serving program's watcher has read them: with them, `sentinel` (a
    field the watcher keeps, now `truth`) is written wrong, and a pass puts
    it right. A line set and set back within one pass would go unseen, as a
    pulse shorter than a UART's sampling does."""
    wrong = "1" if truth == "0" else "0"
    serial_ports.change_port_state(root, name, **lines, **{sentinel: wrong})
    return machines.wait_until(lambda: serial_ports.port_state(root, name).get(sentinel) == truth, 30, 0.02)


def check_lines(pair, a_state, check):
    """COM7's outputs reach A's port, the device's lines reach COM7. The
    two ends start apart (the services raise the lines when the port
    opens), so each line goes on, off and on again."""
    def b_state():
        return serial_ports.port_state(pair.b.root, VIRTUAL_NAME)

    for line in ("dtr", "rts"):
        for on in ("1", "0", "1"):
            took = set_and_wait_pass(pair.b.root, VIRTUAL_NAME, "ring", b_state().get("ring"), **{line: on})
            check(f"COM7's {line.upper()} {'on' if on == '1' else 'off'} reaches A's port",
                  took and machines.wait_until(lambda: a_state().get(line) == on, 30, 0.1), str(a_state()))
    for line in ("cts", "dsr", "dcd", "ring"):
        for on in ("1", "0", "1", "0"):
            took = set_and_wait_pass(pair.a.root, "COM3", "break", "0", **{line: on})
            check(f"the device's {line.upper()} {'on' if on == '1' else 'off'} appears on COM7",
                  took and machines.wait_until(lambda: b_state().get(line) == on, 30, 0.1), str(b_state()))


def main():
    root, build = sys.argv[1], sys.argv[2]
    machines.in_own_network()
    check = machines.Checks()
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

            def a_state():
                return serial_ports.port_state(pair.a.root, "COM3")

            cid, answer = connect_port(pair)
            if not check("B connects A's COM3 as COM7", cid is not None, str(answer)):
                return 1
            virtual = os.path.join(pair.b.root, "dev", VIRTUAL_NAME)
            if not check("COM7 is there on B", machines.wait_until(lambda: os.path.exists(virtual), 60, 0.2)):
                return 1
            terminal = serial_ports.Terminal(virtual, pair.b.root)
            terminal.set(19200, "E", 7, 1)
            check("A's real port runs at the terminal's 19200 baud",
                  machines.wait_until(lambda: ports.termios()[5] == termios.B19200, 30, 0.2))
            check("with one stop bit", not ports.termios()[2] & termios.CSTOPB)
            check("even parity and 7 data bits", machines.wait_until(
                lambda: a_state().get("parity") == "2" and a_state().get("word") == "7", 30, 0.2), str(a_state()))

            every_byte = bytes(range(256)) * 4
            serial_ports.write_all(terminal.fd, every_byte)
            arrived = serial_ports.read_exactly(ports.device, len(every_byte))
            check("every byte value (0xFF too) crosses from COM7 to the device", arrived == every_byte,
                  f"{len(arrived)} bytes, first difference at "
                  f"{next((i for i, (a, b) in enumerate(zip(arrived, every_byte)) if a != b), len(arrived))}")
            serial_ports.write_all(ports.device, every_byte)
            arrived = serial_ports.read_exactly(terminal.fd, len(every_byte))
            check("and from the device to COM7", arrived == every_byte, f"{len(arrived)} bytes")

            check_lines(pair, a_state, check)

            terminal.set(57600, "N", 8, 2)
            check("a new speed follows", machines.wait_until(
                lambda: ports.termios()[5] == termios.B57600 and ports.termios()[2] & termios.CSTOPB, 30, 0.2))
            check("and the line control", machines.wait_until(
                lambda: a_state().get("parity") == "0" and a_state().get("word") == "8", 30, 0.2), str(a_state()))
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
            if check.failures:
                pair.print_logs(check.failures)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
