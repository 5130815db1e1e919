// The shared objects' names (object_name.h).
#include "shared/object_name.h"

#include <stdlib.h>
#include <unistd.h>

#include "shared/layout.h"

namespace mirdaflux::platform {

// Keys both the shared names and the ownership check to the effective uid, so the real uid plays
// no part.
bool SharedObjectName(const char* name, char* out, size_t out_size) {
  return layout::UserObjectName(geteuid(), getenv(layout::kNamespaceVariable), name, out, out_size);
}

bool TrustedObject(const struct stat& st) {
  // The mask keeps setuid, setgid and sticky bits, so 04600 fails just as 0640 does.
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0600 &&
         st.st_nlink == 1;
}

}  // namespace mirdaflux::platform
