"""ca trust install, verify and remove as an operator runs them: the Java
runtime's cacerts of a JAVA_HOME of the test's own (the password typed at a
console), checked afterwards with keytool, and a Firefox profile of the test's
own, checked with NSS certutil."""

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
from pkiserver import ADMIN_PASSWORD, ADMIN_USERNAME
from terminal import PtySession

KEYTOOL = "/usr/bin/keytool"
SYSTEM_CACERTS = Path("/usr/lib/jvm/java-17-openjdk-amd64/lib/security/cacerts")
PASSWORD = "changeit"
PROMPT = b"Java cacerts password> "


@pytest.fixture(autouse=True)
def audited_secrets(keldrow):
    keldrow.secret(PASSWORD)


def run_tool(*args, **kwargs):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=120, **kwargs)


def make_ca(directory: Path, name: str, ca: bool = True) -> Path:
    key = directory / f"{name}.key"
    pem = directory / f"{name}.pem"
    extension = "basicConstraints=critical,CA:TRUE" if ca else "basicConstraints=critical,CA:FALSE"
    result = run_tool("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", str(key), "-out", str(pem), "-subj", f"/CN={name}", "-days", "30",
                      "-addext", extension)
    assert result.returncode == 0, result.stderr
    return pem


def fingerprint(pem: Path) -> str:
    out = subprocess.run(["openssl", "x509", "-in", str(pem), "-outform", "DER"], capture_output=True).stdout
    return hashlib.sha256(out).hexdigest()


def keytool_list(store: Path, *extra):
    return run_tool(KEYTOOL, "-list", "-keystore", str(store), "-storepass", PASSWORD, *extra)


def entry_count(store: Path) -> int:
    for line in keytool_list(store).stdout.splitlines():
        if line.startswith("Your keystore contains"):
            return int(line.split()[3])
    raise AssertionError("no entry count")


def other_entries(store: Path, alias: str) -> dict:
    """Every entry but ours as keytool lists it: alias -> its line and fingerprint."""
    lines = keytool_list(store).stdout.splitlines()
    entries = {}
    for first, second in zip(lines, lines[1:]):
        if second.startswith("Certificate fingerprint") and not first.startswith(alias + ","):
            entries[first.split(",")[0]] = (first, second)
    return entries


@pytest.fixture
def java(tmp_path):
    """A JAVA_HOME whose cacerts is a copy of the runtime's own JKS store."""
    if not SYSTEM_CACERTS.exists():
        pytest.skip("no Java runtime cacerts")
    home = tmp_path / "jdk"
    (home / "lib" / "security").mkdir(parents=True)
    store = home / "lib" / "security" / "cacerts"
    shutil.copyfile(SYSTEM_CACERTS.resolve(), store)
    store.chmod(0o644)
    return home, store


