"""The settings chain and the `config` commands of the real binary: what each
run stores in config.json, byte for byte, what `config show` reports with its
sources, and that a file a command cannot read stays as it is."""

import hashlib
import os
import re
import stat

import pytest

def rows(text):
    """The (label, value) pairs of the rows, sections and lines dropped."""
    found = []
    for line in text.splitlines():
        match = re.match(r"^  (.+?):\s+(.*)$", line)
        if match:
            found.append((match.group(1), match.group(2)))
    return found


def section(text, title):
    """The rows under one section title, up to the next title."""
    part = text.split(title + "\n", 1)[1]
    lines = part.splitlines()[1:]  # the underline
    taken = []
    for line in lines:
        if line and not line.startswith("  "):
            break
        taken.append(line)
    return rows("\n".join(taken))


def storage_key(origin):
    return hashlib.sha256(origin.encode()).hexdigest()


def stored_file(active, connections):
    """The connection file exactly as the program writes it."""

    def text(value):
        return "null" if value is None else '"' + value + '"'

    lines = ["{", f'  "activeOrigin" : {text(active)},']
    if not connections:
        lines.append('  "connections" : { }')
    else:
        lines.append('  "connections" : {')
        for i, (origin, team, environment) in enumerate(connections):
            lines += [
                f'    "{origin}" : {{',
                f'      "teamCode" : {text(team)},',
                f'      "environment" : {text(environment)},',
                '      "tlsTrustMode" : "SYSTEM",',
                '      "pinnedCertificateSha256" : null,',
                '      "trustStorePath" : null',
                "    }" + ("," if i + 1 < len(connections) else ""),
            ]
        lines.append("  }")
    lines.append("}")
    return ("\n".join(lines) + "\n").encode()


@pytest.fixture
def config_file(keldrow):
    return keldrow.cli_home / "config.json"


def test_a_base_url_given_once_is_used_by_later_runs(keldrow, config_file):
    first = keldrow.run("config", "set", "--base-url", " https://PKI.example.com ")
    assert (first.returncode, first.stderr) == (0, "")
    assert config_file.read_bytes() == stored_file(
        "https://pki.example.com:443", [("https://pki.example.com:443", None, None)]
    )

    second = keldrow.run("config", "set", "--team-code", "Acme")
    assert (second.returncode, second.stderr) == (0, "")
    assert rows(second.stdout) == [
        ("File", str(config_file)),
        ("Origin", "https://pki.example.com:443"),
        ("Team Code", "Acme"),
        ("Environment", "<none>"),
        ("TLS Trust Mode", "System"),
    ]
    assert config_file.read_bytes() == stored_file(
        "https://pki.example.com:443", [("https://pki.example.com:443", "Acme", None)]
    )

    shown = keldrow.run("config", "show")
    assert (shown.returncode, shown.stderr) == (0, "")
    assert section(shown.stdout, "Stored connections") == [
        ("Origin", "https://pki.example.com:443"),
        ("Team Code", "Acme"),
        ("Environment", "<unset>"),
        ("TLS Trust Mode", "System"),
        ("Jwt Validation Status", "Not stored"),
    ]
    assert section(shown.stdout, "Effective") == [
        ("Origin", "https://pki.example.com:443"),
        ("Base URL Source", "Preference File"),
        ("Jwt Validation Status", "Not stored"),
        ("Team Code", "Acme"),
        ("Team Code Source", "Preference File"),
        ("Environment", "default"),
        ("Environment Source", "Application Default"),
    ]
    # Showing reads only.
    assert config_file.read_bytes() == stored_file(
        "https://pki.example.com:443", [("https://pki.example.com:443", "Acme", None)]
    )


def test_the_file_and_its_directory_are_owner_only(keldrow, config_file):
    assert keldrow.run("config", "set", "--base-url", "https://pki.example.com").returncode == 0
    assert stat.S_IMODE(os.stat(config_file).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(config_file.parent).st_mode) == 0o700
    assert not list(config_file.parent.glob("*.tmp"))


