// The process-wide locks: the controller's mutex and the connection lock,
// taken in that order by every thread. Every other piece of state lives in
// the module that writes it.
#include "client/process/globals.h"

#include <pthread.h>

pthread_mutex_t mutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
std::mutex g_conn_lock;
