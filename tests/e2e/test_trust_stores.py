"""The Linux system trust installer against this machine's real Debian tools
(sudo stands in, update-ca-certificates is real), inside a private mount
namespace whose anchor and bundle directories belong to the test: driven
alone through the trust probe, and as `keldrow ca trust` runs it. The
machine's own store is checked unchanged afterwards."""

import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import keldrow_binary

HERE = Path(__file__).resolve().parent
SANDBOX_SCRIPT = HERE / "linux_trust_sandbox.sh"
HOST_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")
HOST_ANCHORS = Path("/usr/local/share/ca-certificates")


def probe() -> str:
    binary = os.environ.get("KELDROW_TRUST_PROBE")
    if not binary:
        pytest.skip("KELDROW_TRUST_PROBE is not set")
    return binary


def sandbox_usable() -> bool:
    if os.geteuid() != 0 or not Path("/usr/sbin/update-ca-certificates").exists():
        return False
    if not HOST_ANCHORS.is_dir() or not Path("/etc/ca-certificates/update.d").is_dir():
        return False
    if Path("/etc/pki/ca-trust/source/anchors").exists():
        return False  # another layout would be detected first
    try:
        return subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode == 0
    except FileNotFoundError:
        return False


def digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.fixture
def sandbox(tmp_path):
    if not sandbox_usable():
        pytest.skip("needs root, unshare and the Debian ca-certificates layout")
    root = tmp_path / "sandbox"
    (root / "local").mkdir(parents=True)
    (root / "hooks").mkdir()
    shutil.copytree("/etc/ssl/certs", root / "certs", symlinks=True)
    (root / "bin").mkdir()
    sudo = root / "bin" / "sudo"
    # The validation runs the test's hook, if any, where a password prompt
    # would leave time for another process to act.
    sudo.write_text(
        "#!/bin/bash\n"
        f"printf '%s\\n' \"$*\" >> '{root}/sudo.log'\n"
        f"if [ \"$1\" = -v ]; then [ -x '{root}/on-validate' ] && '{root}/on-validate'; exit 0; fi\n"
        "[ \"$1\" = -n ] || exit 96\n"
        "shift\n"
        "exec \"$@\"\n"
    )
    sudo.chmod(0o755)
    before = (digest(HOST_BUNDLE), sorted(p.name for p in HOST_ANCHORS.iterdir()))
    yield root
    after = (digest(HOST_BUNDLE), sorted(p.name for p in HOST_ANCHORS.iterdir()))
    assert after == before, "the machine's own trust store changed"


def make_ca(directory: Path, name: str = "ca", ca: bool = True) -> tuple[Path, str]:
    certificate = directory / f"{name}.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", str(directory / f"{name}.key"), "-out", str(certificate), "-days", "30",
         "-subj", f"/CN=Keldrow Sandbox {name}",
         "-addext", f"basicConstraints=critical,CA:{'TRUE' if ca else 'FALSE'}"],
        check=True, capture_output=True)
    fingerprint = subprocess.run(
        ["openssl", "x509", "-in", str(certificate), "-noout", "-fingerprint", "-sha256"],
        check=True, capture_output=True, text=True).stdout.strip().split("=", 1)[1]
    return certificate, fingerprint.replace(":", "").lower()


def in_sandbox(sandbox: Path, *command: str) -> subprocess.CompletedProcess:
    # A copy the probe stages goes to a directory of the test's own.
    (sandbox / "tmp").mkdir(exist_ok=True)
    return subprocess.run([str(SANDBOX_SCRIPT), str(sandbox), *command],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "TMPDIR": str(sandbox / "tmp")})


def bundle_verifies(sandbox: Path, certificate: Path) -> bool:
    result = subprocess.run(
        ["openssl", "verify", "-CAfile", str(sandbox / "certs" / "ca-certificates.crt"), str(certificate)],
        capture_output=True, text=True)
    return result.returncode == 0


