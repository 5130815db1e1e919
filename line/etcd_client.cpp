// The line plug-in: an etcd v3 client over its JSON gateway (HTTP POSTs with
// JSON bodies, through libcurl, one kept-alive connection per client), for
// the host lock of ports shared between hosts (src/ports/line_lock.h).
//
// Keys, for a line NAME (the core allows only [A-Za-z0-9._-] in it, so no
// key of one line falls under the prefix of another):
//   NAME/<lease in hex>     the key of each host in line, on its lease; the
//                           one with the lowest create revision holds it
//   NAME#state              JSON: the latest holder, its lease, whether it
//                           gave the line back, the answer due after its
//                           requests, its lease's time-to-live
//   NAME#host/<lease hex>   the host's name, on its lease
//
// With MIRDAFLUX_LINE_CA the client speaks https and checks the members'
// certificates (and their names) against that bundle, and with
// MIRDAFLUX_LINE_CERT and MIRDAFLUX_LINE_KEY it shows a certificate of its
// own; without it, plain http.
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ports/line_plugin.h"

namespace {

using nlohmann::json;

void SetError(char* error, size_t size, const char* format, ...) {
  if (error == nullptr || size == 0) return;
  va_list args;
  va_start(args, format);
  vsnprintf(error, size, format, args);
  va_end(args);
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::string& in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string Unbase64(const std::string& in) {
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : in) {
    const char* at = strchr(kAlphabet, c);
    if (c == '=' || c == '\0' || at == nullptr) break;
    v = (v << 6) | uint32_t(at - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((v >> bits) & 0xFF);
    }
  }
  return out;
}

std::string Hex(int64_t lease) {
  char text[24];
  snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(lease));
  return text;
}

// etcd sends 64-bit numbers as strings; absent fields are zero.
int64_t Number(const json& j, const char* field) {
  if (!j.is_object() || !j.contains(field)) return 0;
  const json& v = j[field];
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) return strtoll(v.get<std::string>().c_str(), nullptr, 10);
  return 0;
}

// The first key after every key that begins with `prefix`.
std::string PrefixEnd(std::string prefix) {
  prefix.back() = char(prefix.back() + 1);
  return prefix;
}

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Client {
  std::vector<std::string> endpoints;
  size_t current = 0;
  std::string name;
  const char* scheme = "http://";
  bool has_certificate = false;  // one of its own for the members
  CURL* curl = nullptr;
  CURL* watch = nullptr;  // a copy of curl's settings, for waits in line
  curl_slist* headers = nullptr;
  char curl_error[CURL_ERROR_SIZE] = "";  // libcurl's own words on the last failure
  uint64_t requests = 0;                  // POSTs begun, to any member

  std::string LockKey(int64_t lease) const { return name + "/" + Hex(lease); }
  std::string StateKey() const { return name + "#state"; }
  std::string HostKey(int64_t lease) const { return name + "#host/" + Hex(lease); }
};

using Clock = std::chrono::steady_clock;

enum class Sent { kOk, kTimedOut, kFailed };

// One POST of `text` to `url` on `handle` within `timeout_ms`, its answer
// to `collect` with `data`. `text` must outlive the transfer.
template <typename Data>
void PreparePost(const Client* c, CURL* handle, const std::string& url, const std::string& text,
                 size_t (*collect)(char*, size_t, size_t, void*), Data* data, int64_t timeout_ms) {
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, long(text.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, c->headers);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(data));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, long(timeout_ms));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long(std::min<int64_t>(timeout_ms, 1000)));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
}

// The least time a member is given when others are left to try.
constexpr int64_t kMemberFloorMs = 250;

