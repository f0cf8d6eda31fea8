"""The main command (scripts/run) on a fresh machine root leaves the node
signed in to the account server it starts, keeps it so on the next run, and
stops in order on SIGTERM.

    main_command_test.py ROOT BUILD

The command listens on the system's fixed ports (the account server's 12063,
12064 and 8063), so it runs in a network namespace of its own (which needs
root; the test skips otherwise) and reaches nothing outside it."""

import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIPPED = 77
SIGNED_IN = "StatusFlag 'SERVER_LOGGED' (#3) is set"


def run_once(root, build, machine, enrolled_line):
    environment = dict(os.environ, VELMORA_MACHINE=machine, VELMORA_RUN_BUILD=build)
    command = ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$0"',
               os.path.join(root, "scripts", "run")]
    process = subprocess.Popen(command, env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, errors="replace")
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(line) for line in process.stdout], daemon=True)
    reader.start()
    seen = []
    wanted = {enrolled_line, SIGNED_IN}
    deadline = time.monotonic() + 120
    while wanted and time.monotonic() < deadline:
        try:
            line = lines.get(timeout=1)
        except queue.Empty:
            if process.poll() is not None:
                break
            continue
        seen.append(line)
        wanted = {text for text in wanted if text not in line}
    process.send_signal(signal.SIGTERM)
    try:
        code = process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        code = None
    reader.join(timeout=30)  # the last lines, up to the end of the output
    while not lines.empty():
        seen.append(lines.get())
    output = "".join(seen)
    if wanted:
        print(output[-20000:])
        print("missing:", wanted)
        return False
    if code != 0 or "All sessions are down." not in output:
        print(output[-20000:])
        print("exit code", code)
        return False
    return True


def main():
    root, build = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0:
        print("needs root for a network namespace of its own")
        return SKIPPED
    with tempfile.TemporaryDirectory(prefix="velmora-run-") as machine:
        if not run_once(root, build, machine,
                        "This node is enrolled as demo@velmora.test; its session signs in now."):
            return 1
        if not run_once(root, build, machine, "This node is enrolled already, as demo@velmora.test."):
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
