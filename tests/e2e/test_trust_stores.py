"""The Linux system trust installer against this machine's real Debian tools
(sudo stands in, update-ca-certificates is real), inside a private mount
namespace whose anchor and bundle directories belong to the test. The
machine's own store is checked unchanged afterwards."""

import hashlib
import os
import shutil
import subprocess
from pathlib import Path

import pytest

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
    sudo.write_text(
        "#!/bin/bash\n"
        f"printf '%s\\n' \"$*\" >> '{root}/sudo.log'\n"
        "[ \"$1\" = -v ] && exit 0\n"
        "[ \"$1\" = -n ] || exit 96\n"
        "shift\n"
        "exec \"$@\"\n"
    )
    sudo.chmod(0o755)
    before = (digest(HOST_BUNDLE), sorted(p.name for p in HOST_ANCHORS.iterdir()))
    yield root
    after = (digest(HOST_BUNDLE), sorted(p.name for p in HOST_ANCHORS.iterdir()))
    assert after == before, "the machine's own trust store changed"


def make_ca(directory: Path) -> tuple[Path, str]:
    certificate = directory / "ca.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", str(directory / "ca.key"), "-out", str(certificate), "-days", "30",
         "-subj", "/CN=Keldrow Sandbox Root", "-addext", "basicConstraints=critical,CA:TRUE"],
        check=True, capture_output=True)
    fingerprint = subprocess.run(
        ["openssl", "x509", "-in", str(certificate), "-noout", "-fingerprint", "-sha256"],
        check=True, capture_output=True, text=True).stdout.strip().split("=", 1)[1]
    return certificate, fingerprint.replace(":", "").lower()


def in_sandbox(sandbox: Path, *command: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(SANDBOX_SCRIPT), str(sandbox), *command],
                          capture_output=True, text=True, timeout=120)


def bundle_verifies(sandbox: Path, certificate: Path) -> bool:
    result = subprocess.run(
        ["openssl", "verify", "-CAfile", str(sandbox / "certs" / "ca-certificates.crt"), str(certificate)],
        capture_output=True, text=True)
    return result.returncode == 0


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

    assert (sandbox / "sudo.log").read_text().splitlines() == [
        "-v",
        f"-n install -m 0644 {certificate} {HOST_ANCHORS}/{anchor.name}",
        "-n update-ca-certificates",
        "-v",
        f"-n rm -f {HOST_ANCHORS}/{anchor.name}",
        "-n update-ca-certificates",
    ]


def test_a_refused_refresh_fails_the_install_after_the_copy(sandbox, tmp_path):
    certificate, fingerprint = make_ca(tmp_path)
    # A refresh tool that fails: the copy stays, the bundle is not rebuilt.
    refresh = sandbox / "bin" / "update-ca-certificates"
    refresh.write_text("#!/bin/bash\necho 'cannot rebuild the bundle' >&2\nexit 2\n")
    refresh.chmod(0o755)
    result = in_sandbox(sandbox, probe(), "linux", "install", str(certificate))
    assert result.returncode == 3
    assert "External process failed (exit 2): sudo: cannot rebuild the bundle" in result.stderr
    assert (sandbox / "local" / f"keldrow-{fingerprint}.crt").exists()
    assert not bundle_verifies(sandbox, certificate)