// A likely reason of a failure on a connection that was made for this very
// request, when it is what a member does with a client that it does not
// take: it ends the connection of a plain request to its https port, and
// ends one whose certificate it does not take (or one without) once the
// handshake is done, as the client sends or reads.
std::string Hint(Client* c, CURLcode rc) {
  long connects = 0;
  if (curl_easy_getinfo(c->curl, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects == 0) {
    return "";
  }
  if (strcmp(c->scheme, "https://") != 0) {
    return rc == CURLE_GOT_NOTHING ? " (etcd may speak https: see MIRDAFLUX_LINE_CA)" : "";
  }
  if (rc != CURLE_GOT_NOTHING && rc != CURLE_SEND_ERROR && rc != CURLE_RECV_ERROR) return "";
  return c->has_certificate
             ? " (etcd may not take this client certificate: is it of a CA that etcd trusts?)"
             : " (etcd may ask for a client certificate: see MIRDAFLUX_LINE_CERT and "
               "MIRDAFLUX_LINE_KEY)";
}

// One POST of `body` to `path`, tried on each member in turn from the one
// that answered last, within `timeout_ms` for all of it. The answer's JSON in
// `*answer`.
Sent Post(Client* c, const char* path, const json& body, uint32_t timeout_ms, json* answer,
          char* error, size_t error_size) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string text = body.dump();
  std::string last_error = "no member was asked";
  for (size_t tried = 0; tried < c->endpoints.size(); ++tried) {
    const auto left_all =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left_all <= 0) break;
    // A member that takes the connection and answers nothing (stopped, cut
    // off) must leave time for the others: each gets its share of what is
    // left, and at least kMemberFloorMs of it.
    const int64_t members_left = int64_t(c->endpoints.size() - tried);
    const int64_t left = members_left > 1
                             ? std::max<int64_t>(left_all / members_left,
                                                 std::min<int64_t>(left_all, kMemberFloorMs))
                             : left_all;
    ++c->requests;
    const std::string& endpoint = c->endpoints[c->current];
    const std::string url = c->scheme + endpoint + path;
    std::string reply;
    c->curl_error[0] = '\0';
    PreparePost(c, c->curl, url, text, Collect, &reply, left);
    const CURLcode rc = curl_easy_perform(c->curl);
    if (rc == CURLE_OPERATION_TIMEDOUT && tried + 1 == c->endpoints.size()) {
      // The next request starts with another member.
      c->current = (c->current + 1) % c->endpoints.size();
      SetError(error, error_size, "etcd at %s: no answer to %s within %u ms", endpoint.c_str(),
               path, timeout_ms);
      return Sent::kTimedOut;
    }
    if (rc != CURLE_OK) {
      last_error = "etcd at " + endpoint + ": " +
                   (c->curl_error[0] != '\0' ? c->curl_error : curl_easy_strerror(rc));
      last_error += Hint(c, rc);
      c->current = (c->current + 1) % c->endpoints.size();
      if (rc == CURLE_OPERATION_TIMEDOUT && Clock::now() >= end) {
        SetError(error, error_size, "%s (%s)", last_error.c_str(), path);
        return Sent::kTimedOut;
      }
      continue;
    }
    long status = 0;
    curl_easy_getinfo(c->curl, CURLINFO_RESPONSE_CODE, &status);
    *answer = json::parse(reply, nullptr, false);
    if (answer->is_discarded()) {
      SetError(error, error_size, "etcd at %s: %s answered HTTP %ld, not JSON", endpoint.c_str(),
               path, status);
      return Sent::kFailed;
    }
    if (status != 200) {
      std::string why =
          answer->is_object() && answer->contains("message") && (*answer)["message"].is_string()
              ? (*answer)["message"].get<std::string>()
              : reply.substr(0, 200);
      SetError(error, error_size, "etcd at %s: %s answered HTTP %ld: %s", endpoint.c_str(), path,
               status, why.c_str());
      // A member without a leader, say: another may serve.
      last_error = error;
      c->current = (c->current + 1) % c->endpoints.size();
      continue;
    }
    return Sent::kOk;
  }
  SetError(error, error_size, "%s", last_error.c_str());
  return Sent::kFailed;
}

