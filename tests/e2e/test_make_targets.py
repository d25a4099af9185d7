"""The newcomer's entry: the README's first screen names the two commands to
start with, plain `make` lists the targets, and every target that builds hands
the build to ninja, so that an edit is built before anything runs, announced
only when a build step really runs. The build targets run with the real cmake
and ninja in a fresh clone of a small project laid out like keldrow's (the
repository's Makefile, presets and completion step; a program, its completion
scripts, a unit test binary and a fuzz target); the stages of `make test` run
with real ctest over test projects of their own, their builds stood in for."""

import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
MAKE = shutil.which("make") or "/usr/bin/make"
CMAKE = shutil.which("cmake") or "/usr/bin/cmake"
CTEST = shutil.which("ctest") or "/usr/bin/ctest"
GIT = shutil.which("git") or "/usr/bin/git"
SETPRIV = shutil.which("setpriv")

# A cmake that configures by creating build.ninja and builds with ninja's
# progress lines, noting in `builds` what it was asked to build; a build of a
# preset fails with a compiler's error while the file `broken-PRESET` exists.
STAND_IN_CMAKE = r"""#!/bin/bash
case "$*" in
  "--preset "*)
    mkdir -p "build/$2" && touch "build/$2/build.ninja"
    echo "-- Build files have been written to: $PWD/build/$2" ;;
  "--build --preset "*)
    echo "$*" >> builds
    if [ -e "broken-$3" ]; then
      echo "[1/2] Building CXX object src/CMakeFiles/keldrow.dir/main.cpp.o"
      echo "FAILED: src/CMakeFiles/keldrow.dir/main.cpp.o"
      echo "src/main.cpp:3:1: error: expected ';' before '}' token"
      exit 1
    fi
    echo "[1/2] Building CXX object src/CMakeFiles/keldrow.dir/main.cpp.o"
    echo "[2/2] Linking CXX executable keldrow" ;;
  *) echo "unexpected cmake $*" >&2; exit 9 ;;
esac
"""


@pytest.fixture
def top(tmp_path):
    top = tmp_path / "keldrow"
    (top / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "Makefile", top / "Makefile")
    (top / "scripts" / "setup.sh").write_text("exit 0\n")
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "cmake").write_text(STAND_IN_CMAKE)
    (tools / "cmake").chmod(0o755)
    return top


# Not a sub-make of a make that runs the tests (no jobserver or flags of its
# own), and the fixture's compiler as CI has it, without this machine's
# compiler launchers.
MAKE_ENV = {k: v for k, v in os.environ.items()
            if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL") and not k.endswith("_COMPILER_LAUNCHER")
            and not k.endswith("_LINKER_LAUNCHER")}


def make(top, *targets, env=None, user=None):
    tools = top.parent / "tools"
    environment = dict(MAKE_ENV, PATH=f"{tools}:{os.environ.get('PATH', '/usr/bin:/bin')}", **(env or {}))
    command = [MAKE, "--no-print-directory", "-C", str(top), *targets]
    if user is not None:
        command = [SETPRIV, f"--reuid={user}", f"--regid={user}", "--clear-groups", *command]
    return subprocess.run(command, capture_output=True, text=True, env=environment, timeout=300)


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


