// Preloaded (LD_PRELOAD) into a process under test: a name server that never
// answers for names under ".stall", one that answers the loopback address
// for names under ".here", and the system's resolver for every other name.
// No name server is reachable where the tests run, and a fresh root may
// have no /etc/hosts (so not even "localhost"), so this is how a slow and a
// quick lookup of a name are made.
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>
#include <time.h>

namespace {

// A lookup of numbers only asks no name server, and so never stalls.
bool Under(const char* node, const addrinfo* hints, const char* suffix) {
  if (node == nullptr || (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0)) {
    return false;
  }
  const size_t n = strlen(node), k = strlen(suffix);
  return n > k && strcmp(node + n - k, suffix) == 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node,
                                                                  const char* service,
                                                                  const addrinfo* hints,
                                                                  addrinfo** res) {
  if (Under(node, hints, ".stall")) {
    // Longer than any bound under test; the process ends before it does.
    timespec left = {600, 0};
    while (nanosleep(&left, &left) != 0) {
    }
    return EAI_AGAIN;
  }
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(Under(node, hints, ".here") ? "127.0.0.1" : node, service, hints, res);
}