// The file that the variable `variable` names, as an absolute path (so
// that a later change of directory does not matter), in `*path`; "" when
// the variable is unset or empty. False with the cause when it is set but
// names no file that this process can read, or one without `marker` (what
// every PEM file of its kind holds). What the file holds is never written
// out, and the copy read here is wiped.
bool SettingFile(const char* variable, const char* marker, const char* kind, std::string* path,
                 char* error, size_t error_size) {
  constexpr size_t kLargest = 8 << 20;
  path->clear();
  const char* v = getenv(variable);
  if (v == nullptr || *v == '\0') return true;
  const int fd = open(v, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    SetError(error, error_size, "%s=%s cannot be read: %s", variable, v, strerror(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    SetError(error, error_size, "%s=%s is not a file", variable, v);
    return false;
  }
  if (size_t(st.st_size) > kLargest) {
    close(fd);
    SetError(error, error_size, "%s=%s is larger than %zu MiB", variable, v, kLargest >> 20);
    return false;
  }
  std::vector<char> text(size_t(st.st_size) + 1, '\0');
  size_t got = 0;
  int read_errno = 0;
  while (got + 1 < text.size()) {
    const ssize_t n = read(fd, text.data() + got, text.size() - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_errno = errno;
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  const bool marked = memmem(text.data(), got, marker, strlen(marker)) != nullptr;
  explicit_bzero(text.data(), text.size());
  if (read_errno != 0) {
    SetError(error, error_size, "%s=%s cannot be read: %s", variable, v, strerror(read_errno));
    return false;
  }
  if (!marked) {
    SetError(error, error_size, "%s=%s holds no %s in PEM form", variable, v, kind);
    return false;
  }
  char* full = realpath(v, nullptr);
  if (full == nullptr) {
    SetError(error, error_size, "%s=%s: %s", variable, v, strerror(errno));
    return false;
  }
  *path = full;
  free(full);
  return true;
}

// https to the members when MIRDAFLUX_LINE_CA is set: their certificates
// are checked against that bundle alone and their names against the
// addresses of the setting, as libcurl does; a client certificate from
// MIRDAFLUX_LINE_CERT and MIRDAFLUX_LINE_KEY for a cluster that asks for
// one. False with the cause when the variables do not go together or a
// file cannot be read.
bool SetUpTls(Client* c, char* error, size_t error_size) {
  std::string ca, cert, key;
  constexpr char kCertificate[] = "-----BEGIN CERTIFICATE-----";
  if (!SettingFile("MIRDAFLUX_LINE_CA", kCertificate, "certificate", &ca, error, error_size) ||
      !SettingFile("MIRDAFLUX_LINE_CERT", kCertificate, "certificate", &cert, error, error_size) ||
      !SettingFile("MIRDAFLUX_LINE_KEY", "PRIVATE KEY-----", "private key", &key, error,
                   error_size)) {
    return false;
  }
  if (cert.empty() != key.empty()) {
    SetError(error, error_size,
             "MIRDAFLUX_LINE_CERT and MIRDAFLUX_LINE_KEY go together; %s is not set",
             cert.empty() ? "MIRDAFLUX_LINE_CERT" : "MIRDAFLUX_LINE_KEY");
    return false;
  }
  if (ca.empty()) {
    if (cert.empty()) return true;
    SetError(
        error, error_size,
        "MIRDAFLUX_LINE_CERT and MIRDAFLUX_LINE_KEY need MIRDAFLUX_LINE_CA, the CA bundle that "
        "etcd's certificates are checked against (without it the client speaks plain http)");
    return false;
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    SetError(error, error_size, "MIRDAFLUX_LINE_CA is set, but libcurl here has no TLS");
    return false;
  }
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c->curl, option, value);
  };
  set(CURLOPT_CAINFO, ca.c_str());
  // No directory of further trusted CAs besides the bundle.
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  // HTTP/1.1 as on plain http, rather than what the handshake would agree.
  set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  if (!cert.empty()) {
    set(CURLOPT_SSLCERT, cert.c_str());
    set(CURLOPT_SSLCERTTYPE, "PEM");
    set(CURLOPT_SSLKEY, key.c_str());
    set(CURLOPT_SSLKEYTYPE, "PEM");
    c->has_certificate = true;
  }
  if (rc != CURLE_OK) {
    SetError(error, error_size, "libcurl does not take the TLS settings: %s",
             curl_easy_strerror(rc));
    return false;
  }
  c->scheme = "https://";
  return true;
}

void Close(void* client) {
  Client* c = static_cast<Client*>(client);
  if (c == nullptr) return;
  curl_easy_cleanup(c->curl);
  if (c->watch != nullptr) curl_easy_cleanup(c->watch);
  curl_slist_free_all(c->headers);
  delete c;
}

// In the child of a fork, where the client's connection is the parent's:
// its socket is replaced by /dev/null in this process first, so that the
// close (a TLS close notice, a shutdown) reaches nothing of the parent's.
void Forget(void* client) {
  Client* c = static_cast<Client*>(client);
  if (c == nullptr) return;
  for (CURL* handle : {c->curl, c->watch}) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (handle == nullptr || curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK ||
        fd == CURL_SOCKET_BAD) {
      continue;
    }
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup3(null, fd, O_CLOEXEC);
      close(null);
    }
  }
  Close(c);
}

