#!/usr/bin/env python3
"""A private OpenSSH server on loopback for the tests of the SSH features, with the keys, agent
and client files they need. Never the system service: each daemon has its own configuration,
host key, pid file and authorized keys in a folder of the test, listens on 127.0.0.1 on a free
high port, and runs in a mount namespace of its own in which a folder of the test is bound over
the login user's home, so shells, cd lines and uploads never touch a real home.

As a library (Python tests):
    host = SshTestHost(folder); host.authorize(make_key(...) + ".pub"); host.start()
    host.port, host.log(), host.restart(new_host_key=True), host.stop()
As a program (C++ tests, through tests/support/python_server.h):
    ssh_test_host.py serve FOLDER [--authorize PUBKEY]... [--host-key-type ed25519|ecdsa|rsa]
                             [--path-first DIR]
prints the port as its first line, then serves until its input ends or it is told to stop.
Further lines on its input, one command each: "restart" (the same host key), "rekey" (a new
host key of the same type), "stop", "freeze" (every process below the daemon stopped with
SIGSTOP) and "thaw" (those let go on); each answers "ok" on a line of its own.

The daemon runs as root (its privilege separation needs it) and logs in the user running the
test, which must be root as well: the tests need `machine not-root` otherwise."""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

SSHD = "/usr/sbin/sshd"
SFTP_SERVER = "/usr/lib/openssh/sftp-server"
PR_SET_PDEATHSIG = 1
START_TIMEOUT = 30.0