class Operator:
    def __init__(self, keldrow, java_home):
        self.keldrow = keldrow
        self.env = {"HOME": str(keldrow.home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "LANG": "C.UTF-8", "TERM": "dumb", "JAVA_HOME": str(java_home)}

    def run(self, *args, passwords=(), expect_prompts=None):
        """Runs keldrow on a console, typing each password at its prompt."""
        session = PtySession([keldrow_binary(), *args], self.env, self.keldrow.workdir)
        try:
            for password in passwords:
                session.read_until(PROMPT, timeout=30)
                session.output = session.output.replace(PROMPT, b"<prompt>", 1)
                session.send(password.encode() + b"\n")
            status = session.wait(60)
            return status, session.output.decode()
        finally:
            session.close()


def trust_args(verb, pem, *extra, confirm=None):
    return ["ca", "trust", verb, "--target", "java", "--certificate", str(pem),
            "--confirm-fingerprint", confirm if confirm is not None else fingerprint(pem), *extra]


def test_install_verify_remove_in_a_copy_of_the_runtimes_cacerts(keldrow, tmp_path, java):
    home, store = java
    pem = make_ca(tmp_path, "Keldrow Trust Root")
    fp = fingerprint(pem)
    alias = f"keldrow-{fp}"
    before_count = entry_count(store)
    before_others = other_entries(store, alias)
    operator = Operator(keldrow, home)

    status, out = operator.run(*trust_args("install", pem), passwords=[PASSWORD] * 3)
    assert status == 0, out
    assert "Trust Certificate" in out
    assert "[java]" in out
    assert "CA installed and verified in java" in out
    assert out.count("<prompt>") == 3
    listed = keytool_list(store, "-alias", alias).stdout
    assert "trustedCertEntry" in listed
    assert ":".join(fp[i:i + 2] for i in range(0, 64, 2)).upper() in listed
    assert entry_count(store) == before_count + 1
    assert other_entries(store, alias) == before_others
    assert store.read_bytes()[:4] == b"\xfe\xed\xfe\xed"  # still JKS
    assert store.stat().st_mode & 0o777 == 0o644

    status, out = operator.run(*trust_args("install", pem), passwords=[PASSWORD])
    assert status == 0 and "The matching certificate is already installed in java" in out

    status, out = operator.run(*trust_args("verify", pem), passwords=[PASSWORD])
    assert status == 0 and "CA is installed and verified in java" in out

    status, out = operator.run(*trust_args("remove", pem), passwords=[PASSWORD] * 3)
    assert status == 0 and "CA removed and verified from java" in out
    assert entry_count(store) == before_count
    assert "keldrow-" not in keytool_list(store).stdout

    status, out = operator.run(*trust_args("verify", pem), passwords=[PASSWORD])
    assert status == 1
    assert "CA trust verify failed could not be completed safely." in out
    assert sorted(p.name for p in store.parent.iterdir()) == ["cacerts"]
    log = (keldrow.cli_home / "log" / "cli.log").read_text()
    assert PASSWORD not in log


def test_a_pkcs12_store_behind_a_symbolic_link_keeps_its_type_and_link(keldrow, tmp_path):
    home = tmp_path / "jdk"
    (home / "lib" / "security").mkdir(parents=True)
    shared = tmp_path / "etc" / "cacerts"
    shared.parent.mkdir()
    other = make_ca(tmp_path, "Other Root")
    result = run_tool(KEYTOOL, "-importcert", "-noprompt", "-keystore", str(shared), "-storetype", "PKCS12",
                      "-storepass", PASSWORD, "-alias", "other", "-file", str(other))
    assert result.returncode == 0, result.stderr
    shared.chmod(0o644)
    link = home / "lib" / "security" / "cacerts"
    link.symlink_to(shared)
    pem = make_ca(tmp_path, "Keldrow Trust Root")

    status, out = Operator(keldrow, home).run(*trust_args("install", pem), passwords=[PASSWORD] * 3)
    assert status == 0, out
    assert link.is_symlink() and os.readlink(link) == str(shared)
    assert shared.stat().st_mode & 0o777 == 0o644
    listed = run_tool(KEYTOOL, "-list", "-v", "-keystore", str(shared), "-storepass", PASSWORD).stdout
    assert "Keystore type: PKCS12" in listed
    assert f"keldrow-{fingerprint(pem)}" in listed
    assert "Alias name: other" in listed


def export_key_entry_ca(store: Path, directory: Path, alias: str, storetype: str = "JKS") -> Path:
    """A key pair made for a CA inside the store; its certificate, exported."""
    result = run_tool(KEYTOOL, "-genkeypair", "-keystore", str(store), "-storetype", storetype,
                      "-storepass", PASSWORD, "-keypass", PASSWORD, "-alias", alias, "-keyalg", "EC",
                      "-dname", "CN=Corp Key CA", "-ext", "bc:c")
    assert result.returncode == 0, result.stderr
    result = run_tool(KEYTOOL, "-exportcert", "-rfc", "-keystore", str(store), "-storepass", PASSWORD,
                      "-alias", alias)
    assert result.returncode == 0, result.stderr
    pem = directory / f"{alias}.pem"
    pem.write_text(result.stdout)
    return pem


def test_a_key_entry_of_the_ca_survives_remove_and_is_named(keldrow, tmp_path, java):
    home, store = java
    pem = export_key_entry_ca(store, tmp_path, "corp")
    operator = Operator(keldrow, home)
    remark = ('Key entry "corp" holds the same certificate, and keldrow leaves key entries as they are; '
              "delete it with keytool if this Java runtime should no longer hold the CA.")

    status, out = operator.run(*trust_args("install", pem), passwords=[PASSWORD] * 3)
    assert status == 0, out
    assert "CA installed and verified in java" in out and remark in out
    status, out = operator.run(*trust_args("remove", pem), passwords=[PASSWORD] * 3)
    assert status == 0, out
    assert "CA removed and verified from java" in out and remark in out
    assert "PrivateKeyEntry" in keytool_list(store, "-alias", "corp").stdout
    assert f"keldrow-{fingerprint(pem)}" not in keytool_list(store).stdout
    # Nothing of ours is left to remove; the key entry still is not.
    status, out = operator.run(*trust_args("remove", pem), passwords=[PASSWORD])
    assert status == 0 and "The matching certificate is not installed in java" in out and remark in out
    assert "PrivateKeyEntry" in keytool_list(store, "-alias", "corp").stdout


def test_a_user_owned_store_keeps_owner_group_and_mode_when_root_rewrites_it(keldrow, tmp_path, java):
    home, store = java
    if os.geteuid() != 0:
        pytest.skip("giving a file away needs root")
    # A spare uid and gid that no account on this machine has.
    os.chown(store, 4242, 4343)
    store.chmod(0o640)
    pem = make_ca(tmp_path, "Keldrow Trust Root")
    operator = Operator(keldrow, home)
    for verb in ("install", "remove"):
        status, out = operator.run(*trust_args(verb, pem), passwords=[PASSWORD] * 3)
        assert status == 0, out
        status_of = store.stat()
        assert (status_of.st_uid, status_of.st_gid, status_of.st_mode & 0o777) == (4242, 4343, 0o640), verb
    assert sorted(p.name for p in store.parent.iterdir()) == ["cacerts"]


@pytest.mark.parametrize("case", ["wrong-password", "damaged", "empty-password"])
def test_a_store_that_does_not_open_is_left_as_it_was(keldrow, tmp_path, java, case):
    home, store = java
    if case == "damaged":
        store.write_bytes(store.read_bytes()[:5000])
    before = store.read_bytes()
    inode = store.stat().st_ino
    pem = make_ca(tmp_path, "Keldrow Trust Root")
    password = {"wrong-password": "wrong", "damaged": PASSWORD, "empty-password": ""}[case]
    status, out = Operator(keldrow, home).run(*trust_args("install", pem), passwords=[password])
    assert status == 1, out
    if case == "empty-password":
        assert "The Java cacerts password is required." in out
        assert "Next: Enter the password for the cacerts trust store and run the command again." in out
    else:
        assert "Unable to open Java cacerts. Check that JAVA_HOME points to the correct JDK" in out
        assert "Next: Check JAVA_HOME, the cacerts password, and file permissions, then run the command again." in out
    assert store.read_bytes() == before and store.stat().st_ino == inode


def test_requests_are_refused_before_any_store_is_read(keldrow, tmp_path, java):
    home, store = java
    pem = make_ca(tmp_path, "Keldrow Trust Root")
    leaf = make_ca(tmp_path, "Not A CA", ca=False)
    fp = fingerprint(pem)
    cases = [
        (["--target", "linux-system"], pem, fp, "CA trust install failed"),
        (["--target", "java", "--java"], pem, fp, "CA trust install failed"),
        (["--target", "java", "--profile", str(tmp_path)], pem, fp, "CA trust install failed"),
        (["--target", "firefox"], pem, fp, "CA trust install failed"),
        (["--target", "java"], pem, fp[:12], "CA trust install failed"),
        (["--target", "java"], leaf, fingerprint(leaf), "CA trust install failed"),
        (["--target", "sideways"], pem, fp, "CA trust install failed"),
    ]
    before = store.read_bytes()
    for options, certificate, confirm, action in cases:
        result = keldrow.run("ca", "trust", "install", *options, "--certificate", str(certificate),
                             "--confirm-fingerprint", confirm, env={"JAVA_HOME": str(home)})
        assert result.returncode == 1, (options, result.stdout, result.stderr)
        assert result.stderr.startswith(action + " could not be completed safely."), result.stderr
        assert "Trust Certificate" not in result.stdout and "password" not in result.stdout
    assert store.read_bytes() == before
    log = (keldrow.cli_home / "log" / "cli.log").read_text()
    for message in ["Native trust is selected automatically; omit --target or use --target java/firefox",
                    "--java is redundant with --target java; omit --java for Java-only trust",
                    "--profile is valid only with --target firefox",
                    "--profile is required with --target firefox",
                    "Certificate fingerprint confirmation does not match the certificate",
                    "Certificate is not a CA certificate: ",
                    "Unsupported trust target: sideways. Expected auto, java, or firefox"]:
        assert message in log, message


def test_without_a_console_the_password_is_not_read(keldrow, tmp_path, java):
    home, store = java
    pem = make_ca(tmp_path, "Keldrow Trust Root")
    result = keldrow.run(*trust_args("install", pem), env={"JAVA_HOME": str(home)}, input=PASSWORD + "\n")
    assert result.returncode == 1
    assert "Secure password input is unavailable. Run this command from an interactive secure console." in result.stderr


def run_in_step(operator, runs, prompts=3):
    """Runs keldrow once per argument list, each on a console of its own, and
    types the password at every prompt of all of them at once: the changes of
    the runs meet on the store."""
    sessions = [PtySession([keldrow_binary(), *args], operator.env, operator.keldrow.workdir) for args in runs]
    try:
        for _ in range(prompts):
            for session in sessions:
                session.read_until(PROMPT, timeout=60)
                session.output = session.output.replace(PROMPT, b"<prompt>", 1)
            for session in sessions:
                session.send(PASSWORD.encode() + b"\n")
        return [(session.wait(60), session.output.decode()) for session in sessions]
    finally:
        for session in sessions:
            session.close()


def test_parallel_changes_of_one_cacerts_all_take_effect(keldrow, tmp_path, java):
    home, store = java
    operator = Operator(keldrow, home)
    before = entry_count(store)
    pems = [make_ca(tmp_path, f"Keldrow Parallel Root {index}") for index in range(12)]
    aliases = [f"keldrow-{fingerprint(pem)}" for pem in pems]

    results = run_in_step(operator, [trust_args("install", pem) for pem in pems[:8]])
    for status, out in results:
        assert status == 0 and "CA installed and verified in java" in out, out
    assert entry_count(store) == before + 8
    assert all(alias in keytool_list(store, "-alias", alias).stdout for alias in aliases[:8])

    # Installs beside removes of the same store.
    results = run_in_step(operator, [trust_args("remove", pem) for pem in pems[:4]] +
                          [trust_args("install", pem) for pem in pems[8:]])
    for status, out in results[:4]:
        assert status == 0 and "CA removed and verified from java" in out, out
    for status, out in results[4:]:
        assert status == 0 and "CA installed and verified in java" in out, out
    listing = keytool_list(store).stdout
    assert [alias in listing for alias in aliases] == [False] * 4 + [True] * 8
    assert entry_count(store) == before + 8
    assert sorted(p.name for p in store.parent.iterdir()) == ["cacerts"]


def test_missing_options_are_usage_errors_and_the_group_names_its_commands(keldrow, tmp_path):
    assert keldrow.run("ca", "trust", "install", "--target", "java").returncode == 2
    result = keldrow.run("ca", "trust")
    assert result.returncode == 0
    assert result.stdout.strip() == "Use: keldrow ca trust list|install|verify|remove"


# --- list -------------------------------------------------------------------

@pytest.fixture
def signed_in(keldrow, pki_server):
    """The binary signed in to a server whose default scope has a root and an
    active intermediate (a real sign-in through the client probe)."""
    keldrow.use_server(pki_server)
    family = pki_server.state.setup_family()
    keldrow.cli_home.mkdir(parents=True, exist_ok=True)
    probe = [os.environ["KELDROW_CLIENT_PROBE"], "session", "enrol", pki_server.base_url, "--home",
             str(keldrow.cli_home), "--arg", f"username={ADMIN_USERNAME}", "--arg", f"password={ADMIN_PASSWORD}"]
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "dumb", **pki_server.env}
    result = subprocess.run(probe, capture_output=True, text=True, env=environment, timeout=60)
    assert result.returncode == 0, result.stderr
    return family


