"""Shared fixtures of the end-to-end suite: the real keldrow binary, run as a
user would, with a home directory and working directory of its own."""

import os
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

import pytest


def keldrow_binary() -> str:
    binary = os.environ.get("KELDROW_BIN")
    if not binary:
        pytest.exit("KELDROW_BIN must name the keldrow binary", returncode=2)
    return binary


@dataclass
class Keldrow:
    home: Path
    workdir: Path
    env: dict = field(default_factory=dict)

    @property
    def cli_home(self) -> Path:
        return self.home / ".keldrow-cli"

    def run(self, *args, input=None, env=None, timeout=60, cwd=None):
        environment = {
            "HOME": str(self.home),
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
        }
        environment.update(self.env)
        if env:
            environment.update(env)
        return subprocess.run(
            [keldrow_binary(), *args],
            input=input,
            capture_output=True,
            text=True,
            env=environment,
            cwd=cwd or self.workdir,
            timeout=timeout,
        )


@pytest.fixture
def keldrow(tmp_path) -> Keldrow:
    home = tmp_path / "home"
    workdir = tmp_path / "work"
    home.mkdir()
    workdir.mkdir()
    return Keldrow(home=home, workdir=workdir)
