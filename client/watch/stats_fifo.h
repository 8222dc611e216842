// The statistics FIFO writer.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kFifoRecordSize = 2048;
inline constexpr char kStatsFifoPath[] = "/tmp/tevra_l3vpn_fifoserver";

extern pthread_t g_namedpipeid;  // most recently started FIFO writer
// Stop flag of the FIFO writers: set on SIGTSTP, never cleared by the daemon.
extern std::atomic<int> g_vpnExit;

// Thread body: the FIFO writer.
void* vpnc_writepipe(void*);

// The 2048-byte FIFO record.
void build_fifo_record(uint64_t byte_in, uint64_t byte_out, char (&out)[kFifoRecordSize]);
// One pass of the FIFO writer on `path`: bytes written, or -1 when the path
// is no FIFO (symbolic links are not followed) or the write failed.
int fifo_writer_pass(const char* path);

// Unit tests only: the stop flag cleared again.
void stats_fifo_reset_for_test();
