// Host-private: object bookkeeping shared by objects and containers.
#pragma once

#include "corvane/object.h"

namespace corvane {

// Objects (containers included) that are still alive.
long objects_live(void);

// Allocates an object like __cvo_alloc but without the injected-failure check (the caller has
// made it); NULL when memory is exhausted.
void *object_alloc_unchecked(size_t size, cvo_destructor_fn destructor);

}  // namespace corvane
