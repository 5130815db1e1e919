// What both benchmarks share: the clock, medians, the library's functions
// loaded in a client process, and the removal of a run's shared objects.
#ifndef MIRDAFLUX_BENCH_BENCH_COMMON_H_
#define MIRDAFLUX_BENCH_BENCH_COMMON_H_

#include <string>
#include <vector>

#include "mirdaflux.h"

namespace mirdaflux::bench {

// CLOCK_MONOTONIC in seconds.
double Now();

// The middle value of `v` (the upper one of an even count); 0 when empty.
double Median(std::vector<double> v);

// The library's functions a client calls, through dlopen of the build's own
// library (MIRDAFLUX_LIBRARY), so that the process that drives a run never
// has it loaded and each client sees the namespace set for the run.
struct Library {
  decltype(&SrvOpen) open = nullptr;
  decltype(&SrvClose) close = nullptr;
  decltype(&SrvSendReceive) send_receive = nullptr;
  decltype(&SrvLock) lock = nullptr;
  decltype(&SrvUnlock) unlock = nullptr;

  // True when the library loaded and has every function; else says why in
  // `*error`.
  bool Load(std::string* error);
};

// Removes the library's named objects of namespace `ns` from /dev/shm once
// a run's clients have all ended (nothing else removes them).
void RemoveSharedObjects(const std::string& ns);

}  // namespace mirdaflux::bench

#endif  // MIRDAFLUX_BENCH_BENCH_COMMON_H_
