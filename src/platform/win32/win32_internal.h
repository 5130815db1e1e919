// What the files of the Windows backend share beyond platform.h.
#ifndef MIRDAFLUX_PLATFORM_WIN32_WIN32_INTERNAL_H_
#define MIRDAFLUX_PLATFORM_WIN32_WIN32_INTERNAL_H_

namespace mirdaflux::platform {

// Called at DLL_PROCESS_DETACH: gives back each port lock that this process
// holds, as a holder that ended, so that whoever takes it next clears the
// line first. A process that goes on running without the library would
// otherwise keep the lock taken for as long as it lives.
void GiveBackLocksOfThisProcess();

}  // namespace mirdaflux::platform

#endif  // MIRDAFLUX_PLATFORM_WIN32_WIN32_INTERNAL_H_