def test_the_sandbox_itself_leaves_nothing_in_it_whatever_moment_a_signal_ends_it(sandbox):
    # The tests that end a run at a random moment may end this script instead:
    # what they then find in the sandbox must be the run's doing alone.
    def contents():
        return sorted(str(path.relative_to(sandbox)) for path in sandbox.rglob("*"))

    # The window: as long as a whole run of the script takes here, measured now.
    started = time.monotonic()
    assert in_sandbox(sandbox, "true").returncode == 0
    window = time.monotonic() - started
    before = contents()
    randomness = random.Random()
    for run in range(60):
        process = subprocess.Popen([str(SANDBOX_SCRIPT), str(sandbox), "sleep", "600"])
        time.sleep(randomness.uniform(0, window))
        signum = signal.SIGKILL if run % 3 == 2 else signal.SIGTERM
        process.send_signal(signum)
        assert process.wait(timeout=30) == -signum
        assert contents() == before, f"run {run}, {signum!r} after up to {window:.3f} s"


def test_install_verify_and_remove_in_the_sandboxed_debian_store(sandbox, tmp_path):
    certificate, fingerprint = make_ca(tmp_path)
    anchor = sandbox / "local" / f"keldrow-{fingerprint}.crt"
    assert not bundle_verifies(sandbox, certificate)

    result = in_sandbox(sandbox, probe(), "linux", "verify", str(certificate))
    assert (result.returncode, result.stdout) == (0, "absent\n"), result.stderr

    result = in_sandbox(sandbox, probe(), "linux", "install", str(certificate))
    assert result.returncode == 0, result.stderr
    assert anchor.read_bytes() == certificate.read_bytes()
    assert anchor.stat().st_mode & 0o777 == 0o644
    assert bundle_verifies(sandbox, certificate)

    result = in_sandbox(sandbox, probe(), "linux", "verify", str(certificate))
    assert (result.returncode, result.stdout) == (0, "present\n"), result.stderr
    result = in_sandbox(sandbox, probe(), "linux", "list")
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{anchor.name}-0|{fingerprint}|{HOST_ANCHORS}\n"

    result = in_sandbox(sandbox, probe(), "linux", "remove", str(certificate))
    assert result.returncode == 0, result.stderr
    assert not anchor.exists()
    assert not bundle_verifies(sandbox, certificate)
    result = in_sandbox(sandbox, probe(), "linux", "verify", str(certificate))
    assert (result.returncode, result.stdout) == (0, "absent\n"), result.stderr

    log = (sandbox / "sudo.log").read_text().splitlines()
    assert re.fullmatch(rf"-n install -m 0644 {re.escape(str(sandbox))}/tmp/keldrow-trust-\w{{6}}/certificate\.pem "
                        rf"{HOST_ANCHORS}/{anchor.name}", log[1]), log
    assert log[:1] + log[2:] == [
        "-v",
        "-n update-ca-certificates",
        "-v",
        f"-n rm -f {HOST_ANCHORS}/{anchor.name}",
        "-n update-ca-certificates",
    ]


def test_a_refused_refresh_fails_the_install_and_takes_the_copy_back(sandbox, tmp_path):
    certificate, fingerprint = make_ca(tmp_path)
    # A refresh tool that fails: the bundle is not rebuilt, and no anchor is
    # left for the next refresh of the system to take in.
    refresh = sandbox / "bin" / "update-ca-certificates"
    refresh.write_text("#!/bin/bash\necho 'cannot rebuild the bundle' >&2\nexit 2\n")
    refresh.chmod(0o755)
    result = in_sandbox(sandbox, probe(), "linux", "install", str(certificate))
    assert result.returncode == 3
    assert (f"The refresh of the system trust failed, so keldrow's anchor file {HOST_ANCHORS}/keldrow-{fingerprint}"
            ".crt was removed again: the system does not trust the CA.") in result.stderr
    assert "External process failed (exit 2): sudo: cannot rebuild the bundle" in result.stderr
    assert not (sandbox / "local" / f"keldrow-{fingerprint}.crt").exists()
    assert not bundle_verifies(sandbox, certificate)
    assert (sandbox / "sudo.log").read_text().splitlines()[-2:] == [
        "-n update-ca-certificates", f"-n rm -f {HOST_ANCHORS}/keldrow-{fingerprint}.crt"]


def leave_anchor(sandbox: Path, certificate: Path, fingerprint: str) -> Path:
    """keldrow's anchor as a refresh that failed after it left it, out of the bundle."""
    anchor = sandbox / "local" / f"keldrow-{fingerprint}.crt"
    anchor.write_bytes(pem_of(certificate))
    return anchor