# The small project: a program whose help text comes from a header, its
# completion scripts and install rules (the repository's own), a unit
# test binary that the plain and sanitised stages run, and a fuzz target of the
# fuzz preset; every one of them prints or writes the help text, so that what
# ran shows which build of the sources it was.
PROJECT = {
    "CMakeLists.txt": r"""cmake_minimum_required(VERSION 3.25)
project(keldrow LANGUAGES CXX)
option(KELDROW_TESTS "" ON)
option(KELDROW_FUZZ "" OFF)
if(KELDROW_FUZZ)
  add_executable(one_fuzz tests/Unit.cpp)
  target_include_directories(one_fuzz PRIVATE src)
  return()
endif()
file(GLOB_RECURSE KELDROW_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
add_executable(keldrow ${KELDROW_SOURCES})
include(scripts/completion_and_install.cmake)
if(KELDROW_TESTS)
  enable_testing()
  add_executable(keldrow_tests tests/Unit.cpp)
  target_include_directories(keldrow_tests PRIVATE src)
  add_test(NAME Unit.WritesTheHelp COMMAND keldrow_tests ${CMAKE_BINARY_DIR}/unit-ran)
endif()
""",
    "src/Help.h": '#pragma once\nconstexpr const char* kHelp = "the first help";\n',
    "src/main.cpp": r"""// The program of the small project.
#include <cstdio>
#include <cstring>
#include "Help.h"
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("%s\n", kHelp);
  } else if (argc > 2 && std::strcmp(argv[1], "completion") == 0) {
    std::printf("# %s completion: %s\n", argv[2], kHelp);
  } else {
    std::printf("keldrow");
    for (int i = 1; i < argc; ++i) std::printf(" %s", argv[i]);
    std::printf("\n");
  }
}
""",
    "tests/Unit.cpp": r"""#include <cstdio>
#include "Help.h"
int main(int argc, char** argv) {
  std::FILE* out = argc > 1 ? std::fopen(argv[1], "w") : stdout;
  return out && std::fprintf(out, "%s\n", kHelp) > 0 && std::fclose(out) == 0 ? 0 : 1;
}
""",
    "scripts/setup.sh": "exit 0\n",
    "scripts/demo.py": ("import subprocess, sys\n"
                        "subprocess.run([sys.argv[2], '--help'], check=True)\n"),
    "scripts/fuzz.sh": ('build/fuzz/one_fuzz build/fuzz/fuzz-ran || exit 1\n'
                        '[ -z "${FUZZ_RESULTS:-}" ] || echo "passed one" > "$FUZZ_RESULTS"\n'),
    "bench/startup.py": "import subprocess, sys\nsubprocess.run([sys.argv[1], '--help'], check=True)\n",
    "bench/backup.py": "",
    "bench/firefox_trust.py": "",
}
FROM_THE_REPOSITORY = ["Makefile", "CMakePresets.json", "scripts/completion_and_install.cmake",
                       "scripts/generate_completion.cmake",
                       "scripts/ctest_stage.py", "scripts/test_summary.py"]


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    """The small project as a git repository to clone."""
    origin = tmp_path_factory.mktemp("origin")
    for name, text in PROJECT.items():
        (origin / name).parent.mkdir(parents=True, exist_ok=True)
        (origin / name).write_text(text)
    for name in FROM_THE_REPOSITORY:
        (origin / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(ROOT / name, origin / name)
    identity = ["-c", "user.name=keldrow tests", "-c", "user.email=tests@keldrow.invalid"]
    for command in (["init", "-q"], ["add", "."], [*identity, "commit", "-q", "-m", "the small project"]):
        subprocess.run([GIT, "-C", str(origin), *command], check=True, capture_output=True)
    return origin


def fresh_clone(project, directory: Path) -> Path:
    top = directory / "keldrow"
    subprocess.run([GIT, "clone", "-q", str(project), str(top)], check=True, capture_output=True)
    (directory / "tools").mkdir(exist_ok=True)
    return top


@pytest.fixture
def clone(project, tmp_path):
    return fresh_clone(project, tmp_path)


def edit(top: Path, name: str, old: str, new: str):
    """Changes a source as a person would, later than anything built from it
    (file times have the kernel's coarse clock)."""
    path = top / name
    text = path.read_text()
    assert old in text
    built = max((p.stat().st_mtime_ns for p in (top / "build").rglob("*") if p.is_file()), default=0)
    for _ in range(1000):
        path.write_text(text.replace(old, new))
        if path.stat().st_mtime_ns > built:
            return
    pytest.fail(f"{name} could not be written later than the build")


def build_steps(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines() if re.match(r"^\[\d+/\d+\] ", line)]


def announced(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines() if line.startswith("Building ")]


def installed(prefix: Path) -> dict:
    return {str(p.relative_to(prefix)): p for p in prefix.rglob("*") if p.is_file()}


def help_of(program: Path) -> str:
    return subprocess.run([str(program), "--help"], capture_output=True, text=True, check=True).stdout


# Each target that builds, and what shows the build it ran: the program's own
# output, or what the programs it built then wrote or installed.
def shown_by(top: Path, target: str, result, prefix: Path) -> str:
    if target in ("run", "demo", "bench"):
        return result.stdout
    if target == "program":
        return help_of(top / "build/default/keldrow")
    if target == "build":
        unit = subprocess.run([str(top / "build/default/keldrow_tests")], capture_output=True, text=True)
        return help_of(top / "build/default/keldrow") + unit.stdout
    if target == "install":
        return help_of(prefix / "bin/keldrow") + (prefix / "share/bash-completion/completions/keldrow").read_text()
    if target in ("test-plain", "test-sanitize"):
        return (top / "build" / target.removeprefix("test-").replace("plain", "default") / "unit-ran").read_text()
    return (top / "build/fuzz/fuzz-ran").read_text()


# What each target shows of the help text of the sources it built.
TARGETS = {
    "program": "{help}\n",
    "run": "{help}\n",
    "demo": "{help}\n",
    "install": "{help}\n# bash completion: {help}\n",
    "build": "{help}\n{help}\n",
    "bench": "{help}\n",
    "test-plain": "{help}\n",
    "test-sanitize": "{help}\n",
    "test-fuzz": "{help}\n",
    "fuzz": "{help}\n",
}


def test_every_target_builds_an_edit_before_it_runs_or_installs_it(clone):
    help = "the first help"
    for number, (target, shown) in enumerate(TARGETS.items()):
        for step in ("built and up to date, as after any earlier run of the target", "after an edit of a header"):
            if step.startswith("after"):
                edit(clone, "src/Help.h", help, f"the help of edit {number}")
                help = f"the help of edit {number}"
            # A prefix of its own for each install: cmake's install leaves a
            # file alone whose time is within a second of the built one's.
            prefix = clone.parent / f"prefix-{number}-{len(step)}"
            result = make(clone, target, "ARGS=--help", f"PREFIX={prefix}", "JOBS=2", "FUZZ_SECONDS=1")
            assert result.returncode == 0, (target, step, result.stdout, result.stderr)
            assert shown_by(clone, target, result, prefix) == shown.format(help=help), (target, step, result.stderr)


def test_a_build_is_announced_with_its_progress_only_when_a_step_runs(clone):
    # A fresh clone: announced before the configure step, which takes a while.
    result = make(clone, "demo", "JOBS=2")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "the first help\n"
    lines = result.stderr.splitlines()
    assert lines[0].startswith("Building keldrow in build/default with -j 2"), result.stderr
    assert "minutes" in lines[0] and announced(result.stderr) == lines[:1]
    assert any(line.endswith("Linking CXX executable keldrow") for line in build_steps(result.stderr))
    # Nothing to build: nothing on standard error, which `run` keeps for the
    # build, and standard output the program's alone.
    for target, printed in (("run", "keldrow version\n"), ("demo", "the first help\n")):
        result = make(clone, target, "ARGS=version", "JOBS=2")
        assert (result.returncode, result.stdout, result.stderr) == (0, printed, ""), target
    # A comment changed (the program prints what it did), and a source added:
    # each is compiled and announced, the glob re-check never alone.
    for name in ("src/main.cpp", "src/more.cpp"):
        if name == "src/more.cpp":
            (clone / name).write_text("int more_of_the_program;\n")
        else:
            edit(clone, name, "// The program", "// The program, edited,")
        result = make(clone, "run", "ARGS=version", "JOBS=2")
        assert (result.returncode, result.stdout) == (0, "keldrow version\n"), result.stderr
        steps = build_steps(result.stderr)
        assert any(f"{name}.o" in step for step in steps), result.stderr
        assert len(announced(result.stderr)) == 1, result.stderr
        assert result.stderr.index("Building keldrow in build/default") < result.stderr.index(steps[-1])
        assert "Re-checking globbed directories" not in result.stderr


def test_the_demo_and_run_build_the_program_alone_install_its_completions_and_build_everything(clone):
    unit_tests = clone / "build/default/keldrow_tests"
    completion = clone / "build/default/completion/keldrow.bash"
    for target in ("demo", "run"):
        assert make(clone, target, "JOBS=2").returncode == 0
        assert (clone / "build/default/keldrow").is_file() and not completion.exists() and not unit_tests.exists()
    prefix = clone.parent / "prefix"
    result = make(clone, "install", f"PREFIX={prefix}", "JOBS=2")
    assert result.returncode == 0, result.stderr
    assert sorted(installed(prefix)) == ["bin/keldrow", "share/bash-completion/completions/keldrow",
                                         "share/zsh/site-functions/_keldrow"]
    assert announced(result.stderr) == [
        "Building keldrow and its completion scripts in build/default with -j 2 (a first build needs about "
        "29 minutes of processor time: under 8 minutes at -j 8) ..."], result.stderr
    assert not unit_tests.exists()
    result = make(clone, "build", "JOBS=2")
    assert result.returncode == 0, result.stderr
    assert unit_tests.is_file()
    assert announced(result.stderr)[0].startswith("Building keldrow and its tests in build/default")


def snapshot(directory: Path) -> dict:
    states = {}
    for path in [directory, *directory.rglob("*")]:
        status = path.lstat()
        states[str(path.relative_to(directory))] = (status.st_uid, status.st_gid, status.st_ino,
                                                      status.st_mtime_ns, status.st_size)
    return states


@pytest.mark.skipif(os.geteuid() != 0 or SETPRIV is None, reason="needs root, and setpriv to build as another user")
def test_an_install_as_root_after_a_build_compiles_nothing_and_leaves_the_build_its_owners(project, tmp_path):
    # The clone and its build belong to a user (nobody), who can reach them.
    directory = Path(tempfile.mkdtemp(prefix="keldrow-owned-"))
    try:
        directory.chmod(0o755)
        top = fresh_clone(project, directory)
        subprocess.run(["chown", "-R", "65534:65534", str(directory)], check=True)
        result = make(top, "build", "JOBS=2", user=65534)
        assert result.returncode == 0, result.stderr
        before = snapshot(top / "build")
        prefix = tmp_path / "prefix"
        result = make(top, "install", f"PREFIX={prefix}", "JOBS=2")
        assert result.returncode == 0, result.stderr
        assert "install_manifest" not in before and (top / "build/default/install_manifest.txt").is_file()
        assert sorted(installed(prefix)) == ["bin/keldrow", "share/bash-completion/completions/keldrow",
                                             "share/zsh/site-functions/_keldrow"]
        assert (build_steps(result.stderr), announced(result.stderr)) == ([], []), result.stderr
        after = snapshot(top / "build")
        # Only ninja's log has one more line (its glob re-check), and cmake
        # lists what it installed; every file is still the user's.
        changed = {path for path in before if before[path] != after.get(path)}
        assert changed <= {"default", "default/.ninja_log"}, sorted(changed)
        assert set(after) - set(before) == {"default/install_manifest.txt"}
        assert {state[:2] for state in after.values()} == {(65534, 65534)}
        # The user builds on, and installs into a prefix of their own.
        edit(top, "src/Help.h", "the first help", "the second help")
        result = make(top, "install", f"PREFIX={directory / 'prefix'}", "JOBS=2", user=65534)
        assert result.returncode == 0, result.stderr
        assert help_of(directory / "prefix/bin/keldrow") == "the second help\n"
    finally:
        shutil.rmtree(directory, ignore_errors=True)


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


# Each stage with a build that fails, and the closing line: the other stages
# ran all the same.
@pytest.mark.parametrize("stage, preset, closing", [
    ("test-plain", "default", "make test: 2 passed, 0 failed, 1 build failed (test-plain build failed; "
                              "test-sanitize 1 tests passed, 0 failed; test-fuzz 1 fuzz targets passed, 0 failed)"),
    ("test-sanitize", "sanitize", "make test: 3 passed, 1 failed, 1 build failed (test-plain 2 tests passed, "
                                  "1 failed; test-sanitize build failed; test-fuzz 1 fuzz targets passed, 0 failed)"),
    ("test-fuzz", "fuzz", "make test: 3 passed, 1 failed, 1 build failed (test-plain 2 tests passed, 1 failed; "
                          "test-sanitize 1 tests passed, 0 failed; test-fuzz build failed)"),
])
def test_a_stage_whose_build_failed_is_named_with_the_file_of_the_builds_output(test_top, stage, preset, closing):
    (test_top / f"broken-{preset}").touch()
    result = make(test_top, "test")
    assert result.returncode != 0
    lines = result.stdout.splitlines()
    assert lines[-1] == closing
    short = stage.removeprefix("test-")
    assert f"FAILED {stage} build: build/test-results/{short}-build.log" in lines[-3:-1], lines[-3:]
    log = (test_top / "build" / "test-results" / f"{short}-build.log").read_text()
    assert "src/main.cpp:3:1: error: expected ';' before '}' token" in log
