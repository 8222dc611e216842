// The statistics FIFO writer: a record of the byte counts every 2 s for
// whoever reads the FIFO.
#include "client/watch/stats_fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "client/process/log.h"
#include "client/session/relay.h"

namespace {
constexpr const char kLogModule[] = "vpn_client";
// Lines logged by helpers carry the name of the operation they belong to.
#define LOG_AS(op, ...) vpn_log(kLogModule, __LINE__, op, __VA_ARGS__)
}  // namespace

pthread_t g_namedpipeid{};
std::atomic<int> g_vpnExit{0};

void stats_fifo_reset_for_test() { g_vpnExit.store(0); }

void build_fifo_record(uint64_t byte_in, uint64_t byte_out, char (&out)[kFifoRecordSize]) {
  std::memset(out, 0, sizeof out);
  snprintf(out, sizeof out, "byte in:%" PRIu64 ", byte out:%" PRIu64, byte_in, byte_out);
}

int fifo_writer_pass(const char* path) {
  int fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd == -1) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    LOG_AS("vpnc_writepipe", "%s is not a fifo", path);
    close(fd);
    return -1;
  }
  char record[kFifoRecordSize];
  build_fifo_record(g_byte_in.load(), g_byte_out.load(), record);
  ssize_t n = write(fd, record, sizeof record);
  int err = errno;
  if (n >= 0) {
    LOG_AS("vpnc_writepipe", "real write num is %d, %s", static_cast<int>(n), record);
  } else if (err == EAGAIN) {
    LOG_AS("vpnc_writepipe", "write to fifo error; try later");
  }
  close(fd);
  return n < 0 ? -1 : static_cast<int>(n);
}

void* vpnc_writepipe(void*) {
  while (g_vpnExit.load() == 0) {
    fifo_writer_pass(kStatsFifoPath);
    sleep(2);
  }
  return nullptr;
}
