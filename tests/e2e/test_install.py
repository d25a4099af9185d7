"""`make install PREFIX=<scratch>`, the README's own command, into a scratch
prefix: the program, stripped, and both completion scripts land where a user's shell
looks for them, the scripts match the installed program, and the bash one loads
in a real bash and completes the command tree, also in a fresh interactive bash
whose bash-completion finds it on its own."""

import os
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from terminal import PtySession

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


SOURCE = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    build = os.environ.get("KELDROW_BUILD_DIR")
    if not build:
        pytest.exit("KELDROW_BUILD_DIR must name the build directory", returncode=2)
    # The Makefile installs what its build made; that must be the build under test.
    if Path(build).resolve() != SOURCE / "build" / "default":
        pytest.skip(f"make install installs {SOURCE / 'build' / 'default'}, not the build under test {build}")
    prefix = tmp_path_factory.mktemp("prefix")
    # Not a sub-make of a make that runs the tests: no jobserver or flags of its own.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    result = subprocess.run(
        ["make", "--no-print-directory", "-C", str(SOURCE), "install", f"PREFIX={prefix}"],
        capture_output=True, text=True, env=env,
    )
    assert result.returncode == 0, result.stdout + result.stderr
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


def test_the_installed_program_is_stripped(prefix):
    sections = subprocess.run(
        ["readelf", "--section-headers", "--wide", str(prefix / PROGRAM)], capture_output=True, text=True
    )
    assert sections.returncode == 0, sections.stderr
    assert ".text" in sections.stdout
    assert ".symtab" not in sections.stdout
    assert ".debug_" not in sections.stdout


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


# A new user's ~/.bashrc on Debian loads bash-completion and nothing of
# keldrow's; Ctrl-X Ctrl-X prints the edited line and clears it.
BASHRC = r"""
. /usr/share/bash-completion/bash_completion
PS1='<<PROMPT>> '
typeset -i _shown=0
bind -x '"\C-x\C-x": (( ++_shown )); printf "<<LINE%d[%s]>>\n" "$_shown" "$READLINE_LINE"; READLINE_LINE='
"""


def test_a_fresh_interactive_bash_completes_from_the_installed_file_alone(prefix, tmp_path):
    if not Path("/usr/share/bash-completion/bash_completion").is_file():
        pytest.skip("the bash-completion package is not installed")
    home = tmp_path / "home"
    home.mkdir()
    (home / ".bashrc").write_text(BASHRC)
    # The prefix's share directory is where bash-completion looks, as for /usr/local.
    env = {"HOME": str(home), "XDG_DATA_DIRS": str(prefix / "share"), "TERM": "xterm",
           "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
    session = PtySession([BASH, "-i"], env, str(home))
    try:
        session.read_until(b"<<PROMPT>> ")
        for shown, (typed, completed) in enumerate(
            [("keldrow ce", "keldrow cert "), ("keldrow cert li", "keldrow cert list ")], 1
        ):
            session.send(typed.encode() + b"\t\x18\x18")
            session.read_until(f"<<LINE{shown}[".encode())
            line = session.read_until(b"]>>").decode().rsplit(f"<<LINE{shown}[", 1)[1].split("]>>")[0]
            assert line == completed
    finally:
        session.close()
