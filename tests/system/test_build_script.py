"""scripts/build.sh: the build kind picks the folder, the job count reaches
ninja, a bad job count or argument is refused before anything builds. cmake
and ninja are stand-ins that record how they were called."""
from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


PROGRAMS = "vpnc_daemon vpnc_launch"


@pytest.mark.parametrize("args, env, status, ninja", [
    ([], {}, 0, f"-C build {PROGRAMS}"),                    # the two programs only
    (["--all"], {}, 0, "-C build"),                          # every target
    (["asan"], {}, 0, f"-C build-asan {PROGRAMS}"),
    (["tsan", "-j", "3", "--all"], {}, 0, "-C build-tsan -j 3"),
    (["-j2", "plain"], {}, 0, f"-C build -j 2 {PROGRAMS}"),
    (["--jobs", "4", "asan"], {}, 0, f"-C build-asan -j 4 {PROGRAMS}"),
    ([], {"JOBS": "5"}, 0, f"-C build -j 5 {PROGRAMS}"),
    (["-j", "6"], {"JOBS": "5"}, 0, f"-C build -j 6 {PROGRAMS}"),     # the option wins
    (["--target", "unit_tests", "--target", "tls_pipe"], {}, 0, "-C build unit_tests tls_pipe"),
    (["fuzz"], {}, 0, "-C build-fuzz fuzz_targets"),
    (["--all", "--target", "unit_tests"], {}, 2, None),
    (["--target"], {}, 2, None),
    (["--target", "-j"], {}, 2, None),
    (["-j", "0"], {}, 2, None),                           # ninja would read 0 as no limit
    (["-j", "x"], {}, 2, None),
    (["-j"], {}, 2, None),
    ([], {"JOBS": "-1"}, 2, None),
    (["debug"], {}, 2, None),
    (["plain", "asan"], {}, 2, None),
])
def test_build_script_kind_and_job_count(tmp_path, args, env, status, ninja):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "calls"
    for tool in ("cmake", "ninja"):
        stub = bin_dir / tool
        stub.write_text(f'#!/bin/sh\necho "{tool} $*" >> "{calls}"\n')
        stub.chmod(0o755)
    full_env = {"PATH": f"{bin_dir}:/usr/bin:/bin", **env}
    r = subprocess.run(["bash", str(REPO / "scripts" / "build.sh"), *args], env=full_env,
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == status, r.stderr
    recorded = calls.read_text().splitlines() if calls.exists() else []
    if ninja is None:
        assert recorded == [], recorded
        assert "usage: scripts/build.sh" in r.stderr
    else:
        assert recorded[-1] == f"ninja {ninja}", recorded
        assert recorded[0].startswith("cmake -S . -B " + ninja.split()[1] + " "), recorded