# --- ca trust install, verify, remove and list through the real binary -------

def pem_of(certificate: Path) -> bytes:
    return subprocess.run(["openssl", "x509", "-in", str(certificate), "-inform", "PEM" if
                           certificate.read_bytes().startswith(b"-----") else "DER"],
                          check=True, capture_output=True).stdout


class SandboxedOperator:
    """Runs keldrow in the sandbox as an operator would, with a temporary
    directory of the test's own (where the run stages its copy)."""

    def __init__(self, keldrow, sandbox: Path, tmp_path: Path):
        self.keldrow = keldrow
        self.sandbox = sandbox
        self.tmpdir = tmp_path / "tmpdir"
        self.tmpdir.mkdir()

    def command(self, verb: str, certificate: Path, fingerprint: str) -> dict:
        env = {"HOME": str(self.keldrow.home), "LANG": "C.UTF-8", "TERM": "dumb", "TMPDIR": str(self.tmpdir),
               "PATH": "/usr/bin:/bin"}
        return {"args": [str(SANDBOX_SCRIPT), str(self.sandbox), keldrow_binary(), "ca", "trust", verb,
                         "--certificate", str(certificate), "--confirm-fingerprint", fingerprint],
                "env": env, "cwd": self.keldrow.workdir}

    def run(self, verb: str, certificate: Path, fingerprint: str) -> subprocess.CompletedProcess:
        result = subprocess.run(**self.command(verb, certificate, fingerprint), capture_output=True, text=True,
                                timeout=120)
        self.keldrow.record_output(result.stdout)
        self.keldrow.record_output(result.stderr)
        # The staged copy is gone, whatever happened.
        assert list(self.tmpdir.iterdir()) == []
        return result

    def hook(self, body: str) -> None:
        hook = self.sandbox / "on-validate"
        hook.write_text("#!/bin/bash\nset -e\n" + body)
        hook.chmod(0o755)


@pytest.mark.parametrize("swap", ["leaf", "link to a root-only file"])
def test_a_file_swapped_while_sudo_validates_changes_nothing_that_is_installed(keldrow, sandbox, tmp_path, swap):
    certificate, fingerprint = make_ca(tmp_path)
    kept = tmp_path / "kept.pem"
    shutil.copyfile(certificate, kept)
    leaf, _ = make_ca(tmp_path, "leaf", ca=False)
    secret = tmp_path / "root-only"
    secret.write_text("root's own\n")
    secret.chmod(0o600)
    anchor = sandbox / "local" / f"keldrow-{fingerprint}.crt"
    operator = SandboxedOperator(keldrow, sandbox, tmp_path)
    replacement = f"cp '{leaf}' '{certificate}'" if swap == "leaf" else f"ln -sf '{secret}' '{certificate}'"
    operator.hook(
        # What the tools will read: a copy in a directory of the run's own.
        f"stat -c '%a' '{operator.tmpdir}'/keldrow-trust-* '{operator.tmpdir}'/keldrow-trust-*/certificate.pem"
        f" > '{sandbox}/staged.txt'\n"
        f"{replacement}\n")

    result = operator.run("install", certificate, fingerprint)
    assert result.returncode == 0, result.stderr
    assert "CA installed and verified in linux-system" in result.stdout
    assert (sandbox / "staged.txt").read_text().split() == ["700", "644"]
    assert anchor.read_bytes() == pem_of(kept)
    assert bundle_verifies(sandbox, kept)
    assert not bundle_verifies(sandbox, leaf)
    assert b"root's own" not in b"".join(p.read_bytes() for p in (sandbox / "local").iterdir())

    (sandbox / "on-validate").unlink()
    result = operator.run("remove", kept, fingerprint)
    assert result.returncode == 0, result.stderr
    assert "CA removed and verified from linux-system" in result.stdout
    assert not anchor.exists() and not bundle_verifies(sandbox, kept)


