// The process-wide locks.
#pragma once
#include <pthread.h>

#include <mutex>

extern pthread_mutex_t mutex;  // controller's mutex: error-checking, try-lock only
// Serialises every use and replacement of the TLS connection. Taken after
// the controller's mutex; no holder calls the controller.
extern std::mutex g_conn_lock;
