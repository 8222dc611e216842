// Host network operations the session code calls: the route tool's runs, the
// tunnel routes, local access, the host map, the ARP pin, the route repair
// and restore, DNS and search domains, and the proxy settings. Declares
// nothing itself.
#pragma once
#include "client/hostnet/arp_pin.h"
#include "client/hostnet/dns_config.h"
#include "client/hostnet/host_map.h"
#include "client/hostnet/local_access.h"
#include "client/hostnet/route_monitor.h"
#include "client/hostnet/route_restore.h"
#include "client/hostnet/route_table.h"
#include "client/hostnet/search_domains.h"
#include "client/hostnet/tunnel_routes.h"
#include "client/proxy/outside_pac.h"
#include "client/proxy/service_proxy.h"
