// Tunnel operations the other modules call: the utun device and its
// addressing, the legacy tun device, and the relay's hooks for the main loop
// and the controller. Declares nothing itself.
#pragma once
#include "client/session/legacy_tun.h"
#include "client/session/relay.h"
#include "client/session/tunnel_bringup.h"
