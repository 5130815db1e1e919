// The interface between the library and its line plug-in
// (libmirdaflux-line.so.0), the etcd client that ports shared with other
// hosts use (ports/line_lock.h). Plain C, so that the plug-in may be built
// apart; the library finds it with dlopen and asks it for its table.
//
// Every call takes a timeout in ms that bounds it whole (connections and
// answers), and on failure writes why into `error` (always terminated).
// A client is used by one thread at a time.
#ifndef MIRDAFLUX_PORTS_LINE_PLUGIN_H_
#define MIRDAFLUX_PORTS_LINE_PLUGIN_H_

#include <stddef.h>
#include <stdint.h>

extern "C" {

inline constexpr uint32_t kLinePluginVersion = 4;
inline constexpr const char kLinePluginFile[] = "libmirdaflux-line.so.0";
inline constexpr const char kLinePluginEntry[] = "MirdafluxLinePlugin";

// What the holder before this one left with the lock.
struct LinePrevious {
  int found;        // 0: no holder has had the line yet
  int released;     // 1: it gave the line back; 0: its lease ran out
  int64_t lease;    // its lease
  uint32_t due_ms;  // how long after a request its answer may still come
  int64_t ttl_ms;   // its lease's time-to-live
  char host[64];    // its name
};

struct LinePluginOps {
  uint32_t version;  // kLinePluginVersion
  // A client of the cluster at `endpoints` ("HOST:PORT[,HOST:PORT...]") for
  // the line `name`; null on failure. No request is made.
  void* (*open)(const char* endpoints, const char* name, char* error, size_t error_size);
  void (*close)(void* client);
  // Whether some member answers: 0, or -1.
  int (*probe)(void* client, uint32_t timeout_ms, char* error, size_t error_size);
  // A new lease of `ttl_s` seconds for host `host`: 0 with `*lease` and the
  // granted time-to-live in `*ttl_s_granted`, or -1.
  int (*grant)(void* client, int64_t ttl_s, const char* host, uint32_t timeout_ms, int64_t* lease,
               int64_t* ttl_s_granted, char* error, size_t error_size);
  // Renews `lease`: 0 with the time-to-live it now has in `*ttl_s` (0: the
  // lease is gone), or -1 when no answer came.
  int (*keepalive)(void* client, int64_t lease, uint32_t timeout_ms, int64_t* ttl_s, char* error,
                   size_t error_size);
  // Waits in line with `lease`, with plain KV requests: the host's own key
  // NAME/<lease hex> is put on the lease unless it is there, and the key
  // with the lowest create revision under NAME/ holds the line. `*revision`
  // is the create revision of the host's key as the host knows it (0: not
  // known, the key is made or read). An abandoned wait deletes nothing, so
  // the key (and the place in line) stays between waits. 0 held (the key
  // with `*revision` is the lowest), 1 not yet when the timeout came, -1 on
  // failure (also when the key of `*revision` is gone: `*revision` is 0
  // then).
  int (*lock)(void* client, int64_t lease, int64_t* revision, uint32_t timeout_ms, char* error,
              size_t error_size);
  // By the new holder: reads what the holder before it left (`*previous`)
  // and records itself (`host`, the answer that may be due after any of its
  // requests), in one step that happens only while its key of create
  // revision `revision` lives. 0, 1 when that key is gone, or -1.
  int (*take)(void* client, int64_t lease, int64_t revision, const char* host, uint32_t due_ms,
              int64_t ttl_ms, uint32_t timeout_ms, LinePrevious* previous, char* error,
              size_t error_size);
  // Gives the line back: marks the holder's record released and deletes its
  // key of create revision `revision`, in one step. 0 or -1.
  int (*release)(void* client, int64_t lease, int64_t revision, const char* host, uint32_t due_ms,
                 int64_t ttl_ms, uint32_t timeout_ms, char* error, size_t error_size);
  // Leaves the line without handing it on as released: deletes the key of
  // create revision `revision` (0: whichever it now has; a key another
  // request of this host makes later is then not touched). 0 or -1.
  int (*leave)(void* client, int64_t lease, int64_t revision, uint32_t timeout_ms, char* error,
               size_t error_size);
  // The hosts in line other than `lease`'s, in `*others`. 0 or -1.
  int (*waiting)(void* client, int64_t lease, uint32_t timeout_ms, uint32_t* others, char* error,
                 size_t error_size);
  // For the status view: the holder's host name and the hosts in line
  // after it, as "HOLDER WAITING..." in `out`. 0 or -1.
  int (*describe)(void* client, uint32_t timeout_ms, char* out, size_t out_size, char* error,
                  size_t error_size);
  // In the child of a fork: frees a client made before it, touching
  // nothing of the connection it shares with the parent.
  void (*forget)(void* client);
  // The requests the client has sent (tried on a member) so far.
  uint64_t (*requests)(void* client);
  // Ends `lease` and deletes its keys (a lease that has run out already
  // counts as revoked): 0 or -1.
  int (*revoke)(void* client, int64_t lease, uint32_t timeout_ms, char* error, size_t error_size);
};

typedef const LinePluginOps* (*LinePluginEntry)(void);
}

#if !defined(_WIN32)
#include <dlfcn.h>
#include <stdio.h>

// Loads the plug-in and returns its table: from `directory` first (where
// the library lies; a sanitizer's dlopen is not the caller and would not
// look at the library's run path), then by the loader's search. Null with
// the cause in `why` (always terminated). Kept loaded.
inline const LinePluginOps* LoadLinePlugin(const char* directory, char* why, size_t why_size) {
  void* plugin = nullptr;
  char path[4096];
  if (directory != nullptr && directory[0] != '\0' &&
      snprintf(path, sizeof path, "%s/%s", directory, kLinePluginFile) <
          static_cast<int>(sizeof path)) {
    plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  }
  if (plugin == nullptr) plugin = dlopen(kLinePluginFile, RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    snprintf(why, why_size, "the line plug-in %s could not be loaded: %s", kLinePluginFile,
             dlerror());
    return nullptr;
  }
  const auto entry = reinterpret_cast<LinePluginEntry>(dlsym(plugin, kLinePluginEntry));
  const LinePluginOps* ops = entry == nullptr ? nullptr : entry();
  if (ops == nullptr || ops->version != kLinePluginVersion) {
    snprintf(why, why_size, "the line plug-in %s could not be loaded: %s", kLinePluginFile,
             entry == nullptr ? "it has no table" : "it is of another version");
    return nullptr;
  }
  return ops;
}
#endif

#endif  // MIRDAFLUX_PORTS_LINE_PLUGIN_H_
