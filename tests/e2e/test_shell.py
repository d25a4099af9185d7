"""The command shell of the real binary: top command, help, version, statuses,
configuration sources, the log file and the behaviour of its output."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import fill_file_system, keldrow_binary

START_LINES = (
    "Keldrow CLI version 1.0.0-57\n"
    "Use: keldrow me, keldrow auth device, keldrow users, "
    "keldrow tls show|tofu|trust-store|replace|forget, keldrow ca status\n"
)

LOG_LINE = re.compile(
    r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (?P<host>\S+) (?P<process>\S+)\[(?P<pid>\d+)\] "
    r"(?P<level>TRACE|DEBUG|INFO |WARN |ERROR|FATAL) \[(?P<category>[^\]]+)\] \((?P<thread>[^)]+)\) (?P<message>.*)$"
)


def test_alone_prints_the_version_then_where_to_start(keldrow):
    result = keldrow.run()
    assert result.returncode == 0
    assert result.stdout == START_LINES
    assert result.stderr == ""


@pytest.mark.parametrize("args", [["version"], ["-V"], ["--version"]])
def test_version_line(keldrow, args):
    result = keldrow.run(*args)
    assert (result.returncode, result.stdout, result.stderr) == (0, "1.0.0-57\n", "")


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_top_help_lists_the_commands(keldrow, flag):
    result = keldrow.run(flag)
    assert result.returncode == 0
    assert result.stderr == ""
    assert "TLS trust, authentication, and certificate management CLI" in result.stdout
    assert "Usage: keldrow" in result.stdout
    assert "Show this help message and exit." in result.stdout
    assert "Print version information and exit." in result.stdout
    assert re.search(r"^\s+version\s+Show the CLI version$", result.stdout, re.M)


GROUP_ORDER = ["auth", "me", "ping", "version", "config", "completion", "tls", "ca", "cert", "users"]


def test_no_placeholder_commands_are_registered(keldrow):
    listed = keldrow.run("--help").stdout.split("Subcommands:", 1)[1]
    names = [line.split()[0] for line in listed.splitlines() if line.strip()]
    # The built groups, in their documented order; every other name is unknown.
    assert {"version", "config", "completion", "tls"} <= set(names)
    assert names == [group for group in GROUP_ORDER if group in names]
    for group in GROUP_ORDER:
        if group not in names:
            assert keldrow.run(group).returncode == 2


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_nested_help(keldrow, flag):
    result = keldrow.run("version", flag)
    assert result.returncode == 0
    assert result.stderr == ""
    assert "Usage: keldrow version" in result.stdout
    assert "Show the CLI version" in result.stdout
    assert "--version" not in result.stdout


@pytest.mark.parametrize(
    "args, named, usage",
    [
        (["--no-such-option"], "--no-such-option", "Usage: keldrow [OPTIONS]"),
        (["no-such-command"], "no-such-command", "Usage: keldrow [OPTIONS]"),
        (["version", "-V"], "-V", "Usage: keldrow version"),
        (["version", "--version"], "--version", "Usage: keldrow version"),
        (["version", "surplus"], "surplus", "Usage: keldrow version"),
    ],
)
def test_usage_errors_end_with_status_2(keldrow, args, named, usage):
    result = keldrow.run(*args)
    assert result.returncode == 2
    assert result.stdout == ""
    first, rest = result.stderr.split("\n", 1)
    assert named in first
    assert usage in rest


def write_sources(keldrow, sources, key="keldrow.application.version"):
    """Puts a value for `key` in each named source; returns the run's extra
    arguments and environment."""
    env_name = key.upper().replace(".", "_").replace("-", "_")
    args, env = [], {}
    if "argument" in sources:
        args.append(f"-D{key}=from-argument")
    if "environment" in sources:
        env[env_name] = "from-environment"
    if "dotenv" in sources:
        (keldrow.workdir / ".env").write_text(f"{env_name}=from-dotenv\n")
    if "properties" in sources:
        (keldrow.workdir / "config").mkdir(exist_ok=True)
        (keldrow.workdir / "config" / "application.properties").write_text(f"{key}=from-properties\n")
    return args, env


@pytest.mark.parametrize(
    "sources, expected",
    [
        (["argument", "environment", "dotenv", "properties"], "from-argument"),
        (["environment", "dotenv", "properties"], "from-environment"),
        (["dotenv", "properties"], "from-dotenv"),
        (["properties"], "from-properties"),
        ([], "1.0.0-57"),
    ],
)
def test_the_strongest_configuration_source_wins(keldrow, sources, expected):
    args, env = write_sources(keldrow, sources)
    result = keldrow.run(*args, "version", env=env)
    assert (result.returncode, result.stdout, result.stderr) == (0, expected + "\n", "")


def test_definition_arguments_count_anywhere_and_never_reach_the_parser(keldrow):
    result = keldrow.run("version", "-Dkeldrow.application.version=late")
    assert (result.returncode, result.stdout) == (0, "late\n")


@pytest.mark.parametrize(
    "env, expected",
    [
        ({}, "x"),
        ({"B": "from-b"}, "from-b"),
        ({"A": "from-a", "B": "from-b"}, "from-a"),
    ],
)
def test_nested_references_resolve(keldrow, env, expected):
    (keldrow.workdir / "config").mkdir()
    (keldrow.workdir / "config" / "application.properties").write_text(
        "keldrow.application.version=${a:${b:x}}\n"
    )
    result = keldrow.run("version", env=env)
    assert (result.returncode, result.stdout, result.stderr) == (0, expected + "\n", "")


def test_a_broken_reference_stops_the_start(keldrow):
    result = keldrow.run("version", "-Dkeldrow.cli.home=${keldrow.cli.home}")
    assert result.returncode == 1
    assert result.stdout == ""
    assert "Configuration key keldrow.cli.home refers to itself." in result.stderr


@pytest.mark.parametrize("args", [[], ["version"], ["--help"], ["no-such-command"]])
def test_the_log_directory_exists_after_any_start(keldrow, args):
    keldrow.run(*args)
    assert (keldrow.cli_home / "log").is_dir()
    assert (keldrow.cli_home / "log" / "cli.log").is_file()


def read_log(path: Path):
    return path.read_text(encoding="utf-8").splitlines()


def test_log_lines_follow_the_line_format(keldrow):
    result = keldrow.run("-Dkeldrow.log.level=DEBUG", "version")
    assert result.returncode == 0
    lines = read_log(keldrow.cli_home / "log" / "cli.log")
    assert lines, "a debug run writes a line"
    match = LOG_LINE.match(lines[0])
    assert match, lines[0]
    assert match["host"] == "localhost"
    assert match["process"] == "keldrow"
    assert match["level"] == "DEBUG"
    assert match["category"] == "kel.cli.CliApplication"
    assert match["thread"] == "main"
    assert match["message"] == f"configuration keldrow.cli.home={keldrow.cli_home} source=BUILT_IN"


def test_log_host_name_keeps_a_given_value(keldrow):
    keldrow.run("-Dkeldrow.log.level=DEBUG", "-Dkeldrow.log.host-name=build-host", "version")
    match = LOG_LINE.match(read_log(keldrow.cli_home / "log" / "cli.log")[0])
    assert match and match["host"] == "build-host"


def test_info_runs_write_no_debug_lines_and_the_log_is_appended(keldrow):
    keldrow.run("-Dkeldrow.log.level=DEBUG", "version")
    keldrow.run("version")
    keldrow.run("-Dkeldrow.log.level=DEBUG", "version")
    lines = read_log(keldrow.cli_home / "log" / "cli.log")
    assert len(lines) == 2
    assert not (keldrow.cli_home / "log" / "cli.1.log").exists()


def test_cli_home_moves_with_the_environment(keldrow, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    result = keldrow.run("-Dkeldrow.log.level=DEBUG", "version", env={"KELDROW_CLI_HOME": str(elsewhere)})
    assert result.returncode == 0
    assert not keldrow.cli_home.exists()
    lines = read_log(elsewhere / "log" / "cli.log")
    assert LOG_LINE.match(lines[0])["message"].endswith(f"={elsewhere} source=ENVIRONMENT")


def test_an_unwritable_home_still_runs_the_command(keldrow, tmp_path):
    blocker = tmp_path / "blocker"
    blocker.write_text("a file where the home directory should be")
    result = keldrow.run("version", env={"KELDROW_CLI_HOME": str(blocker)})
    assert result.returncode == 0
    assert result.stdout == "1.0.0-57\n"
    assert "log" in result.stderr


def test_a_closed_pipe_does_not_kill_the_process(keldrow):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = subprocess.run(
            [keldrow_binary(), "--help"],
            stdout=write_end,
            stderr=subprocess.PIPE,
            env={"HOME": str(keldrow.home), "PATH": os.environ.get("PATH", "/usr/bin:/bin")},
            cwd=keldrow.workdir,
            timeout=60,
        )
    finally:
        os.close(write_end)
    assert result.returncode == 0


def test_version_does_no_network_or_file_work_beyond_its_log(keldrow, tmp_path):
    strace = shutil.which("strace")
    assert strace, "strace is installed by scripts/setup.sh"
    trace = tmp_path / "trace"
    result = subprocess.run(
        [strace, "-f", "-qq", "-e", "trace=%network,openat,open,creat", "-o", str(trace), keldrow_binary(), "version"],
        capture_output=True,
        text=True,
        env={"HOME": str(keldrow.home), "PATH": os.environ.get("PATH", "/usr/bin:/bin")},
        cwd=keldrow.workdir,
        timeout=60,
    )
    assert result.returncode == 0
    calls = trace.read_text().splitlines()
    assert not [c for c in calls if re.search(r"\b(socket|connect|sendto|bind)\(", c)], calls
    opened = [re.search(r'"([^"]+)"', c).group(1) for c in calls if "open" in c and '"' in c]
    outside_libraries = [p for p in opened if not re.match(r"^(/etc/ld\.so|/lib|/usr/lib)", p)]
    assert outside_libraries == [str(keldrow.cli_home / "log" / "cli.log")], outside_libraries


# --- a home that is full or read-only ------------------------------------------------------

UNWRITABLE_LOG = re.compile(r"^keldrow: The log file (?P<path>\S+) cannot be written \((?P<cause>.*)\); the run goes "
                            r"on without it, and its failures are shown here\.$", re.M)
PASSPHRASE = "correct horse battery"


@pytest.fixture
def small_home(keldrow):
    """The user's home on a 2 MB file system of its own, unmounted after the test."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0755", "tmpfs", str(keldrow.home)], check=True)
    try:
        yield keldrow.home
    finally:
        subprocess.run(["umount", str(keldrow.home)], check=True)


