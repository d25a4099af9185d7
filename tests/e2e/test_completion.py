"""`keldrow completion`: the bash script, sourced into a real bash, completes
the live command tree; the zsh script passes zsh's syntax check; any other
shell ends the run with status 1."""

import shutil
import subprocess

import pytest

BASH = shutil.which("bash") or "/bin/bash"
ZSH = shutil.which("zsh") or "/usr/bin/zsh"

DRIVER = r"""
source "$1" || exit 3
shift
COMP_WORDS=("$@")
COMP_CWORD=$(( $# - 1 ))
COMPREPLY=()
spec=$(complete -p keldrow) || exit 4
fn=${spec##*-F }
fn=${fn%% *}
"$fn" keldrow "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""


@pytest.fixture
def bash_script(keldrow, tmp_path):
    result = keldrow.run("completion", "bash")
    assert (result.returncode, result.stderr) == (0, "")
    path = tmp_path / "keldrow.bash"
    path.write_text(result.stdout)
    return path


def complete(script, *words):
    """COMPREPLY for the command line `words`, the last one being completed."""
    result = subprocess.run(
        [BASH, "--norc", "--noprofile", "-c", DRIVER, "bash", str(script), *words],
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert (result.returncode, result.stderr) == (0, "")
    return sorted(line for line in result.stdout.splitlines() if line)


def top_commands(keldrow):
    listed = keldrow.run("--help").stdout.split("Subcommands:", 1)[1]
    return [line.split()[0] for line in listed.splitlines() if line.strip()]


def test_bash_completes_the_top_commands(keldrow, bash_script):
    commands = top_commands(keldrow)
    assert complete(bash_script, "keldrow", "") == sorted(commands)
    assert complete(bash_script, "keldrow", "c") == sorted(c for c in commands if c.startswith("c"))
    assert complete(bash_script, "keldrow", "--v") == ["--version"]


@pytest.mark.parametrize(
    "words, reply",
    [
        (["keldrow", "config", ""], ["set", "show"]),
        (["keldrow", "config", "s"], ["set", "show"]),
        (["keldrow", "config", "se"], ["set"]),
        (["keldrow", "config", "set", "--"], ["--base-url", "--environment", "--help", "--team-code"]),
        (["keldrow", "config", "set", "--base-url", "https://pki.example.com", "--t"], ["--team-code"]),
        (["keldrow", "config", "set", "--team-code", ""], []),
        (["keldrow", "completion", ""], ["bash", "zsh"]),
        (["keldrow", "completion", "z"], ["zsh"]),
        (["keldrow", "version", "-"], ["--help", "-h"]),
    ],
)
def test_bash_completes_sub_commands_options_and_values(bash_script, words, reply):
    assert complete(bash_script, *words) == reply


def test_the_tls_group_completes_to_its_sub_commands_once_it_exists(keldrow, bash_script):
    if "tls" not in top_commands(keldrow):
        pytest.skip("the tls group is not part of this build")
    listed = keldrow.run("tls", "--help").stdout.split("Subcommands:", 1)[1]
    expected = sorted(line.split()[0] for line in listed.splitlines() if line.strip())
    assert complete(bash_script, "keldrow", "tls", "") == expected


def test_the_zsh_script_passes_the_syntax_check(keldrow, tmp_path):
    result = keldrow.run("completion", "zsh")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith("#compdef keldrow\n\n_keldrow() {\n")
    assert result.stdout.endswith("}\n\n")
    path = tmp_path / "_keldrow"
    path.write_text(result.stdout)
    check = subprocess.run([ZSH, "-n", str(path)], capture_output=True, text=True, timeout=30)
    assert (check.returncode, check.stderr) == (0, "")


@pytest.mark.parametrize("shell, marker", [(" BASH ", "complete -o default -F "), ("Zsh", "#compdef keldrow")])
def test_the_shell_name_is_taken_in_any_case(keldrow, shell, marker):
    result = keldrow.run("completion", shell)
    assert result.returncode == 0
    assert marker in result.stdout


@pytest.mark.parametrize("shell", ["fish", "powershell", ""])
def test_any_other_shell_ends_with_status_1(keldrow, shell):
    result = keldrow.run("completion", shell)
    assert result.returncode == 1
    assert result.stdout == ""
    assert "Shell must be bash or zsh" in result.stderr


def test_a_missing_shell_is_a_usage_error(keldrow):
    result = keldrow.run("completion")
    assert result.returncode == 2
    assert result.stdout == ""
    assert "Usage: keldrow completion" in result.stderr