def list_rows(output: str):
    """The local entries of the listing: one dict of rows per entry."""
    entries, current = [], None
    for line in output.splitlines():
        stripped = line.strip()
        if stripped.startswith("Fingerprint:"):
            current = {}
            entries.append(current)
        if current is not None and ":" in stripped:
            label, value = stripped.split(":", 1)
            current[label.strip()] = value.strip()
    return entries


def test_list_classifies_the_java_store_against_the_servers_inventory(keldrow, tmp_path, java, signed_in):
    home, store = java
    root_pem = tmp_path / "server-root.pem"
    root_pem.write_text(signed_in.root.certified.cert_pem)
    other = make_ca(tmp_path, "Unrelated Root")
    for alias, pem in (("server-root", root_pem), ("unrelated", other)):
        result = run_tool(KEYTOOL, "-importcert", "-noprompt", "-keystore", str(store), "-storepass", PASSWORD,
                          "-alias", alias, "-file", str(pem))
        assert result.returncode == 0, result.stderr
    operator = Operator(keldrow, home)
    operator.env.update(keldrow.env)

    status, out = operator.run("ca", "trust", "list", "--target", "java", passwords=[PASSWORD])
    assert status == 0, out
    assert "CA trust inventory" in out and "Server CA authority" in out
    assert "root active" in out.lower().replace(":", "")
    assert "Local java trust store" in out
    by_fingerprint = {entry["Fingerprint"]: entry for entry in list_rows(out)}
    assert by_fingerprint[fingerprint(root_pem)]["Classification"] == "Matches server CA inventory"
    assert by_fingerprint[fingerprint(other)]["Classification"] == "Not present in the selected server scope"
    assert len(by_fingerprint) == entry_count(store)
    assert "Use the exact server fingerprint with `keldrow ca trust install`" in out

    # Without a session the stores are still listed, every entry unverified.
    (keldrow.cli_home / "session.json").unlink()
    status, out = operator.run("ca", "trust", "list", "--target", "java", passwords=[PASSWORD])
    assert status == 0, out
    assert "Server CA inventory could not be verified; local entries are unverified." in out
    assert {entry["Classification"] for entry in list_rows(out)} == {
        "Unverified; server CA inventory was unavailable"}
    assert "Authenticate and rerun `keldrow ca trust list`" in out
    # Why, only in the log.
    log = (keldrow.cli_home / "log" / "cli.log").read_text()
    assert re.search(r"WARN  \[\S+CaTrustListCommand\] \(main\) server CA inventory could not be fetched\n"
                     r".*SessionRecoveryRequiredException: No stored session found", log), log

    # Only the marked ones: none of these carries the product marker.
    status, out = operator.run("ca", "trust", "list", "--target", "java", "--keldrow", passwords=[PASSWORD])
    assert status == 0 and "No certificates with the Keldrow marker discovered" in out


