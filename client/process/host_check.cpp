/*
 * Checks that each fixed-path tool is an executable regular file, and words the start's refusal
 * when one is not.
 */
#include "client/process/host_check.h"

#include <sys/stat.h>
#include <unistd.h>

std::string first_missing_tool(std::span<const char* const> paths) {
  for (const char* path : paths) {
    struct stat st {};
    // A dangling link fails stat and so counts as missing.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || access(path, X_OK) != 0) return path;
  }
  return {};
}

std::string missing_tool_refusal(const std::string& path) {
  std::string line = "the macOS tool " + path + " is missing; not started";
#if !defined(__APPLE__)
  line += " (on Linux a session runs inside the test host: bash scripts/try.sh)";
#endif
  return line;
}