def free_port():
    """A loopback port nobody listens on now (bound, then released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def login_home():
    """The home folder of the user the daemon logs in (the one running the test)."""
    import pwd
    return pwd.getpwuid(os.getuid()).pw_dir


def login_user():
    import pwd
    return pwd.getpwuid(os.getuid()).pw_name


def can_serve():
    """Whether this machine can run the private daemon: root, the daemon installed, and a mount
    namespace allowed."""
    if os.getuid() != 0 or not os.access(SSHD, os.X_OK):
        return False
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True, timeout=30)
    return done.returncode == 0


def make_key(path, kind="ed25519", passphrase="", comment="corvane-test"):
    """A new key pair at `path` and `path`.pub; answers `path`."""
    for name in (path, path + ".pub"):
        if os.path.exists(name):
            os.unlink(name)
    args = ["ssh-keygen", "-q", "-t", kind, "-N", passphrase, "-C", comment, "-f", path]
    if kind == "rsa":
        args[4:4] = ["-b", "2048"]
    subprocess.run(args, check=True, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    return path


def make_certificate(ca_key, public_key, identity="corvane-test", principals=None):
    """Signs `public_key` with `ca_key` as a user certificate; answers the certificate's path
    (OpenSSH puts it beside the key as NAME-cert.pub)."""
    principals = principals or [login_user()]
    subprocess.run(["ssh-keygen", "-q", "-s", ca_key, "-I", identity, "-n", ",".join(principals), public_key],
                   check=True, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    return public_key[:-len(".pub")] + "-cert.pub"


def public_key_text(public_key):
    """"TYPE BASE64" of a .pub file, without its comment."""
    with open(public_key) as f:
        kind, data = f.read().split()[:2]
    return f"{kind} {data}"


class SshAgent:
    """An ssh-agent of the test's own, on a socket in `folder`."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.socket = os.path.join(folder, "agent.sock")
        if os.path.exists(self.socket):
            os.unlink(self.socket)
        self.process = subprocess.Popen(["ssh-agent", "-D", "-a", self.socket], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + START_TIMEOUT
        while not os.path.exists(self.socket):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("ssh-agent did not start")
            time.sleep(0.02)

    def env(self):
        return dict(os.environ, SSH_AUTH_SOCK=self.socket)

    def add(self, key, certificate=None):
        """Adds a private key without a passphrase (and its certificate when OpenSSH finds one
        beside it as NAME-cert.pub; `certificate` only checks that it is there)."""
        if certificate and not os.path.exists(certificate):
            raise RuntimeError(f"no certificate at {certificate}")
        subprocess.run(["ssh-add", key], check=True, capture_output=True, timeout=60, env=self.env(),
                       stdin=subprocess.DEVNULL)

    def listed(self):
        done = subprocess.run(["ssh-add", "-L"], capture_output=True, text=True, timeout=60, env=self.env(),
                              stdin=subprocess.DEVNULL)
        return [line for line in done.stdout.splitlines() if line.strip()]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def _die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class SshTestHost:
    """One private daemon. `folder` holds its files: sshd_config, host keys, the authorized keys,
    sshd.log (the daemon's debug log) and the folder "remote-home" that the login user's home
    becomes for the daemon's sessions."""

    def __init__(self, folder, host_key_type="ed25519", port=None, path_first=None, prefix=()):
        # A command the daemon is started under (nsenter into a network namespace, say); its
        # listener is then found by its log, since this process may not reach it.
        self.prefix = list(prefix)
        # A folder searched before the system folders by the sessions' commands, where a test
        # puts stand-ins for host programs (uname, dd, …).
        self.path_first = os.path.abspath(path_first) if path_first else None
        self.folder = os.path.abspath(folder)
        os.makedirs(self.folder, exist_ok=True)
        self.remote_home = os.path.join(self.folder, "remote-home")
        os.makedirs(self.remote_home, exist_ok=True)
        self.host_key_type = host_key_type
        self.host_key = os.path.join(self.folder, f"host_{host_key_type}")
        self.authorized = os.path.join(self.folder, "authorized_keys")
        self.config = os.path.join(self.folder, "sshd_config")
        self.log_path = os.path.join(self.folder, "sshd.log")
        self.port = port or free_port()
        self.process = None
        self.trusted_ca = None
        if not os.path.exists(self.authorized):
            open(self.authorized, "w").close()
        if not os.path.exists(self.host_key):
            make_key(self.host_key, host_key_type, comment="corvane-test-host")

    def authorize(self, public_key):
        with open(public_key) as f, open(self.authorized, "a") as out:
            out.write(f.read().strip() + "\n")

    def trust_user_ca(self, ca_public_key):
        """Accepts user certificates signed by this CA (the daemon's TrustedUserCAKeys)."""
        self.trusted_ca = ca_public_key

    def host_public_key(self):
        """"TYPE BASE64" of the daemon's host key."""
        return public_key_text(self.host_key + ".pub")

    def rekey(self):
        """A new host key of the same type (takes effect on the next start)."""
        make_key(self.host_key, self.host_key_type, comment="corvane-test-host")

    def _write_config(self):
        lines = [
            "ListenAddress 127.0.0.1",
            f"Port {self.port}",
            f"HostKey {self.host_key}",
            f"PidFile {os.path.join(self.folder, 'sshd.pid')}",
            f"AuthorizedKeysFile {self.authorized}",
            "UsePAM no",
            "StrictModes no",
            "PermitRootLogin prohibit-password",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "PrintMotd no",
            "PrintLastLog no",
            "AcceptEnv LANG",
            f"Subsystem sftp {SFTP_SERVER}",
            "LogLevel DEBUG1",
            "MaxAuthTries 20",
        ]
        if self.trusted_ca:
            lines.append(f"TrustedUserCAKeys {self.trusted_ca}")
        if self.path_first:
            lines.append(f"SetEnv PATH={self.path_first}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self):
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self._write_config()
        home = login_home()
        # The debug log goes to a file (-E), not to stderr (-e): a session's process inherits the
        # daemon's stderr and would show its last debug line on the user's terminal.
        script = f'mount --bind "$1" "$2" && exec {SSHD} -D -E "$4" -f "$3"'
        log = open(self.log_path, "ab")
        listening = f"Server listening on 127.0.0.1 port {self.port}."
        heard = self.log().count(listening)
        self.process = subprocess.Popen(
            self.prefix + ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", self.remote_home, home,
             self.config, self.log_path],
            stdout=log, stderr=log, stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent, start_new_session=True)
        log.close()
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"sshd ended at start: {self.log()[-2000:]}")
            if self.prefix:
                if self.log().count(listening) > heard:
                    return self
                time.sleep(0.05)
                continue
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.settimeout(5)
                    if s.recv(4).startswith(b"SSH-"):
                        return self
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("sshd did not listen")
            time.sleep(0.05)

    def stop(self):
        """Ends the daemon and every session it started."""
        if self.process is None:
            return
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        # Sessions the daemon forked live in its process group too.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process = None

    def restart(self, new_host_key=False):
        self.stop()
        if new_host_key:
            self.rekey()
        # The listener's port may linger a moment after it ended.
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                return self.start()
            except RuntimeError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def connections(self):
        """How many connections the daemon logged."""
        return self.log().count("Connection from 127.0.0.1")

    def session_pids(self):
        """The processes below the daemon: its connections' processes and what their sessions
        started."""
        return self.agent_pids(program="")

    def freeze(self):
        """Stops (SIGSTOP) every process below the daemon, so its connections go silent as those of
        a host that vanished from the network; the daemon itself still accepts new ones. Answers
        the pids stopped."""
        pids = self.session_pids()
        for pid in pids:
            try:
                os.kill(pid, signal.SIGSTOP)
            except ProcessLookupError:
                pass
        return pids

    def thaw(self, pids):
        for pid in pids:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass

    def kill(self):
        """Kills the daemon and every session outright (SIGKILL), as a host that crashed."""
        if self.process is None:
            return
        # The connections' processes start sessions of their own, outside the daemon's group.
        sessions = self.session_pids()
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        for pid in sessions:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait()
        self.process = None

    def agent_pids(self, program="corvane-agent"):
        """The processes below the daemon (its sessions and what they started) whose program name
        ends with `program`: the agents the host runs."""
        parents = {}
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/stat") as f:
                    parents[int(name)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
        daemon = self.process.pid
        found = []
        for pid in parents:
            at = pid
            while at in parents and at not in (0, 1, daemon):
                at = parents[at]
            if at != daemon or pid == daemon:
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if f.read().split(b"\0")[0].endswith(program.encode()):
                        found.append(pid)
            except OSError:
                continue
        return found


def write_host_program(folder, name, script):
    """An executable shell script `name` in `folder` (made when missing), standing in for a host
    program when `folder` is the host's path_first; answers its path."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script + "\n")
    os.chmod(path, 0o755)
    return path


def client_config(alias, port, key=None, user=None, host_name="127.0.0.1", extra=()):
    """A Host section of an ssh_config for the daemon."""
    lines = [f"Host {alias}", f"    HostName {host_name}", f"    Port {port}", f"    User {user or login_user()}"]
    if key:
        lines.append(f"    IdentityFile {key}")
    lines += [f"    {line}" for line in extra]
    return "\n".join(lines) + "\n"


def write_client_files(home, text):
    """~/.ssh/config under `home` with `text` (folder 0700, file 0600)."""
    ssh = os.path.join(home, ".ssh")
    os.makedirs(ssh, mode=0o700, exist_ok=True)
    path = os.path.join(ssh, "config")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)
    return path


def serve(argv):
    import argparse
    parser = argparse.ArgumentParser(prog="ssh_test_host.py serve")
    parser.add_argument("folder")
    parser.add_argument("--authorize", action="append", default=[])
    parser.add_argument("--trust-ca")
    parser.add_argument("--host-key-type", default="ed25519")
    parser.add_argument("--path-first")
    args = parser.parse_args(argv)
    host = SshTestHost(args.folder, args.host_key_type, path_first=args.path_first)
    for key in args.authorize:
        host.authorize(key)
    if args.trust_ca:
        host.trust_user_ca(args.trust_ca)

    def end(*_):
        host.stop()
        sys.exit(0)

    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGINT, end)
    host.start()
    print(host.port, flush=True)
    frozen = []
    for line in sys.stdin:
        command = line.strip()
        if command == "restart":
            host.restart()
        elif command == "rekey":
            host.restart(new_host_key=True)
        elif command == "stop":
            host.stop()
        elif command == "freeze":
            frozen = host.freeze()
        elif command == "thaw":
            host.thaw(frozen)
            frozen = []
        else:
            print(f"unknown command {command}", flush=True)
            continue
        print("ok", flush=True)
    host.stop()


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "serve":
        serve(sys.argv[2:])
    else:
        sys.exit("usage: ssh_test_host.py serve FOLDER [--authorize PUBKEY]...")