uint64_t Requests(void* client) {
  const Client* c = static_cast<const Client*>(client);
  return c != nullptr ? c->requests : 0;
}

void* Open(const char* endpoints, const char* name, char* error, size_t error_size) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) {
    SetError(error, error_size, "libcurl could not be set up");
    return nullptr;
  }
  Client* c = new (std::nothrow) Client;
  if (c == nullptr) return nullptr;
  std::string list = endpoints;
  size_t at = 0;
  while (at <= list.size()) {
    const size_t comma = std::min(list.find(',', at), list.size());
    if (comma > at) c->endpoints.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  c->name = name;
  c->curl = curl_easy_init();
  c->headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (c->endpoints.empty() || c->curl == nullptr || c->headers == nullptr) {
    SetError(error, error_size, c->endpoints.empty() ? "no etcd member given" : "out of memory");
    if (c->curl != nullptr) curl_easy_cleanup(c->curl);
    curl_slist_free_all(c->headers);
    delete c;
    return nullptr;
  }
  curl_easy_setopt(c->curl, CURLOPT_ERRORBUFFER, c->curl_error);
  if (!SetUpTls(c, error, error_size)) {
    Close(c);
    return nullptr;
  }
  // Without it a wait in line looks every kLinePollMs instead.
  c->watch = curl_easy_duphandle(c->curl);
  return c;
}

int Probe(void* client, uint32_t timeout_ms, char* error, size_t error_size) {
  json answer;
  return Post(static_cast<Client*>(client), "/v3/maintenance/status", json::object(), timeout_ms,
              &answer, error, error_size) == Sent::kOk
             ? 0
             : -1;
}

int Grant(void* client, int64_t ttl_s, const char* host, uint32_t timeout_ms, int64_t* lease,
          int64_t* ttl_s_granted, char* error, size_t error_size) {
  Client* c = static_cast<Client*>(client);
  const Clock::time_point start = Clock::now();
  json answer;
  if (Post(c, "/v3/lease/grant", {{"TTL", ttl_s}}, timeout_ms, &answer, error, error_size) !=
      Sent::kOk) {
    return -1;
  }
  *lease = Number(answer, "ID");
  *ttl_s_granted = Number(answer, "TTL");
  if (*lease == 0 || *ttl_s_granted <= 0) {
    SetError(error, error_size, "etcd granted no lease: %s", answer.dump().c_str());
    return -1;
  }
  // The host's name, for the status view of every host; it goes with the
  // lease.
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  json ignored;
  char unused[8];
  if (spent < timeout_ms) {
    Post(c, "/v3/kv/put",
         {{"key", Base64(c->HostKey(*lease))},
          {"value", Base64(host)},
          {"lease", std::to_string(*lease)}},
         uint32_t(timeout_ms - spent), &ignored, unused, sizeof unused);
  }
  return 0;
}

int KeepAlive(void* client, int64_t lease, uint32_t timeout_ms, int64_t* ttl_s, char* error,
              size_t error_size) {
  json answer;
  if (Post(static_cast<Client*>(client), "/v3/lease/keepalive", {{"ID", std::to_string(lease)}},
           timeout_ms, &answer, error, error_size) != Sent::kOk) {
    return -1;
  }
  // The gateway streams: one object {"result": {...}} per answer.
  const json& result = answer.contains("result") ? answer["result"] : answer;
  *ttl_s = Number(result, "TTL");
  return 0;
}

int Revoke(void* client, int64_t lease, uint32_t timeout_ms, char* error, size_t error_size) {
  json answer;
  const Sent sent = Post(static_cast<Client*>(client), "/v3/lease/revoke",
                         {{"ID", std::to_string(lease)}}, timeout_ms, &answer, error, error_size);
  // A lease that has run out already is as good as revoked.
  if (sent != Sent::kOk && strstr(error, "lease not found") != nullptr) return 0;
  return sent == Sent::kOk ? 0 : -1;
}

