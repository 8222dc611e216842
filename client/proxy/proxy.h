// Proxy configuration as the session and the watchdogs reach it: the
// outside- and inside-proxy PAC files, the user's saved proxy settings and
// the proxy settings of the active network services. Declares nothing itself.
#pragma once
#include "client/proxy/inside_pac.h"
#include "client/proxy/outside_pac.h"
#include "client/proxy/saved_settings.h"
#include "client/proxy/service_proxy.h"
