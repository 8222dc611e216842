/*
 * Tests the change record at three levels: the field and list escaping that keeps each line
 * splittable on blanks, the text format with its head, pid, named sections and end mark, and the
 * file that holds it. The file tests run as root only. Each works in a fresh folder under /run set
 * through change_record_set_folder and cleared again afterwards. They check that each put rewrites
 * the whole record with no work file left, that take sets aside anything failing its checks under
 * a dated name, and that a folder others may write to keeps no record at all.
 */
#include "client/process/change_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/unit/log_capture.h"

namespace {

// Each text must encode to a non-empty field free of blanks, tabs, line ends and commas, and
// decode back exactly. That includes the empty text, a lone percent sign and escapes that look
// encoded already.
TEST(RecordField, EveryTextComesBackAndNoFieldHoldsABlankOrALineEnd) {
  for (const std::string text : {"", "plain.text", "two words", "a,b", "100%", "%41", "line\nend", "tab\there",
                                 "caf\xc3\xa9", "-", "%"}) {
    const std::string f = record_field(text);
    EXPECT_EQ(f.find_first_of(" \n\t,"), std::string::npos) << f;
    EXPECT_FALSE(f.empty());
    EXPECT_EQ(record_unfield(f), text) << f;
  }
  using V = std::vector<std::string>;
  // Lists round-trip too, empty members included, and their encoding never holds a blank.
  for (const V& list : {V{}, V{"a"}, V{"a", "b c", "d,e"}, V{"", "x"}, V{"lan.test", ""}}) {
    const std::string f = record_list(list);
    EXPECT_EQ(f.find(' '), std::string::npos);
    EXPECT_EQ(record_unlist(f), list) << f;
  }
  // record_fields splits on blanks and decodes each field, so the encoded empty field comes back
  // as an empty string.
  EXPECT_EQ(record_fields("add " + record_field("x y") + " " + record_field("")), (V{"add", "x y", ""}));
}

TEST(ChangeRecordText, RoundTripAndEveryDamagedTextRefused) {
  change_record_data d;
  d.pid = 4242;
  d.sections["routes"] = {"session 0a000000 ff000000", "host 00000000 00000000"};
  d.sections["dns"] = {"dns SVC own 1 " + record_list({"10.77.0.53"}) + " -"};
  d.sections["empty"] = {};
  const std::string text = change_record_encode(d);
  change_record_data back;
  std::string why;
  ASSERT_TRUE(change_record_decode(text, &back, &why)) << why;
  EXPECT_EQ(back.pid, 4242);
  // A section with no lines does not survive encoding and decoding, so it is dropped before the
  // comparison.
  d.sections.erase("empty");
  EXPECT_EQ(back.sections, d.sections);

  // Every damaged text must be refused with a non-empty reason. The cases are truncation, a
  // missing end mark or final line end, a wrong head, a non-numeric pid, a line outside any
  // section, a repeated or malformed section name, and a control character.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"cut in the middle", text.substr(0, text.size() / 2)},
      {"without its end mark", text.substr(0, text.rfind("end"))},
      {"last line without a line end", text.substr(0, text.size() - 1)},
      {"another head", "some other file\npid 1\nend\n"},
      {"no pid", "vpnc_daemon change record 1\npid x\nend\n"},
      {"a line before any section", "vpnc_daemon change record 1\npid 3\nstray\nend\n"},
      {"a section twice", "vpnc_daemon change record 1\npid 3\nsection a\nx\nsection a\ny\nend\n"},
      {"a bad section name", "vpnc_daemon change record 1\npid 3\nsection A/b\nx\nend\n"},
      {"a control character", "vpnc_daemon change record 1\npid 3\nsection a\nx\ty\nend\n"},
  };
  for (const Case& c : cases) {
    change_record_data out;
    std::string w;
    EXPECT_FALSE(change_record_decode(c.text, &out, &w)) << c.what;
    EXPECT_FALSE(w.empty()) << c.what;
  }
}