def test_a_der_file_is_installed_as_pem_and_trusted_in_the_bundle(keldrow, sandbox, tmp_path):
    pem, fingerprint = make_ca(tmp_path)
    der = tmp_path / "ca.der"
    der.write_bytes(subprocess.run(["openssl", "x509", "-in", str(pem), "-outform", "DER"],
                                   check=True, capture_output=True).stdout)
    operator = SandboxedOperator(keldrow, sandbox, tmp_path)

    result = operator.run("install", der, fingerprint)
    assert result.returncode == 0, result.stderr
    assert "CA installed and verified in linux-system" in result.stdout
    assert (sandbox / "local" / f"keldrow-{fingerprint}.crt").read_bytes() == pem_of(pem)
    assert bundle_verifies(sandbox, pem)
    result = operator.run("verify", der, fingerprint)
    assert result.returncode == 0 and "CA is installed and verified in linux-system" in result.stdout
    # The anchor directory still lists: every file in it is PEM.
    listed = in_sandbox(sandbox, probe(), "linux", "list")
    assert listed.returncode == 0, listed.stderr
    assert fingerprint in listed.stdout


def test_an_install_after_a_failed_refresh_rebuilds_the_bundle(keldrow, sandbox, tmp_path):
    certificate, fingerprint = make_ca(tmp_path)
    anchor = leave_anchor(sandbox, certificate, fingerprint)
    refresh = failing_refresh(sandbox)
    operator = SandboxedOperator(keldrow, sandbox, tmp_path)

    result = operator.run("install", certificate, fingerprint)
    assert result.returncode == 1
    assert "CA installed" not in result.stdout
    # Not this run's anchor: it stays as it was.
    assert (f"keldrow's anchor file {HOST_ANCHORS}/{anchor.name} was there before this run and stays as it "
            "was.") in result.stderr
    assert anchor.exists() and not bundle_verifies(sandbox, certificate)
    # The anchor alone is no trust: verify says so, and install does not call it installed.
    result = operator.run("verify", certificate, fingerprint)
    assert result.returncode == 1 and "CA is installed" not in result.stdout

    refresh.unlink()
    (sandbox / "sudo.log").unlink()
    result = operator.run("install", certificate, fingerprint)
    assert result.returncode == 0, result.stderr
    assert "CA installed and verified in linux-system" in result.stdout
    assert "already installed" not in result.stdout
    assert bundle_verifies(sandbox, certificate)
    assert (sandbox / "sudo.log").read_text().splitlines()[-1] == "-n update-ca-certificates"


HOST_BUNDLE_NAME = "/etc/ssl/certs/ca-certificates.crt"


def failing_refresh(sandbox: Path, body: str = "echo 'cannot rebuild the bundle' >&2\nexit 2\n") -> Path:
    refresh = sandbox / "bin" / "update-ca-certificates"
    refresh.write_text("#!/bin/bash\n" + body)
    refresh.chmod(0o755)
    return refresh


@pytest.mark.parametrize("refresh_on_remove", ["works", "fails again"])
def test_remove_after_a_failed_refresh_deletes_keldrows_anchor(keldrow, sandbox, tmp_path, refresh_on_remove):
    certificate, fingerprint = make_ca(tmp_path)
    anchor = sandbox / "local" / f"keldrow-{fingerprint}.crt"
    refresh = failing_refresh(sandbox)
    operator = SandboxedOperator(keldrow, sandbox, tmp_path)
    leave_anchor(sandbox, certificate, fingerprint)
    assert not bundle_verifies(sandbox, certificate)
    found = (f"keldrow's anchor file {HOST_ANCHORS}/{anchor.name} holds it, but the system CA bundle "
             f"{HOST_BUNDLE_NAME} does not: the last refresh of the system trust did not take it.")

    result = operator.run("verify", certificate, fingerprint)
    assert result.returncode == 1
    assert f"The CA is not installed and verified in linux-system. {found}" in result.stderr

    if refresh_on_remove == "works":
        refresh.unlink()
    (sandbox / "sudo.log").unlink(missing_ok=True)
    result = operator.run("remove", certificate, fingerprint)
    assert not anchor.exists()
    assert (sandbox / "sudo.log").read_text().splitlines() == [
        "-v", f"-n rm -f {HOST_ANCHORS}/{anchor.name}", "-n update-ca-certificates"]
    assert found in result.stdout
    if refresh_on_remove == "works":
        assert result.returncode == 0, result.stderr
        assert "CA removed and verified from linux-system" in result.stdout
        assert "is not installed" not in result.stdout
    else:
        assert result.returncode == 1
        assert "CA removed" not in result.stdout
        refresh.unlink()
    # The next refresh of the system's own does not bring the CA back.
    rebuilt = in_sandbox(sandbox, "update-ca-certificates")
    assert rebuilt.returncode == 0, rebuilt.stderr
    assert not bundle_verifies(sandbox, certificate)
    result = operator.run("remove", certificate, fingerprint)
    assert result.returncode == 0 and "The matching certificate is not installed in linux-system" in result.stdout


