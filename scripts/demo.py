#!/usr/bin/python3
"""The walk-through behind `make demo`: the path a new user takes with keldrow,
against the bundled test PKI server on loopback.

It starts the test PKI server of the end-to-end suite (tests/e2e/pkiserver)
over TLS on 127.0.0.1 and an ephemeral port, makes a temporary home, and runs
each step as the user would type it, followed by keldrow's own output. Answers
to prompts are typed on a pseudo-terminal; passwords and passphrases are typed
with echo off, as at a real console, and never printed. Afterwards the server
is stopped and the temporary home removed. Nothing else is touched: keldrow's
home, the working directory, the GnuPG home and the Java key store (a copy of
the machine's cacerts) all live in the temporary home.

The first step that fails ends the walk-through with status 1."""

from __future__ import annotations

import argparse
import json
import os
import secrets
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))

# The server runs in this process: library deprecation notes would land among
# keldrow's output.
warnings.simplefilter("ignore", DeprecationWarning)
warnings.filterwarnings("ignore", message=".*deprecated.*")

from output_rows import rows  # noqa: E402
from pkiserver import ADMIN_USERNAME, PkiServer, certs  # noqa: E402
from terminal import PtySession  # noqa: E402

GPG = "/usr/bin/gpg"
GPGCONF = "/usr/bin/gpgconf"
KEYTOOL = "/usr/bin/keytool"
# Debian's Java runtimes share this key store (their lib/security/cacerts links to it).
JAVA_CACERTS = [Path("/etc/ssl/certs/java/cacerts"),
                Path("/usr/lib/jvm/java-17-openjdk-amd64/lib/security/cacerts")]
JAVA_CACERTS_PASSWORD = "changeit"  # the well-known default of a Java runtime's cacerts
BACKUP = "keldrow-application-ca-backup.asc"
ACCEPT_PROMPT = "Accept these JWT validation values and store the local session? [y/N] "
STEP_TIMEOUT = 120
# What a spinner writes before its finished line (VT100: erase the whole line).
ERASE_LINE = b"\x1b[2K"


class DemoFailure(Exception):
    """A step that did not do what it should: the walk-through stops."""


class Output:
    """What the user sees, written as it comes. For a file or pipe, lines are
    made plain: the pseudo-terminal's line ends become "\n" and a line redrawn
    in place (a spinner) keeps only its last drawing, without the erasing
    before it."""

    def __init__(self):
        self.stream = sys.stdout.buffer
        self.plain = not sys.stdout.isatty()
        self.partial = b""  # plain: the line not yet ended
        self.at_line_start = True

    def write(self, data: bytes) -> None:
        if not self.plain:
            self._emit(data)
            return
        *lines, self.partial = (self.partial + data).split(b"\n")
        for line in lines:
            last = line.rstrip(b"\r").rsplit(b"\r", 1)[-1]
            self._emit(last.removeprefix(ERASE_LINE) + b"\n")

    def _emit(self, data: bytes) -> None:
        if data:
            self.stream.write(data)
            self.stream.flush()
            self.at_line_start = data.endswith(b"\n")

    def line(self, text: str = "") -> None:
        self.end_line()
        self.write(text.encode() + b"\n")

    def end_line(self) -> None:
        if self.partial:
            self.write(b"\n")
        elif not self.at_line_start:
            self._emit(b"\n")


class ShownSession(PtySession):
    """A program on a pseudo-terminal whose output the user sees as it comes."""

    def __init__(self, argv, env, cwd, output: Output):
        self.shown = output
        self.seen = 0  # where the next expected prompt is looked for
        super().__init__(argv, env, cwd)

    def _read(self, timeout):
        before = len(self.output)
        result = super()._read(timeout)
        if len(self.output) > before:
            self.shown.write(self.output[before:])
        return result

    def expect(self, prompt: str, timeout: float = STEP_TIMEOUT) -> None:
        """Waits for the prompt after the one answered last."""
        marker = prompt.encode()
        deadline = time.monotonic() + timeout
        while marker not in self.output[self.seen:]:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or self._read(remaining) is None:
                raise DemoFailure(f"the program did not ask {prompt.strip()!r}")
        self.seen = self.output.index(marker, self.seen) + len(marker)