// How often a host in line looks whether the keys before its own are gone
// when it cannot watch them.
constexpr uint32_t kLinePollMs = 10;

uint32_t LeftMs(Clock::time_point end) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? uint32_t(left) : 0;
}

const json& RangeKvs(const json& answer, size_t response) {
  static const json kNone = json::array();
  if (!answer.contains("responses") || answer["responses"].size() <= response) return kNone;
  const json& r = answer["responses"][response];
  if (!r.contains("response_range") || !r["response_range"].contains("kvs")) return kNone;
  return r["response_range"]["kvs"];
}

// A transaction's condition: `key` was made at `revision` (0: it is not
// there). Take, release and leave act only on the key the host knows.
json MadeAt(const std::string& key, int64_t revision) {
  return {{"target", "CREATE"},
          {"key", Base64(key)},
          {"result", "EQUAL"},
          {"create_revision", std::to_string(revision)}};
}

// A range over every key that begins with `prefix`, with `more` fields.
json PrefixRange(const std::string& prefix, json more = json::object()) {
  more["key"] = Base64(prefix);
  more["range_end"] = Base64(PrefixEnd(prefix));
  return more;
}

// A wait's answer for Post's outcome other than kOk: 1 for a timeout, -1.
int NotSent(Sent sent) { return sent == Sent::kTimedOut ? 1 : -1; }

// The longest wait on a watch before the line is looked at again, and the
// most looks in a row after watches that etcd made behind its revision.
constexpr uint32_t kLookAgainMs = 1000;
constexpr int kBehindLooks = 3;

struct Watched {
  std::string text;
  bool event = false;  // an event (or the watch's end) came: look again
  // The revision the watch starts from, and whether it is to end at once
  // when etcd has moved past it already.
  int64_t from = 0;
  bool end_if_behind = false;
  bool behind = false;  // it ended for that
};

size_t CollectWatch(char* data, size_t size, size_t count, void* user) {
  Watched* w = static_cast<Watched*>(user);
  w->text.append(data, size * count);
  // The answers are JSON objects a line each: the first says the watch is
  // made; any with events, or one that cancels it, ends the wait.
  if (w->text.find("\"events\"") != std::string::npos ||
      w->text.find("\"canceled\":true") != std::string::npos) {
    w->event = true;
    return 0;  // ends the transfer
  }
  // A watch made after etcd moved on from where it starts is one that etcd
  // catches up only now and then (every 100 ms): a look again is sooner.
  const size_t newline = w->text.find('\n');
  if (w->end_if_behind && newline != std::string::npos) {
    w->end_if_behind = false;
    const json created = json::parse(w->text.substr(0, newline), nullptr, false);
    if (created.is_object() && created.contains("result")) {
      const int64_t now = Number(created["result"].value("header", json::object()), "revision");
      if (now >= w->from) {
        w->event = true;
        w->behind = true;
        return 0;
      }
    }
  }
  if (w->text.size() > 65536) w->text.erase(0, w->text.size() - 1024);
  return size * count;
}

// Waits until `key` changes at revision `from` or later, within
// `timeout_ms`, on the member that answered last: kOk when it changed (or
// the watch ended), kTimedOut, or kFailed (no watch could be had).
// With `end_if_behind`, a watch that etcd made behind its present revision
// ends at once (`*behind`).
Sent Watch(Client* c, const std::string& key, int64_t from, uint32_t timeout_ms, bool end_if_behind,
           bool* behind) {
  if (c->watch == nullptr || timeout_ms == 0) return Sent::kFailed;
  const json body = {
      {"create_request", {{"key", Base64(key)}, {"start_revision", std::to_string(from)}}}};
  const std::string text = body.dump();
  const std::string url = c->scheme + c->endpoints[c->current] + "/v3/watch";
  Watched watched;
  watched.from = from;
  watched.end_if_behind = end_if_behind;
  ++c->requests;
  PreparePost(c, c->watch, url, text, CollectWatch, &watched, timeout_ms);
  const CURLcode rc = curl_easy_perform(c->watch);
  *behind = watched.behind;
  if (watched.event || rc == CURLE_OK) return Sent::kOk;
  if (rc == CURLE_OPERATION_TIMEDOUT) return Sent::kTimedOut;
  return Sent::kFailed;
}

