"""The exit status of every command, as a script sees it: 0 when the command did
what it was asked, 1 when it reported a failure, 2 for a usage error."""

import pytest

# A loopback port where nothing listens: the connection is refused at once.
CLOSED = "https://127.0.0.1:1"

# Per command: one run that succeeds, one whose failure the command reports
# itself (None where the command has none), one usage error. "{server}" and
# "{ca}" stand for the test server's base URL and its CA file; a leading dict
# is the environment of the run.
CASES = {
    "version": (["version"], None, ["version", "--bogus"]),
    "completion": (["completion", "bash"], None, ["completion"]),
    "config set": (
        ["config", "set", "--base-url", "https://pki.example.com"],
        ["config", "set", "--base-url", "http://10.0.0.1:8080"],
        ["config", "set", "--bogus"],
    ),
    "config show": (["config", "show"], [{"KELDROW_BACKEND_URL": "ftp://pki.example.com"}, "config", "show"],
                    ["config", "show", "--bogus"]),
    "tls show": (["tls", "show"], ["tls", "show", "--origin", "ftp://x"], ["tls", "show", "--bogus"]),
    "tls tofu": (
        ["tls", "tofu", "--origin", "{server}"],
        ["tls", "tofu", "--origin", CLOSED],
        ["tls", "tofu"],
    ),
    "tls replace": (
        None,
        ["tls", "replace", "--origin", CLOSED, "--fingerprint", "ab"],
        ["tls", "replace", "--origin", CLOSED],
    ),
    "tls forget": (
        ["tls", "forget", "--origin", CLOSED, "--yes"],
        ["tls", "forget", "--origin", "ftp://x", "--yes"],
        ["tls", "forget", "--origin", CLOSED],
    ),
    "tls trust-store": (
        ["tls", "trust-store", "--origin", "{server}", "--path", "{ca}"],
        ["tls", "trust-store", "--origin", CLOSED, "--path", "/nonexistent/ca.pem"],
        ["tls", "trust-store", "--origin", CLOSED],
    ),
}


@pytest.mark.parametrize("command", list(CASES))
def test_each_command_ends_with_the_status_of_what_happened(keldrow, request, command):
    success, failure, usage = CASES[command]
    for expected, args in ((0, success), (1, failure), (2, usage)):
        if args is None:
            continue
        env = args[0] if isinstance(args[0], dict) else None
        args = args[1:] if env else args
        if any("{" in a for a in args):
            server = request.getfixturevalue("pki_server")
            args = [a.format(server=server.base_url, ca=server.ca_pem_path) for a in args]
        result = keldrow.run(*args, env=env, timeout=30)
        assert result.returncode == expected, (args, result.stdout, result.stderr)
        if expected == 1:
            # A reported failure says so on standard error, without a trace.
            assert result.stderr != "" and "Caused by:" not in result.stderr, result.stderr