@pytest.mark.parametrize("other", ["corp-root.crt", "corp/root.crt"])
def test_remove_never_reports_a_ca_the_bundle_still_holds_through_another_anchor(keldrow, sandbox, tmp_path, other):
    certificate, fingerprint = make_ca(tmp_path)
    anchor = sandbox / "local" / f"keldrow-{fingerprint}.crt"
    corp = sandbox / "local" / other
    corp.parent.mkdir(exist_ok=True)
    shutil.copyfile(certificate, corp)
    rebuilt = in_sandbox(sandbox, "update-ca-certificates")
    assert rebuilt.returncode == 0, rebuilt.stderr
    assert bundle_verifies(sandbox, certificate)
    named = f"{HOST_ANCHORS}/{other}"
    advice = (f"Next: Delete {named} as the superuser and run 'update-ca-certificates' if this system should no "
              "longer trust the CA.")
    operator = SandboxedOperator(keldrow, sandbox, tmp_path)

    result = operator.run("verify", certificate, fingerprint)
    assert result.returncode == 1
    assert (f"The CA is not installed and verified in linux-system. The system trusts it through {named}, which "
            "keldrow did not add.") in result.stderr
    # Nothing of keldrow's to remove: no sudo, and the CA stays trusted.
    result = operator.run("remove", certificate, fingerprint)
    assert result.returncode == 1
    assert (f"The system CA bundle {HOST_BUNDLE_NAME} holds the CA through {named}, which keldrow did not add, so "
            "it was left in place.") in result.stderr
    assert advice in result.stdout
    assert not (sandbox / "sudo.log").exists()

    also = f"It is also held in {named}, which keldrow did not add and does not remove."
    result = operator.run("install", certificate, fingerprint)
    assert result.returncode == 0, result.stderr
    assert "CA installed and verified in linux-system" in result.stdout and also in result.stdout
    result = operator.run("verify", certificate, fingerprint)
    assert result.returncode == 0 and also in result.stdout, result.stderr

    result = operator.run("remove", certificate, fingerprint)
    assert result.returncode == 1
    assert "CA removed and verified" not in result.stdout
    assert (f"keldrow's anchor file {HOST_ANCHORS}/{anchor.name} was removed, but the system CA bundle "
            f"{HOST_BUNDLE_NAME} still holds the CA through {named}, which keldrow did not add, so it was left in "
            "place.") in result.stderr
    assert advice in result.stdout
    assert not anchor.exists()
    assert corp.read_bytes() == certificate.read_bytes()
    assert bundle_verifies(sandbox, certificate)


def test_a_remove_after_one_whose_refresh_failed_rebuilds_the_bundle(keldrow, sandbox, tmp_path):
    certificate, fingerprint = make_ca(tmp_path)
    operator = SandboxedOperator(keldrow, sandbox, tmp_path)
    assert operator.run("install", certificate, fingerprint).returncode == 0
    refresh = failing_refresh(sandbox)
    result = operator.run("remove", certificate, fingerprint)
    assert result.returncode == 1
    # keldrow's anchor is gone; the bundle still holds the CA until a refresh.
    assert list((sandbox / "local").iterdir()) == [] and bundle_verifies(sandbox, certificate)

    refresh.unlink()
    result = operator.run("verify", certificate, fingerprint)
    assert result.returncode == 1
    assert (f"The CA is not installed and verified in linux-system. The system CA bundle {HOST_BUNDLE_NAME} "
            f"holds it, but no anchor file in {HOST_ANCHORS} does.") in result.stderr
    result = operator.run("remove", certificate, fingerprint)
    assert result.returncode == 0, result.stderr
    assert "CA removed and verified from linux-system" in result.stdout
    assert not bundle_verifies(sandbox, certificate)