int Lock(void* client, int64_t lease, int64_t* revision, uint32_t timeout_ms, char* error,
         size_t error_size) {
  Client* c = static_cast<Client*>(client);
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string key = c->LockKey(lease);
  const std::string prefix = c->name + "/";
  json answer;
  if (*revision == 0) {
    // In line: the key is put unless it is there already (a wait before
    // this one made it), and its create revision is the place.
    const json body = {
        {"compare", json::array({MadeAt(key, 0)})},
        {"success",
         {{{"request_put",
            {{"key", Base64(key)}, {"value", Base64("")}, {"lease", std::to_string(lease)}}}}}},
        {"failure", {{{"request_range", {{"key", Base64(key)}}}}}}};
    if (const Sent sent = Post(c, "/v3/kv/txn", body, timeout_ms, &answer, error, error_size);
        sent != Sent::kOk) {
      return NotSent(sent);
    }
    if (answer.value("succeeded", false)) {
      *revision = Number(answer.value("header", json::object()), "revision");
    } else {
      const json& kvs = RangeKvs(answer, 0);
      if (!kvs.empty()) *revision = Number(kvs[0], "create_revision");
    }
    if (*revision == 0) {
      SetError(error, error_size, "etcd gave no revision for the key in line: %s",
               answer.dump().c_str());
      return -1;
    }
  }
  // The host's own key, the lowest key in line and the key just before
  // this host's, seen at one revision.
  const json look = {
      {"success",
       {{{"request_range", {{"key", Base64(key)}}}},
        {{"request_range",
          PrefixRange(prefix,
                      {{"sort_order", "ASCEND"}, {"sort_target", "CREATE"}, {"limit", 1}})}},
        {{"request_range",
          PrefixRange(prefix, {{"sort_order", "DESCEND"},
                               {"sort_target", "CREATE"},
                               {"max_create_revision", std::to_string(*revision - 1)},
                               {"keys_only", true},
                               {"limit", 1}})}}}}};
  int behind_looks = 0;
  for (;;) {
    const uint32_t left = LeftMs(end);
    if (left == 0) return 1;
    if (const Sent sent = Post(c, "/v3/kv/txn", look, left, &answer, error, error_size);
        sent != Sent::kOk) {
      return NotSent(sent);
    }
    const json& mine = RangeKvs(answer, 0);
    if (mine.empty() || Number(mine[0], "create_revision") != *revision) {
      // Gone with its lease (or deleted): a key made now would be another
      // place, at the end of the line.
      *revision = 0;
      SetError(error, error_size, "the key in line of this host is gone");
      return -1;
    }
    const json& first = RangeKvs(answer, 1);
    if (!first.empty() && Number(first[0], "create_revision") == *revision &&
        Unbase64(first[0].value("key", std::string())) == key) {
      return 0;
    }
    const uint32_t still = LeftMs(end);
    if (still == 0) return 1;
    // Until the key before this host's goes (keys only ever join at the
    // end, so it is the one to wait for), watched from the revision just
    // seen so that a delete in between is not missed; looked at again
    // at least every kLookAgainMs, and every kLinePollMs when no watch can
    // be had.
    const json& before = RangeKvs(answer, 2);
    const int64_t seen = Number(answer.value("header", json::object()), "revision");
    // A watch made behind etcd ends at once for a look again, at most
    // kBehindLooks times in a row, so that a busy etcd cannot keep the host
    // looking.
    bool behind = false;
    if (!before.empty() && seen > 0 &&
        Watch(c, Unbase64(before[0].value("key", std::string())), seen + 1,
              std::min(still, kLookAgainMs), behind_looks < kBehindLooks,
              &behind) != Sent::kFailed) {
      behind_looks = behind ? behind_looks + 1 : 0;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(still, kLinePollMs)));
  }
}

json StateValue(int64_t lease, const char* host, bool released, uint32_t due_ms, int64_t ttl_ms) {
  return {{"host", host},
          {"lease", std::to_string(lease)},
          {"released", released},
          {"due_ms", due_ms},
          {"ttl_ms", ttl_ms}};
}

json Put(const std::string& key, const json& value) {
  return {{"request_put", {{"key", Base64(key)}, {"value", Base64(value.dump())}}}};
}