@pytest.mark.parametrize(
    "args, cause",
    [
        (["me"], "No stored session found."),
        (["cert", "list"], "No stored session found."),
        (["config", "set", "--team-code", "team-z"], "No space left on device"),
    ],
)
def test_a_full_home_ends_no_run_and_the_console_carries_the_failure(keldrow, small_home, args, cause):
    keldrow.secret(PASSPHRASE)
    assert keldrow.run("config", "set", "--base-url", "https://127.0.0.1:1").returncode == 0
    config = keldrow.cli_home / "config.json"
    before = config.read_bytes()
    # Every line the run appends needs room of its own.
    (keldrow.cli_home / "log" / "cli.log").unlink()
    fill_file_system(small_home)
    result = keldrow.run(*args)
    assert result.returncode == 1, result.stderr
    assert "LOG ERROR" not in result.stderr
    said = UNWRITABLE_LOG.findall(result.stderr)
    assert len(said) == 1, result.stderr
    assert said[0][0] == str(keldrow.cli_home / "log" / "cli.log")
    assert "No space left on device" in said[0][1]
    # The failure's log line and its cause, here rather than in the log.
    assert re.search(r"^keldrow: WARN cli operation rejected: action=.* correlationId=\S+$", result.stderr, re.M)
    assert re.search(r"^keldrow:   .*" + re.escape(cause), result.stderr, re.M), result.stderr
    assert config.read_bytes() == before


