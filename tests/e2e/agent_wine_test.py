#!/usr/bin/env python3
"""The Windows build of corvane-agent (build/app/corvane-agent.exe) under wine64, through the
same table of protocol lines as the Linux build (agent_program_test.py): the program that the app
copies to Windows hosts answers "windows", keeps both pipes binary (a Ctrl-Z byte is no end of
input, no line feed becomes CR LF), and brings names to NFC with the system's normalizer.

wine64 runs in a prefix of its own in a temporary folder (made once for the module; about 15
seconds and 700 MB, so it goes to /dev/shm where there is one: memory, not the disk that the
builds fill), with WINEDEBUG=-all so that nothing of wine's own reaches the standard error
that the cases check. Its ctest label is "wine"."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import requires
from agent_program_test import AGENT_EXE, HELLO_WINDOWS, TableRunner, portable_cases
from agent_stdio_test import AgentServerChecks

def prefix_parent():
    """/dev/shm when it has room for a prefix, else the usual temporary folder."""
    try:
        room = shutil.disk_usage("/dev/shm").free
    except OSError:
        return None
    return "/dev/shm" if room > 2 * 1024 ** 3 and os.access("/dev/shm", os.W_OK) else None


class Wine:
    """One prefix, one wine server and wine's own background processes for the whole module,
    made before any case: a server or a service that a case started would inherit that case's
    pipes and hold them open until it exits, seconds later. The first-run messages stay out of
    the cases too."""

    prefix = None
    env = None
    command = None


def setUpModule():
    if requires.missing_message(["wine", "wineserver"]) is not None:
        return  # every case says so through requires.need
    Wine.prefix = tempfile.mkdtemp(prefix="corvane-wine-", dir=prefix_parent())
    # Module clean-ups run even when the set-up fails half way.
    unittest.addModuleCleanup(shutil.rmtree, Wine.prefix, ignore_errors=True)
    Wine.env = dict(os.environ, WINEPREFIX=Wine.prefix, WINEDEBUG="-all",
                    # No Mono or Gecko installers: the agent needs neither.
                    WINEDLLOVERRIDES="mscoree,mshtml=")
    Wine.env.pop("DISPLAY", None)
    Wine.command = (shutil.which("wine"), AGENT_EXE)
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    unittest.addModuleCleanup(stop_wine)
    subprocess.run(["wineserver", "--persistent"], env=Wine.env, timeout=120, check=True, **quiet)
    subprocess.run(["wine", "wineboot", "--init"], env=Wine.env, timeout=600, **quiet)


def stop_wine():
    subprocess.run(["wineserver", "--kill"], env=Wine.env, timeout=120)
    subprocess.run(["wineserver", "--wait"], env=Wine.env, timeout=120)


def need_wine(test):
    requires.need(test, "wine", "wineserver")
    test.assertTrue(os.path.exists(AGENT_EXE), AGENT_EXE)
    test.assertIsNotNone(Wine.prefix)


class WindowsAgentTest(TableRunner, unittest.TestCase):

    def setUp(self):
        need_wine(self)
        self.command, self.env = list(Wine.command), Wine.env

    def test_protocol_table(self):
        self.run_table(portable_cases(HELLO_WINDOWS))


class WindowsAgentServerTest(AgentServerChecks, unittest.TestCase):
    """The protocol checks that `corvane --agent-stdio` passes, against the Windows agent: those
    that need links, named pipes or names that are not UTF-8 are left out."""
    HELLO = HELLO_WINDOWS
    ERROR_PREFIX = "Error: "
    POSIX_FILES = False

    def setUp(self):
        need_wine(self)
        self.COMMAND = Wine.command
        super().setUp()
        # The checks' own HOME and folders, and wine's prefix.
        self.env.update({k: v for k, v in Wine.env.items() if k.startswith("WINE")})

    # Names that are not UTF-8 cannot be made on Windows; the NFC half is the decomposed-name
    # case of WindowsAgentTest's table.
    test_names_come_in_nfc_with_replacement_for_bad_bytes = None
    # Named pipes, /dev and /proc/self are a POSIX host's; Windows has none of them.
    test_pipes_devices_and_its_own_streams_are_refused_and_the_server_goes_on = None
    test_its_own_streams_are_refused_also_as_regular_files = None

    def check_answer(self, request, raw, expected):
        # Windows names a path through a regular file as a missing path (ERROR_PATH_NOT_FOUND),
        # which the backend reports as not found; POSIX says ENOTDIR, an I/O error.
        if expected == ("err", "io error: ") and json.loads(request).get("path") == "five/x":
            expected = ("err", "not found: ")
        super().check_answer(request, raw, expected)


if __name__ == "__main__":
    unittest.main()