int Take(void* client, int64_t lease, int64_t revision, const char* host, uint32_t due_ms,
         int64_t ttl_ms, uint32_t timeout_ms, LinePrevious* previous, char* error,
         size_t error_size) {
  Client* c = static_cast<Client*>(client);
  const json body = {{"compare", json::array({MadeAt(c->LockKey(lease), revision)})},
                     {"success",
                      {{{"request_range", {{"key", Base64(c->StateKey())}}}},
                       Put(c->StateKey(), StateValue(lease, host, false, due_ms, ttl_ms))}}};
  json answer;
  if (Post(c, "/v3/kv/txn", body, timeout_ms, &answer, error, error_size) != Sent::kOk) return -1;
  if (!answer.value("succeeded", false)) return 1;
  *previous = LinePrevious{};
  try {
    const json& kvs = RangeKvs(answer, 0);
    if (!kvs.empty()) {
      const json state = json::parse(Unbase64(kvs[0]["value"].get<std::string>()));
      previous->found = 1;
      previous->released = state.value("released", false) ? 1 : 0;
      previous->lease = Number(state, "lease");
      previous->due_ms = uint32_t(Number(state, "due_ms"));
      previous->ttl_ms = Number(state, "ttl_ms");
      snprintf(previous->host, sizeof previous->host, "%s",
               state.value("host", std::string("?")).c_str());
    }
  } catch (const std::exception& e) {
    // A record this client cannot read: treated as a holder whose lease ran
    // out and whose answer may come as late as any.
    previous->found = 1;
    previous->released = 0;
    previous->due_ms = 10000;
    snprintf(previous->host, sizeof previous->host, "?");
  }
  return 0;
}

int Release(void* client, int64_t lease, int64_t revision, const char* host, uint32_t due_ms,
            int64_t ttl_ms, uint32_t timeout_ms, char* error, size_t error_size) {
  Client* c = static_cast<Client*>(client);
  const json body = {{"compare", json::array({MadeAt(c->LockKey(lease), revision)})},
                     {"success",
                      {Put(c->StateKey(), StateValue(lease, host, true, due_ms, ttl_ms)),
                       {{"request_delete_range", {{"key", Base64(c->LockKey(lease))}}}}}}};
  json answer;
  return Post(c, "/v3/kv/txn", body, timeout_ms, &answer, error, error_size) == Sent::kOk ? 0 : -1;
}

int Leave(void* client, int64_t lease, int64_t revision, uint32_t timeout_ms, char* error,
          size_t error_size) {
  Client* c = static_cast<Client*>(client);
  const std::string key = c->LockKey(lease);
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  json answer;
  if (revision == 0) {
    if (Post(c, "/v3/kv/range", {{"key", Base64(key)}}, timeout_ms, &answer, error, error_size) !=
        Sent::kOk) {
      return -1;
    }
    if (!answer.contains("kvs") || answer["kvs"].empty()) return 0;
    revision = Number(answer["kvs"][0], "create_revision");
  }
  // Only the key of that revision: a delete that comes late never takes
  // the place a later wait of this host made.
  const json body = {{"compare", json::array({MadeAt(key, revision)})},
                     {"success", {{{"request_delete_range", {{"key", Base64(key)}}}}}}};
  const uint32_t left = LeftMs(end);
  return left > 0 && Post(c, "/v3/kv/txn", body, left, &answer, error, error_size) == Sent::kOk
             ? 0
             : -1;
}

int Waiting(void* client, int64_t lease, uint32_t timeout_ms, uint32_t* others, char* error,
            size_t error_size) {
  Client* c = static_cast<Client*>(client);
  const std::string prefix = c->name + "/";
  json answer;
  if (Post(c, "/v3/kv/range", PrefixRange(prefix, {{"keys_only", true}}), timeout_ms, &answer,
           error, error_size) != Sent::kOk) {
    return -1;
  }
  uint32_t count = 0;
  if (answer.contains("kvs")) {
    for (const json& kv : answer["kvs"]) {
      if (Unbase64(kv.value("key", std::string())) != c->LockKey(lease)) ++count;
    }
  }
  *others = count;
  return 0;
}

