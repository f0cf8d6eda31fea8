#!/usr/bin/python3
"""Runs check-includes on small trees made for each case, with the real table."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check-includes")
TABLE = os.path.join(HERE, "..", "include-rules.txt")

# (what, source path, include line, expected exit status, text the report must hold)
CASES = [
    ("an upward include from the lowest layer", "platform/kernel/Kernel.cpp",
     '#include "common/Core/Tools.h"', 1, "platform/kernel/Kernel.cpp:2: includes common/Core/Tools.h"),
    ("an upward include in angle brackets", "platform/text/Unicode.cpp",
     "#include <common/Core/Tools.h>", 1, "includes common/Core/Tools.h"),
    ("an include within the layer", "platform/kernel/Kernel.cpp", '#include "platform/text/Unicode.h"', 0, ""),
    ("a downward include", "common/Net/Transport.cpp", '#include "common/Core/Tools.h"', 0, ""),
    ("system headers", "platform/kernel/Kernel.cpp", "#include <vector>", 0, ""),
    ("settings using the device-id text", "common/Core/Settings/User.cpp",
     '#include "tolmusb/deviceid/UsbDeviceId.h"', 0, ""),
    ("the device-id text using the settings", "tolmusb/deviceid/UsbDeviceId.cpp",
     '#include "common/Core/Settings/User.h"', 1, "includes common/Core/Settings/User.h"),
    ("the core using the rest of tolmusb", "common/Core/Settings/User.cpp",
     '#include "tolmusb/win/Enumeration.h"', 1, "includes tolmusb/win/Enumeration.h"),
    ("the sharing side using the session above it", "tolmusb/win/transport/Link.cpp",
     '#include "common/Session/Session.h"', 1, "includes common/Session/Session.h"),
    ("the session using the sharing side", "common/Session/Devices.cpp",
     '#include "tolmusb/win/devices/BaseDevice.h"', 0, ""),
    ("the control link using the sharing side", "common/Control/Commands.cpp",
     '#include "tolmusb/win/devices/BaseDevice.h"', 1, "includes tolmusb/win/devices/BaseDevice.h"),
    ("a driver using the service's code", "drivers/pemk/Hub.cpp", '#include "common/Core/Tools.h"', 1,
     "drivers/pemk/Hub.cpp:2"),
    ("a driver using the driver framework", "drivers/pemk/Hub.cpp", '#include "drivers/common/Framework.h"', 0, ""),
    ("a test using the testing library", "platform/registry/Key_test.cpp", '#include "testing/TempFolder.h"', 0, ""),
    ("library code using the testing library", "platform/registry/Key.cpp",
     '#include "testing/TempFolder.h"', 1, "includes testing/TempFolder.h"),
    # The client's layers.
    ("the client's store using a page", "gui/windows/model/Model.cpp", '#include "gui/windows/view/Page.h"', 1,
     "gui/windows/model/Model.cpp:2: includes gui/windows/view/Page.h"),
    ("a page using the controller", "gui/windows/view/Page.cpp", '#include "gui/windows/controller/Controller.h"',
     1, "includes gui/windows/controller/Controller.h"),
    ("the client library using the store", "gui/windows/common/Link.cpp", '#include "gui/windows/model/Model.h"',
     1, "includes gui/windows/model/Model.h"),
    ("the drawing kit using the shell", "gui/windows/widgets/Button.cpp", '#include "gui/windows/Scaling.h"', 0, ""),
    ("the shell using a widget", "gui/windows/Scaling.cpp", '#include "gui/windows/widgets/Button.h"', 1,
     "includes gui/windows/widgets/Button.h"),
    ("the controller using a page's interface", "gui/windows/controller/Pages.cpp",
     '#include "gui/windows/view/IPage.h"', 0, ""),
    ("the store using the chat record", "gui/windows/model/Model.cpp", '#include "gui/windows/chat/ChatInfo.h"', 0,
     ""),
    ("a page's test using the program's fixture", "gui/windows/view/Page_test.cpp",
     '#include "gui/windows/app/testing/AppFixture.h"', 0, ""),
    ("a folder without a row", "elsewhere/Thing.cpp", '#include "platform/text/Unicode.h"', 1,
     "elsewhere/Thing.cpp:2: no row of include-rules.txt"),
]


def make_tree(root, source, include):
    shutil.copy(TABLE, os.path.join(root, "include-rules.txt"))
    header = include.split('"')[1] if '"' in include else include.split("<")[1].rstrip(">")
    for path, text in ((header, "#pragma once\n"), (source, "// made by the test\n" + include + "\n")):
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as out:
            out.write(text)


# (what, {path: the headers it includes}, expected exit status, text the report must hold[,
# rows added to the table]).
# The folders are mostly of the client's drawing kit, one layer whose folders
# the table lets include each other, so only a cycle can fail.
CYCLE_CASES = [
    ("a planted cycle of three folders",
     {"gui/windows/widgets/Button.cpp": ["gui/windows/elements/Label.h"],
      "gui/windows/elements/Label.h": ["gui/windows/layouts/Box.h"],
      "gui/windows/layouts/Box.h": ["gui/windows/widgets/Button.h"]},
     1, "folders include each other in a cycle: gui/windows/elements -> gui/windows/layouts"
        " -> gui/windows/widgets -> gui/windows/elements (gui/windows/elements/Label.h:2;"
        " gui/windows/layouts/Box.h:2; gui/windows/widgets/Button.cpp:2)"),
    ("two folders both ways",
     {"gui/windows/actions/Action.h": ["gui/windows/controller/Port.h"],
      "gui/windows/controller/Table.cpp": ["gui/windows/actions/Action.h"]},
     1, "gui/windows/actions -> gui/windows/controller -> gui/windows/actions"),
    ("the same folders one way only",
     {"gui/windows/actions/Action.h": ["gui/windows/controller/Port.h"],
      "gui/windows/controller/Table.cpp": ["gui/windows/utils/Text.h"]},
     0, ""),
    # A folder and its subfolders are one piece.
    ("a folder and its own subfolder",
     {"gui/windows/list/List.cpp": ["gui/windows/list/items/Row.h"],
      "gui/windows/list/items/Row.cpp": ["gui/windows/list/List.h"]},
     0, ""),
    # Nothing of the product includes a test, so a test closes no cycle.
    ("a test including the folder that uses its own",
     {"gui/windows/layouts/Box.h": ["gui/windows/elements/Label.h"],
      "gui/windows/elements/Label_test.cpp": ["gui/windows/layouts/Box.h"],
      "gui/windows/elements/testing/FakeBox.h": ["gui/windows/layouts/Box.h"]},
     0, ""),
    ("a known cycle of the table",
     {"platform/kernel/Pnp.h": ["platform/setupapi/Inf.h"],
      "platform/setupapi/Inf.h": ["platform/kernel/Pnp.h"]},
     0, "", "cycle: platform/kernel platform/setupapi\n"),
    ("a known cycle that reaches another folder",
     {"platform/kernel/Pnp.h": ["platform/setupapi/Inf.h"],
      "platform/setupapi/Inf.h": ["platform/registry/Keys.h"],
      "platform/registry/Keys.h": ["platform/kernel/Pnp.h"]},
     1, "platform/kernel -> platform/setupapi -> platform/registry -> platform/kernel",
     "cycle: platform/kernel platform/setupapi\n"),
    # The stand-ins meet at the kernel link's device-node requests below them.
    ("the kernel, setup and device-node stand-ins including each other",
     {"platform/kernel/Pnp.h": ["platform/setupapi/Inf.h"],
      "platform/setupapi/Setup.cpp": ["platform/devnodes/Nodes.h"],
      "platform/devnodes/Nodes.cpp": ["platform/kernel/Commands.h"]},
     1, "platform/devnodes -> platform/kernel -> platform/setupapi -> platform/devnodes"),
    # The sharing side's parts meet at the interfaces below them.
    ("the sharing side's USB and multi-client parts including each other",
     {"tolmusb/win/usb/Usb.h": ["tolmusb/win/multi/Multi.h"],
      "tolmusb/win/multi/Multi.h": ["tolmusb/win/usb/Usb.h"]},
     1, "tolmusb/win/multi -> tolmusb/win/usb -> tolmusb/win/multi"),
]


def make_files(root, files):
    shutil.copy(TABLE, os.path.join(root, "include-rules.txt"))
    headers = {header for included in files.values() for header in included}
    for path in sorted(headers | set(files)):
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as out:
            out.write("// made by the test\n" + "".join(f'#include "{h}"\n' for h in files.get(path, [])))


def run_check(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, timeout=60)


class CheckIncludesTest(unittest.TestCase):
    def test_cases(self):
        for what, source, include, status, report in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory(prefix="velmora-includes-") as root:
                make_tree(root, source, include)
                run = run_check(root)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn(report, run.stderr)

    def test_cycles_between_folders(self):
        for what, files, status, report, *rows in CYCLE_CASES:
            with self.subTest(what), tempfile.TemporaryDirectory(prefix="velmora-includes-") as root:
                make_files(root, files)
                with open(os.path.join(root, "include-rules.txt"), "a") as table:
                    table.writelines(rows)
                run = run_check(root)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn(report, run.stderr)

    def test_a_cycle_row_with_one_folder_is_an_error_of_the_table(self):
        with tempfile.TemporaryDirectory(prefix="velmora-includes-") as root:
            make_files(root, {"gui/windows/list/List.cpp": []})
            with open(os.path.join(root, "include-rules.txt"), "a") as table:
                table.write("cycle: gui/windows/list\n")
            run = run_check(root)
            self.assertEqual(run.returncode, 2, run.stderr)
            self.assertIn("a cycle names at least two folders", run.stderr)

    def test_an_unreadable_table_is_an_error_of_its_own(self):
        with tempfile.TemporaryDirectory(prefix="velmora-includes-") as root:
            run = run_check(root)
            self.assertEqual(run.returncode, 2)
            self.assertIn("cannot read include-rules.txt", run.stderr)


if __name__ == "__main__":
    unittest.main()
