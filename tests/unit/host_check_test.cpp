/*
 * Tests first_missing_tool, which reports the first listed path that is not a usable executable,
 * and missing_tool_refusal, which builds the one-line message naming it. The fixture fills a fresh
 * temporary folder with two executables of different modes, a non-executable file, a directory, a
 * link to a tool and a dangling link. Each case turns names into full paths and compares the
 * returned path, stripped of the folder prefix, with the name expected, or with empty when every
 * tool stands.
 */
#include "client/process/host_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A folder of would-be tools, one of each kind the check must tell apart.
class HostCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/host_check_XXXXXX";
    // mkdtemp rewrites the template in place, so tmpl then holds the real folder path.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    file("tool", 0755);
    file("tool2", 0700);
    file("not-executable", 0644);
    std::filesystem::create_directory(at("folder"));
    ASSERT_EQ(symlink(at("tool").c_str(), at("link").c_str()), 0);
    ASSERT_EQ(symlink(at("gone").c_str(), at("dangling").c_str()), 0);
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  void file(const std::string& name, mode_t mode) {
    std::ofstream(at(name)) << "#!/bin/sh\n";
    // The mode is set after writing so the file's final bits do not depend on the umask.
    ASSERT_EQ(chmod(at(name).c_str(), mode), 0);
  }
  std::string at(const std::string& name) const { return base_ + "/" + name; }

  // paths must outlive raw, whose pointers point into its strings; cutting base_ plus the slash
  // turns the full path back into the bare name.
  std::string missing(const std::vector<std::string>& names) {
    std::vector<std::string> paths;
    for (const auto& n : names) paths.push_back(at(n));
    std::vector<const char*> raw;
    for (const auto& p : paths) raw.push_back(p.c_str());
    const std::string found = first_missing_tool(raw);
    return found.empty() ? "" : found.substr(base_.size() + 1);
  }

  std::string base_;
};

// A link to a tool passes, while a non-executable file, a directory, a missing name or a dangling
// link fails. With two failures the earlier one in the list is named.
TEST_F(HostCheck, NamesTheFirstToolThatDoesNotStand) {
  const struct {
    std::vector<std::string> tools;
    std::string missing;
  } cases[] = {
      {{"tool", "tool2", "link"}, ""},  // a link to a tool is the tool (the test host's are links)
      {{}, ""},
      {{"tool", "absent"}, "absent"},
      {{"tool", "not-executable"}, "not-executable"},
      {{"folder"}, "folder"},
      {{"dangling", "absent"}, "dangling"},  // the first in order
  };
  for (const auto& c : cases) {
    std::string listed;
    for (const auto& t : c.tools) listed += t + " ";
    EXPECT_EQ(missing(c.tools), c.missing) << listed;
  }
}

// The message must stay on one line. Off Apple it also points to running the session inside the
// test host.
TEST(HostCheckLine, NamesTheToolAndOnLinuxTheTestHost) {
  const std::string line = missing_tool_refusal("/usr/sbin/networksetup");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("/usr/sbin/networksetup is missing; not started"), std::string::npos) << line;
#if !defined(__APPLE__)
  EXPECT_NE(line.find("on Linux a session runs inside the test host: bash scripts/try.sh"), std::string::npos)
      << line;
#endif
}

}  // namespace
