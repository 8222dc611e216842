"""system_profiler stand-in for the test host: prints the hardware overview
(SPHardwareDataType) with the hardware UUID from VPNC_HW_UUID (unset: a fixed
one; empty: no UUID line); other data types print nothing."""

import os

from macos_tools import ToolError

DEFAULT_HW_UUID = "5E0C4A1F-7B2D-4C3E-9A8B-1D2E3F405162"


def main(args):
    types = []
    i = 0
    while i < len(args):
        a = args[i]
        if a == "-detailLevel":
            if i + 1 >= len(args):
                raise ToolError("system_profiler: -detailLevel needs a value")
            i += 2
            continue
        if a.startswith("-"):
            raise ToolError(f"system_profiler: {a}: not handled by this stand-in")
        types.append(a)
        i += 1
    if types and "SPHardwareDataType" not in types:
        return 0
    uuid = os.environ.get("VPNC_HW_UUID", DEFAULT_HW_UUID)
    lines = ["Hardware:", "", "    Hardware Overview:", "",
             "      Model Name: Mac",
             "      Model Identifier: VirtualMac2,1",
             "      Memory: 4 GB",
             "      Serial Number (system): VPNCTESTHOST"]
    if uuid:
        lines.append(f"      Hardware UUID: {uuid}")
    lines.append("")
    print("\n".join(lines))
    return 0
