// The start's look at what a run that ended without its teardown left.
#pragma once

// Right after the one-daemon lock and before anything reads the host: the
// record a dead run left is taken back with the rules of every end (the
// teardown's order: host map, DNS, routes and default route, ARP pin, proxy
// settings), one log line per item and one summary line, and removed. A
// damaged record is set aside; the start goes on either way.
void take_back_dead_run();
