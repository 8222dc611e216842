// The daemon's fixed files that vpnc_launch names to its user too: the
// administrator's trust file and the one-daemon lock.
#pragma once

inline constexpr char kTrustedGatewaysFile[] = "/etc/tevra_vpn/trusted-gateways";

// The folder and every folder above it must be root's alone. macOS gives
// /var/run to the daemon group as well (0775), so the lock lives in /var/db
// there (root:wheel, 0755); Linux's /var/run (/run) is root's alone.
#if defined(__APPLE__)
inline constexpr char kDaemonLockFolder[] = "/var/db";
inline constexpr char kDaemonLockPath[] = "/var/db/vpnc_daemon.lock";
#else
inline constexpr char kDaemonLockFolder[] = "/var/run";
inline constexpr char kDaemonLockPath[] = "/var/run/vpnc_daemon.lock";
#endif
inline constexpr char kDaemonLockName[] = "vpnc_daemon.lock";
