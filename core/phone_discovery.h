// Service discovery over mDNS. Every step runs with avlock held by the caller, which is never the
// discovery thread. (The lock order of the whole module is in docs/architecture.md.)
#pragma once

#include "scoped_lock.h"

extern phone_mutex avlock;

// Whether discovery has its poll loop.
bool phone_discovery_running(void) PHONE_REQUIRES(avlock);
// The start step: the poll loop, its thread and the client ("Could not create Avahi client.\n"
// at error level when the client cannot be created, then discovery is stopped again, so that the
// next start tries anew).
void phone_discovery_start(void) PHONE_REQUIRES(avlock);
// The republish step: when the client runs, withdraw the service and publish it again under
// `service_name` (which also starts the choice of another name anew after a collision).
void phone_discovery_republish(const char *service_name) PHONE_REQUIRES(avlock);
// The stop step: stops the thread, then frees the group, the client, the poll loop and its
// condition, whichever exist.
void phone_discovery_stop(void) PHONE_REQUIRES(avlock);
