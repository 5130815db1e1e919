// The backend as a module that the test's helper processes load with dlopen
// and unload with dlclose; these entries reach its copy of the backend.
#include <stdint.h>

#include "core_hooks_stub.h"
#include "platform/linux/posix_internal.h"
#include "platform/platform.h"

namespace platform = mirdaflux::platform;

#define PROBE_API extern "C" __attribute__((visibility("default")))

PROBE_API int32_t* ProbeProcessCounts() { return platform::ProcessCounts(); }

PROBE_API uint32_t ProbeToken() { return platform::LivenessToken(); }

PROBE_API int ProbeLoadCalls() { return mirdaflux::test::Hooks().load_calls; }

PROBE_API int ProbeCountsAtLoad() { return mirdaflux::test::Hooks().counts_at_load; }

PROBE_API int ProbeWait(int32_t port, uint32_t timeout_ms) {
  return platform::WaitPortLock(platform::CreatePortLock(port), timeout_ms);
}