class Demo:
    def __init__(self, keldrow: Path, top: Path, output: Output):
        self.keldrow = keldrow
        self.out = output
        self.home = top / "home"
        self.home.mkdir(mode=0o700)
        self.cli_home = self.home / ".keldrow-cli"
        self.secrets: list[str] = []
        self.env = {
            "HOME": str(self.home),
            "KELDROW_CLI_HOME": str(self.cli_home),
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "TERM": os.environ.get("TERM") or "dumb",
        }

    # showing and running --------------------------------------------------------
    def say(self, text: str) -> None:
        self.out.line()
        for line in text.splitlines():
            self.out.line(f"# {line}" if line else "#")

    def typed(self, argv: list[str]) -> None:
        self.out.line()
        self.out.line("$ " + shlex.join(argv))

    def secret(self, value: str) -> str:
        self.secrets.append(value)
        return value

    def run(self, *args: str, answers=(), program=None) -> str:
        """Runs one command as typed on a console: each answer (or what a function
        makes of the output so far) is typed at its prompt, a secret one only
        with echo off; returns what the command printed."""
        executable = Path(program) if program else self.keldrow
        argv = [executable.name if program else "keldrow", *args]
        self.typed(argv)
        session = ShownSession([str(executable), *args], self.env, str(self.home), self.out)
        try:
            for prompt, answer in answers:
                session.expect(prompt)
                if callable(answer):
                    answer = answer(session.output.decode("utf-8", "replace"))
                if answer in self.secrets and not self._echo_off(session):
                    raise DemoFailure(f"{argv[0]} would echo the answer to {prompt.strip()!r}")
                session.send(answer.encode() + b"\r")
            try:
                status = session.wait(timeout=STEP_TIMEOUT)
            except AssertionError:
                raise DemoFailure(f"`{shlex.join(argv)}` did not end") from None
        finally:
            session.close()
        self.out.end_line()
        text = session.output.decode("utf-8", "replace").replace("\r\n", "\n")
        self.check_no_secret(text, "the console")
        if status != 0:
            raise DemoFailure(f"`{shlex.join(argv)}` ended with status {status}")
        return text

    @staticmethod
    def _echo_off(session: ShownSession) -> bool:
        """Whether the program turned echo off for its secret prompt (some turn
        it off only just after writing the prompt)."""
        deadline = time.monotonic() + 5
        while session.echo_enabled():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    def check_no_secret(self, text: str, where: str) -> None:
        for value in self.secrets:
            if value in text:
                raise DemoFailure(f"a password of the demo reached {where}")

    @staticmethod
    def row(text: str, label: str) -> str:
        value = (rows(text).get(label) or "").strip()
        if not value:
            raise DemoFailure(f"no {label!r} in the output")
        return value

    # the walk-through -----------------------------------------------------------
    def walk(self, server: PkiServer) -> None:
        origin = server.base_url
        temporary = self.secret(server.state.issue_one_time_credential(server.state.admin))
        new_password = self.secret("Demo-" + secrets.token_urlsafe(15))
        ca_passphrase = self.secret(secrets.token_urlsafe(15))
        self.secret(JAVA_CACERTS_PASSWORD)

        self.say(f"The bundled test PKI server listens on {origin} (loopback only).\n"
                 f"keldrow below is {self.keldrow}; its home is {self.cli_home}.\n"
                 "Passwords are typed with echo off and are never shown.")

        self.say("1. Look at the server's certificate before trusting it (first: once an origin is\n"
                 "stored with system trust, a pin takes `keldrow tls replace`).")
        shown = self.run("tls", "tofu", "--origin", origin)
        pin = self.row(shown, "SHA-256")
        expected = server.identity.pin
        self.say(f"The server's operator says its certificate's SHA-256 fingerprint is\n{expected}")
        if pin != expected:
            raise DemoFailure("the certificate keldrow saw is not the server's")
        self.say("It matches: approve exactly this certificate.")
        self.run("tls", "tofu", "--origin", origin, "--fingerprint", pin)

        self.say("2. Make the server the one that commands use.")
        self.run("config", "set", "--base-url", origin)

        self.say(f"3. Sign in as {ADMIN_USERNAME!r} with the temporary password handed over by the\n"
                 "server's installer; the server makes you choose a new one first.")
        self.run("auth", "password", "--username", ADMIN_USERNAME, answers=[
            ("password> ", temporary), ("new password> ", new_password),
            ("confirm new password> ", new_password), (ACCEPT_PROMPT, "y")])
        self.run("me")

        self.say("4. A local offline root CA, its key encrypted under a passphrase you choose.")
        self.run("ca", "root", "create", "--name", "demo-root", answers=[
            ("Enter CA passphrase (min 8 chars): ", ca_passphrase), ("Re-enter CA passphrase: ", ca_passphrase)])

        self.say("5. The server's root CA: its private key goes only into an encrypted backup.\n"
                 "The backup passphrase is handed over in a file; copy it, then type COPIED.")
        copied = {}

        def copy_passphrase(text: str) -> str:
            # The user's separate copy of the passphrase file (kept here in memory).
            copied["file"] = Path(self.row(text, "Passphrase File"))
            copied["passphrase"] = self.secret(copied["file"].read_bytes().decode("ascii").strip())
            return "COPIED"

        setup = self.run("ca", "root", "setup", "--out-dir", "vault",
                         answers=[("Type COPIED after making a separate copy: ", copy_passphrase)])
        if copied["file"].exists():
            raise DemoFailure("the passphrase file outlived the ceremony")
        root_passphrase = copied["passphrase"]
        root_fingerprint = self.row(setup, "Fingerprint SHA-256")
        self._open_backup(root_passphrase)

        self.say("6. An intermediate CA: requested on the server, signed offline with the root key\n"
                 "from the backup, and activated (it replaces the one the ceremony made).")
        created = self.run("ca", "intermediate", "create", "--name", "int-demo", "--subject-dn",
                           "CN=keldrow demo intermediate", "--replace-active")
        request_id = self.row(created, "Request ID")
        manifest = self.row(created, "File")
        signed = self.run("ca", "intermediate", "sign", "--backup", f"vault/{BACKUP}", "--manifest",
                          self._relative(manifest), answers=[("Root backup passphrase> ", root_passphrase)])
        certificate = self._relative(self.row(signed, "Certificate"))
        chain = self._relative(self.row(signed, "Chain"))
        self.run("ca", "intermediate", "activate", "--name", "int-demo", "--request-id", request_id,
                 "--intermediate-cert", certificate, "--chain", chain, "--replace-active")

        self.say("7. A leaf certificate for localhost, issued by the new intermediate.")
        generated = self.run("cert", "generate", "--name", "demo web", "--san", "DNS=localhost", "--san",
                             "IP=127.0.0.1", "--generate-password", "--out-dir", "certs")
        self.secret(Path(self.row(generated, "Pkcs12 Password File")).read_text())
        self.check_no_secret(generated, "the console")
        self.run("cert", "list")

        self.say("8. Trust the root CA in a Java runtime: here a copy of this machine's cacerts\n"
                 "under a JAVA_HOME of the demo's own. The chain file of step 6 is the root\n"
                 "certificate; its fingerprint is the one `ca root setup` showed.")
        self._java_home()
        self.run("ca", "trust", "install", "--target", "java", "--certificate", chain, "--confirm-fingerprint",
                 root_fingerprint, answers=[("Java cacerts password> ", JAVA_CACERTS_PASSWORD)] * 3)
        if Path(KEYTOOL).exists():
            # -XX:-UsePerfData: the JVM leaves no file in /tmp.
            listed = self.run("-J-XX:-UsePerfData", "-list", "-keystore", "jdk/lib/security/cacerts", "-alias",
                              f"keldrow-{root_fingerprint}", program=KEYTOOL,
                              answers=[("Enter keystore password:", JAVA_CACERTS_PASSWORD)])
            if "trustedCertEntry" not in listed:
                raise DemoFailure("keytool does not list the installed root CA")

        self._check_log()
        if server.errors:
            raise DemoFailure("the test PKI server failed:\n" + "\n".join(server.errors))

    def stop_gpg_agent(self) -> None:
        """gpg started an agent for the demo's GnuPG home: it must not outlive it."""
        if (self.home / "gnupg").is_dir():
            argv = [GPGCONF, "--homedir", "gnupg", "--kill", "gpg-agent"]
            self.typed(["gpgconf", *argv[1:]])
            subprocess.run(argv, cwd=self.home, env=self.env, capture_output=True, timeout=STEP_TIMEOUT)

    def _open_backup(self, passphrase: str) -> None:
        gnupg = self.home / "gnupg"
        gnupg.mkdir(mode=0o700)
        self.say("The backup opens with plain gpg and the copied passphrase (typed on standard\n"
                 "input); the root private key it holds is not shown here.")
        argv = [GPG, "--homedir", "gnupg", "--batch", "--pinentry-mode", "loopback", "--passphrase-fd", "0",
                "--decrypt", f"vault/{BACKUP}"]
        self.typed(["gpg", *argv[1:]])
        result = subprocess.run(argv, input=passphrase.encode(), capture_output=True, cwd=self.home,
                                env=self.env, timeout=STEP_TIMEOUT)
        self.out.write(result.stderr)
        if result.returncode != 0:
            raise DemoFailure(f"gpg could not open the backup (status {result.returncode})")
        try:
            payload = json.loads(result.stdout)
        except ValueError:
            raise DemoFailure("the backup does not hold a JSON document") from None
        if "PRIVATE KEY-----" not in (payload.get("rootPrivateKeyPem") or ""):
            raise DemoFailure("the backup holds no root private key")
        for member, value in payload.items():
            if isinstance(value, str) and value.startswith("-----BEGIN "):
                kind = value.splitlines()[0].removeprefix("-----BEGIN ").removesuffix("-----").lower()
                payload[member] = f"<{kind}: not shown>" if "private" in kind else \
                    f"<{kind}: {len(value.splitlines())} lines of PEM>"
        self.out.line(json.dumps(payload, indent=2))

    def _java_home(self) -> None:
        source = next((p for p in JAVA_CACERTS if p.exists()), None)
        if source is None:
            raise DemoFailure("no Java runtime cacerts on this machine (scripts/setup.sh installs one)")
        store = self.home / "jdk" / "lib" / "security" / "cacerts"
        store.parent.mkdir(parents=True)
        self.typed(["mkdir", "-p", "jdk/lib/security"])
        self.typed(["cp", str(source), "jdk/lib/security/cacerts"])
        shutil.copyfile(source.resolve(), store)
        store.chmod(0o644)
        self.out.line()
        self.out.line("$ export JAVA_HOME=$PWD/jdk")
        self.env["JAVA_HOME"] = str(self.home / "jdk")

    def _relative(self, path: str) -> str:
        """A path the program printed, as the user types it in their directory."""
        try:
            return str(Path(path).relative_to(self.home))
        except ValueError:
            return path

    def _check_log(self) -> None:
        log = self.cli_home / "log" / "cli.log"
        if log.exists():
            self.check_no_secret(log.read_text(errors="replace"), "cli.log")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keldrow", type=Path, default=REPO / "build" / "default" / "keldrow",
                        help="the keldrow binary (default: build/default/keldrow)")
    options = parser.parse_args()
    keldrow = options.keldrow.resolve()
    output = Output()
    if not os.access(keldrow, os.X_OK):
        print(f"demo: no keldrow binary at {keldrow}; build it first (make demo does)", file=sys.stderr)
        return 1
    if not Path(GPG).exists():
        print(f"demo: {GPG} is missing (scripts/setup.sh installs it)", file=sys.stderr)
        return 1
    # A terminated demo still stops its server and removes its home.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    top = Path(tempfile.mkdtemp(prefix="keldrow-demo-"))
    tempfile.tempdir = str(top)  # the server's own scratch files go there too
    server = demo = None
    status = 0
    try:
        server_ca = certs.root_ca("keldrow demo server CA")
        server = PkiServer(certs.server_certificate(server_ca)).start()
        demo = Demo(keldrow, top, output)
        demo.walk(server)
    except DemoFailure as failure:
        output.end_line()
        print(f"\ndemo: FAILED: {failure}", file=sys.stderr)
        for error in server.errors if server is not None else []:
            print(error, file=sys.stderr)
        status = 1
    except KeyboardInterrupt:
        output.end_line()
        print("\ndemo: interrupted", file=sys.stderr)
        status = 130
    finally:
        output.line()
        output.line("# Cleaning up: the server stops and the temporary home goes.")
        if demo is not None:
            demo.stop_gpg_agent()
        if server is not None:
            server.stop()
        output.line("$ " + shlex.join(["rm", "-rf", str(top)]))
        shutil.rmtree(top, ignore_errors=True)
    if status == 0:
        output.line()
        output.line("# Demo completed.")
    return status


if __name__ == "__main__":
    sys.exit(main())
