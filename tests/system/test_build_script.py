"""scripts/build.sh: the build kind picks the folder, the job count reaches
ninja, a bad job count or argument is refused before anything builds. cmake
and ninja are stand-ins that record how they were called.
scripts/check-boundary.sh: an include that runs back up, or a Linux-only call
in client/, fails the check, which names the file and line."""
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


# scripts/check-boundary.sh on a small tree that keeps every boundary, then
# with one file that breaks one: the check fails and names that file and line.
BOUNDARY_TREE = {
    "client/session/transport.cpp": '#include "client/session/transport.h"\n#include "client/process/log.h"\n',
    "client/session/tls_methods.cpp": '#include "client/session/transport.h"\n',
    "client/session/http_reply.cpp": '#include "client/session/tls_methods.h"\n#include "client/session/transport.h"\n',
    "client/session/ntlm.cpp": '#include "client/session/tls_methods.h"\n',
    "client/session/proxy_traversal.cpp": ('#include "client/session/handler_table.h"\n'
                                           '#include "client/session/base64.h"\n'
                                           '#include "client/session/http_reply.h"\n'),
    "client/session/gateway_conn.cpp": ('#include "client/session/gateway_trust.h"\n'
                                        '#include "client/session/proxy_traversal.h"\n'),
    "client/session/logout.cpp": '#include "client/session/gateway_conn.h"\n',
    "client/session/controller.cpp": '#include "client/session/logout.h"\n#include "client/hostnet/hostnet_ops.h"\n',
    "client/proxy/pac.cpp": '#include "client/hostnet/netservice.h"\n#include "platform/sysconfig.h"\n',
    "client/records/config_records.cpp": '#include "client/process/log.h"\n#include "common/launch_wire.h"\n',
    "client/process/vpn_client.cpp": '#include "client/launcher/launcher_channel.h"\n#include "client/session/controller.h"\n',
    "client/process/command_runner.cpp": '#include "client/process/end_deadline.h"\n#include "client/process/log.h"\n',
    "platform/route_dump.cpp": '#include "common/unique_fd.h"\n',
    "common/launch_wire.cpp": '#include "common/launch_wire.h"\n#include <cstdio>\n',
    "launch/main.cpp": '#include "common/launch_wire.h"\n#include "launch/front.h"\n#include <cstdio>\n',
}


@pytest.mark.parametrize("path, text", [
    (None, None),
    ("client/session/transport.h", '#pragma once\n#include "client/session/http_reply.h"\n'),
    ("client/session/http_reply.cpp", '#include "client/session/tls_methods.h"\n#include "client/session/gateway_conn.h"\n'),
    ("client/session/ntlm.h", '#pragma once\n#include "client/session/proxy_traversal.h"\n'),
    ("client/session/gateway_conn.cpp", '// x\n#include "client/session/controller.h"\n'),
    ("platform/utun.cpp", '// x\n#include "client/process/log.h"\n'),
    ("common/host_name.h", '#pragma once\n#include "platform/fd_ops.h"\n'),
    ("launch/owner.cpp", '#include "common/host_name.h"\n#include "client/records/session_record.h"\n'),
    ("client/hostnet/routes.cpp", '// x\n  #  include "client/session/tunnel_ops.h"\n'),
    ("client/proxy/pac.cpp", '#include "client/hostnet/netservice.h"\n#include "client/launcher/launcher_send.h"\n'),
    ("client/guarded/trust_list.cpp", '// x\n#include "client/watch/watchdog.h"\n'),
    ("client/records/route_entry.h", '#pragma once\n#include "client/hostnet/routes.h"\n'),
    ("client/process/end_deadline.cpp", '// x\n#include "client/session/controller.h"\n'),
    ("client/watch/watchdog.cpp", '// x\nint w() { return epoll_create1(0); }\n'),
])
def test_boundary_check_names_the_include_that_runs_back_up(tmp_path, path, text):
    tree = dict(BOUNDARY_TREE)
    if path:
        tree[path] = text
    for name, body in tree.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(body)
    r = subprocess.run(["bash", str(REPO / "scripts" / "check-boundary.sh"), str(tmp_path)],
                       capture_output=True, text=True, timeout=30)
    named = [line for line in r.stdout.splitlines() if line.startswith(tuple(BOUNDARY_TREE) + (str(path),))]
    if path is None:
        assert r.returncode == 0, r.stdout + r.stderr
        assert named == [], r.stdout
    else:
        assert r.returncode == 1, r.stdout + r.stderr
        assert named and all(line.startswith(f"{path}:2:") for line in named), r.stdout