def test_a_second_origin_becomes_active_and_the_first_keeps_its_scope(keldrow, config_file):
    keldrow.run("config", "set", "--base-url", "https://a.example.com", "--environment", "prod")
    keldrow.run("config", "set", "--base-url", "http://localhost:8080", "--team-code", "beta")
    assert config_file.read_bytes() == stored_file(
        "http://localhost:8080",
        [("https://a.example.com:443", None, "prod"), ("http://localhost:8080", "beta", None)],
    )
    shown = keldrow.run("config", "show").stdout
    assert ("Origin", "http://localhost:8080") in section(shown, "Effective")


def test_without_a_file_everything_comes_from_the_defaults(keldrow, config_file):
    result = keldrow.run("config", "show")
    assert (result.returncode, result.stderr) == (0, "")
    assert section(result.stdout, "Stored connections") == [("Connections", "<unset>")]
    assert section(result.stdout, "Effective") == [
        ("Origin", "https://localhost:15080"),
        ("Base URL Source", "Application Default"),
        ("Jwt Validation Status", "Not stored"),
        ("Team Code", "default"),
        ("Team Code Source", "Application Default"),
        ("Environment", "default"),
        ("Environment Source", "Application Default"),
    ]
    assert not config_file.exists()


def test_the_configured_default_is_shown_as_given_and_a_stored_origin_wins_over_it(keldrow, config_file):
    keldrow.env["KELDROW_BACKEND_URL"] = "https://Default.example.com:9443/"
    shown = section(keldrow.run("config", "show").stdout, "Effective")
    assert shown[:2] == [("Origin", "https://Default.example.com:9443/"), ("Base URL Source", "Application Default")]

    keldrow.run("config", "set", "--base-url", "https://pki.example.com")
    shown = section(keldrow.run("config", "show").stdout, "Effective")
    assert shown[:2] == [("Origin", "https://pki.example.com:443"), ("Base URL Source", "Preference File")]


def test_stored_verifier_metadata_is_shown_per_origin(keldrow, tmp_path):
    keys = tmp_path / "keys"
    keldrow.env["KELDROW_CLI_JWT_PUBLIC_KEY_DIRECTORY"] = str(keys)
    origin = "https://pki.example.com:443"
    directory = keys / storage_key(origin)
    directory.mkdir(parents=True)
    (directory / "backend-jwt-validation.properties").write_text(
        "#written by keldrow\nissuer=https\\://pki.example.com/realms/keldrow\naudience=keldrow-cli\n"
    )
    keldrow.run("config", "set", "--base-url", origin)
    result = keldrow.run("config", "show")
    assert (result.returncode, result.stderr) == (0, "")
    assert section(result.stdout, "Stored connections")[-3:] == [
        ("Jwt Validation Status", "Stored"),
        ("Jwt Issuer", "https://pki.example.com/realms/keldrow"),
        ("Jwt Audience", "keldrow-cli"),
    ]


@pytest.mark.parametrize(
    "content, message",
    [
        (b'{\n  "activeOrigin" : "https://pki.example.com:443",\n  "connec', "Unable to read CLI connection configuration at "),
        (b"", "Unable to read CLI connection configuration at "),
        (b"\x89PNG\r\n\x1a\n\x00\x00", "Unable to read CLI connection configuration at "),
        (b'{"editor": {"theme": "dark"}}', "Unable to read CLI connection configuration at "),
        (b"null", "CLI connection configuration is empty."),
        (
            b'{"activeOrigin": "https://gone.example.com", "connections": {}}',
            "CLI connection configuration points to an unknown active origin.",
        ),
        (
            b'{"connections": {"https://pki.example.com": {"teamCode": "acme"}}}',
            "CLI connection configuration contains an incomplete connection.",
        ),
    ],
    ids=["truncated", "empty", "binary", "foreign", "null", "unknown-active", "incomplete"],
)
def test_an_unusable_file_is_reported_and_never_rewritten(keldrow, config_file, content, message):
    config_file.parent.mkdir(parents=True)
    config_file.write_bytes(content)
    before = os.stat(config_file)

    shown = keldrow.run("config", "show")
    assert shown.returncode == 1
    assert shown.stdout.endswith("Stored connections\n------------------\n")
    if message.endswith(" at "):
        message += str(config_file)
    assert shown.stderr.startswith(message + " [correlationId="), shown.stderr

    changed = keldrow.run("config", "set", "--base-url", "https://pki.example.com", "--team-code", "acme")
    assert changed.returncode == 1
    assert changed.stdout == ""
    assert changed.stderr.startswith(message + " [correlationId="), changed.stderr
    # Without a base URL the active origin is read first, with a message of its own.
    changed = keldrow.run("config", "set", "--team-code", "acme")
    assert (changed.returncode, changed.stdout) == (1, "")
    assert "[correlationId=" in changed.stderr

    assert config_file.read_bytes() == content
    after = os.stat(config_file)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    # Nothing else was written; a change takes the file's lock before it reads.
    assert [p.name for p in config_file.parent.iterdir() if p.name not in ("log", ".config.json.lock")] \
        == ["config.json"]


