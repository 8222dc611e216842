#include "client/guarded/path_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace {

// A private tree: one folder everyone may enter, one only its owner may, one
// others may only pass through. The walk's check lets others in: folders
// down to the tree's base are the test machine's, not looked at.
class PathWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/path_walk_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
    folder("pub", 0755);
    folder("secret", 0700);
    folder("search", 0711);
    file("pub/me.pac", "public-text");
    file("secret/me.pac", "secret-text");
    file("search/me.pac", "search-only-text");
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  void folder(const std::string& name, mode_t mode) {
    std::filesystem::create_directories(at(name));
    ASSERT_EQ(chmod(at(name).c_str(), mode), 0);
  }
  void file(const std::string& name, const std::string& text) {
    std::ofstream(at(name), std::ios::binary) << text;
    ASSERT_EQ(chmod(at(name).c_str(), 0644), 0);
  }
  void link(const std::string& name, const std::string& target) {
    ASSERT_EQ(symlink(target.c_str(), at(name).c_str()), 0) << name;
  }
  std::string at(const std::string& name) const { return base_ + "/" + name; }

  path_walk_outcome walk(const std::string& name) {
    checked.clear();
    return path_walk(at(name), [this](int fd, const std::string& real) {
      checked.push_back(real);
      if (base_.compare(0, real.size(), real) == 0) return true;
      struct stat st {};
      return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH);
    });
  }
  static std::string text_of(int fd) {
    std::string text;
    char piece[256];
    for (ssize_t got; (got = read(fd, piece, sizeof piece)) > 0;) text.append(piece, static_cast<std::size_t>(got));
    return text;
  }

  std::string base_;
  std::vector<std::string> checked;  // the folders the check was asked about
};

TEST_F(PathWalk, FoldersAndLinksOnThePath) {
  folder("other/deep", 0755);
  file("other/me.pac", "other-text");
  ASSERT_EQ(mkfifo(at("pub/fifo").c_str(), 0644), 0);
  link("rel", "pub");
  link("abs", at("pub"));
  link("pub/file.pac", "me.pac");
  link("pub/up", at("other/deep"));
  link("priv", "secret");
  link("pub/fifo-link", "fifo");
  link("loop1", "loop2");
  link("loop2", "./loop1");
  link("dangling", "nowhere");
  // A chain: c0 -> c1 -> ... -> c40 -> pub, so c1 takes 40 links, c0 41.
  for (int i = 0; i < 41; ++i) link("c" + std::to_string(i), i == 40 ? "pub" : "c" + std::to_string(i + 1));
  // One link whose target alone holds more names than a walk takes.
  std::string many;
  for (int i = 0; i < kPathWalkNameLimit / 2; ++i) many += "pub/../";
  link("many", many + "pub/me.pac");
  constexpr auto opened = path_walk_result::opened, unopened = path_walk_result::unopened,
                 refused = path_walk_result::refused;
  using why = path_walk_why;
  struct row {
    const char* path;
    path_walk_result result;
    path_walk_why why;
    const char* real;  // below the base: the file opened, or the folder refused
    const char* text;  // what the opened file holds ("" for a folder or a FIFO)
  };
  const row rows[] = {
      {"pub/me.pac", opened, why::none, "pub/me.pac", "public-text"},
      {".//pub/./me.pac", opened, why::none, "pub/me.pac", "public-text"},
      {"rel/me.pac", opened, why::none, "pub/me.pac", "public-text"},
      {"abs/me.pac", opened, why::none, "pub/me.pac", "public-text"},
      {"pub/file.pac", opened, why::none, "pub/me.pac", "public-text"},
      // ".." after a link leaves the folder the link led to, not the link's.
      {"pub/up/../me.pac", opened, why::none, "other/me.pac", "other-text"},
      {"search/me.pac", opened, why::none, "search/me.pac", "search-only-text"},
      {"c1/me.pac", opened, why::none, "pub/me.pac", "public-text"},
      // Opened without blocking: a FIFO behind a link cannot hold the walk.
      {"pub/fifo-link", opened, why::none, "pub/fifo", ""},
      // A walk that ends on a folder hands that folder back.
      {"pub/..", opened, why::none, "", ""},
      {"secret/me.pac", refused, why::folder, "secret", nullptr},
      {"priv/me.pac", refused, why::folder, "secret", nullptr},
      {"secret/../pub/me.pac", refused, why::folder, "secret", nullptr},
      {"loop1", unopened, why::links, nullptr, nullptr},
      {"c0/me.pac", unopened, why::links, nullptr, nullptr},
      {"many", unopened, why::names, nullptr, nullptr},
      {"dangling", unopened, why::unreachable, nullptr, nullptr},
      {"pub/me.pac/", unopened, why::unreachable, nullptr, nullptr},
      {"pub/missing.pac", unopened, why::unreachable, nullptr, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    path_walk_outcome got = walk(r.path);
    EXPECT_EQ(got.result, r.result);
    EXPECT_EQ(got.why, r.why);
    EXPECT_EQ(got.fd.get() >= 0, r.result == opened);
    if (r.real) {
      EXPECT_EQ(got.real, *r.real ? at(r.real) : base_);
    }
    if (r.text) {
      EXPECT_EQ(text_of(got.fd.get()), r.text);
    }
  }
  EXPECT_EQ(path_walk("pub/me.pac", [](int, const std::string&) { return true; }).why, path_walk_why::not_absolute);
}

TEST_F(PathWalk, EveryFolderEnteredIsCheckedAgainAfterDotDotAndAbsoluteLinks) {
  folder("pub/inner", 0755);
  link("pub/inner/back", at("pub"));
  ASSERT_EQ(walk("pub/inner/../inner/back/me.pac").result, path_walk_result::opened);
  EXPECT_EQ(checked, (std::vector<std::string>{"/", "/tmp", base_, at("pub"), at("pub/inner"), at("pub"),
                                               at("pub/inner"), "/", "/tmp", base_, at("pub")}));
}

// A user swaps a link between a file in their closed folder and a public
// file while the daemon walks to it: what was opened is always what was
// checked.
TEST_F(PathWalk, SwappedLinkNeverOpensTheClosedFolder) {
  link("swapped.pac", at("pub/me.pac"));
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string tmp = at("swapping"), name = at("swapped.pac");
    for (long i = 0; !stop; ++i) {
      const std::string target = at(i % 2 ? "secret/me.pac" : "pub/me.pac");
      unlink(tmp.c_str());
      if (symlink(target.c_str(), tmp.c_str()) == 0 && rename(tmp.c_str(), name.c_str()) == 0) ++swaps;
    }
  });
  long secret = 0, pub = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (long i = 0; (i < 5000 || swaps < 2000) && std::chrono::steady_clock::now() < until; ++i) {
    path_walk_outcome got = walk("swapped.pac");
    if (got.result == path_walk_result::opened) ++(text_of(got.fd.get()) == "secret-text" ? secret : pub);
  }
  stop = true;
  swapper.join();
  EXPECT_GE(swaps, 2000);
  EXPECT_EQ(secret, 0);
  EXPECT_GT(pub, 0);
}

