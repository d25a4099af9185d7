"""`cmake --install` (what `make install` runs) into a scratch prefix: the
program and both completion scripts land where a user's shell looks for them,
the scripts match the installed program, and the bash one loads in a real bash
and completes the command tree."""

import os
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

BASH = shutil.which("bash") or "/bin/bash"
ZSH = shutil.which("zsh")

PROGRAM = Path("bin/keldrow")
BASH_COMPLETION = Path("share/bash-completion/completions/keldrow")
ZSH_COMPLETION = Path("share/zsh/site-functions/_keldrow")

# Loads the installed script as bash-completion would, then completes
# `keldrow <word>` with the function the script registered.
COMPLETE = r"""
source "$1" || exit 3
spec=$(complete -p keldrow) || exit 4
fn=${spec##*-F }
fn=${fn%% *}
COMP_WORDS=(keldrow "$2")
COMP_CWORD=1
COMPREPLY=()
"$fn" keldrow "$2" keldrow
printf '%s\n' "${COMPREPLY[@]}"
"""


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    build = os.environ.get("KELDROW_BUILD_DIR")
    if not build:
        pytest.exit("KELDROW_BUILD_DIR must name the build directory", returncode=2)
    prefix = tmp_path_factory.mktemp("prefix")
    result = subprocess.run(
        ["cmake", "--install", build, "--prefix", str(prefix)], capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr
    return prefix


def run_installed(prefix, tmp_path, *args):
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    return subprocess.run(
        [str(prefix / PROGRAM), *args],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env={"HOME": str(home), "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"},
    )


def test_installs_the_program_and_both_completions_and_nothing_else(prefix):
    installed = sorted(p.relative_to(prefix) for p in prefix.rglob("*") if p.is_file())
    assert installed == sorted([PROGRAM, BASH_COMPLETION, ZSH_COMPLETION])
    mode = (prefix / PROGRAM).stat().st_mode
    assert mode & stat.S_IXUSR and mode & stat.S_IXOTH
    for script in (BASH_COMPLETION, ZSH_COMPLETION):
        assert not (prefix / script).stat().st_mode & (stat.S_IWGRP | stat.S_IWOTH)


def test_installed_program_runs_and_its_completions_are_the_installed_ones(prefix, tmp_path):
    version = run_installed(prefix, tmp_path, "version")
    assert version.returncode == 0, version.stderr
    for shell, script in (("bash", BASH_COMPLETION), ("zsh", ZSH_COMPLETION)):
        result = run_installed(prefix, tmp_path, "completion", shell)
        assert result.returncode == 0, result.stderr
        assert (prefix / script).read_text() == result.stdout


@pytest.mark.parametrize(
    "word, expected",
    [("c", {"ca", "cert", "completion", "config"}), ("ver", {"version"}), ("nosuch", set())],
)
def test_installed_bash_completion_sources_and_completes(prefix, word, expected):
    result = subprocess.run(
        [BASH, "--norc", "--noprofile", "-c", COMPLETE, "bash", str(prefix / BASH_COMPLETION), word],
        capture_output=True,
        text=True,
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert set(result.stdout.split()) == expected


def test_installed_zsh_completion_is_an_autoload_function(prefix):
    text = (prefix / ZSH_COMPLETION).read_text()
    assert text.startswith("#compdef keldrow\n")
    if ZSH is None:
        pytest.skip("zsh is not installed")
    result = subprocess.run([ZSH, "-n", str(prefix / ZSH_COMPLETION)], capture_output=True, text=True)
    assert (result.returncode, result.stderr) == (0, "")
