// What both benchmarks share.
#include "bench_common.h"

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "shared/layout.h"

namespace mirdaflux::bench {

// Clock, median, library loading and clean-up helpers for the benchmark programs. Library's
// pointers may be called only after Load returns true, and RemoveSharedObjects belongs after the
// clients have ended.
double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Sorting touched only the by-value copy; four values give index 2, the third smallest.
  return v[v.size() / 2];
}

bool Library::Load(std::string* error) {
  // RTLD_NOW makes unresolved symbols fail here, not in a timed call. The handle is never closed,
  // so the pointers stay valid.
  void* library = dlopen(MIRDAFLUX_LIBRARY, RTLD_NOW);
  if (library == nullptr) {
    *error = dlerror();
    return false;
  }
  open = reinterpret_cast<decltype(&SrvOpen)>(dlsym(library, "SrvOpen"));
  close = reinterpret_cast<decltype(&SrvClose)>(dlsym(library, "SrvClose"));
  send_receive = reinterpret_cast<decltype(&SrvSendReceive)>(dlsym(library, "SrvSendReceive"));
  lock = reinterpret_cast<decltype(&SrvLock)>(dlsym(library, "SrvLock"));
  unlock = reinterpret_cast<decltype(&SrvUnlock)>(dlsym(library, "SrvUnlock"));
  if (open == nullptr || close == nullptr || send_receive == nullptr || lock == nullptr ||
      unlock == nullptr) {
    *error = std::string(MIRDAFLUX_LIBRARY) + ": a function is missing";
    return false;
  }
  return true;
}

void RemoveSharedObjects(const std::string& ns) {
  for (const char* object : {layout::kSlotRegionName, layout::kSectionName}) {
    char name[128];
    if (layout::UserObjectName(geteuid(), ns.c_str(), object, name, sizeof name)) {
      // The result is ignored, so an object that was never created is passed over.
      unlink((std::string(layout::kShmDirectory) + name).c_str());
    }
  }
}

}  // namespace mirdaflux::bench
