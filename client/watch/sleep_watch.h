// The system sleep and wake watcher: asks for a reconnection once the
// machine has woken up. No path of the daemon starts it.
#pragma once
#include <cstdint>

#include "platform/power.h"

void* detect_sys_sleep_thread(void*);
void SleepCbk(void* refcon, io_service_t service, uint32_t message_type, void* message_argument);
extern io_connect_t root_port;
