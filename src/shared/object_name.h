// The names under which processes find the objects they share on this
// system (one set per user and, with MIRDAFLUX_NAMESPACE, per namespace), and
// which file under such a name is trusted. Used by the library when it opens
// the objects and by the tools that look at them, so both take the same ones.
#ifndef MIRDAFLUX_SHARED_OBJECT_NAME_H_
#define MIRDAFLUX_SHARED_OBJECT_NAME_H_

#include <stddef.h>
#include <sys/stat.h>

namespace mirdaflux::platform {

// Writes the shm name of `name` in this user's namespace ("/u<euid>.<Name>",
// or "/u<euid>.<ns>.<Name>" with MIRDAFLUX_NAMESPACE set) to `out`. False
// when MIRDAFLUX_NAMESPACE is set but not 1 to 32 of [A-Za-z0-9_-], or the
// name does not fit.
bool SharedObjectName(const char* name, char* out, size_t out_size);

// Whether the file that `st` describes may be taken for a shared object: only
// a regular file of this user, with mode 0600 and no other name, is ours. An
// object planted by another user, one that others could open, or a hard link
// to some other file is never used and never touched.
bool TrustedObject(const struct stat& st);

}  // namespace mirdaflux::platform

#endif  // MIRDAFLUX_SHARED_OBJECT_NAME_H_
