#!/usr/bin/env python3
"""The executable `corvane` itself (build/app/corvane), checked with binutils: every agent session
starts it as its MCP server, so it must load nothing but the C library. Its library sources
compile in batches, and a batch that mixes a source of the modes with one only the application
module uses brings that source's shared libraries and static initialisers into the executable:
this check fails then, naming them, until the source joins cmake/mode_sources.cmake."""

import os
import re
import subprocess
import unittest

import requires

APP = os.environ.get("CORVANE_EXECUTABLE") or os.path.join(requires.SOURCE_DIR, "build", "app", "corvane")
# The C library's own parts; the C++ runtime, {fmt}, SQLite, libpng and ICU's common library are
# linked in.
ALLOWED = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}


class ModeExecutable(unittest.TestCase):
    def test_needs_only_the_c_library(self):
        requires.need(self, "readelf")
        dynamic = subprocess.run(["readelf", "-d", APP], capture_output=True, text=True, check=True).stdout
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
        self.assertTrue(needed, "readelf named no shared library at all:\n" + dynamic)
        self.assertEqual(needed - ALLOWED, set(),
                         "the command-line modes' executable needs more than the C library: a library source "
                         "it uses shares a batch with sources it does not (add it to cmake/mode_sources.cmake)")


if __name__ == "__main__":
    unittest.main()
