// Addresses of serial device servers and their lookup.
#include "posix/resolver.h"

#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <new>

#include "posix/wait.h"

namespace kestrilon::net {
namespace {

bool AllDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// One name lookup on a thread of its own. getaddrinfo has no timeout, and a
// name server that does not answer holds it for as long as the resolver's
// configuration says (30 s and more); a caller that reaches its deadline
// leaves, and whichever of the two is last frees the lookup and its answer.
struct Lookup {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t done_cond;
  int users = 2;  // the caller and the thread
  bool done = false;
  int rc = EAI_AGAIN;
  addrinfo* list = nullptr;
  char host[sizeof Address::host] = {};
  char service[sizeof Address::service] = {};

  // Drops one user; the last one frees the lookup.
  void Release() {
    pthread_mutex_lock(&mutex);
    const bool last = --users == 0;
    pthread_mutex_unlock(&mutex);
    if (!last) return;
    if (list != nullptr) freeaddrinfo(list);
    pthread_cond_destroy(&done_cond);
    delete this;
  }
};

addrinfo LookupHints(int flags) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  return hints;
}

void* RunLookup(void* arg) {
  Lookup* lookup = static_cast<Lookup*>(arg);
  const addrinfo hints = LookupHints(0);
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(lookup->host, lookup->service, &hints, &list);
  pthread_mutex_lock(&lookup->mutex);
  lookup->rc = rc;
  lookup->list = rc == 0 ? list : nullptr;
  lookup->done = true;
  pthread_cond_signal(&lookup->done_cond);
  pthread_mutex_unlock(&lookup->mutex);
  lookup->Release();
  return nullptr;
}

}  // namespace

Parsed ParseAddress(const char* text, Address* out) {
  static const struct {
    const char* scheme;
    bool telnet;
  } kSchemes[] = {{"tcp://", false}, {"socket://", false}, {"rfc2217://", true}};
  const char* rest = nullptr;
  Address a;
  for (const auto& s : kSchemes) {
    const size_t n = strlen(s.scheme);
    if (strncmp(text, s.scheme, n) == 0) {
      rest = text + n;
      a.telnet = s.telnet;
    }
  }
  if (rest == nullptr) return Parsed::kNotNetwork;

  const char* host = rest;
  const char* host_end;
  const char* colon;
  if (*rest == '[') {
    host = rest + 1;
    host_end = strchr(host, ']');
    if (host_end == nullptr) return Parsed::kInvalid;
    colon = host_end + 1;
  } else {
    host_end = strchr(rest, ':');
    if (host_end == nullptr) return Parsed::kInvalid;
    colon = host_end;
  }
  const size_t host_size = static_cast<size_t>(host_end - host);
  if (host_size == 0 || host_size >= sizeof a.host || *colon != ':') return Parsed::kInvalid;
  for (const char* c = host; c < host_end; ++c) {
    if (*c == '/' || *c == '?' || *c == '@' || *c == '[' || *c == ']' || *c <= ' ') {
      return Parsed::kInvalid;
    }
  }
  const char* port = colon + 1;
  if (!AllDigits(port) || strlen(port) > 5) return Parsed::kInvalid;
  const long number = strtol(port, nullptr, 10);
  if (number < 1 || number > 65535) return Parsed::kInvalid;
  memcpy(a.host, host, host_size);
  snprintf(a.service, sizeof a.service, "%ld", number);
  *out = a;
  return Parsed::kValid;
}

int Resolve(const Address& address, const Deadline& deadline, addrinfo** list) {
  // An address in numbers needs no name server, and no thread.
  const addrinfo numeric = LookupHints(AI_NUMERICHOST);
  const int rc = getaddrinfo(address.host, address.service, &numeric, list);
  if (rc != EAI_NONAME) return rc;

  Lookup* lookup = new (std::nothrow) Lookup;
  if (lookup == nullptr) return EAI_MEMORY;
  memcpy(lookup->host, address.host, sizeof lookup->host);
  memcpy(lookup->service, address.service, sizeof lookup->service);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&lookup->done_cond, &attr);
  pthread_condattr_destroy(&attr);
  // The thread takes no signal: one meant for the caller's program must not
  // land on a thread that may outlive this call.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  pthread_attr_t thread_attr;
  pthread_attr_init(&thread_attr);
  pthread_attr_setdetachstate(&thread_attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = pthread_create(&thread, &thread_attr, RunLookup, lookup) == 0;
  pthread_attr_destroy(&thread_attr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!started) {
    lookup->users = 1;
    lookup->Release();
    return EAI_SYSTEM;
  }
  pthread_mutex_lock(&lookup->mutex);
  while (!lookup->done && !deadline.Passed()) {
    const int left_ms = deadline.PollTimeout();
    if (left_ms < 0) {
      pthread_cond_wait(&lookup->done_cond, &lookup->mutex);
      continue;
    }
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += left_ms / 1000;
    until.tv_nsec += static_cast<long>(left_ms % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000;
    }
    pthread_cond_timedwait(&lookup->done_cond, &lookup->mutex, &until);
  }
  int result = kLookupTimedOut;
  if (lookup->done) {
    result = lookup->rc;
    *list = lookup->list;
    lookup->list = nullptr;
  }
  pthread_mutex_unlock(&lookup->mutex);
  lookup->Release();
  return result;
}

int Resolve(const Address& address, uint32_t timeout_ms, addrinfo** list) {
  return Resolve(address, Deadline(timeout_ms), list);
}

}  // namespace kestrilon::net