def test_list_refuses_bad_targets_and_ends_in_the_sink_when_a_store_fails(keldrow, tmp_path, java):
    home, store = java
    for options in (["--target", "linux-system"], ["--target", "firefox"], ["--profile", str(tmp_path)]):
        result = keldrow.run("ca", "trust", "list", *options, env={"JAVA_HOME": str(home)})
        assert result.returncode == 1, result.stderr
        assert result.stderr.startswith("CA trust inventory failed could not be completed safely."), result.stderr
    status, out = Operator(keldrow, home).run("ca", "trust", "list", "--target", "java", passwords=["wrong"])
    assert status == 1
    assert "Unable to open Java cacerts." in out and "Use the exact server fingerprint" not in out


# --- firefox ----------------------------------------------------------------

CERTUTIL = "/usr/bin/certutil"


@pytest.fixture
def profile(tmp_path):
    """A Firefox profile with an NSS database of its own."""
    if not Path(CERTUTIL).exists():
        pytest.skip("no NSS certutil")
    directory = tmp_path / "profile"
    directory.mkdir()
    result = run_tool(CERTUTIL, "-N", "-d", f"sql:{directory}", "--empty-password")
    assert result.returncode == 0, result.stderr
    return directory


def nss_listing(profile: Path) -> str:
    return run_tool(CERTUTIL, "-L", "-d", f"sql:{profile}").stdout


def firefox_args(verb, pem, profile):
    return ["ca", "trust", verb, "--target", "firefox", "--profile", str(profile), "--certificate", str(pem),
            "--confirm-fingerprint", fingerprint(pem)]


def test_firefox_install_verify_remove_through_a_copy_of_the_checked_file(keldrow, tmp_path, profile):
    pem = make_ca(tmp_path, "Keldrow Firefox Root")
    der = tmp_path / "root.der"
    der.write_bytes(subprocess.run(["openssl", "x509", "-in", str(pem), "-outform", "DER"],
                                   capture_output=True, check=True).stdout)
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    nickname = f"keldrow Root [{fingerprint(pem)[:12].upper()}]"
    env = {"TMPDIR": str(tmpdir)}

    result = keldrow.run(*firefox_args("install", der, profile), env=env)
    assert result.returncode == 0, result.stderr
    assert "CA installed and verified in firefox" in result.stdout
    assert list(tmpdir.iterdir()) == []
    assert re.search(rf"^{re.escape(nickname)}\s+C,,\s*$", nss_listing(profile), re.M), nss_listing(profile)
    result = keldrow.run(*firefox_args("verify", pem, profile), env=env)
    assert result.returncode == 0 and "CA is installed and verified in firefox" in result.stdout
    result = keldrow.run(*firefox_args("remove", pem, profile), env=env)
    assert result.returncode == 0 and "CA removed and verified from firefox" in result.stdout
    assert nickname not in nss_listing(profile)


@pytest.mark.parametrize("trust", ["CT,C,C", "c,C,"])
def test_a_ca_held_under_another_nickname_keeps_its_nickname_and_trust(keldrow, tmp_path, profile, trust):
    pem = make_ca(tmp_path, "Corp Root")
    result = run_tool(CERTUTIL, "-A", "-d", f"sql:{profile}", "-n", "My Corp CA", "-t", trust, "-i", str(pem))
    assert result.returncode == 0, result.stderr
    before = nss_listing(profile)
    assert re.search(rf"^My Corp CA\s+{re.escape(trust)}\s*$", before, re.M), before

    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    install = keldrow.run(*firefox_args("install", pem, profile), env={"TMPDIR": str(tmpdir)})
    remove = keldrow.run(*firefox_args("remove", pem, profile), env={"TMPDIR": str(tmpdir)})
    assert list(tmpdir.iterdir()) == []
    if trust == "CT,C,C":
        assert install.returncode == 0, install.stderr
        assert "The matching certificate is already installed in firefox" in install.stdout
        assert 'It is held under the nickname "My Corp CA", which keldrow did not add' in install.stdout
        assert remove.returncode == 1
        assert ('The CA is in the Firefox profile under the nickname "My Corp CA", which keldrow did not add, '
                "so it was left in place.") in remove.stderr
        assert 'Next: Delete "My Corp CA" in Firefox\'s certificate settings' in remove.stdout
    else:
        assert install.returncode == 1
        assert ('The CA is already in the Firefox profile under the nickname "My Corp CA" without trust for '
                "websites, and keldrow does not change entries it did not add.") in install.stderr
        assert 'Next: Trust "My Corp CA" to identify websites' in install.stdout
        assert remove.returncode == 0, remove.stderr
        assert "The matching certificate is not installed in firefox" in remove.stdout
        assert 'held under the nickname "My Corp CA" without trust for websites' in remove.stdout
    assert nss_listing(profile) == before


# certutil pads a nickname to 60 columns (bytes) and ends its line with the
# trust attributes: nicknames about that long, with two spaces inside, ending
# in a space, or 59 letters of other scripts in more than 60 bytes.
NICKNAMES = {
    "59": "Corporate Infrastructure Root Certification Authority 2024A",
    "60": "Corporate Infrastructure Root Certification Authority 2024 G",
    "61": "Corporate Infrastructure Root Certification Authority 2024 GX",
    "64": "Corporate Infrastructure Root Certification Authority 2024 GXY Z",
    "inner spaces": "Team  Root",
    "trailing space": "Trailing Root ",
    "long, trailing space": "Corporate Infrastructure Root Certification Authority 2024 H ",
    "non-ASCII": "Zertifizierungsstelle Öffentliche Verwaltung Ελλάδα Ρίζα 20",
}


def nss_add(profile: Path, nickname: str, trust: str, pem: Path) -> None:
    result = run_tool(CERTUTIL, "-A", "-d", f"sql:{profile}", "-n", nickname, "-t", trust, "-i", str(pem))
    assert result.returncode == 0, result.stderr


