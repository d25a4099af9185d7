"""The newcomer's entry: the README's first screen names the two commands to
start with, plain `make` lists the targets, and a build shows its own progress,
announced only when there is something to build. The Makefile runs in a
scratch copy of the repository's top whose cmake, set-up and walk-through are
stand-ins, so nothing is really built."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
MAKE = shutil.which("make") or "/usr/bin/make"

# A cmake that configures by creating build.ninja, answers ninja's dry run with
# the work there is (the file `pending-work` in the top directory), and builds
# it with ninja's progress lines.
STAND_IN_CMAKE = r"""#!/bin/bash
case "$*" in
  "--preset default")
    mkdir -p build/default && touch build/default/build.ninja
    echo "-- Build files have been written to: $PWD/build/default" ;;
  "--build --preset default -- -n")
    if [ -e pending-work ]; then echo "[1/2] Building CXX object src/CMakeFiles/keldrow.dir/Main.cpp.o"
    else echo "ninja: no work to do."; fi ;;
  "--build --preset default -j "*)
    echo "[1/2] Building CXX object src/CMakeFiles/keldrow.dir/Main.cpp.o"
    echo "[2/2] Linking CXX executable keldrow"
    printf '#!/bin/bash\necho "keldrow $*"\n' > build/default/keldrow && chmod +x build/default/keldrow
    rm -f pending-work ;;
  *) echo "unexpected cmake $*" >&2; exit 9 ;;
esac
"""


@pytest.fixture
def top(tmp_path):
    top = tmp_path / "keldrow"
    (top / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "Makefile", top / "Makefile")
    (top / "scripts" / "setup.sh").write_text("exit 0\n")
    (top / "scripts" / "demo.py").write_text("print('the walk-through ran')\n")
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "cmake").write_text(STAND_IN_CMAKE)
    (tools / "cmake").chmod(0o755)
    return top


def make(top, *targets):
    tools = top.parent / "tools"
    env = dict(os.environ, PATH=f"{tools}:{os.environ.get('PATH', '/usr/bin:/bin')}")
    env.pop("MAKEFLAGS", None)
    env.pop("MFLAGS", None)
    return subprocess.run([MAKE, "--no-print-directory", "-C", str(top), *targets], capture_output=True,
                          text=True, env=env, timeout=60)


def test_the_readme_names_demo_and_test_on_its_first_screen():
    first_screen = "\n".join((ROOT / "README.md").read_text().splitlines()[:40])
    for command in ("make demo", "make test"):
        assert f"    {command}\n" in first_screen + "\n", command
    # With what they take: minutes, never a bare "several".
    assert re.search(r"\b\d+ minutes\b", first_screen), first_screen
    assert "`make` alone lists" in first_screen


def test_plain_make_lists_the_targets(top):
    result = make(top)
    assert result.returncode == 0, result.stderr
    listed = [line.split()[1] for line in result.stdout.splitlines() if line.startswith("make ")]
    for target in ("demo", "test", "run", "install", "build", "clean"):
        assert target in listed, result.stdout
    assert not (top / "build").exists(), "listing the targets builds nothing"


@pytest.mark.parametrize("state", ["a fresh clone", "changed sources"])
def test_a_build_with_work_shows_its_progress(top, state):
    if state == "changed sources":
        assert make(top, "build").returncode == 0
        (top / "pending-work").touch()
    result = make(top, "demo")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "the walk-through ran\n"
    lines = result.stderr.splitlines()
    assert lines[0].startswith("Building keldrow in build/default"), result.stderr
    assert "minutes" in lines[0]
    assert "[1/2] Building CXX object src/CMakeFiles/keldrow.dir/Main.cpp.o" in lines
    assert "[2/2] Linking CXX executable keldrow" in lines


def test_without_work_nothing_is_announced_and_run_keeps_standard_output_for_the_program(top):
    assert make(top, "build").returncode == 0
    for target, printed in (("demo", "the walk-through ran\n"), ("run", "keldrow version\n")):
        result = make(top, target, "ARGS=version")
        assert (result.returncode, result.stdout, result.stderr) == (0, printed, ""), target