@pytest.mark.parametrize(
    "args, path",
    [
        (["config", "set", "--team-code", "team-z"], "config.json"),
        (["config", "set", "--base-url", "https://other.example.com"], "config.json"),
        (["ca", "trust", "list", "--team-code", "team-z"], "config.json"),
        (["ca", "root", "create", "--name", "second-root", "--passphrase", PASSPHRASE], "second-root"),
        (["ca", "root", "remove", "--name", "first-root"], "ca"),
    ],
    ids=lambda value: " ".join(value[:3]) if isinstance(value, list) else value,
)
def test_a_read_only_home_shows_the_cause_and_path_of_each_failed_store_write(keldrow, small_home, args, path):
    keldrow.secret(PASSPHRASE)
    assert keldrow.run("config", "set", "--base-url", "https://127.0.0.1:1").returncode == 0
    assert keldrow.run("ca", "root", "create", "--name", "first-root", "--passphrase", PASSPHRASE).returncode == 0
    subprocess.run(["mount", "-o", "remount,ro", str(small_home)], check=True)
    result = keldrow.run(*args)
    assert result.returncode == 1, result.stdout + result.stderr
    said = UNWRITABLE_LOG.findall(result.stderr)
    assert len(said) == 1 and "Read-only file system" in said[0][1], result.stderr
    causes = [line for line in result.stderr.splitlines() if line.startswith("keldrow:   ")]
    assert any("Read-only file system" in line and str(keldrow.cli_home) in line and path in line
               for line in causes), result.stderr
