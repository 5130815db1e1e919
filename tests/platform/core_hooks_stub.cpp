// The load and unload hooks that the core implements, recorded for the tests.
#include "core_hooks_stub.h"

#include "platform/linux/posix_internal.h"
#include "platform/platform.h"

namespace mirdaflux {
namespace {
test::HookRecord record;
}  // namespace

const test::HookRecord& test::Hooks() { return record; }

void OnLibraryLoad() {
  ++record.load_calls;
  record.counts_at_load = platform::ProcessCounts() != nullptr;
  record.token_at_load = platform::LivenessToken() != 0;
}

bool OnLibraryUnload() { return true; }

void OnProcessForked() {}

}  // namespace mirdaflux
