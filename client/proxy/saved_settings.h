// The user's proxy settings in force on the host, read from "scutil --proxy":
// the manual proxy of each enabled protocol, the PAC URL and the bypass list.
#pragma once
#include <string>

int getproxy(const char* host_key, const char* port_key, const char* enable_key, std::string* host_out,
             std::string* port_out);
void GetSavedUserProxyString(std::string* out);
int GetSavedUserProxyScriptFileName(std::string* out);
int getbypass(std::string* out);
// Starts one round of the readers above (one PAC file): once scutil has run
// past its bound in a round, the round's later readers do not start it again
// and answer as for a tool that ended badly.
void saved_settings_round_begin();

// Test seam: command line the scutil readers run (default "scutil --proxy\n").
void proxy_set_scutil_command(const char* cmd);
