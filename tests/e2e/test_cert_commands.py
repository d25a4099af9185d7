"""The `cert` commands of the real binary against the test PKI server: leaf
issuance and the unpacking of its artifact archive (honest archives made with
zipfile, hostile ones crafted byte by byte), listing, detail, public downloads,
re-download, revocation with the local purge, the audit listing, and the
inspection of certificate files, checked against openssl and unzip."""

import io
import json
import math
import os
import random
import re
from pathlib import Path
import stat
import subprocess
import time
import uuid
import zipfile

import pytest

from conftest import keldrow_binary
from output_rows import rows
from shell_words import bash_words
from pkiserver import ADMIN_PASSWORD, ADMIN_USERNAME, Answer, refusal
from pkiserver.leaves import (ARCHIVE_LIMIT, MEMBER_COUNT_LIMIT, MEMBER_LIMIT, closed, commented, ending_twice,
                              extra_field, hidden_end_record, hostile_archives, local_member, one_member,
                              padded_archive, unicode_path, with_zip64_end_record, zip64_hiding_a_second_directory,
                              zip_archive)

GENERATE = ("POST", "/api/v1/cert/leaves/generate")
PRODUCT_UUID = "73a58a12-18b9-4525-89c1-8f7756666f0e"
PRODUCT_OID = "2.25." + str(uuid.UUID(PRODUCT_UUID).int)
GENERIC = "could not be completed safely"
NOTHING_CONFIRMED = "No certificate or lifecycle change was confirmed"


@pytest.fixture
def cli(keldrow, pki_server):
    """The binary signed in to a server whose default scope can issue leaves: the
    session and verifier key are stored in the binary's home by a real sign-in."""
    keldrow.use_server(pki_server)
    pki_server.state.setup_family()
    keldrow.cli_home.mkdir(parents=True, exist_ok=True)
    probe = [os.environ["KELDROW_CLIENT_PROBE"], "session", "enrol", pki_server.base_url, "--home",
             str(keldrow.cli_home), "--arg", f"username={ADMIN_USERNAME}", "--arg", f"password={ADMIN_PASSWORD}"]
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "dumb", **pki_server.env}
    result = subprocess.run(probe, capture_output=True, text=True, env=environment, timeout=60)
    assert result.returncode == 0, result.stderr
    pki_server.clear_requests()
    keldrow.server = pki_server
    return keldrow


def mode(path) -> int:
    return stat.S_IMODE(os.lstat(path).st_mode)


def log_text(cli) -> str:
    return (cli.cli_home / "log" / "cli.log").read_text(encoding="utf-8")