def test_a_remove_ended_at_any_moment_is_finished_by_the_next(keldrow, sandbox, tmp_path):
    certificate, fingerprint = make_ca(tmp_path)
    operator = SandboxedOperator(keldrow, sandbox, tmp_path)
    # The window: as long as a whole removal takes here, measured now.
    assert operator.run("install", certificate, fingerprint).returncode == 0
    started = time.monotonic()
    assert operator.run("remove", certificate, fingerprint).returncode == 0
    window = time.monotonic() - started
    randomness = random.Random()
    ended = tmp_path / "ended-tmpdir"
    ended.mkdir()
    for _ in range(6):
        assert operator.run("install", certificate, fingerprint).returncode == 0
        killed = operator.command("remove", certificate, fingerprint)
        # A refresh tool ended midway leaves its own temporary files.
        killed["env"]["TMPDIR"] = str(ended)
        process = subprocess.Popen(**killed, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            process.wait(timeout=randomness.uniform(0, window))
        except subprocess.TimeoutExpired:
            process.send_signal(signal.SIGTERM)
        process.wait(timeout=120)
        result = operator.run("remove", certificate, fingerprint)
        assert result.returncode == 0, result.stderr
        assert ("CA removed and verified from linux-system" in result.stdout
                or "The matching certificate is not installed in linux-system" in result.stdout), result.stdout
        assert list((sandbox / "local").iterdir()) == []
        assert not bundle_verifies(sandbox, certificate)


# --- parallel runs and interrupts ---------------------------------------------

def anchors(sandbox: Path) -> list[str]:
    return sorted(p.name for p in (sandbox / "local").iterdir())


def run_together(operator: SandboxedOperator, runs) -> list[subprocess.CompletedProcess]:
    """Starts every (verb, certificate, fingerprint) run at once and waits for all."""
    started = [(subprocess.Popen(**operator.command(*run), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)) for run in runs]
    results = []
    for process in started:
        out, err = process.communicate(timeout=300)
        operator.keldrow.record_output(out)
        operator.keldrow.record_output(err)
        results.append(subprocess.CompletedProcess(process.args, process.returncode, out, err))
    assert list(operator.tmpdir.iterdir()) == []
    return results


def test_parallel_installs_and_removes_all_take_effect(keldrow, sandbox, tmp_path):
    cas = [make_ca(tmp_path, f"parallel-{index}") for index in range(12)]
    operator = SandboxedOperator(keldrow, sandbox, tmp_path)

    for result in run_together(operator, [("install", pem, fp) for pem, fp in cas[:8]]):
        assert result.returncode == 0, result.stderr
        assert "CA installed and verified in linux-system" in result.stdout
    assert anchors(sandbox) == sorted(f"keldrow-{fp}.crt" for _, fp in cas[:8])
    assert all(bundle_verifies(sandbox, pem) for pem, _ in cas[:8])

    results = run_together(operator, [("remove", pem, fp) for pem, fp in cas[:4]] +
                           [("install", pem, fp) for pem, fp in cas[8:]])
    for result in results[:4]:
        assert result.returncode == 0, result.stderr
        assert "CA removed and verified from linux-system" in result.stdout
    for result in results[4:]:
        assert result.returncode == 0, result.stderr
        assert "CA installed and verified in linux-system" in result.stdout
    assert anchors(sandbox) == sorted(f"keldrow-{fp}.crt" for _, fp in cas[4:])
    assert [bundle_verifies(sandbox, pem) for pem, _ in cas] == [False] * 4 + [True] * 8


def test_an_install_whose_refresh_leaves_the_ca_out_takes_its_anchor_back(keldrow, sandbox, tmp_path):
    certificate, fingerprint = make_ca(tmp_path)
    failing_refresh(sandbox, "echo rebuilt\n")  # succeeds and leaves the bundle as it was
    operator = SandboxedOperator(keldrow, sandbox, tmp_path)

    result = operator.run("install", certificate, fingerprint)
    assert result.returncode == 1
    assert "CA installed" not in result.stdout
    assert (f"The system CA bundle {HOST_BUNDLE_NAME} does not hold the CA after the refresh, so keldrow's "
            f"anchor file {HOST_ANCHORS}/keldrow-{fingerprint}.crt was removed again: the system does not trust "
            "the CA.") in result.stderr
    assert anchors(sandbox) == [] and not bundle_verifies(sandbox, certificate)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT])