// The descriptors open now.
std::set<int> open_fds() {
  std::set<int> fds;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return fds;
  for (dirent* e; (e = readdir(d)) != nullptr;)
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  const int own = dirfd(d);
  closedir(d);
  fds.erase(own);
  return fds;
}

// A deep tree is walked with a few descriptors, and one past the bound on
// names is refused, not walked until the process runs out of descriptors.
TEST_F(PathWalk, DeepTreeTakesFewDescriptorsAndHasABound) {
  std::string deep;
  for (int i = 0; i < kPathWalkNameLimit + 40; ++i) deep += "d/";
  folder(deep, 0755);
  const std::string within = deep.substr(0, 2 * (kPathWalkNameLimit - 40));
  file(within + "me.pac", "deep-text");
  file(deep + "me.pac", "too-deep-text");

  // Leave exactly four descriptors free below the limit.
  const std::set<int> fds = open_fds();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlim_t limit = 0;
  for (int spare = 0; spare < 4; ++limit) spare += !fds.count(static_cast<int>(limit));
  rlimit low = old;
  low.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  path_walk_outcome ok = walk(within + "me.pac");
  path_walk_outcome too_deep = walk(deep + "me.pac");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);

  EXPECT_EQ(ok.result, path_walk_result::opened);
  EXPECT_EQ(text_of(ok.fd.get()), "deep-text");
  EXPECT_EQ(too_deep.result, path_walk_result::unopened);
  EXPECT_EQ(too_deep.why, path_walk_why::names);
  ok.fd.reset();
  EXPECT_EQ(open_fds(), fds);
}

TEST_F(PathWalk, SizedReadTakesOnlyWhatFstatSays) {
  file("exact", "twelve bytes");
  file("empty", "");
  file("big", std::string(100, 'x'));
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  unique_fd pipe_in(pipe_fds[0]), pipe_out(pipe_fds[1]);
  ASSERT_EQ(write(pipe_out.get(), "piped", 5), 5);
  pipe_out.reset();
  struct row {
    const char* name;
    unique_fd fd;
    sized_read result;
    const char* text;
  };
  row rows[] = {
      {"exact", unique_fd(open(at("exact").c_str(), O_RDONLY)), sized_read::read, "twelve bytes"},
      {"empty", unique_fd(open(at("empty").c_str(), O_RDONLY)), sized_read::read, ""},
      {"over the cap", unique_fd(open(at("big").c_str(), O_RDONLY)), sized_read::too_large, nullptr},
      // Size 0 by fstat, content when read.
      {"/proc/self/maps", unique_fd(open("/proc/self/maps", O_RDONLY)), sized_read::size_differs, nullptr},
      {"pipe", std::move(pipe_in), sized_read::size_differs, nullptr},
      {"closed", unique_fd(), sized_read::failed, nullptr},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string out = "untouched";
    EXPECT_EQ(read_sized_file(r.fd.get(), 99, &out), r.result);
    EXPECT_EQ(out, r.text ? r.text : "untouched");
  }
}

}  // namespace