def test_an_unusable_file_is_logged_as_a_rejected_operation(keldrow, config_file):
    config_file.parent.mkdir(parents=True)
    config_file.write_bytes(b"{")
    keldrow.run("config", "show")
    log = (keldrow.cli_home / "log" / "cli.log").read_text()
    assert re.search(
        r"WARN .*cli operation rejected: action=CLI preference read failed reason=CONFIGURATION correlationId=\S+",
        log,
    ), log


@pytest.mark.parametrize(
    "args, message",
    [
        (["--base-url", "ftp://pki.example.com"], "Backend base URL must use http or https"),
        (["--base-url", "http://pki.example.com"], "Plain HTTP is only allowed for localhost/loopback backend URLs"),
        (
            ["--base-url", "https://admin@pki.example.com"],
            "Backend base URL must contain a host and no user information or fragment",
        ),
        # Not a user-facing failure: the sink names the action, the log has the reason.
        (["--base-url", "https://pki.example.com/api"], "CLI preference update failed could not be completed safely."),
    ],
)
def test_config_set_refuses_a_bad_base_url_and_stores_nothing(keldrow, config_file, args, message):
    result = keldrow.run("config", "set", *args)
    assert result.returncode == 1
    assert result.stdout == ""
    assert message in result.stderr
    assert not config_file.exists()


@pytest.mark.parametrize("args", [[], ["--team-code", ""], ["--base-url", " ", "--environment", "  "]])
def test_config_set_without_a_value_stores_nothing(keldrow, config_file, args):
    result = keldrow.run("config", "set", *args)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith("CLI preference update failed could not be completed safely.")
    assert not config_file.exists()


def test_config_alone_says_what_to_use(keldrow):
    result = keldrow.run("config")
    assert (result.returncode, result.stdout, result.stderr) == (0, "Use: keldrow config set|show\n", "")


def test_config_help_lists_its_options(keldrow):
    result = keldrow.run("config", "set", "--help")
    assert result.returncode == 0
    for text in ["--base-url", "Backend base URL", "--team-code", "Default team code", "--environment"]:
        assert text in result.stdout


TEAM_RULE = "team must match [a-z0-9][a-z0-9._-]{0,62}[a-z0-9]"
ENVIRONMENT_RULE = "environment must match [a-z0-9][a-z0-9._-]{0,62}[a-z0-9]"


@pytest.mark.parametrize(
    "command",
    [
        ["config", "set"],
        ["ca", "root", "create", "--name", "good-root", "--passphrase", "correct horse battery staple 42"],
        ["ca", "root", "list"],
        ["cert", "list"],
        # A base URL of its own is not stored either.
        ["ca", "trust", "list", "--base-url", "https://127.0.0.1:2"],
        ["cert", "list", "--base-url", "https://127.0.0.1:2"],
    ],
    ids=lambda command: " ".join(command),
)
@pytest.mark.parametrize(
    "option, value, message",
    [
        ("--team-code", "../../evil", TEAM_RULE),
        ("--team-code", "a/b", TEAM_RULE),
        ("--team-code", "team with space", TEAM_RULE),
        ("--environment", "../x", ENVIRONMENT_RULE),
    ],
)
def test_a_scope_value_the_rule_refuses_is_shown_and_never_stored(keldrow, config_file, command, option, value,
                                                                   message):
    assert keldrow.run("config", "set", "--base-url", "https://127.0.0.1:1", "--team-code", "good").returncode == 0
    before = config_file.read_bytes()
    result = keldrow.run(*command, option, value)
    assert result.returncode == 1, result.stdout + result.stderr
    assert message in result.stderr
    assert "CLI preferences saved" not in result.stdout
    assert config_file.read_bytes() == before
