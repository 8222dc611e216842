// The gateway's host-name map in /etc/hosts, and the host's own file put
// back.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "client/records/config_records.h"

int setHostMap(_VPN_HOST_MAP_LIST_* list);
int restoreHostMap();

// Test seam: prefix put before the /etc paths of the host map ("" by default).
void hostnet_set_root(const char* prefix);
// `text` (a hosts file) without the lines `lines` names, each matched whole
// and taken once, the first still there; every other line stays as it was.
// `*removed` counts the lines taken.
std::string hosts_without_lines(const std::string& text, const std::vector<std::string>& lines, size_t* removed);

// The next start: what a run that ended without its teardown left, taken
// back from its record's section with the rules of every end, each item
// logged (change_record.h).
void hosts_take_back(const std::vector<std::string>& lines);
