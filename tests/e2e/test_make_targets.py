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
CMAKE = shutil.which("cmake") or "/usr/bin/cmake"
CTEST = shutil.which("ctest") or "/usr/bin/ctest"

# A cmake that configures by creating build.ninja, answers ninja's dry run with
# the work there is (the file `pending-work` in the top directory; without
# any, the two lines of the source globs' re-check that a real dry run always
# prints), and builds with ninja's progress lines, noting in `builds` what it
# was asked to build.
STAND_IN_CMAKE = r"""#!/bin/bash
case "$*" in
  "--preset "*)
    mkdir -p "build/$2" && touch "build/$2/build.ninja"
    echo "-- Build files have been written to: $PWD/build/$2" ;;
  "--build --preset default"*"-- -n")
    if [ -e pending-work ]; then echo "[1/2] Building CXX object src/CMakeFiles/keldrow.dir/Main.cpp.o"
    else echo "[0/2] Re-checking globbed directories..."; echo "[1/2] Re-running CMake..."; fi ;;
  "--build --preset "*" -j "*)
    echo "$*" >> builds
    echo "[1/2] Building CXX object src/CMakeFiles/keldrow.dir/Main.cpp.o"
    echo "[2/2] Linking CXX executable keldrow"
    if [ "$3" = default ]; then
      printf '#!/bin/bash\necho "keldrow $*"\n' > build/default/keldrow && chmod +x build/default/keldrow
    fi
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


def builds(top) -> list[str]:
    return (top / "builds").read_text().splitlines() if (top / "builds").exists() else []


def test_the_demo_and_run_build_the_program_alone_and_build_builds_everything(top):
    for target in ("demo", "run"):
        (top / "pending-work").touch()
        assert make(top, target).returncode == 0
    assert [line.split(" -j ")[1].split(" ", 1)[1:] for line in builds(top)] == [["--target keldrow"]] * 2
    (top / "builds").unlink()
    (top / "pending-work").touch()
    assert make(top, "build").returncode == 0
    assert [line.split(" -j ")[0] for line in builds(top)] == ["--build --preset default"]
    assert "--target" not in builds(top)[0]


# Test projects of real ctest, one a stage: the plain one with a failing test
# whose output is long, and names that make ctest's lines wide.
LONG_NAME = "SomeSuiteTest." + "ATestWhoseNameGoesOnAndOn" * 5
TOY_TESTS = {
    "default": [("Suite.Passes", "true"), (LONG_NAME, "true"),
                ("Suite/Param.Fails/0", "seq 1 5000; echo 'the last line of the failing test'; exit 1")],
    "sanitize": [("Suite.Passes", "true")],
}
# ctest of the stage's test project, whatever the preset; a fuzz run of one
# target that passes.
STAND_IN_CTEST = """#!/bin/bash
preset=$2
shift 2
exec {ctest} --test-dir "{toys}/$preset" --output-on-failure "$@"
"""
STAND_IN_FUZZ = 'echo "passed one_fuzz" >> "$FUZZ_RESULTS"\n'


@pytest.fixture
def test_top(top):
    toys = top.parent / "toys"
    for preset, tests in TOY_TESTS.items():
        source = toys / f"{preset}-source"
        source.mkdir(parents=True)
        lines = ["cmake_minimum_required(VERSION 3.25)", "project(toy NONE)", "enable_testing()"]
        lines += [f'add_test(NAME "{name}" COMMAND sh -c "{command}")' for name, command in tests]
        (source / "CMakeLists.txt").write_text("\n".join(lines) + "\n")
        subprocess.run([CMAKE, "-S", str(source), "-B", str(toys / preset)], check=True,
                       capture_output=True)
    tools = top.parent / "tools"
    (tools / "ctest").write_text(STAND_IN_CTEST.format(ctest=CTEST, toys=toys))
    (tools / "ctest").chmod(0o755)
    for script in ("ctest_stage.py", "test_summary.py"):
        shutil.copy(ROOT / "scripts" / script, top / "scripts" / script)
    (top / "scripts" / "fuzz.sh").write_text(STAND_IN_FUZZ)
    return top


def test_a_failing_stage_hides_no_other_and_the_last_lines_name_each_failure_with_its_output(test_top):
    result = make(test_top, "test")
    assert result.returncode != 0
    lines = result.stdout.splitlines()
    # Every stage ran, the closing line counts each.
    assert lines[-1] == ("make test: 4 passed, 1 failed (test-plain 2 tests passed, 1 failed; "
                         "test-sanitize 1 tests passed, 0 failed; test-fuzz 1 fuzz targets passed, 0 failed)")
    assert re.search(r"^make test: \d+ passed, \d+ failed \(", lines[-1])
    failed = "FAILED Suite/Param.Fails/0: build/test-results/plain/Suite_Param.Fails_0.log"
    assert lines[-2] == failed
    output = (test_top / "build" / "test-results" / "plain" / "Suite_Param.Fails_0.log").read_text()
    assert output.startswith("1\n2\n") and output.rstrip().endswith("the last line of the failing test")
    # One line for each test, within 80 columns, each naming its test.
    progress = [line for line in lines if re.match(r"^\s*\d+/\d+ ", line)]
    assert len(progress) == 4 and all(len(line) < 80 for line in progress), progress
    assert "Failed" in next(line for line in progress if "Param.Fails" in line)
    assert any(line.endswith("AndOn") and "..." in line for line in progress)
    # The test's output is in its file, not on the screen; each stage keeps its own log.
    assert "the last line of the failing test" not in result.stdout
    for log in ("plain.log", "sanitize.log"):
        assert (test_top / "build" / "test-results" / log).is_file()


def test_a_passing_run_names_no_failure(test_top):
    (test_top.parent / "toys" / "default-source" / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\nproject(toy NONE)\nenable_testing()\n"
        'add_test(NAME "Suite.Passes" COMMAND true)\n')
    subprocess.run([CMAKE, str(test_top.parent / "toys" / "default")], check=True, capture_output=True)
    result = make(test_top, "test")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "FAILED" not in result.stdout
    assert result.stdout.splitlines()[-1].startswith("make test: 3 passed, 0 failed (")
