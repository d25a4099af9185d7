"""A trust tool that keldrow runs gets an input of its own that is at its end at
once, not keldrow's: with keldrow's standard input a pipe that stays open and
holds bytes, `ca trust install --target firefox` runs a stand-in certutil on
PATH that reads all of its input before it hands over to the real one, and the
command still ends at once and the tool reads nothing of what was piped."""

import os
import subprocess

from conftest import keldrow_binary
from test_ca_trust import fingerprint, make_ca, profile, stand_in_certutil  # noqa: F401 (profile is a fixture)

PIPED = b"typed-ahead-answer\n"

# Reads its whole input first, as a tool asking for a password on standard
# input would, then is NSS certutil.
STAND_IN = r"""#!/bin/bash
cat >>"$KELDROW_STAND_IN_LOG/input"
printf '%s\n' "$*" >>"$KELDROW_STAND_IN_LOG/calls"
exec {certutil} "$@"
"""


def test_a_trust_tool_reads_an_ended_input_while_keldrows_own_stays_open(keldrow, tmp_path, profile):
    tools = stand_in_certutil(tmp_path / "tools", STAND_IN)
    log = tmp_path / "stand-in"
    log.mkdir()
    staging = tmp_path / "tmpdir"
    staging.mkdir()
    pem = make_ca(tmp_path, "Keldrow Input Root")
    env = {"HOME": str(keldrow.home), "PATH": f"{tools}:{os.environ.get('PATH', '/usr/bin:/bin')}",
           "LANG": "C.UTF-8", "TMPDIR": str(staging), "KELDROW_STAND_IN_LOG": str(log)}
    command = [keldrow_binary(), "ca", "trust", "install", "--target", "firefox", "--profile", str(profile),
               "--certificate", str(pem), "--confirm-fingerprint", fingerprint(pem)]
    out, err = tmp_path / "stdout", tmp_path / "stderr"
    with open(out, "wb") as stdout, open(err, "wb") as stderr:
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=stdout, stderr=stderr, env=env,
                                   cwd=keldrow.workdir)
    try:
        # Bytes are waiting and the write end stays open until the command ends.
        process.stdin.write(PIPED)
        process.stdin.flush()
        try:
            # Well inside the 20 s after which keldrow gives up on a tool.
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            raise AssertionError("the command waited on its open input") from None
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdin.close()
    assert process.returncode == 0, err.read_text()
    assert "CA installed and verified in firefox" in out.read_text()
    # It listed, added and checked, each time with nothing to read.
    calls = [call.split()[0] for call in (log / "calls").read_text().splitlines()]
    assert "-A" in calls and "-L" in calls
    assert (log / "input").read_bytes() == b""
