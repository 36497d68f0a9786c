// Service discovery over mDNS. Every step runs with avlock held by the caller.
#pragma once

#include "corvane/lock.h"

extern cvn_mutex_t avlock;

// Whether discovery has its poll loop.
bool phone_discovery_running(void);
// The start step: the poll loop, its thread and the client ("Could not create Avahi client.\n"
// at error level when the client cannot be created, then discovery is stopped again).
void phone_discovery_start(void);
// The republish step: when the client runs, withdraw the service and publish it again under
// `service_name`.
void phone_discovery_republish(const char *service_name);
// The stop step: frees the group and the client and stops the thread.
void phone_discovery_stop(void);