int Describe(void* client, uint32_t timeout_ms, char* out, size_t out_size, char* error,
             size_t error_size) {
  Client* c = static_cast<Client*>(client);
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string prefix = c->name + "/";
  json line, hosts;
  if (Post(c, "/v3/kv/range",
           PrefixRange(prefix, {{"sort_order", "ASCEND"}, {"sort_target", "CREATE"}}), timeout_ms,
           &line, error, error_size) != Sent::kOk) {
    return -1;
  }
  const std::string host_prefix = c->name + "#host/";
  if (Post(c, "/v3/kv/range", PrefixRange(host_prefix), LeftMs(end), &hosts, error, error_size) !=
      Sent::kOk) {
    return -1;
  }
  std::string text;
  if (line.contains("kvs")) {
    for (const json& kv : line["kvs"]) {
      const std::string lease_hex = Unbase64(kv.value("key", std::string())).substr(prefix.size());
      std::string name = lease_hex;
      if (hosts.contains("kvs")) {
        for (const json& h : hosts["kvs"]) {
          if (Unbase64(h.value("key", std::string())) == host_prefix + lease_hex) {
            name = Unbase64(h.value("value", std::string()));
          }
        }
      }
      text += (text.empty() ? "" : " ") + name;
    }
  }
  snprintf(out, out_size, "%s", text.empty() ? "-" : text.c_str());
  return 0;
}

// Every entry catches what the JSON library throws: nothing leaves the
// plug-in but a result.
template <typename F>
int Guarded(char* error, size_t error_size, F f) {
  try {
    return f();
  } catch (const std::exception& e) {
    SetError(error, error_size, "etcd's answer could not be read: %s", e.what());
    return -1;
  }
}

const LinePluginOps kOps = {
    kLinePluginVersion,
    [](const char* e, const char* n, char* error, size_t size) -> void* {
      try {
        return Open(e, n, error, size);
      } catch (const std::exception& x) {
        SetError(error, size, "%s", x.what());
        return nullptr;
      }
    },
    Close,
    [](void* c, uint32_t t, char* error, size_t size) {
      return Guarded(error, size, [&] { return Probe(c, t, error, size); });
    },
    [](void* c, int64_t ttl, const char* host, uint32_t t, int64_t* lease, int64_t* granted,
       char* error, size_t size) {
      return Guarded(error, size,
                     [&] { return Grant(c, ttl, host, t, lease, granted, error, size); });
    },
    [](void* c, int64_t lease, uint32_t t, int64_t* ttl, char* error, size_t size) {
      return Guarded(error, size, [&] { return KeepAlive(c, lease, t, ttl, error, size); });
    },
    [](void* c, int64_t lease, int64_t* revision, uint32_t t, char* error, size_t size) {
      return Guarded(error, size, [&] { return Lock(c, lease, revision, t, error, size); });
    },
    [](void* c, int64_t lease, int64_t revision, const char* host, uint32_t due, int64_t ttl,
       uint32_t t, LinePrevious* p, char* error, size_t size) {
      return Guarded(error, size,
                     [&] { return Take(c, lease, revision, host, due, ttl, t, p, error, size); });
    },
    [](void* c, int64_t lease, int64_t revision, const char* host, uint32_t due, int64_t ttl,
       uint32_t t, char* error, size_t size) {
      return Guarded(error, size,
                     [&] { return Release(c, lease, revision, host, due, ttl, t, error, size); });
    },
    [](void* c, int64_t lease, int64_t revision, uint32_t t, char* error, size_t size) {
      return Guarded(error, size, [&] { return Leave(c, lease, revision, t, error, size); });
    },
    [](void* c, int64_t lease, uint32_t t, uint32_t* others, char* error, size_t size) {
      return Guarded(error, size, [&] { return Waiting(c, lease, t, others, error, size); });
    },
    [](void* c, uint32_t t, char* out, size_t out_size, char* error, size_t size) {
      return Guarded(error, size, [&] { return Describe(c, t, out, out_size, error, size); });
    },
    [](void* c) {
      try {
        Forget(c);
      } catch (const std::exception&) {
      }
    },
    Requests,
    [](void* c, int64_t lease, uint32_t t, char* error, size_t size) {
      return Guarded(error, size, [&] { return Revoke(c, lease, t, error, size); });
    },
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const LinePluginOps* MirdafluxLinePlugin(void) {
  return &kOps;
}
