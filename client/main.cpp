/*
 * Hands the process's arguments to vpnc_main and returns its exit status.
 */
#include "client/process/vpn_client.h"

int main(int argc, char** argv) { return vpnc_main(argc, argv); }
