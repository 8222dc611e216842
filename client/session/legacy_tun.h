// The older way to a tunnel device: a tun driver's character node, made with
// mknod when missing, and the driver's reload.
#pragma once
#include "client/records/session_record.h"

// Unit N of the /dev/tunN node the legacy tun device made; -1: none.
extern int tundev_created;

// get_tun_device: 0 for /dev/net/tun or /dev/tun0, N for /dev/tunN, -1 when
// none opens; it may make the node with mknod and then notes N in
// `tundev_created`.
int get_tun_device(vpnc_session* s);
// Addresses tun<unit> (client address, peer 1.1.1.1, MTU 1400) and makes
// `tunfd` non-blocking. Always 0.
int config_tun_ipaddr_mac(int unit, vpnc_session* s);
// Reloads the tun driver's kernel extension. Always 0.
int resetup_tun_device_mac();
// Makes the device node at `path` readable and writable by everybody
// (chmod through forknexec) when it is not already.
void checktunrwandchange(const char* path);