def openssl(*args, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(["openssl", *args], capture_output=True, text=True, **kwargs)


def register_private_files(cli, out, *, password_shown=False):
    """Registers the keys and passwords unpacked under `out` for the secrets audit."""
    for directory in Path(out).iterdir():
        for private in ("leaf-key.pem", "localhost.p12.password"):
            if (directory / private).is_file():
                text = (directory / private).read_text()
                if private.endswith(".password") and password_shown:
                    cli.printed_by_design(text)
                else:
                    cli.secret(text)


def generate(cli, out, *extra):
    result = cli.run("cert", "generate", "--generate-password", "--out-dir", str(out), *extra)
    assert result.returncode == 0, result.stderr
    assert "Leaf artifacts downloaded" in result.stdout, result.stdout + result.stderr
    register_private_files(cli, out, password_shown="--show-generated-password" in extra)
    return rows(result.stdout), result


def shown_correlation_id(result) -> str:
    return re.search(r"\[correlationId=([0-9a-f-]{36})\]", result.stderr).group(1)


def failure_log(cli, correlation_id) -> str:
    """The failure's log line with the trace that follows it."""
    text = log_text(cli)
    start = text.rfind("\n", 0, text.index(f"correlationId={correlation_id}")) + 1
    following = re.search(r"\n\d{4}-\d\d-\d\d \d\d:", text[start:])
    return text[start:start + following.start()] if following else text[start:]


def printed_command(result) -> str:
    """The command of the failure's Next line, as printed: between "Run `" and
    the backquote before " to download them again"."""
    [line] = [line for line in result.stdout.splitlines() if line.startswith("Next: Run `keldrow cert artifact ")]
    return line[len("Next: Run `"):line.rindex("` to download them again")]


def redownload_command(result, issuance) -> list[str]:
    """The command the failure names, which fetches the artifacts of the leaf again."""
    assert re.search(r"Next: Run `keldrow cert artifact .*` to download them again(,| into a new directory,) "
                     r"without issuing another leaf", result.stdout), result.stdout
    command = bash_words(printed_command(result).replace("<new-directory>", "NEW-DIRECTORY"))
    assert command[:5] == ["keldrow", "cert", "artifact", "--issuance-id", issuance], command
    return command[1:]


def test_generate_unpacks_the_artifacts_owner_only_and_they_work_with_openssl(cli, tmp_path):
    out = tmp_path / "out"
    shown, _ = generate(cli, out, "--name", "Web front", "--san", "DNS=localhost", "--san", "ip=127.0.0.1")
    sent = json.loads(cli.server.requests_to(*GENERATE)[0].body)
    assert sent["sans"] == [{"type": "DNS", "value": "localhost"}, {"type": "IP", "value": "127.0.0.1"}]
    assert sent["algorithm"] == "ecdsa-p256" and sent["keyMode"] == "GENERATE" and sent["outputProfile"] == "BOTH"
    assert re.fullmatch(r"[A-Za-z0-9_-]{32}", sent["pkcs12Password"])

    issuance = shown["Issuance ID"]
    directory = out / f"leaf-web-front-{issuance}"
    assert shown["Directory"] == str(directory)
    assert sorted(os.listdir(out)) == [directory.name]  # no staging directory left
    assert sorted(os.listdir(directory)) == ["leaf-artifacts.zip", "leaf-cert.pem", "leaf-chain.pem", "leaf-key.pem",
                                             "localhost.p12", "localhost.p12.password", "manifest.json"]
    for private in ("leaf-key.pem", "localhost.p12", "localhost.p12.password", "leaf-artifacts.zip"):
        assert mode(directory / private) == 0o600, private
    for public in ("leaf-cert.pem", "manifest.json"):
        assert mode(directory / public) & 0o044, public
    password = (directory / "localhost.p12.password").read_bytes()
    assert password == sent["pkcs12Password"].encode() and b"\n" not in password
    assert shown["Pkcs12 Password File"] == str(directory / "localhost.p12.password")
    assert json.loads((directory / "manifest.json").read_text())["issuanceId"] == issuance

    opened = openssl("pkcs12", "-in", str(directory / "localhost.p12"), "-passin",
                     f"file:{directory / 'localhost.p12.password'}", "-nokeys")
    assert opened.returncode == 0, opened.stderr
    assert (directory / "leaf-cert.pem").read_text().strip() in opened.stdout
    chain = directory / "leaf-chain.pem"
    verified = openssl("verify", "-CAfile", str(chain), "-untrusted", str(chain), str(directory / "leaf-cert.pem"))
    assert verified.returncode == 0, verified.stderr
    for member in ("leaf-cert.pem", "leaf-chain.pem", "leaf-key.pem", "localhost.p12", "manifest.json"):
        unzipped = subprocess.run(["unzip", "-p", str(directory / "leaf-artifacts.zip"),
                                   f"{directory.name}/{member}"], capture_output=True, check=True).stdout
        assert unzipped == (directory / member).read_bytes(), member


def test_the_password_is_never_shown_unless_asked_and_pem_only_needs_none(cli, tmp_path):
    shown, result = generate(cli, tmp_path / "a", "--show-generated-password")
    password = (tmp_path / "a" / os.listdir(tmp_path / "a")[0] / "localhost.p12.password").read_text()
    assert "Generated PKCS#12 password (save it now; it will not be shown again):" in result.stdout
    assert password in result.stdout
    assert password not in log_text(cli)

    shown, result = generate(cli, tmp_path / "b")
    password = (tmp_path / "b" / os.listdir(tmp_path / "b")[0] / "localhost.p12.password").read_text()
    assert password not in result.stdout

    result = cli.run("cert", "generate", "--output-profile", " pem_only ", "--out-dir", str(tmp_path / "c"))
    assert "Leaf artifacts downloaded" in result.stdout, result.stderr
    sent = json.loads(cli.server.requests_to(*GENERATE)[-1].body)
    assert sent["pkcs12Password"] is None and sent["outputProfile"] == "PEM_ONLY"
    shown = rows(result.stdout)
    assert "Pkcs12" not in shown and "Pkcs12 Password File" not in shown and "Private Key" in shown


@pytest.mark.parametrize("args, logged", [
    (["--show-generated-password"], "--show-generated-password requires --generate-password"),
    (["--generate-password", "--output-profile", "PEM_ONLY"],
     "--generate-password and --show-generated-password require BOTH or PKCS12_ONLY output"),
    (["--generate-password", "--output-profile", "none"], "--output-profile must be BOTH, PKCS12_ONLY, or PEM_ONLY"),
    (["--generate-password", "--san", "DNS"], "--san must use TYPE=value with TYPE DNS or IP"),
    (["--generate-password", "--san", "URI=x"], "SAN type must be DNS or IP"),
    (["--generate-password", "--algorithm", "dsa"], "Unsupported certificate key algorithm: dsa"),
    ([], "Secure password input is unavailable"),  # a typed password needs a console
])
def test_option_errors_are_refused_before_the_server_is_asked(cli, tmp_path, args, logged):
    result = cli.run("cert", "generate", "--out-dir", str(tmp_path / "out"), *args)
    assert "Leaf generation failed" in result.stderr or logged in result.stderr, result.stderr
    assert logged in log_text(cli) or logged in result.stderr
    assert cli.server.requests_to(*GENERATE) == []
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("kind", sorted(hostile_archives("unused")))
def test_hostile_archives_are_refused_name_the_issuance_and_leave_nothing_behind(cli, tmp_path, kind):
    # An absolute member name aims at this test's own directory, outside the output
    # directory: an escape is seen there, and goes with the test.
    escape = tmp_path / "escaped-absolute.txt"
    try:
        archive = hostile_archives(str(escape))[kind]
        issuance = str(uuid.uuid4())
        cli.server.script(*GENERATE, Answer(status=201, body=archive, content_type="application/zip",
                                            headers={"X-Keldrow-Issuance-Id": issuance}))
        out = tmp_path / "out"
        result = cli.run("cert", "generate", "--generate-password", "--out-dir", str(out))
        assert result.returncode == 1
        assert f"The server issued leaf certificate {issuance}, but its artifacts were not saved." in result.stderr, \
            result.stdout + result.stderr
        assert NOTHING_CONFIRMED not in result.stderr
        assert "Leaf artifacts downloaded" not in result.stdout
        assert os.listdir(out) == []  # the output directory itself stays, empty
        assert sorted(os.listdir(tmp_path)) == ["home", "out", "work"]
        assert not escape.exists()
        logged = failure_log(cli, shown_correlation_id(result))
        assert issuance in logged
        assert re.search(r"leaf artifact ZIP|Unable to extract leaf artifact ZIP", logged), logged
        if kind in ("members inflating past their total", "more members than the limit", "8 MiB + 1 byte"):
            assert "leaf artifact ZIP is empty or exceeds the size limit" in logged
    finally:
        escape.unlink(missing_ok=True)


def extracted(root: Path) -> dict[str, bytes | str]:
    """The files under `root` by relative path: their bytes, or for a link where it points."""
    tree = {}
    for path in sorted(root.rglob("*")):
        if path.is_symlink():
            tree[str(path.relative_to(root))] = "link to " + os.readlink(path)
        elif path.is_file():
            tree[str(path.relative_to(root))] = path.read_bytes()
    return tree


def read_by_others(archive: bytes, directory: Path) -> tuple[dict | None, dict | None]:
    """What unzip (in a UTF-8 locale) and Python's zipfile extract of the archive, None where they refuse
    (unzip's status 1 is a warning: it extracted)."""
    directory.mkdir()
    (directory / "sent.zip").write_bytes(archive)
    by_unzip = subprocess.run(["unzip", "-q", "-d", str(directory / "unzip"), str(directory / "sent.zip")],
                              capture_output=True, env={**os.environ, "LC_ALL": "C.UTF-8"})
    try:
        zipfile.ZipFile(directory / "sent.zip").extractall(directory / "zipfile")
        by_zipfile = extracted(directory / "zipfile")
    except (zipfile.BadZipFile, NotImplementedError, RuntimeError, KeyError):
        by_zipfile = None
    return (extracted(directory / "unzip") if by_unzip.returncode <= 1 else None), by_zipfile


def read_otherwise(top: str) -> dict[str, tuple[bytes, dict | None]]:
    """Archive shapes by name: the archive and what a reading of its local
    headers alone writes under the output directory (None for the shapes that
    unzip and zipfile read as the headers do, refused because another reader
    could read them otherwise). The shapes of READ_ALIKE are read alike by all."""
    member, real, other = f"{top}/leaf-cert.pem", b"REAL CERT", b"OTHER CERT"
    honest = zip_archive({member: real})
    accented = f"{top}/\u00e9.pem".encode()
    timestamp = extra_field(0x5455, b"\1\0\0\0\0")
    renamed = unicode_path(accented, f"{top}/leaf-key.pem")
    with_copy_member = zip_archive({member: real, f"{top}/leaf-artifacts.zip": other})
    as_written = {member: real}
    return {
        "an archive comment": (commented(honest, b"issued by the test server"), as_written),
        "a UTF-8 name with its flag, made on Unix": (one_member(accented, real, mode=0o100644),
                                                     {accented.decode(): real}),
        "a timestamp extra field": (one_member(member.encode(), real, local_extra=timestamp,
                                               central_extra=timestamp), as_written),
        "a './' segment": (zip_archive({f"{top}/./leaf-cert.pem": real}), as_written),
        "a second end record hidden in the comment": (hidden_end_record(honest, member, other), as_written),
        "a hidden end record and bytes after it": (hidden_end_record(honest, member, other, b"tail"), as_written),
        "a ZIP64 end record hiding a second directory": (zip64_hiding_a_second_directory(member, real, other),
                                                         as_written),
        "a ZIP64 end record agreeing with the end record": (with_zip64_end_record(honest), None),
        "an earlier end record that also ends the archive": (ending_twice(member, real, other), None),
        "a Unicode Path field naming another file": (
            one_member(accented, real, flags=0, central_flags=0, mode=0o100644, local_extra=renamed,
                       central_extra=renamed), {accented.decode(): real}),
        "a name past ASCII without the UTF-8 flag": (
            one_member(accented, real, flags=0, central_flags=0, mode=0o100644), {accented.decode(): real}),
        "a UTF-8 name made on FAT": (one_member(accented, real), {accented.decode(): real}),
        "a '..' segment": (zip_archive({f"{top}/x/../leaf-cert.pem": real}), as_written),
        # The member, replaced by the copy of the archive.
        "a member named leaf-artifacts.zip": (with_copy_member,
                                              {member: real, f"{top}/leaf-artifacts.zip": with_copy_member}),
        "a member marked as a link": (one_member(member.encode(), b"../../etc/passwd", mode=0o120777),
                                      {member: b"../../etc/passwd"}),
        "an extra field longer than its area": (one_member(member.encode(), real, central_extra=timestamp[:-1]),
                                                as_written),
        "two ZIP64 extra fields": (one_member(member.encode(), real, central_extra=extra_field(1, bytes(16)) * 2),
                                   None),
        "a member on another disk": (one_member(member.encode(), real, disk=1), None),
    }


READ_ALIKE = {"an archive comment", "a UTF-8 name with its flag, made on Unix", "a timestamp extra field",
              "a './' segment"}


@pytest.mark.parametrize("kind", list(read_otherwise("leaf-z")))
def test_an_archive_is_read_as_unzip_and_zipfile_read_it_or_refused(cli, tmp_path, kind):
    top = "leaf-z"
    archive, by_headers = read_otherwise(top)[kind]
    by_unzip, by_zipfile = read_by_others(archive, tmp_path / "others")
    issuance = str(uuid.uuid4())
    cli.server.script(*GENERATE, Answer(status=201, body=archive, content_type="application/zip",
                                        headers={"X-Keldrow-Issuance-Id": issuance}))
    out = tmp_path / "out"
    result = cli.run("cert", "generate", "--generate-password", "--out-dir", str(out))
    if kind in READ_ALIKE:
        assert result.returncode == 0, result.stderr
        assert by_unzip == by_zipfile == by_headers
        assert (out / top / "leaf-artifacts.zip").read_bytes() == archive
        assert extracted(out) == {**by_zipfile, f"{top}/leaf-artifacts.zip": archive}
        return
    if by_headers is not None:
        # What the local headers say, and what keldrow would write, is not what one of the others reads.
        assert by_unzip != by_headers or by_zipfile != by_headers, (by_unzip, by_zipfile)
    assert result.returncode == 1
    assert f"The server issued leaf certificate {issuance}, but its artifacts were not saved." in result.stderr
    assert os.listdir(out) == []
    assert re.search(r"leaf artifact ZIP contains|Unable to extract leaf artifact ZIP",
                     failure_log(cli, shown_correlation_id(result)))


def top_directory(archive: bytes) -> str:
    return zipfile.ZipFile(io.BytesIO(archive)).namelist()[0].split("/")[0]


def existing_directory(out):
    def make(archive):
        (out / top_directory(archive)).mkdir(parents=True)
        return archive
    return make


def file_in_the_way(out):
    def make(archive):
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text("in the way")
        return archive
    return make


def link_in_the_way(loops):
    def in_the_way(out):
        def make(archive):
            out.parent.mkdir(parents=True, exist_ok=True)
            out.symlink_to(out if loops else out.parent / "gone")
            return archive
        return make
    return in_the_way


# What stands where the output directory goes, as the failure names it.
IN_THE_WAY = {
    "an output directory that is a file": "is a file",
    "an output directory that is a dangling link": "is a link to nothing",
    "an output directory that is a link loop": "is a link that loops",
}


LOCAL_FAILURES = {
    "an unsafe archive": lambda out: lambda archive: closed(local_member(b"../escaped.txt", b"evil")),
    "an existing directory": existing_directory,
    "an output directory that is a file": file_in_the_way,
    "an output directory that is a dangling link": link_in_the_way(loops=False),
    "an output directory that is a link loop": link_in_the_way(loops=True),
    "a dropped body": lambda out: lambda archive: b"",
    # The honest archive without its central directory: every member whole, no key missing from view.
    "an archive cut at a member boundary": lambda out: lambda archive: archive[:archive.index(b"PK\x01\x02")],
}


@pytest.mark.parametrize("failure", sorted(LOCAL_FAILURES))
@pytest.mark.parametrize("command", ["generate", "artifact"])
def test_a_local_failure_after_the_server_answered_names_the_leaf_and_how_to_fetch_it_again(cli, tmp_path,
                                                                                            command, failure):
    out = tmp_path / "out"
    if command == "generate":
        route, args = GENERATE, ["cert", "generate"]
    else:
        shown, _ = generate(cli, tmp_path / "first")
        route = ("POST", f"/api/v1/cert/leaves/{shown['Issuance ID']}/artifact")
        args = ["cert", "artifact", "--issuance-id", shown["Issuance ID"]]
    cli.server.script(*route, Answer(transform=LOCAL_FAILURES[failure](out)), times=1)
    result = cli.run(*args, "--generate-password", "--out-dir", str(out))
    assert result.returncode == 1
    [leaf] = cli.server.state.leaves("default", "default")
    issuance = leaf.issuance_id
    change = ("The server issued leaf certificate " if command == "generate"
              else "The server answered the artifact download of leaf certificate ")
    unsaved = f": the output directory cannot be made, {out} {IN_THE_WAY[failure]}." if failure in IN_THE_WAY else "."
    assert f"{change}{issuance}, but its artifacts were not saved{unsaved}" in result.stderr, \
        result.stdout + result.stderr
    assert NOTHING_CONFIRMED not in result.stderr
    logged = failure_log(cli, shown_correlation_id(result))
    assert issuance in logged and "reason=CERTIFICATE_MATERIAL" in logged, logged
    if failure != "an existing directory" and failure not in IN_THE_WAY:
        assert not out.exists() or os.listdir(out) == []

    again = redownload_command(result, issuance)
    assert "--generate-password" in again and again[again.index("--output-profile") + 1] == "BOTH"
    if failure == "an existing directory":
        # A new directory, as the hint says: the one there already is named, and stays as it was.
        [existing] = out.iterdir()
        assert f"into a new directory, without issuing another leaf; `{existing}` already exists." in result.stdout
        assert again[again.index("--out-dir") + 1] == "NEW-DIRECTORY"
        out = tmp_path / "new"
        again[again.index("--out-dir") + 1] = str(out)
        assert list(existing.iterdir()) == []
    elif failure in IN_THE_WAY:
        # What stands in the way is named, and a new directory asked for, as above.
        assert (f"into a new directory, without issuing another leaf; `{out}` {IN_THE_WAY[failure]}."
                in result.stdout)
        assert again[again.index("--out-dir") + 1] == "NEW-DIRECTORY"
        assert out.is_symlink() or out.read_text() == "in the way"
        out = tmp_path / "new"
        again[again.index("--out-dir") + 1] = str(out)
    else:
        assert again[again.index("--out-dir") + 1] == str(out)
    fetched = cli.run(*again)
    assert "Leaf artifacts downloaded" in fetched.stdout, fetched.stdout + fetched.stderr
    register_private_files(cli, out)
    assert rows(fetched.stdout)["Issuance ID"] == issuance
    assert (Path(rows(fetched.stdout)["Directory"]) / "leaf-key.pem").is_file()
    assert len(cli.server.state.leaves("default", "default")) == 1  # no second leaf
    assert len(cli.server.requests_to(*GENERATE)) == 1


def test_the_next_line_runs_as_printed_whatever_the_output_directory_holds(cli, tmp_path):
    # Longer than a safe line, with a line feed, an escape, quotes, a backquote and what a shell expands.
    out = tmp_path / ("d" * 250) / ("e" * 250) / "a\nb\x1b[2J it's `x` $HOME \u00e9 *"
    cli.server.script(*GENERATE, Answer(transform=LOCAL_FAILURES["a dropped body"](out)), times=1)
    result = cli.run("cert", "generate", "--generate-password", "--out-dir", str(out))
    assert result.returncode == 1
    [leaf] = cli.server.state.leaves("default", "default")
    assert f"The server issued leaf certificate {leaf.issuance_id}, but its artifacts were not saved." in result.stderr
    command = printed_command(result)
    assert re.search("[\x00-\x1f\x7f-\x9f]", command) is None, command
    assert "\u2026" not in command and len(str(out)) > 512
    assert bash_words(command) == ["keldrow", "cert", "artifact", "--issuance-id", leaf.issuance_id,
                                   "--output-profile", "BOTH", "--out-dir", str(out), "--generate-password"]

    # Pasted into bash as it is, it fetches the artifacts into that very directory.
    fetched = run_pasted(cli, tmp_path, command)
    assert "Leaf artifacts downloaded" in fetched.stdout, fetched.stdout + fetched.stderr
    register_private_files(cli, out)
    [directory] = out.iterdir()
    assert (directory / "leaf-key.pem").is_file()
    assert len(cli.server.state.leaves("default", "default")) == 1


@pytest.mark.parametrize("failure", sorted(IN_THE_WAY))
def test_a_long_path_in_the_way_is_named_whole(cli, tmp_path, failure):
    # Longer than a safe line: the user's own path, never cut.
    out = tmp_path / ("e" * 250) / ("e" * 250) / "it's $HOME"
    cli.server.script(*GENERATE, Answer(transform=LOCAL_FAILURES[failure](out)), times=1)
    result = cli.run("cert", "generate", "--generate-password", "--out-dir", str(out))
    assert result.returncode == 1
    [line] = [line for line in result.stdout.splitlines() if line.startswith("Next: ")]
    assert "\u2026" not in line and len(str(out)) > 512
    assert line.endswith(f"` {IN_THE_WAY[failure]}."), line
    named = line[line.rindex("; `") + len("; `"):line.rindex("` ")]
    assert bash_words("keldrow " + named) == ["keldrow", str(out)]


def run_pasted(cli, tmp_path, command) -> subprocess.CompletedProcess:
    """The printed command pasted into bash as it is, with keldrow on the PATH."""
    bin_directory = tmp_path / "bin"
    bin_directory.mkdir(exist_ok=True)
    if not (bin_directory / "keldrow").exists():
        (bin_directory / "keldrow").symlink_to(keldrow_binary())
    environment = {"HOME": str(cli.home), "PATH": f"{bin_directory}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                   "LANG": "C.UTF-8", **cli.env}
    ran = subprocess.run(["bash", "-c", command], capture_output=True, text=True, env=environment, cwd=cli.workdir,
                         timeout=60)
    cli.record_output(ran.stdout + ran.stderr)
    return ran


@pytest.mark.parametrize("how", ["given to the run", "switched meanwhile"])
def test_the_printed_command_reaches_the_server_of_the_run_that_printed_it(cli, pki_server_factory, tmp_path, how):
    other = pki_server_factory()
    out = tmp_path / "out"
    dropped = LOCAL_FAILURES["a dropped body"](out)

    def switch_meanwhile(archive):
        # Another run makes another server the active one while this one waits for its answer.
        assert cli.run("config", "set", "--base-url", other.base_url).returncode == 0
        return dropped(archive)

    given = ["--base-url", cli.server.base_url] if how == "given to the run" else []
    cli.server.script(*GENERATE, Answer(transform=switch_meanwhile if not given else dropped), times=1)
    result = cli.run("cert", "generate", *given, "--generate-password", "--out-dir", str(out))
    assert result.returncode == 1
    [leaf] = cli.server.state.leaves("default", "default")
    command = printed_command(result)
    assert bash_words(command)[3:5] == ["--base-url", cli.server.base_url], command
    if given:
        assert cli.run("config", "set", "--base-url", other.base_url).returncode == 0

    # The other server is the active one now; the printed command still fetches from the first.
    fetched = run_pasted(cli, tmp_path, command)
    assert "Leaf artifacts downloaded" in fetched.stdout, fetched.stdout + fetched.stderr
    register_private_files(cli, out)
    assert other.requests_to("POST", f"/api/v1/cert/leaves/{leaf.issuance_id}/artifact") == []
    assert len(cli.server.state.leaves("default", "default")) == 1


ISSUANCE_HEADER = "X-Keldrow-Issuance-Id"
CUT_OFF = "but its artifacts were not saved: the answer was cut off before its archive arrived whole."


def breaks(broken: str) -> list[Answer]:
    """The answers that break off, after the issuance header, in one way."""
    if broken == "body cut":
        # At once, after a byte, or somewhere inside the archive.
        return [Answer(cut_after=offset) for offset in (0, 1, random.randrange(2, 2000))]
    if broken == "body reset":
        return [Answer(cut_after=100, cut_how="reset")]
    if broken == "TLS garbage in the body":
        return [Answer(cut_after=offset, cut_how="garbage") for offset in (0, 100)]
    if broken == "body stalled":
        return [Answer(stall_after=200)]
    # The head ends with the id line: no empty line, no Content-Length.
    return [Answer(head_cut_after=ISSUANCE_HEADER, cut_how=how)
            for how in {"head cut": ["close", "reset"], "TLS garbage in the head": ["garbage"],
                        "head stalled": ["stall"]}[broken]]


def stall_timeout(cli, tmp_path) -> int:
    """The time-out for a stalled answer, sized from an ordinary issuance on this machine."""
    started = time.monotonic()
    generate(cli, tmp_path / "first")
    return max(10, math.ceil(20 * (time.monotonic() - started)))


@pytest.mark.parametrize("broken", ["body cut", "body reset", "TLS garbage in the body", "body stalled", "head cut",
                                    "TLS garbage in the head", "head stalled"])
def test_an_answer_that_breaks_off_after_the_issuance_header_names_the_leaf(cli, tmp_path, broken):
    timeout = stall_timeout(cli, tmp_path)
    for index, answer in enumerate(breaks(broken)):
        issued = len(cli.server.state.leaves("default", "default"))
        cli.server.script(*GENERATE, answer, times=1)
        out = tmp_path / f"out-{index}"
        result = cli.run("cert", "generate", "--generate-password", "--out-dir", str(out),
                         env={"KELDROW_CLIENT_REQUEST_TIMEOUT": f"{timeout}s"}, timeout=timeout + 60)
        assert result.returncode == 1, answer
        leaf = cli.server.state.leaves("default", "default")[-1]
        assert len(cli.server.state.leaves("default", "default")) == issued + 1
        assert f"The server issued leaf certificate {leaf.issuance_id}, {CUT_OFF}" in result.stderr, \
            (answer, result.stdout + result.stderr)
        logged = failure_log(cli, shown_correlation_id(result))
        for wrong in ("Could not connect", "No request was sent", "keldrow ping", NOTHING_CONFIRMED):
            assert wrong not in result.stdout + result.stderr + log_text(cli), (answer, wrong)
        assert "Keldrow leaf response ended before its artifact archive did." in logged, logged
        assert not out.exists() or os.listdir(out) == []

        fetched = cli.run(*redownload_command(result, leaf.issuance_id))
        assert "Leaf artifacts downloaded" in fetched.stdout, fetched.stdout + fetched.stderr
        register_private_files(cli, out)
        assert len(cli.server.state.leaves("default", "default")) == issued + 1  # no second leaf


@pytest.mark.parametrize("broken", ["body cut", "body reset", "TLS garbage in the body"])
def test_an_artifact_download_that_breaks_off_says_so_and_how_to_fetch_it_again(cli, tmp_path, broken):
    shown, _ = generate(cli, tmp_path / "first")
    issuance = shown["Issuance ID"]
    for index, answer in enumerate(breaks(broken)):
        cli.server.script("POST", f"/api/v1/cert/leaves/{issuance}/artifact", answer, times=1)
        out = tmp_path / f"out-{index}"
        result = cli.run("cert", "artifact", "--issuance-id", issuance, "--generate-password", "--out-dir", str(out))
        assert result.returncode == 1
        assert (f"The server answered the artifact download of leaf certificate {issuance}, {CUT_OFF}"
                in result.stderr), (answer, result.stdout + result.stderr)
        for wrong in ("Could not connect", "No request was sent", "keldrow ping"):
            assert wrong not in result.stdout + result.stderr, (answer, wrong)
        assert "Leaf artifact download ended before its archive did." in failure_log(cli, shown_correlation_id(result))
        fetched = cli.run(*redownload_command(result, issuance))
        assert "Leaf artifacts downloaded" in fetched.stdout, fetched.stdout + fetched.stderr
        register_private_files(cli, out)
        assert (Path(rows(fetched.stdout)["Directory"]) / "leaf-key.pem").is_file()


UNIDENTIFIED = ("The server answered that it issued a leaf certificate, but its answer carried no valid issuance id, "
                "so its artifacts were not saved.")


@pytest.mark.parametrize("header, logged", [
    (None, "Keldrow leaf response was missing its issuance identifier."),
    ("not-a-uuid", "Keldrow leaf response contained an invalid issuance identifier."),
    ("`keldrow ping` $(id)", "Keldrow leaf response contained an invalid issuance identifier."),
])
@pytest.mark.parametrize("cut", [None, 0, 100])
def test_an_answer_without_a_usable_issuance_id_says_a_leaf_was_issued_and_how_to_find_it(cli, tmp_path, header,
                                                                                           logged, cut):
    # The server's own answer, which issues a leaf, with its id header changed and its body perhaps cut.
    cli.server.script(*GENERATE, Answer(headers={ISSUANCE_HEADER: header}, cut_after=cut), times=1)
    out = tmp_path / "out"
    result = cli.run("cert", "generate", "--generate-password", "--out-dir", str(out))
    assert result.returncode == 1
    assert UNIDENTIFIED in result.stderr, result.stdout + result.stderr
    assert (f"Next: Run `keldrow cert list` to find the leaf it issued, then `keldrow cert artifact --issuance-id "
            f"<issuance-id> --output-profile BOTH --out-dir {out} --generate-password` to download its artifacts, "
            "without issuing another leaf.") in result.stdout, result.stdout
    for wrong in ("Could not connect", "keldrow ping", NOTHING_CONFIRMED, "$(id)"):
        assert wrong not in result.stdout + result.stderr, wrong
    assert logged in failure_log(cli, shown_correlation_id(result))
    assert not out.exists() or os.listdir(out) == []
    # What the hint says finds the leaf.
    [leaf] = cli.server.state.leaves("default", "default")
    listed = cli.run("cert", "list")
    assert leaf.issuance_id in listed.stdout, listed.stdout


def zip_tool(directory: Path, top: str, files: dict[str, bytes], *options: str) -> bytes:
    """The files under `top`, archived by Info-ZIP's zip with `options`, written
    to a pipe (a writer that cannot seek back) when "-" is among them."""
    directory.mkdir()
    for name, data in files.items():
        (directory / top / name).parent.mkdir(parents=True, exist_ok=True)
        (directory / top / name).write_bytes(data)
    target = "-" if "-" in options else str(directory / "out.zip")
    made = subprocess.run(["zip", "-q", "-r", "-D", *[o for o in options if o != "-"], target, top],
                          cwd=directory, capture_output=True, check=True)
    return made.stdout if target == "-" else Path(target).read_bytes()


def test_archives_at_the_bounds_and_of_ordinary_writers_are_unpacked(cli, tmp_path):
    top = "leaf-writer"
    members = {"leaf-cert.pem": b"-----BEGIN CERTIFICATE-----\n", "leaf-key.pem": os.urandom(1500).hex().encode()}
    cases = [
        ("stored members with data descriptors (zip -0 -fd)",
         zip_tool(tmp_path / "zip-stored", top, members, "-0", "-fd"), top),
        ("the same, written to a pipe", zip_tool(tmp_path / "zip-piped", top, members, "-0", "-fd", "-"), top),
        ("deflated members with data descriptors (zip -fd)", zip_tool(tmp_path / "zip-deflated", top, members, "-fd"),
         top),
        ("exactly 8 MiB", padded_archive(ARCHIVE_LIMIT), "leaf-padded"),
        ("files at the top level", zip_archive({"leaf-cert.pem": b"C", "leaf-key.pem": b"K"}), None),
        ("no members", zip_archive({}), None),
        ("data descriptors of a streaming writer", zip_archive({f"{top}/leaf-key.pem": b"K" * 5000}, streamed=True),
         top),
        ("ZIP64 extras", zip_archive({f"{top}/leaf-key.pem": b"K" * 5000}, force_zip64=True), top),
        ("ZIP64 extras and data descriptors",
         zip_archive({f"{top}/leaf-key.pem": b"K" * 5000}, force_zip64=True, streamed=True), top),
        ("exactly 64 members", zip_archive({f"{top}/{index}": b"x" for index in range(MEMBER_COUNT_LIMIT)}), top),
        ("exactly 16 MiB unpacked", zip_archive({f"{top}/{index}": b"\0" * MEMBER_LIMIT for index in range(8)}), top),
    ]
    for index, (label, archive, name) in enumerate(cases):
        cli.server.script(*GENERATE, Answer(status=201, body=archive, headers={"X-Keldrow-Issuance-Id":
                                                                                  str(uuid.uuid4())}), times=1)
        out = tmp_path / f"out-{index}"
        shown, _ = generate(cli, out)
        published = os.listdir(out)
        assert len(published) == 1, label
        if name:
            assert published == [name], label
        else:
            assert re.fullmatch(r"leaf-localhost-[0-9a-f-]{36}", published[0]), label
        expected = {member.split("/")[-1] for member in zipfile.ZipFile(io.BytesIO(archive)).namelist()}
        assert set(os.listdir(out / published[0])) == expected | {"leaf-artifacts.zip"}, label
        # No PKCS#12 in the archive: no password file either.
        assert "Pkcs12 Password File" not in shown


def test_list_show_and_public_downloads(cli, tmp_path):
    shown, _ = generate(cli, tmp_path / "art")
    issuance = shown["Issuance ID"]
    leaf = cli.server.state.leaves("default", "default")[0]

    listed = cli.run("cert", "list")
    assert "Leaf inventory" in listed.stdout, listed.stderr
    table = rows(listed.stdout)
    assert (table["Count"], table["Active"], table["Expired"], table["Revoked"]) == ("1", "1", "0", "0")
    assert table["Issuance ID"] == issuance and table["Sans"] == "DNS=localhost"
    assert table["Fingerprint (Machine)"] == leaf.certified.fingerprint

    detail = cli.run("cert", "show", "--issuance-id", issuance.upper())
    assert "Leaf certificate detail" in detail.stdout, detail.stderr
    assert rows(detail.stdout)["ID"] == leaf.id

    missing = cli.run("cert", "show", "--issuance-id", str(uuid.uuid4()))
    assert "was not found in the selected scope." in missing.stderr
    assert "Next: Run `keldrow cert list` to inspect certificates in the selected scope." in missing.stdout

    out = tmp_path / "public"
    for kind, suffix in (("certificate", ".crt.pem"), ("chain", ".chain.pem")):
        first = cli.run("cert", "download", kind, "--issuance-id", issuance, "--out-dir", str(out))
        assert rows(first.stdout)["Write Mode"] == "created without overwrite", first.stderr
        target = out / f"leaf-{issuance}{suffix}"
        assert target.read_text() == (leaf.certified.cert_pem if kind == "certificate" else leaf.certified.chain_pem)
        again = cli.run("cert", "download", kind, "--issuance-id", issuance, "--out-dir", str(out))
        assert "Refusing to overwrite existing public material" in again.stderr
        forced = cli.run("cert", "download", kind, "--issuance-id", issuance, "--out-dir", str(out), "--force")
        assert rows(forced.stdout)["Write Mode"] == "replaced only after explicit --force"
    assert sorted(os.listdir(out)) == [f"leaf-{issuance}.chain.pem", f"leaf-{issuance}.crt.pem"]


def test_artifact_download_again_into_a_new_directory_only(cli, tmp_path):
    shown, _ = generate(cli, tmp_path / "first")
    issuance = shown["Issuance ID"]
    out = tmp_path / "again"
    result = cli.run("cert", "artifact", "--issuance-id", issuance, "--generate-password", "--out-dir", str(out))
    assert "Leaf artifacts downloaded" in result.stdout, result.stderr
    again = rows(result.stdout)
    assert again["Issuance ID"] == issuance and "Certificate" not in again
    directory = out / os.listdir(out)[0]
    assert mode(directory / "leaf-artifacts.zip") == 0o600
    assert mode(directory / "localhost.p12.password") == 0o600

    second = cli.run("cert", "artifact", "--issuance-id", issuance, "--generate-password", "--out-dir", str(out))
    assert f"The server answered the artifact download of leaf certificate {issuance}" in second.stderr
    assert "leaf artifact output directory already exists: " + str(directory) in log_text(cli)
    assert os.listdir(out) == [directory.name]

    unknown = cli.run("cert", "artifact", "--issuance-id", str(uuid.uuid4()), "--generate-password")
    assert "was not found in the selected scope." in unknown.stderr
    assert cli.server.requests_to("POST", f"/api/v1/cert/leaves/{issuance}/artifact")


def test_revoke_with_purge_removes_the_directory_and_the_audit_lists_it(cli, tmp_path):
    out = tmp_path / "out"
    shown, _ = generate(cli, out)
    issuance = shown["Issuance ID"]
    unrelated, _ = generate(cli, out)

    mismatch = cli.run("cert", "revoke", "--issuance-id", issuance, "--confirm", str(uuid.uuid4()))
    assert "Leaf revocation failed" in mismatch.stderr
    assert "--confirm must match --issuance-id" in log_text(cli)

    result = cli.run("cert", "revoke", "--issuance-id", issuance, "--confirm", issuance.upper(), "--purge-local",
                     "--out-dir", str(out), "--reason", "key exposed")
    assert "Leaf certificate revoked" in result.stdout, result.stderr
    revoked = rows(result.stdout)
    assert revoked["Status"] == "Revoked"
    assert revoked["Local Artifacts"].startswith("Purged: " + str(out / "leaf-local-development-certificate-"))
    assert os.listdir(out) == [f"leaf-local-development-certificate-{unrelated['Issuance ID']}"]
    sent = json.loads(cli.server.requests_to("POST", f"/api/v1/cert/leaves/{issuance}/revoke")[0].body)
    assert sent == {"expectedVersion": 0, "reason": "key exposed"}

    # Once more: the server refuses, as it does for a leaf revoked already, and the command says so.
    again = cli.run("cert", "revoke", "--issuance-id", issuance, "--confirm", issuance)
    assert again.returncode == 0, again.stdout + again.stderr
    assert "Leaf certificate was already revoked; the server changed nothing." in again.stdout
    assert "no certificate was revoked" not in again.stdout
    shown = rows(again.stdout)
    assert (shown["Issuance ID"], shown["Status"]) == (issuance, "Revoked")
    assert shown["Local Artifacts"] == "Left unchanged (use --purge-local to remove them)"
    refused = cli.server.requests_to("POST", f"/api/v1/cert/leaves/{issuance}/revoke")[-1].answer
    assert refused.status == 409 and json.loads(refused.body)["code"] == "LEAF_ALREADY_REVOKED"

    audit = cli.run("cert", "revocations", "--limit", "100")
    assert "Certificate revocation audit" in audit.stdout, audit.stderr
    assert "LEAF_CERTIFICATE_REVOKED" in audit.stdout
    assert issuance in audit.stdout
    assert cli.server.requests_to("GET", "/api/v1/cert/audit/revocations")[-1].query_params["limit"] == "100"

    refused = cli.run("cert", "revocations", "--limit", "0")
    assert "Certificate revocation listing failed" in refused.stderr
    assert "--limit must be between 1 and 100" in log_text(cli)


def test_a_purge_that_cannot_complete_is_a_warning_after_the_revocation(cli, tmp_path):
    shown, _ = generate(cli, tmp_path / "out")
    issuance = shown["Issuance ID"]
    missing = tmp_path / "nowhere"
    result = cli.run("cert", "revoke", "--issuance-id", issuance, "--confirm", issuance, "--purge-local",
                     "--out-dir", str(missing))
    assert "Leaf certificate revoked" in result.stdout
    assert ("Certificate revocation succeeded, but local artifacts were not purged: local artifact parent "
            f"directory does not exist: {missing}") in result.stdout
    assert cli.server.state.find_leaf(issuance)[1].status == "REVOKED"


def test_a_purge_stopped_by_a_link_can_be_run_again_once_the_link_is_gone(cli, tmp_path):
    shown, _ = generate(cli, tmp_path / "out")
    issuance = shown["Issuance ID"]
    directory = Path(shown["Directory"])
    (tmp_path / "precious").write_text("keep")
    # Met first in the purge's order, after the manifest would have been.
    (directory / "m-link").symlink_to(tmp_path / "precious")
    revoke = ["cert", "revoke", "--issuance-id", issuance, "--confirm", issuance, "--purge-local", "--out-dir",
              str(tmp_path / "out")]
    result = cli.run(*revoke)
    assert result.returncode == 0
    assert "Leaf certificate revoked" in result.stdout
    assert ("Certificate revocation succeeded, but local artifacts were not purged: refusing to purge a symbolic "
            f"link: {directory / 'm-link'}") in result.stdout
    assert (directory / "manifest.json").is_file() and (directory / "leaf-key.pem").is_file()
    assert (tmp_path / "precious").read_text() == "keep"

    (directory / "m-link").unlink()
    # The server refuses the repeated revocation (409 LEAF_ALREADY_REVOKED); the purge runs all the same.
    result = cli.run(*revoke)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Leaf certificate was already revoked; the server changed nothing." in result.stdout
    assert rows(result.stdout)["Local Artifacts"] == f"Purged: {directory}"
    refused = cli.server.requests_to("POST", f"/api/v1/cert/leaves/{issuance}/revoke")[-1].answer
    assert refused.status == 409 and json.loads(refused.body)["code"] == "LEAF_ALREADY_REVOKED"
    assert not directory.exists()
    assert (tmp_path / "precious").read_text() == "keep"


def test_a_conflict_is_told_from_a_leaf_revoked_by_someone_else(cli, tmp_path):
    shown, _ = generate(cli, tmp_path / "out")
    issuance = shown["Issuance ID"]
    revoke = ["cert", "revoke", "--issuance-id", issuance, "--confirm", issuance, "--purge-local", "--out-dir",
              str(tmp_path / "out")]
    # A stale version of a leaf that is still active: a conflict, and nothing local is touched.
    cli.server.script("POST", f"/api/v1/cert/leaves/{issuance}/revoke",
                      refusal(409, "VERSION_CONFLICT", "The resource was changed since it was read."), times=1)
    result = cli.run(*revoke)
    assert result.returncode == 1
    assert "Leaf revocation was rejected because server state changed; no certificate was revoked." in result.stdout
    assert rows(result.stdout)["Command"] == "keldrow cert list"
    assert Path(shown["Directory"]).is_dir()

    # Revoked meanwhile, and the answer a conflict: the scope now lists the leaf revoked. (The server's own
    # handling revokes it; the answer is made a version conflict.)
    conflict = {"code": "VERSION_CONFLICT", "message": "The resource was changed since it was read."}
    cli.server.script("POST", f"/api/v1/cert/leaves/{issuance}/revoke",
                      Answer(status=409, transform=lambda body: conflict), times=1)
    result = cli.run(*revoke)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Leaf certificate was already revoked; the server changed nothing." in result.stdout
    assert rows(result.stdout)["Local Artifacts"] == f"Purged: {shown['Directory']}"
    assert not Path(shown["Directory"]).exists()


def test_an_empty_out_dir_means_the_working_directory(cli, tmp_path):
    work = cli.workdir
    result = cli.run("cert", "generate", "--generate-password", "--out-dir", "")
    assert result.returncode == 0 and "Leaf artifacts downloaded" in result.stdout, result.stdout + result.stderr
    register_private_files(cli, work)
    first = Path(rows(result.stdout)["Directory"])
    issuance = rows(result.stdout)["Issuance ID"]
    assert first.parent == work
    first.rename(tmp_path / "moved")

    again = cli.run("cert", "artifact", "--issuance-id", issuance, "--generate-password", "--out-dir", "")
    assert again.returncode == 0 and "Leaf artifacts downloaded" in again.stdout, again.stdout + again.stderr
    register_private_files(cli, work)
    assert rows(again.stdout)["Directory"] == str(first)
    for kind, suffix in (("certificate", ".crt.pem"), ("chain", ".chain.pem")):
        downloaded = cli.run("cert", "download", kind, "--issuance-id", issuance, "--out-dir", "")
        assert rows(downloaded.stdout)["Path"] == str(work / f"leaf-{issuance}{suffix}"), downloaded.stderr
    assert sorted(os.listdir(work)) == sorted([first.name, f"leaf-{issuance}.crt.pem", f"leaf-{issuance}.chain.pem"])

    # The purge looks in the working directory too; a leaf unpacked elsewhere is a warning there, and the
    # revocation stands.
    other, _ = generate(cli, tmp_path / "out")
    result = cli.run("cert", "revoke", "--issuance-id", other["Issuance ID"], "--confirm", other["Issuance ID"],
                     "--purge-local", "--out-dir", "")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Leaf certificate revoked" in result.stdout
    assert ("Certificate revocation succeeded, but local artifacts were not purged: local artifact directory was "
            f"not found for issuance {other['Issuance ID']}") in result.stdout
    assert f"outDir={work} " in log_text(cli)
    assert cli.server.state.find_leaf(other["Issuance ID"])[1].status == "REVOKED"
    result = cli.run("cert", "revoke", "--issuance-id", issuance, "--confirm", issuance, "--purge-local",
                     "--out-dir", "")
    assert rows(result.stdout)["Local Artifacts"] == f"Purged: {first}", result.stdout + result.stderr
    assert not first.exists()


@pytest.mark.parametrize("command, defaults", [
    ("generate", {"--name": "Local development certificate", "--common-name": "localhost", "--days": "90",
                  "--output-profile": "BOTH", "--algorithm": "ecdsa-p256", "--out-dir": "."}),
    ("artifact", {"--output-profile": "BOTH", "--out-dir": "."}),
])
def test_help_shows_the_defaults(keldrow, command, defaults):
    result = keldrow.run("cert", command, "--help")
    assert result.returncode == 0
    lines = {line.split()[0]: line for line in result.stdout.splitlines() if line.strip().startswith("--")}
    for option, default in defaults.items():
        assert lines[option].endswith(f"(default: {default})"), lines[option]
    assert "default" not in lines["--generate-password"]


def test_inspect_agrees_with_openssl(cli, tmp_path):
    shown, _ = generate(cli, tmp_path / "out")
    directory = tmp_path / "out" / os.listdir(tmp_path / "out")[0]
    pem = directory / "leaf-cert.pem"
    der = tmp_path / "leaf.der"
    subprocess.run(["openssl", "x509", "-in", str(pem), "-outform", "DER", "-out", str(der)], check=True)
    facts = openssl("x509", "-in", str(pem), "-noout", "-fingerprint", "-sha256", "-dates").stdout

    result = cli.run("cert", "inspect", "--certificate", str(pem))
    assert "Certificate inspection complete" in result.stdout, result.stderr
    inspected = rows(result.stdout)
    fingerprint = re.search(r"Fingerprint=([0-9A-F:]+)", facts).group(1).replace(":", "").lower()
    assert inspected["Fingerprint"] == fingerprint
    assert inspected["Keldrow"] == "false" and "Marker" not in inspected
    assert inspected["Subject"] == "CN=localhost"
    not_after = re.search(r"notAfter=(.*)", facts).group(1)
    assert subprocess.run(["date", "-u", "-d", not_after, "+%-d %B %Y, %H:%M UTC"], capture_output=True,
                          text=True).stdout.strip() == inspected["Valid Until"]
    assert "Next: Add `--keldrow` to require the Keldrow marker in automation." in result.stdout
    assert cli.run("cert", "inspect", "--certificate", str(der)).stdout == result.stdout

    refused = cli.run("cert", "inspect", "--certificate", str(pem), "--keldrow")
    assert "Certificate does not contain the exact signed Keldrow marker" in refused.stderr
    assert "Certificate inspection complete" not in refused.stdout

    # The identity OID's 128-bit arc is beyond python3-cryptography; openssl writes it.
    for name, subject, extension in (("marked", "/CN=Marked, Root", f"{PRODUCT_OID}=DER:0C:07:4B:65:6C:64:72:6F:77"),
                                     ("other", "/CN=Other word", f"{PRODUCT_OID}=DER:0C:07:4B:65:6C:64:72:6F:78")):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", str(tmp_path / f"{name}.key"), "-out", str(tmp_path / f"{name}.pem"), "-subj",
                        subject, "-days", "2", "-addext", extension], check=True, capture_output=True)
    result = cli.run("cert", "inspect", "--certificate", str(tmp_path / "marked.pem"), "--keldrow")
    inspected = rows(result.stdout)
    assert inspected["Keldrow"] == "true" and inspected["Marker"] == "Keldrow", result.stderr
    assert inspected["Marker Oid"] == PRODUCT_OID and len(PRODUCT_OID) == 44
    assert inspected["Subject"] == "CN=Marked\\, Root"
    assert "Next: Use this verified certificate with the intended trust-store command." in result.stdout
    assert rows(cli.run("cert", "inspect", "--certificate", str(tmp_path / "other.pem")).stdout)["Keldrow"] == "false"

    for bad in (directory / "leaf-chain.pem", tmp_path / "missing.pem", tmp_path):
        result = cli.run("cert", "inspect", "--certificate", str(bad))
        assert "Certificate inspection failed " + GENERIC in result.stderr, bad
    assert "Certificate file does not exist: " + str(tmp_path / "missing.pem") in log_text(cli)
    assert "Unable to read certificate: " + str(directory / "leaf-chain.pem") in log_text(cli)


def test_cert_alone_names_its_commands(keldrow):
    result = keldrow.run("cert")
    assert result.returncode == 0
    assert result.stdout.strip().endswith("Use: keldrow cert generate|inspect|list|show|download|artifact|revoke|"
                                          "revocations")
    result = keldrow.run("cert", "download")
    assert "Use: keldrow cert download certificate|chain --issuance-id <issuance-id>" in result.stdout
    assert keldrow.run("cert", "show", "--issuance-id", "not-a-uuid").returncode == 2
