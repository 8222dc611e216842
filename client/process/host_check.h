// Whether this host can carry a session at all: the macOS tools the daemon
// drives must stand at the fixed paths it runs them from. macOS ships every
// one of them, so there the check always passes. A Linux host lacks the
// macOS ones, and its own route and ifconfig take other arguments: a daemon
// run there would report a tunnel that the tools never set up as up. The
// test host puts its stand-ins at these very paths.
#pragma once
#include <span>
#include <string>

// The macOS-only tools come first: on Linux the line names one of them,
// never a route or ifconfig that a Linux package would seem to provide.
inline constexpr const char* kMacosToolPaths[] = {
    "/usr/sbin/networksetup", "/usr/sbin/scutil", "/usr/sbin/system_profiler",
    "/sbin/route",            "/sbin/ifconfig",   "/usr/sbin/arp",
};

// The first of `paths` that is not an executable regular file (a link is
// followed), or "" when every one stands.
std::string first_missing_tool(std::span<const char* const> paths = kMacosToolPaths);

// The start's refusal for a missing tool, one line without the program's
// name, naming the tool and (on Linux) where a session runs instead.
std::string missing_tool_refusal(const std::string& path);
