// The PAC file for a connection through an outside proxy: the gateway and
// the excluded networks through that proxy, the tunnel's networks direct,
// everything else as the user's own settings say.
#pragma once
#include <string>

#include "client/records/session_record.h"

int generate_outside_script_mac(vpnc_session* s, const char* dir);
int GenerateBypassScript(std::string* out, const std::string& bypass);
// True with the proxy text of a protocol value, false when it is refused.
bool SkipHttpOrHttpsString(const std::string& value, std::string* proxy);

// Reads the user's own PAC file at `path` (`url` names it in the log) into
// `out`: unopened when it cannot be reached, refused when a rule keeps it out.
enum class user_pac { read, unopened, refused };
user_pac read_user_pac(const std::string& path, const std::string& url, std::string* out);
