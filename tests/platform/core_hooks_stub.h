// A stand-in for the core's load and unload hooks, so that the backend can be
// tested on its own: it records what the backend let it see.
#ifndef MIRDAFLUX_TESTS_PLATFORM_CORE_HOOKS_STUB_H_
#define MIRDAFLUX_TESTS_PLATFORM_CORE_HOOKS_STUB_H_

namespace mirdaflux::test {

struct HookRecord {
  int load_calls = 0;
  bool counts_at_load = false;  // the shared section was set up before the hook ran
  bool token_at_load = false;   // and this process had its liveness token
};

const HookRecord& Hooks();

}  // namespace mirdaflux::test

#endif  // MIRDAFLUX_TESTS_PLATFORM_CORE_HOOKS_STUB_H_
