#!/usr/bin/python3
"""Runs check-headers on a small tree with a compile listing of its own."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check-headers")

FILES = {
    "lib/Whole.h": "#pragma once\n#include <string>\ninline std::string Name() { return \"whole\"; }\n",
    # Compiles only where a source included <string> before it: what a unity build hides.
    "lib/Leaning.h": "#pragma once\ninline std::string Other() { return \"leaning\"; }\n",
    "lib/Lib.cpp": "#include <string>\n#include \"lib/Leaning.h\"\n#include \"lib/Whole.h\"\n",
    "lib/testing/Helper.h": "#pragma once\nstd::string helper;\n",  # test code is not checked
}


def make_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as out:
            out.write(text)
    subprocess.run(["git", "init", "-q", root], check=True)
    build = os.path.join(root, "build")
    os.makedirs(build)
    listing = [{"directory": build, "file": os.path.join(root, "lib/Lib.cpp"),
                "command": f"/usr/bin/c++ -I{root} -std=c++20 -Werror -o lib.o -c {root}/lib/Lib.cpp"}]
    with open(os.path.join(build, "compile_commands.json"), "w") as out:
        json.dump(listing, out)
    return build


class CheckHeadersTest(unittest.TestCase):
    def run_check(self, files):
        with tempfile.TemporaryDirectory(prefix="velmora-headers-") as root:
            build = make_tree(root, files)
            run = subprocess.run([sys.executable, CHECK, build, root], capture_output=True,
                                 text=True, timeout=120, env=dict(os.environ, CCACHE_DISABLE="1"))
            return run.returncode, run.stdout

    def test_a_header_that_leans_on_an_earlier_include_is_reported(self):
        status, report = self.run_check(FILES)
        self.assertEqual(status, 1, report)
        self.assertIn("lib/Leaning.h does not compile by itself", report)
        self.assertNotIn("lib/Whole.h does not", report)
        self.assertNotIn("Helper.h", report)
        self.assertIn("1 of 2 headers compile by themselves", report)

    def test_a_tree_whose_headers_stand_alone_passes(self):
        files = dict(FILES)
        files["lib/Leaning.h"] = "#pragma once\n#include <string>\n" + FILES["lib/Leaning.h"].split("\n", 1)[1]
        status, report = self.run_check(files)
        self.assertEqual(status, 0, report)
        self.assertIn("2 of 2 headers compile by themselves", report)


if __name__ == "__main__":
    unittest.main()
