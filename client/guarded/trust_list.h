// The administrator's list of the gateways the daemon may talk to, and what
// counts as a gateway's host name. Below both the session (which checks a
// gateway against the list) and the package reader (which takes the name).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/daemon_files.h"
#include "common/host_name.h"

// Larger files are not read.
inline constexpr std::size_t kTrustedGatewaysCap = 64 * 1024;

// The administrator's trust file.
std::string trusted_gateways_path();

// The form names are compared in: lowercase, one trailing '.' dropped, an
// IPv6 address in its short form.
std::string canonical_host_name(std::string_view name);

// Entries of the trust file, one a line, "#" to the end of a line a comment:
// certificate digests (SHA-256 of the DER form: 64 hex digits, or 32 hex
// pairs joined by ':', either case) and host names, both kept in their
// compared forms (digests as 64 lowercase digits). A line that is neither is
// kept aside in `ignored`, with its number and text.
struct trusted_gateways {
  std::vector<std::string> names;
  std::vector<std::string> digests;
  struct ignored_line {
    std::size_t number;
    std::string text;
  };
  std::vector<ignored_line> ignored;
  bool lists_name(std::string_view name) const;
  bool lists_digest(std::string_view digest) const;
};
trusted_gateways parse_trusted_gateways(std::string_view text);
// The trust file's entries; none when it is missing or unreadable, or when
// it or a folder on its path is not root's or is writable by others (then
// the file is ignored, and that is logged). Each ignored line is logged,
// once for each content of the file.
trusted_gateways read_trusted_gateways();

// Test seam: the trust file's path (null: the built-in one). Nothing else
// (no environment, no package field) moves it.
void set_trusted_gateways_path_for_test(const char* path);
// Test seam: with a text, the list is read from it instead of the file
// (which a unit test cannot make root's on a path only root may change);
// null: from the file again.
void set_trusted_gateways_text_for_test(const char* text);