def nss_listing_bytes(profile: Path) -> bytes:
    result = subprocess.run([CERTUTIL, "-L", "-d", f"sql:{profile}"], capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_entries_of_any_nickname_are_read_and_left_as_they_are(keldrow, tmp_path, profile):
    expected = {}  # fingerprint -> the nickname NSS keeps it under
    trusts = ["CT,C,C", ",,", "c,C,"]
    for index, nickname in enumerate(NICKNAMES.values()):
        other = make_ca(tmp_path, f"Other Root {index}")
        nss_add(profile, nickname, trusts[index % 3], other)
        expected[fingerprint(other)] = nickname
    # Certificates of one subject share a nickname, which NSS lists once for each.
    for twin in ("twin-1", "twin-2"):
        (tmp_path / twin).mkdir()
        pem = make_ca(tmp_path / twin, "Twin Root")
        nss_add(profile, "Twin Root", "C,,", pem)
        expected[fingerprint(pem)] = "Twin Root"
    assert nss_listing(profile).count("Twin Root") == 2
    before = nss_listing_bytes(profile)
    pem = make_ca(tmp_path, "Keldrow Firefox Root")

    result = keldrow.run(*firefox_args("install", pem, profile))
    assert result.returncode == 0, result.stderr
    assert "CA installed and verified in firefox" in result.stdout
    assert "held under the nickname" not in result.stdout
    result = keldrow.run(*firefox_args("verify", pem, profile))
    assert result.returncode == 0 and "CA is installed and verified in firefox" in result.stdout, result.stderr

    # Every certificate, once, under the nickname NSS knows it by.
    probe = os.environ.get("KELDROW_TRUST_PROBE")
    if probe:
        listed = run_tool(probe, "firefox", "list", str(profile))
        assert listed.returncode == 0, listed.stderr
        aliases = sorted(line.split("|")[0] for line in listed.stdout.splitlines())
        ours = f"keldrow Root [{fingerprint(pem)[:12].upper()}]"
        assert aliases == sorted([f"{nickname}-0" for nickname in NICKNAMES.values()]
                                 + ["Twin Root-0", "Twin Root-1", f"{ours}-0"])
    result = keldrow.run("ca", "trust", "list", "--target", "firefox", "--profile", str(profile))
    assert result.returncode == 0, result.stderr
    assert sorted(entry["Fingerprint"] for entry in list_rows(result.stdout)) == sorted([*expected, fingerprint(pem)])

    result = keldrow.run(*firefox_args("remove", pem, profile))
    assert result.returncode == 0, result.stderr
    assert "CA removed and verified from firefox" in result.stdout
    assert nss_listing_bytes(profile) == before


# Nicknames that read in the listing as an unrelated CA's does, as they only
# end in more or fewer spaces: the nickname, then that of the unrelated CA.
TWINS = {"X  ": "X", "Corp Root ": "Corp Root", "Corp Root": "Corp Root "}


@pytest.mark.parametrize("trust", ["CT,C,C", ",,"])
@pytest.mark.parametrize("kind", [*NICKNAMES, *(f"beside {twin!r}" for twin in TWINS.values())])
def test_the_ca_under_a_nickname_of_any_length_or_spacing_is_seen_and_left_alone(keldrow, tmp_path, profile,
                                                                                 kind, trust):
    twins = {f"beside {twin!r}": nickname for nickname, twin in TWINS.items()}
    nickname = NICKNAMES.get(kind) or twins[kind]
    if kind in twins:
        (tmp_path / "unrelated").mkdir()
        nss_add(profile, TWINS[nickname], "CT,C,C", make_ca(tmp_path / "unrelated", "Unrelated Root"))
    pem = make_ca(tmp_path, "Corp Root")
    nss_add(profile, nickname, trust, pem)
    before = nss_listing_bytes(profile)
    held = f'the nickname "{nickname}"'

    install = keldrow.run(*firefox_args("install", pem, profile))
    assert nss_listing_bytes(profile) == before
    verify = keldrow.run(*firefox_args("verify", pem, profile))
    remove = keldrow.run(*firefox_args("remove", pem, profile))
    assert nss_listing_bytes(profile) == before
    if trust == "CT,C,C":
        assert install.returncode == 0, install.stderr
        assert "The matching certificate is already installed in firefox" in install.stdout
        assert f"It is held under {held}, which keldrow did not add" in install.stdout
        assert verify.returncode == 0, verify.stderr
        assert f"It is held under {held}, which keldrow did not add" in verify.stdout
        assert remove.returncode == 1
        assert (f"The CA is in the Firefox profile under {held}, which keldrow did not add, so it was left in "
                "place.") in remove.stderr
    else:
        assert install.returncode == 1
        assert (f"The CA is already in the Firefox profile under {held} without trust for websites, and keldrow "
                "does not change entries it did not add.") in install.stderr
        assert verify.returncode == 1
        assert (f"The CA is not installed and verified in firefox. It is held under {held} without trust for "
                "websites, which keldrow did not add; change or delete it in Firefox's certificate "
                "settings.") in verify.stderr
        assert remove.returncode == 0, remove.stderr
        assert "The matching certificate is not installed in firefox" in remove.stdout
        assert f"It is held under {held} without trust for websites" in remove.stdout


def listing_without(profile: Path, *nicknames: str) -> list:
    """The listing's lines but those of the given nicknames (each padded as certutil pads it)."""
    return [line for line in nss_listing_bytes(profile).decode().splitlines()
            if not any(re.match(rf"{re.escape(nickname)}\s+\S+\s*$", line) for nickname in nicknames)]


def test_roots_of_one_subject_are_each_installed_verified_and_removed_beside_another_programs(keldrow, tmp_path,
                                                                                              profile):
    (tmp_path / "other").mkdir()
    nss_add(profile, "Team Root from elsewhere", "CT,C,C", make_ca(tmp_path / "other", "team-root"))
    before = nss_listing_bytes(profile)
    roots = []
    for team in ("first", "second"):  # the root made again under its name
        result = keldrow.run("ca", "root", "create", "--name", "team-root", "--team-code", team,
                             "--passphrase", "correct horse battery")
        assert result.returncode == 0, result.stderr
        roots.append(next((keldrow.cli_home / "ca").glob(f"*/{team}/default/team-root/root-ca-cert.pem")))
    assert fingerprint(roots[0]) != fingerprint(roots[1])
    nicknames = [f"keldrow Root [{fingerprint(pem)[:12].upper()}]" for pem in roots]

    for pem in roots:
        result = keldrow.run(*firefox_args("install", pem, profile))
        assert result.returncode == 0, result.stderr
        assert "CA installed and verified in firefox" in result.stdout
    for pem in roots:
        result = keldrow.run(*firefox_args("verify", pem, profile))
        assert result.returncode == 0 and "CA is installed and verified in firefox" in result.stdout, result.stderr
    assert listing_without(profile, *nicknames) == before.decode().splitlines()

    result = keldrow.run(*firefox_args("remove", roots[0], profile))
    assert result.returncode == 0 and "CA removed and verified from firefox" in result.stdout, result.stderr
    assert keldrow.run(*firefox_args("verify", roots[0], profile)).returncode == 1
    result = keldrow.run(*firefox_args("verify", roots[1], profile))
    assert result.returncode == 0, result.stderr
    result = keldrow.run(*firefox_args("remove", roots[1], profile))
    assert result.returncode == 0 and "CA removed and verified from firefox" in result.stdout, result.stderr
    assert nss_listing_bytes(profile) == before


def test_a_legacy_profile_that_would_file_the_ca_under_another_programs_nickname_is_left_as_it_is(keldrow,
                                                                                                  tmp_path):
    """A "dbm:" database keeps every certificate of one subject under one nickname."""
    if not Path(CERTUTIL).exists():
        pytest.skip("no NSS certutil")
    legacy = tmp_path / "legacy"
    legacy.mkdir()
    assert run_tool(CERTUTIL, "-N", "-d", f"dbm:{legacy}", "--empty-password").returncode == 0
    (tmp_path / "other").mkdir()
    other = make_ca(tmp_path / "other", "team-root")
    assert run_tool(CERTUTIL, "-A", "-d", f"dbm:{legacy}", "-n", "Team Root from elsewhere", "-t", "CT,C,C",
                    "-i", str(other)).returncode == 0
    before = run_tool(CERTUTIL, "-L", "-d", f"dbm:{legacy}").stdout
    pem = make_ca(tmp_path, "team-root")

    result = keldrow.run(*firefox_args("install", pem, legacy))
    assert result.returncode == 1
    assert ('The Firefox profile keeps every certificate of one subject under one nickname, and "Team Root from '
            f'elsewhere" holds CN=team-root (SHA-256 {fingerprint(other)}) of this CA\'s subject; keldrow cannot '
            "add the CA beside it without changing that entry, so nothing was changed.") in result.stderr
    assert "No certificate or lifecycle change was confirmed" not in result.stderr
    assert run_tool(CERTUTIL, "-L", "-d", f"dbm:{legacy}").stdout == before


def firefox_all_at_once(keldrow, profile, runs) -> list:
    """Starts every (verb, certificate) run on the profile at once and waits for
    all: each one's status, output and errors."""
    env = {"HOME": str(keldrow.home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    processes = [subprocess.Popen([keldrow_binary(), *firefox_args(verb, pem, profile)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=env, cwd=keldrow.workdir)
                 for verb, pem in runs]
    return [(process.wait(120), *process.communicate()) for process in processes]


def stand_in_certutil(directory: Path, script: str) -> Path:
    """A directory for the front of PATH with a certutil of the test's own."""
    directory.mkdir()
    (directory / "certutil").write_text(script.format(certutil=CERTUTIL))
    (directory / "certutil").chmod(0o755)
    return directory


def test_parallel_installs_and_removes_of_roots_of_one_subject_all_take_effect(keldrow, tmp_path, profile):
    (tmp_path / "other").mkdir()
    nss_add(profile, "Team Root from elsewhere", "CT,C,C", make_ca(tmp_path / "other", "team-root"))
    before = nss_listing_bytes(profile)
    roots = []
    for index in range(6):
        (tmp_path / f"root-{index}").mkdir()
        roots.append(make_ca(tmp_path / f"root-{index}", "team-root"))

    def all_at_once(verb):
        return firefox_all_at_once(keldrow, profile, [(verb, pem) for pem in roots])

    for status, out, err in all_at_once("install"):
        assert status == 0 and "CA installed and verified in firefox" in out, err
    for pem in roots:
        assert keldrow.run(*firefox_args("verify", pem, profile)).returncode == 0
    for status, out, err in all_at_once("remove"):
        assert status == 0 and "CA removed and verified from firefox" in out, err
    assert nss_listing_bytes(profile) == before


def test_a_run_that_changed_the_profile_says_so_when_it_fails_afterwards(keldrow, tmp_path, profile):
    """certutil adds the CA, then (as a damaged tool might) answers no query: the failure names the addition."""
    tools = tmp_path / "tools"
    tools.mkdir()
    wrapper = tools / "certutil"
    wrapper.write_text("#!/bin/bash\n"
                       f"if [ -e '{tools}/added' ] && [ \"$1\" = -L ]; then exit 255; fi\n"
                       f"if [ \"$1\" = -A ]; then touch '{tools}/added'; fi\n"
                       f"exec {CERTUTIL} \"$@\"\n")
    wrapper.chmod(0o755)
    pem = make_ca(tmp_path, "Keldrow Firefox Root")
    env = {"PATH": f"{tools}:{os.environ.get('PATH', '/usr/bin:/bin')}"}
    result = keldrow.run(*firefox_args("install", pem, profile), env=env)
    assert result.returncode == 1
    assert "The CA was added to the firefox trust store, but the run did not finish." in result.stderr
    assert "No certificate or lifecycle change was confirmed" not in result.stderr + result.stdout
    assert "Run `keldrow ca trust verify` with the same options" in result.stdout + result.stderr
    assert f"keldrow Root [{fingerprint(pem)[:12].upper()}]" in nss_listing(profile)


# --- a database certutil cannot read, and keldrow's entry without website trust

def nickname_of(pem: Path) -> str:
    return f"keldrow Root [{fingerprint(pem)[:12].upper()}]"


def run_printed(keldrow, command: str, passwords=()) -> tuple:
    """A `keldrow ca trust ...` command as printed, run by bash (on a console,
    for the Java password): its status and output."""
    env = {"HOME": str(keldrow.home), "PATH": f"{Path(keldrow_binary()).parent}:{os.environ.get('PATH', '/bin')}",
           "LANG": "C.UTF-8", "TERM": "dumb", **{k: v for k, v in keldrow.env.items() if k == "JAVA_HOME"}}
    session = PtySession(["/bin/bash", "-c", command], env, keldrow.workdir)
    try:
        for password in passwords:
            session.read_until(PROMPT, timeout=30)
            session.output = session.output.replace(PROMPT, b"<prompt>", 1)
            session.send(password.encode() + b"\n")
        return session.wait(60), session.output.decode()
    finally:
        session.close()


def half_write(profile: Path) -> None:
    """Leaves cert9.db as a writer killed in the middle of its transaction does:
    pages changed and the journal that would undo them."""
    code = ("import os, sqlite3, sys\n"
            "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
            "c.execute('PRAGMA cache_size=1')\n"
            "c.execute('BEGIN EXCLUSIVE')\n"
            "c.execute('CREATE TABLE junk(x)')\n"
            "for _ in range(50): c.execute('INSERT INTO junk VALUES(randomblob(10000))')\n"
            "os._exit(0)\n")
    subprocess.run(["python3", "-c", code, str(profile / "cert9.db")], check=True)
    assert (profile / "cert9.db-journal").exists()


@pytest.mark.parametrize("verb", ["install", "verify", "remove", "list"])
@pytest.mark.parametrize("breakage", ["locked", "damaged", "half-written"])
def test_a_database_certutil_cannot_read_fails_the_run(keldrow, tmp_path, profile, verb, breakage):
    import sqlite3
    pem = make_ca(tmp_path, "Keldrow Firefox Root")
    other = make_ca(tmp_path, "Other Root")
    # install of another CA, verify and remove of the installed one: an answer
    # "not there" would be the wrong one for each.
    target = other if verb == "install" else pem
    assert keldrow.run(*firefox_args("install", pem, profile)).returncode == 0
    saved = tmp_path / "saved"
    shutil.copytree(profile, saved)
    holder = None
    if breakage == "locked":
        holder = sqlite3.connect(profile / "cert9.db", isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
    elif breakage == "damaged":
        data = (profile / "cert9.db").read_bytes()
        (profile / "cert9.db").write_bytes(data[:3000])
    else:
        half_write(profile)
    args = (["ca", "trust", "list", "--target", "firefox", "--profile", str(profile)] if verb == "list"
            else firefox_args(verb, target, profile))
    try:
        result = keldrow.run(*args)
    finally:
        if holder is not None:
            holder.execute("ROLLBACK")
            holder.close()
    action = "CA trust inventory failed" if verb == "list" else f"CA trust {verb} failed"
    assert result.returncode == 1, result.stdout
    assert action + " could not be completed safely." in result.stderr, result.stderr
    assert "not installed" not in result.stdout and "installed and verified" not in result.stdout
    log = (keldrow.cli_home / "log" / "cli.log").read_text()
    assert f"Unable to read the Firefox profile {profile} with certutil" in log
    assert "SEC_ERROR_BAD_DATABASE" in log
    if breakage != "locked":
        for name in ("cert9.db", "cert9.db-journal"):
            (profile / name).unlink(missing_ok=True)
        shutil.copyfile(saved / "cert9.db", profile / "cert9.db")
    listing = nss_listing(profile)
    assert nickname_of(pem) in listing and nickname_of(other) not in listing


@pytest.mark.parametrize("trust", ["p,p,p", ",,", ",C,", "c,C,C", "T,,"])
def test_keldrows_entry_without_website_trust_is_not_installed_and_install_restores_it(keldrow, tmp_path, profile,
                                                                                       trust):
    pem = make_ca(tmp_path, "Keldrow Firefox Root")
    nickname = nickname_of(pem)
    assert keldrow.run(*firefox_args("install", pem, profile)).returncode == 0
    assert run_tool(CERTUTIL, "-M", "-d", f"sql:{profile}", "-n", nickname, "-t", trust).returncode == 0

    verify = keldrow.run(*firefox_args("verify", pem, profile))
    assert verify.returncode == 1
    said = re.search(r"The CA is not installed and verified in firefox\. keldrow's entry \"(.*)\" holds it without the "
                     r'trust to identify websites \("C" in its SSL trust\); run (keldrow ca trust install .*) to trust '
                     r"it again\.", verify.stderr)
    assert said and said.group(1) == nickname, verify.stderr
    # The command as printed trusts it again.
    status, out = run_printed(keldrow, said.group(2))
    assert status == 0, out
    assert "CA installed and verified in firefox" in out
    assert re.search(rf"^{re.escape(nickname)}\s+C,,\s*$", nss_listing(profile), re.M), nss_listing(profile)
    assert keldrow.run(*firefox_args("verify", pem, profile)).returncode == 0

    # Without the trust it still is keldrow's to remove.
    assert run_tool(CERTUTIL, "-M", "-d", f"sql:{profile}", "-n", nickname, "-t", trust).returncode == 0
    remove = keldrow.run(*firefox_args("remove", pem, profile))
    assert remove.returncode == 0, remove.stderr
    assert "CA removed and verified from firefox" in remove.stdout
    assert nickname not in nss_listing(profile)


def test_parallel_runs_of_one_ca_in_one_profile_each_find_their_work_done_or_do_it(keldrow, tmp_path, profile):
    pem = make_ca(tmp_path, "Keldrow Firefox Root")

    def all_at_once(verbs):
        return firefox_all_at_once(keldrow, profile, [(verb, pem) for verb in verbs])

    for round_ in range(3):
        for status, out, err in all_at_once(["install"] * 8):
            assert status == 0, err
            assert ("CA installed and verified in firefox" in out
                    or "The matching certificate is already installed in firefox" in out), out
        assert keldrow.run(*firefox_args("verify", pem, profile)).returncode == 0
        for status, out, err in all_at_once(["remove"] * 8):
            assert status == 0, err
            assert ("CA removed and verified from firefox" in out
                    or "The matching certificate is not installed in firefox" in out), out
        assert nickname_of(pem) not in nss_listing(profile)


# --- interrupts during a change of the profile ------------------------------

# certutil held at each change (-A, -D, -M) until the test releases it.
HELD_CERTUTIL = """#!/bin/bash
case "$1" in -A|-D|-M)
    touch "$KELDROW_HELD/held"
    while [ ! -e "$KELDROW_HELD/release" ]; do sleep 0.01; done;;
esac
exec {certutil} "$@"
"""


def cleanup_started(pid: int) -> bool:
    """Whether the run's interrupt clean-up has begun (its thread's name)."""
    try:
        return any((task / "comm").read_text().strip() == "keldrow-cleanup"
                   for task in Path(f"/proc/{pid}/task").iterdir())
    except (FileNotFoundError, ProcessLookupError):
        return False


def notice_command(stderr: str) -> str:
    said = re.search(r"keldrow: ATTENTION: interrupted\. .*?: (keldrow ca trust \S+ .*)$", stderr, re.M)
    assert said, stderr
    return said.group(1)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT])
@pytest.mark.parametrize("verb", ["install", "remove"])
def test_an_interrupt_during_the_change_of_the_profile_waits_for_it_and_names_the_way_back(keldrow, tmp_path,
                                                                                         profile, verb, signum):
    pem = make_ca(tmp_path, "Keldrow Firefox Root")
    nickname = nickname_of(pem)
    if verb == "remove":
        assert keldrow.run(*firefox_args("install", pem, profile)).returncode == 0
    tools = stand_in_certutil(tmp_path / "tools", HELD_CERTUTIL)
    held = tmp_path / "held"
    held.mkdir()
    env = {"HOME": str(keldrow.home), "PATH": f"{tools}:{os.environ.get('PATH', '/usr/bin:/bin')}",
           "LANG": "C.UTF-8", "KELDROW_HELD": str(held)}
    process = subprocess.Popen([keldrow_binary(), *firefox_args(verb, pem, profile)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env, cwd=keldrow.workdir)
    try:
        deadline = time.monotonic() + 60
        while not (held / "held").exists():
            assert process.poll() is None and time.monotonic() < deadline, process.communicate()
            time.sleep(0.01)
        process.send_signal(signum)
        while not cleanup_started(process.pid):
            assert process.poll() is None and time.monotonic() < deadline, process.communicate()
            time.sleep(0.01)
        (held / "release").touch()
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    keldrow.record_output(out)
    keldrow.record_output(err)
    assert process.returncode == -signum, err
    # The change was finished, and the database reads as NSS left it.
    listing = run_tool(CERTUTIL, "-L", "-d", f"sql:{profile}")
    assert listing.returncode == 0, listing.stderr
    assert not (profile / "cert9.db-journal").exists()
    done = "installed in" if verb == "install" else "removed from"
    assert f"keldrow: ATTENTION: interrupted. The CA was {done} firefox before the interrupt took effect" in err
    assert (nickname in listing.stdout) == (verb == "install")
    # The notice's command as printed takes the profile back where it was.
    status, output = run_printed(keldrow, notice_command(err))
    assert status == 0, output
    assert (nickname in nss_listing(profile)) == (verb == "remove")


def test_interrupts_at_random_moments_leave_a_readable_profile_and_name_every_change(keldrow, tmp_path, profile):
    pem = make_ca(tmp_path, "Keldrow Firefox Root")
    nickname = nickname_of(pem)
    env = {"HOME": str(keldrow.home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    # The window: as long as a whole install takes here, measured now.
    started = time.monotonic()
    assert keldrow.run(*firefox_args("install", pem, profile)).returncode == 0
    window = time.monotonic() - started
    assert keldrow.run(*firefox_args("remove", pem, profile)).returncode == 0
    randomness = random.Random()
    for run in range(30):
        verb = "install" if nickname not in nss_listing(profile) else "remove"
        before = nickname in nss_listing(profile)
        process = subprocess.Popen([keldrow_binary(), *firefox_args(verb, pem, profile)], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, env=env, cwd=keldrow.workdir)
        try:
            process.wait(timeout=randomness.uniform(0, window))
        except subprocess.TimeoutExpired:
            process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=60)
        keldrow.record_output(out)
        keldrow.record_output(err)
        listing = run_tool(CERTUTIL, "-L", "-d", f"sql:{profile}")
        assert listing.returncode == 0, (run, listing.stderr)
        assert not (profile / "cert9.db-journal").exists(), run
        after = nickname in listing.stdout
        if process.returncode == 0:
            assert after == (verb == "install"), (run, out)
        else:
            assert process.returncode == -signal.SIGTERM, (run, err)
            # A change the run made is named, with the command that undoes it,
            # unless the run had said what it did already.
            said = "CA installed and verified" in out or "CA removed and verified" in out
            assert (after != before) == ("The CA was" in err or said), (run, out, err)


# --- interrupts and kills during a change of the Java store --------------------

def held_at_the_move(operator, verb, pem, marker: Path, signum):
    """Runs `verb` held right before the move onto cacerts (the file step hold
    library), then sends the signal: the status and the output."""
    library = os.environ.get("KELDROW_FILE_STEP_HOLD")
    if not library:
        pytest.skip("KELDROW_FILE_STEP_HOLD is not set")
    env = {**operator.env, "LD_PRELOAD": library, "KELDROW_HOLD_RENAMING": "cacerts",
           "KELDROW_HOLD_MARKER": str(marker)}
    session = PtySession([keldrow_binary(), *trust_args(verb, pem)], env, operator.keldrow.workdir)
    try:
        for _ in range(2):
            session.read_until(PROMPT, timeout=30)
            session.output = session.output.replace(PROMPT, b"<prompt>", 1)
            session.send(PASSWORD.encode() + b"\n")
        session.wait_until(marker.exists, "hold at the move onto cacerts")
        session.interrupt(signum)
        status = session.wait(60)
        return status, session.output.decode().replace("\r\n", "\n")
    finally:
        session.close()


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGQUIT])
@pytest.mark.parametrize("verb", ["install", "remove"])
def test_an_interrupt_at_the_move_onto_cacerts_names_the_change_and_the_way_back(keldrow, tmp_path, java, verb,
                                                                                  signum):
    home, store = java
    pem = make_ca(tmp_path, "Keldrow Trust Root")
    alias = f"keldrow-{fingerprint(pem)}"
    operator = Operator(keldrow, home)
    keldrow.env["JAVA_HOME"] = str(home)
    if verb == "remove":
        assert operator.run(*trust_args("install", pem), passwords=[PASSWORD] * 3)[0] == 0
    status, out = held_at_the_move(operator, verb, pem, tmp_path / "held", signum)
    assert status == -signum, out
    done = "installed in" if verb == "install" else "removed from"
    assert f"keldrow: ATTENTION: interrupted. The CA was {done} java before the interrupt took effect" in out
    assert (alias in keytool_list(store).stdout) == (verb == "install")
    assert sorted(p.name for p in store.parent.iterdir()) == ["cacerts"]
    # The notice's command as printed takes the store back where it was.
    status, output = run_printed(keldrow, notice_command(out), passwords=[PASSWORD] * 3)
    assert status == 0, output
    assert (alias in keytool_list(store).stdout) == (verb == "remove")


def test_a_kill_at_the_staging_of_cacerts_leaves_a_copy_that_the_next_change_sweeps(keldrow, tmp_path, java):
    home, store = java
    pem = make_ca(tmp_path, "Keldrow Trust Root")
    operator = Operator(keldrow, home)
    status, out = held_at_the_move(operator, "install", pem, tmp_path / "held", signal.SIGKILL)
    assert status == -signal.SIGKILL
    left = [p.name for p in store.parent.iterdir() if p.name != "cacerts"]
    assert len(left) == 1 and left[0].startswith(".keldrow-cacerts-"), left
    status, out = operator.run(*trust_args("install", pem), passwords=[PASSWORD] * 3)
    assert status == 0 and "CA installed and verified in java" in out, out
    assert sorted(p.name for p in store.parent.iterdir()) == ["cacerts"]
