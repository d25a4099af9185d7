"""`keldrow completion`: the bash script, sourced into a real bash, completes
the live command tree; the zsh script, autoloaded from fpath or sourced, makes
an interactive zsh on a pseudo-terminal complete it at every level; any other
shell ends the run with status 1."""

import re
import shutil
import subprocess

import pytest

from terminal import PtySession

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
    path = tmp_path / "_keldrow"
    path.write_text(result.stdout)
    check = subprocess.run([ZSH, "-n", str(path)], capture_output=True, text=True, timeout=30)
    assert (check.returncode, check.stderr) == (0, "")


# An interactive zsh as a user has it (compinit, the script autoloaded from a
# directory on fpath or sourced), with wide listings whose group headings read
# "<heading>", and Ctrl-X Ctrl-X bound to a widget that prints the edited line
# and starts a fresh prompt, so each completion's output ends at a known mark.
ZSHRC = r"""
{load}
unsetopt beep
setopt promptsubst
LISTMAX=10000 COLUMNS=250 LINES=200
zstyle ':completion:*' format '<%d>'
zstyle ':completion:*' list-prompt ''
typeset -i _shown=0
precmd() {{ (( ++_shown )) }}
PS1='<<PROMPT${{_shown}}>> '
_show_line() {{ zle -I; print -r -- "<<LINE${{_shown}}[${{BUFFER}}]>>"; BUFFER=; zle accept-line }}
zle -N _show_line
bindkey '^X^X' _show_line
"""

ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[=>]|[\x08\r]")


class ZshCompletion:
    """Types a command line and Tab into an interactive zsh and reads back what
    zsh listed (the group headings and the offered words) and the line after
    the Tab."""

    def __init__(self, directory, load):
        (directory / ".zshrc").write_text(ZSHRC.format(load=load))
        env = {"HOME": str(directory), "ZDOTDIR": str(directory), "TERM": "xterm",
               "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        self.session = PtySession([ZSH, "-i"], env, str(directory))
        self.shown = 0

    def complete(self, line):
        self.shown += 1
        prompt = f"<<PROMPT{self.shown}>> ".encode()
        self.session.read_until(prompt)
        start = self.session.output.index(prompt)
        self.session.send(line.encode() + b"\t\x18\x18")
        mark = f"<<LINE{self.shown}[".encode()
        self.session.read_until(mark)
        output = self.session.read_until(b"]>>")[start:].decode(errors="replace")
        text = ANSI.sub("", output)
        listing, _, rest = text.partition(f"<<LINE{self.shown}[")
        headings, words = [], []
        # The first line is the prompt and what was typed; the listing follows.
        for entry in listing.split("\n")[1:]:
            # (zsh redraws the line after the listing, so the last entry ends
            # with that line's text)
            heading = re.match(r"<([^<>]*)>", entry)
            if heading:
                headings.append(heading[1])
                continue
            # "name  -- description", or "--help  -h  -- description" for the
            # names of one option
            for token in entry.split():
                if token == "--":
                    break
                words.append(token)
        return headings, sorted(words), rest.split("]>>", 1)[0]

    def close(self):
        self.session.close()


@pytest.fixture(params=["fpath", "source"])
def zsh(request, keldrow, tmp_path):
    if not shutil.which(ZSH):
        pytest.skip("zsh is not installed")
    result = keldrow.run("completion", "zsh")
    assert (result.returncode, result.stderr) == (0, "")
    functions = tmp_path / "functions"
    functions.mkdir()
    (functions / "_keldrow").write_text(result.stdout)
    init = "autoload -Uz compinit && compinit -u -D"
    if request.param == "fpath":
        load = f"fpath=({functions} $fpath)\n{init}"
    else:
        load = f"{init}\nsource {functions / '_keldrow'}"
    directory = tmp_path / "zsh"
    directory.mkdir()
    completion = ZshCompletion(directory, load)
    yield completion
    completion.close()


def help_listing(keldrow, path, section):
    """The names under "Subcommands:" or the long option names under "Options:"
    in the help of `keldrow PATH`."""
    text = keldrow.run(*path, "--help").stdout
    listed = text.split(section, 1)[1].split("\n\n", 1)[0]
    names = []
    for line in listed.splitlines():
        if line.startswith("  ") and not line.startswith("   "):
            names += [n for n in line.split()[0].split(",") if section == "Subcommands:" or n.startswith("--")]
    return sorted(names)


def test_zsh_completes_sub_commands_at_every_level_and_the_options_of_a_leaf(keldrow, zsh):
    for path in [[], ["auth"], ["cert"], ["ca"], ["ca", "root"], ["ca", "intermediate"]]:
        line = " ".join(["keldrow", *path, ""])
        assert zsh.complete(line) == (["command"], help_listing(keldrow, path, "Subcommands:"), line), path
    for path in [["auth", "password"], ["ca", "root", "create"], ["cert", "list"], ["config", "set"]]:
        line = " ".join(["keldrow", *path, "--"])
        assert zsh.complete(line) == (["option"], help_listing(keldrow, path, "Options:"), line), path
    # The overrides hidden on scoped commands are offered where they are options.
    assert "--team-code" not in zsh.complete("keldrow cert list --")[1]
    assert "--team-code" in zsh.complete("keldrow config set --")[1]


@pytest.mark.parametrize(
    "line, completed",
    [
        ("keldrow tls to", "keldrow tls tofu "),
        ("keldrow ca intermediate act", "keldrow ca intermediate activate "),
        ("keldrow auth password --username alice --new", "keldrow auth password --username alice --new-password-file "),
        ("keldrow ca root create --na", "keldrow ca root create --name "),
    ],
)
def test_zsh_completes_a_unique_word_in_the_line(zsh, line, completed):
    assert zsh.complete(line)[2] == completed


def test_zsh_knows_the_shell_parameter_of_completion(zsh):
    # A positional parameter gets no candidates, only its heading.
    assert zsh.complete("keldrow completion ") == (["shell"], [], "keldrow completion ")
    assert zsh.complete("keldrow completion -") == (["shell", "option"], ["--help", "-h"], "keldrow completion -")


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
