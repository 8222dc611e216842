// One daemon per host: an exclusive lock on a root-only file, taken at start
// before anything else and held until the process is gone.
#pragma once
#include <string>

#include "common/daemon_files.h"

enum class daemon_lock_result {
  taken,    // this process holds the lock until it ends
  held,     // another daemon holds it
  refused,  // the folder or the file failed a check, or could not be used
};

struct daemon_lock_outcome {
  daemon_lock_result result = daemon_lock_result::refused;
  long holder_pid = 0;  // held: the running daemon's pid, 0 when unknown
  std::string why;      // refused: what failed, for the start's one line
};

// Takes the lock on `folder`/`name`. The folder is reached on descriptors
// with every folder on its path checked as the trust file's are (root's,
// no one else may write); the file is opened without following a link,
// made 0600 when missing, and must be a root-only regular file. The lock
// is a per-process record lock: no child of the daemon ever holds it, and
// it goes with the process however that ends. The holder's pid is written
// into the file for the next daemon's message.
daemon_lock_outcome take_daemon_lock(const std::string& folder = kDaemonLockFolder,
                                     const std::string& name = kDaemonLockName);