// A folder of root's alone under /run, as the record's own would be.
class ChangeRecordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file checks require root's ownership, so the test skips otherwise. The folder is set to
    // 0755 so it passes the folder check wherever a record is expected.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    char tmpl[] = "/run/change_record_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    change_record_set_folder(dir_);
  }
  void TearDown() override {
    // The folder setting is cleared before the temporary folder is removed.
    change_record_set_folder("");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string path() const { return dir_ + "/" + kChangeRecordName; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

TEST_F(ChangeRecordFile, EachPutWritesTheWholeRecordAfreshRootOnlyAndTheEndRemovesIt) {
  change_record_put("arp", {"pin 10.77.0.1 en0 0:1:2:3:4:5"});
  change_record_put("routes", {"session a", "session b"});
  // Putting arp with no lines drops that section, so only routes remains in the file read back
  // below.
  change_record_put("arp", {});
  struct stat st {};
  ASSERT_EQ(lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(names(), std::vector<std::string>{kChangeRecordName});  // no work file left
  std::ifstream in(path());
  std::stringstream text;
  text << in.rdbuf();
  change_record_data d;
  std::string why;
  ASSERT_TRUE(change_record_decode(text.str(), &d, &why)) << why;
  EXPECT_EQ(d.pid, static_cast<long>(getpid()));
  EXPECT_EQ(d.sections, (std::map<std::string, std::vector<std::string>>{{"routes", {"session a", "session b"}}}));

  // take reads the record without removing it. After remove the folder is empty and take finds
  // none.
  change_record_data taken;
  EXPECT_EQ(change_record_take(&taken), record_found::read);
  EXPECT_EQ(taken.sections, d.sections);
  change_record_remove();
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(change_record_take(&taken), record_found::none);
}

// Whatever stands at the record's name and is not a record the daemon wrote
// is set aside under a dated name; nothing of it is taken.
TEST_F(ChangeRecordFile, ARecordFailingItsChecksIsSetAsideUnderADatedName) {
  const std::string good = "vpnc_daemon change record 1\npid 7\nsection arp\npin x\nend\n";
  auto write = [&](const std::string& text, mode_t mode) {
    std::ofstream(path()) << text;
    chmod(path().c_str(), mode);
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* why;
  } cases[] = {
      {"corrupt", [&] { write("vpnc_daemon change record 1\npid 7\nsection arp\npin", 0600); }, "has a last line"},
      {"a link", [&] { write(good, 0600); std::filesystem::rename(path(), dir_ + "/target");
                       symlink((dir_ + "/target").c_str(), path().c_str()); }, "is a link"},
      {"of another owner", [&] { write(good, 0600); ASSERT_EQ(chown(path().c_str(), 1, 1), 0); },
       "is not root's or others may write to it"},
      {"writable by others", [&] { write(good, 0666); }, "is not root's or others may write to it"},
      {"with a second name", [&] { write(good, 0600); link(path().c_str(), (dir_ + "/other").c_str()); },
       "has another name"},
      {"a folder", [&] { mkdir(path().c_str(), 0700); }, "is not a regular file"},
  };
  // The folder is made afresh for each case, so a dated file from an earlier case cannot satisfy
  // this one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_);
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    c.make();
    LogCapture log;
    change_record_data d;
    // Every case must give set_aside with no sections read and nothing left at the record's name,
    // a link included, which is why symlink_status is used. It must also leave a file with the
    // .bad. suffix and a log line naming the reason and the new path.
    EXPECT_EQ(change_record_take(&d), record_found::set_aside);
    EXPECT_TRUE(d.sections.empty());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path())));
    bool dated = false;
    for (const std::string& n : names()) dated |= n.rfind(std::string(kChangeRecordName) + ".bad.", 0) == 0;
    EXPECT_TRUE(dated);
    EXPECT_TRUE(log.has("record of host changes left by an earlier run ")) << (log.lines.empty() ? "" : log.lines[0]);
    EXPECT_TRUE(log.has(c.why));
    EXPECT_TRUE(log.has(": set aside as " + dir_ + "/" + kChangeRecordName + ".bad."));
  }
}

// With the folder at mode 0777 neither put writes the file, and the refusal is logged only once
// for both.
TEST_F(ChangeRecordFile, AFolderOthersMayWriteToKeepsNoRecord) {
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  LogCapture log;
  change_record_put("arp", {"pin"});
  change_record_put("arp", {"pin", "again"});
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(log.count("record of the session's host changes not kept: folder " + dir_ +
                      " is not root's or others may write to it"),
            1u);
}
}  // namespace
