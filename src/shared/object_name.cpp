// The shared objects' names (object_name.h).
#include "shared/object_name.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace mirdaflux::platform {
namespace {

constexpr size_t kMaxNamespaceLength = 32;

bool ValidNamespace(const char* ns) {
  size_t length = strlen(ns);
  if (length == 0 || length > kMaxNamespaceLength) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = ns[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool SharedObjectName(const char* name, char* out, size_t out_size) {
  const char* ns = getenv("MIRDAFLUX_NAMESPACE");
  int length;
  unsigned euid = geteuid();
  if (ns == nullptr) {
    length = snprintf(out, out_size, "/u%u.%s", euid, name);
  } else if (ValidNamespace(ns)) {
    length = snprintf(out, out_size, "/u%u.%s.%s", euid, ns, name);
  } else {
    return false;
  }
  return length > 0 && static_cast<size_t>(length) < out_size;
}

bool TrustedObject(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0600 &&
         st.st_nlink == 1;
}

}  // namespace mirdaflux::platform