def test_an_interrupt_during_the_refresh_leaves_anchors_and_bundle_agreeing(keldrow, sandbox, tmp_path, signum):
    certificate, fingerprint = make_ca(tmp_path)
    anchor = sandbox / "local" / f"keldrow-{fingerprint}.crt"
    operator = SandboxedOperator(keldrow, sandbox, tmp_path)
    # The window: as long as a refresh takes here, measured now.
    started = time.monotonic()
    assert in_sandbox(sandbox, "update-ca-certificates").returncode == 0
    window = time.monotonic() - started
    randomness = random.Random()
    ended = tmp_path / "ended-tmpdir"
    ended.mkdir()
    for verb, placed in [("install", True), ("remove", False)] * 3:
        run = operator.command(verb, certificate, fingerprint)
        run["env"]["TMPDIR"] = str(ended)
        process = subprocess.Popen(**run, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Once the anchor changed, the refresh runs: the signal lands in it.
        deadline = time.monotonic() + 60
        while anchor.exists() != placed and process.poll() is None:
            assert time.monotonic() < deadline, "the anchor never changed"
            time.sleep(0.001)
        time.sleep(randomness.uniform(0, window))
        process.send_signal(signum)
        out, err = process.communicate(timeout=120)
        keldrow.record_output(out)
        keldrow.record_output(err)
        assert process.returncode in (0, -signum), err
        # The change the run started is finished: anchor and bundle agree.
        assert anchor.exists() == placed == bundle_verifies(sandbox, certificate), err
        assert list(ended.iterdir()) == [], err
        if process.returncode == -signum and "interrupted." in err:
            done = "installed in" if placed else "removed from"
            assert f"The CA was {done} linux-system before the interrupt took effect" in err


def test_a_kill_during_the_refresh_leaves_the_tool_to_finish_and_the_next_run_leaves_nothing(keldrow, sandbox,
                                                                                            tmp_path):
    certificate, fingerprint = make_ca(tmp_path)
    operator = SandboxedOperator(keldrow, sandbox, tmp_path)
    # A hook of the refresh that takes a moment and then writes, as hooks do.
    hook = sandbox / "hooks" / "keldrow-test-hook"
    hook.write_text(f"#!/bin/bash\ntouch '{sandbox}/hook-started'\nsleep 0.5\necho 'hook done'\n"
                    f"echo 'hook done' >&2\ntouch '{sandbox}/hook-ran'\n")
    hook.chmod(0o755)
    ended = tmp_path / "ended-tmpdir"
    ended.mkdir()
    for verb, placed in [("install", True), ("remove", False)]:
        for marker in ("hook-started", "hook-ran"):
            (sandbox / marker).unlink(missing_ok=True)
        run = operator.command(verb, certificate, fingerprint)
        run["env"]["TMPDIR"] = str(ended)
        process = subprocess.Popen(**run, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while not (sandbox / "hook-started").exists():
            assert process.poll() is None and time.monotonic() < deadline, process.communicate()
            time.sleep(0.005)
        process.kill()
        process.communicate(timeout=30)
        assert process.returncode == -signal.SIGKILL
        # The refresh goes on without keldrow, runs its hooks and cleans up after
        # itself (the killed run's own staged copy stays where it was).
        while not (sandbox / "hook-ran").exists() or tool_files(ended):
            assert time.monotonic() < deadline, tool_files(ended)
            time.sleep(0.01)
        assert (sandbox / "local" / f"keldrow-{fingerprint}.crt").exists() == placed == bundle_verifies(
            sandbox, certificate)
    # One good run after it leaves nothing behind.
    result = operator.run("install", certificate, fingerprint)
    assert result.returncode == 0, result.stderr
    assert "CA installed and verified in linux-system" in result.stdout
    assert bundle_verifies(sandbox, certificate)
    assert tool_files(ended) == []


def tool_files(directory: Path) -> list:
    """What the refresh tool left in its temporary directory: all but the
    staged copies of killed keldrow runs."""
    return sorted(p.name for p in directory.iterdir() if not p.name.startswith("keldrow-trust-"))
