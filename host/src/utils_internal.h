// Host-private: the host clock and random source that tests may take over.
#pragma once

#include <sys/time.h>

#include <functional>

namespace corvane {

// ---- clock ----
void clock_fix(struct timeval tv);
// Moves a fixed clock on; a real clock becomes fixed at now + seconds.
void clock_advance(long seconds);
void clock_real(void);

// ---- random source ----
void random_source_set(std::function<long()> source);
void random_source_seed(unsigned int seed);
void random_source_default(void);

}  // namespace corvane
