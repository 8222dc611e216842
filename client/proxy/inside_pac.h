// The PAC file for the gateway's inside proxy (full tunnel, no outside
// proxy), and the download of the script the inside proxy names.
#pragma once
#include <string>

#include "client/records/session_record.h"

int generate_insideproxy_script(vpnc_session* s);
// The script the inside-proxy URL names, downloaded into memory; the copy
// kept on disk is written by the daemon itself and never read back.
int GetScriptFile(std::string* script, const char* url, vpnc_session* s);
// 1 nothing taken, 3 a script, 4 no script.
int directdownload(const char* url, std::string* script);
int proxydownload(const char* url, vpnc_session* s, std::string* script);
// The script with the first "FindProxyForURL" of each line overwritten by
// `new_name`, into *out. 1 when some line held the name, 0 otherwise.
int ChangeScriptFile(std::string* out, const std::string& script, const char* new_name);
void FindProxyHostInProxyString(std::string* out, const char* proxy_text, int depth);

// Test seams.
// Directory that stands for "/" for the files the generators read and write
// (empty: "/"). Command lines keep the host's own paths.
void proxy_set_file_root(const std::string& root);
std::string proxy_file_path(const char* host_path);
// Program run for downloads (default "/usr/bin/curl").
void proxy_set_curl_path(const char* path);
// Sleep between direct download attempts (default: one second).
void proxy_set_sleep_hook(void (*hook)(unsigned seconds));
