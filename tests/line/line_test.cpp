// Several hosts on one line of a serial device server, each host a shared
// state of its own (a MIRDAFLUX_NAMESPACE), serialised by a host lock in a
// real etcd member that the fixture starts on ports of its own. The line is
// Debian's ser2net with several connections at once in front of the
// simulator, run with --strict on a pseudo-terminal: it ends with a failure
// when any frame reached it interleaved or malformed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "ser2net.h"
#include "support/agent.h"
#include "support/test_namespace.h"

namespace mirdaflux::test {
namespace {

int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// The files of a member that speaks https and asks every client for a
// certificate of `ca`, and those of a client that has one (for etcdctl).
struct EtcdTls {
  std::string ca, cert, key, client_cert, client_key;
};

// etcd members with their own ports and data directories, on one address
// (the loopback's, or a bridge's to network namespaces), ended by their pids.
class Etcd {
 public:
  ~Etcd() { Stop(); }
  // Clients on https from the next Start on; the peers stay on http.
  void set_tls(const EtcdTls& tls) { tls_ = tls; }
  bool Start(std::string* error, int members = 1, const std::string& address = "127.0.0.1") {
    char dir[] = "/tmp/mirdaflux-etcd-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      *error = "no data directory";
      return false;
    }
    dir_ = dir;
    address_ = address;
    std::vector<uint16_t> peers;
    std::string cluster;
    for (int i = 0; i < members; ++i) {
      clients_.push_back(FreeLoopbackPort());
      peers.push_back(FreeLoopbackPort());
      cluster += (i == 0 ? "" : ",") + Name(i) + "=" + Url(peers[i]);
    }
    for (int i = 0; i < members; ++i) {
      servers_.push_back(std::make_unique<Child>());
      ChildOptions options;
      std::vector<std::string> argv = {"etcd",
                                       "--name",
                                       Name(i),
                                       "--data-dir",
                                       dir_ + "/" + Name(i),
                                       "--listen-client-urls",
                                       ClientUrl(clients_[i]),
                                       "--advertise-client-urls",
                                       ClientUrl(clients_[i]),
                                       "--listen-peer-urls",
                                       Url(peers[i]),
                                       "--initial-advertise-peer-urls",
                                       Url(peers[i]),
                                       "--initial-cluster",
                                       cluster,
                                       "--initial-cluster-state",
                                       "new",
                                       "--initial-cluster-token",
                                       dir_,
                                       "--log-level",
                                       "error"};
      if (!tls_.ca.empty()) {
        argv.insert(argv.end(), {"--cert-file", tls_.cert, "--key-file", tls_.key,
                                 "--client-cert-auth", "--trusted-ca-file", tls_.ca});
      }
      if (!servers_[i]->Start(argv, options)) {
        *error = "etcd did not start: " + servers_[i]->error();
        return false;
      }
    }
    for (const int64_t end = NowMs() + 20000; NowMs() < end;) {
      for (auto& server : servers_) {
        if (server->Wait(std::chrono::milliseconds(0))) {
          *error = "etcd ended at its start: " + server->Finish().err;
          return false;
        }
      }
      if (RunChild(Ctl(Endpoint(), {"endpoint", "health"}), {}).exit_status == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *error = "etcd did not become ready within 20 s";
    return false;
  }
  void Stop() {
    for (auto& server : servers_) {
      if (server->pid() > 0) {
        server->Signal(SIGCONT);
        server->Signal(SIGTERM);
        server->Finish();
      }
    }
    servers_.clear();
    clients_.clear();
    if (!dir_.empty()) {
      RunChild({"rm", "-rf", dir_}, {});
      dir_.clear();
    }
  }
  // SIGSTOP or SIGCONT to every member: a cluster that keeps its
  // connections but answers nothing.
  void Pause(bool on) {
    for (auto& server : servers_) server->Signal(on ? SIGSTOP : SIGCONT);
  }
  // SIGKILL to one member, as a crash ends it.
  void Kill(int member) { servers_[member]->Kill(); }
  // The index of the member that leads the cluster now, or -1.
  int Leader() const {
    const auto field = [](const std::string& text, const std::string& name) {
      const size_t at = text.find("\"" + name + "\" : ");
      return at == std::string::npos
                 ? std::string()
                 : text.substr(at + name.size() + 5, text.find('\n', at) - at - name.size() - 5);
    };
    for (size_t i = 0; i < clients_.size(); ++i) {
      const ChildResult r = RunChild(Ctl(Endpoint(i), {"endpoint", "status", "-w", "fields"}), {});
      const std::string member = field(r.out, "MemberID");
      if (r.exit_status == 0 && !member.empty() && member == field(r.out, "Leader")) return int(i);
    }
    return -1;
  }
  // Every member's client address, comma-separated, in order.
  std::string Endpoint() const {
    std::string all;
    for (size_t i = 0; i < clients_.size(); ++i) all += (i == 0 ? "" : ",") + Endpoint(i);
    return all;
  }
  std::string Endpoint(size_t member) const {
    return address_ + ":" + std::to_string(clients_[member]);
  }
  uint16_t client_port(size_t member) const { return clients_[member]; }

 private:
  static std::string Name(int i) { return "t" + std::to_string(i + 1); }
  std::string Url(uint16_t port) const { return "http://" + address_ + ":" + std::to_string(port); }
  // etcdctl on `endpoints` with `command`.
  std::vector<std::string> Ctl(const std::string& endpoints,
                               const std::vector<std::string>& command) const {
    std::vector<std::string> argv = {"etcdctl", "--endpoints", endpoints, "--command-timeout=1s"};
    if (!tls_.ca.empty()) {
      argv.insert(argv.end(),
                  {"--cacert", tls_.ca, "--cert", tls_.client_cert, "--key", tls_.client_key});
    }
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }
  std::string ClientUrl(uint16_t port) const {
    return (tls_.ca.empty() ? "http://" : "https://") + address_ + ":" + std::to_string(port);
  }

  EtcdTls tls_;
  std::vector<std::unique_ptr<Child>> servers_;
  std::vector<uint16_t> clients_;
  std::string dir_;
  std::string address_;
};

bool Installed(const char* program) {
  Child which;
  return which.Start({"sh", "-c", std::string("command -v ") + program}) &&
         which.Finish().exit_status == 0;
}

// A CA with a certificate for a member on 127.0.0.1 and one for a client,
// and a stranger: another CA and a client certificate of it. Made with the
// openssl command in a directory of their own, removed with the object.
class Certificates {
 public:
  ~Certificates() {
    if (!dir_.empty()) RunChild({"rm", "-rf", dir_}, {});
  }
  bool Make(std::string* error) {
    char dir[] = "/tmp/mirdaflux-tls-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      *error = "no directory for the certificates";
      return false;
    }
    dir_ = dir;
    // The member's certificate serves for clients too: etcd's JSON gateway
    // is a client of the member's own gRPC port, with that certificate.
    return MakeCa("ca", error) && MakeCa("stranger-ca", error) &&
           MakeLeaf("server", "ca",
                    "extendedKeyUsage = serverAuth, clientAuth\nsubjectAltName = IP:127.0.0.1\n",
                    error) &&
           MakeLeaf("client", "ca", "extendedKeyUsage = clientAuth\n", error) &&
           MakeLeaf("stranger", "stranger-ca", "extendedKeyUsage = clientAuth\n", error);
  }
  // NAME.pem, and its key NAME.key.
  std::string Pem(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string Key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
  const std::string& dir() const { return dir_; }
  EtcdTls ForEtcd() const {
    return {Pem("ca"), Pem("server"), Key("server"), Pem("client"), Key("client")};
  }

 private:
  bool Write(const std::string& name, const std::string& text, std::string* error) {
    std::ofstream out(dir_ + "/" + name);
    out << text;
    out.close();
    if (out) return true;
    *error = dir_ + "/" + name + ": not written";
    return false;
  }
  bool Openssl(std::vector<std::string> args, std::string* error) {
    args.insert(args.begin(), "openssl");
    const ChildResult r = RunChild(args, {});
    if (r.exit_status == 0) return true;
    *error = "openssl " + args.at(1) + ": " + r.err;
    return false;
  }
  // A configuration of our own, so that the system's adds nothing.
  bool MakeCa(const std::string& name, std::string* error) {
    return Write(name + ".cnf",
                 "[req]\nprompt = no\ndistinguished_name = dn\nx509_extensions = ca\n"
                 "[dn]\nCN = mirdaflux test " +
                     name +
                     "\n[ca]\nbasicConstraints = critical, CA:TRUE\n"
                     "keyUsage = critical, keyCertSign, cRLSign\nsubjectKeyIdentifier = hash\n",
                 error) &&
           Openssl({"req", "-config", dir_ + "/" + name + ".cnf", "-x509", "-newkey", "ec",
                    "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-keyout",
                    Key(name), "-out", Pem(name)},
                   error);
  }
  bool MakeLeaf(const std::string& name, const std::string& ca, const std::string& extensions,
                std::string* error) {
    static int serial = 1;
    return Write(name + ".cnf",
                 "[req]\nprompt = no\ndistinguished_name = dn\n[dn]\nCN = mirdaflux test " + name +
                     "\n",
                 error) &&
           Write(name + ".ext",
                 "basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                 "authorityKeyIdentifier = keyid\n" +
                     extensions,
                 error) &&
           Openssl({"req", "-config", dir_ + "/" + name + ".cnf", "-new", "-newkey", "ec",
                    "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", Key(name), "-out",
                    dir_ + "/" + name + ".csr"},
                   error) &&
           Openssl({"x509", "-req", "-in", dir_ + "/" + name + ".csr", "-CA", Pem(ca), "-CAkey",
                    Key(ca), "-set_serial", std::to_string(serial++), "-days", "2", "-extfile",
                    dir_ + "/" + name + ".ext", "-out", Pem(name)},
                   error);
  }

  std::string dir_;
};

// Hosts as network namespaces on a bridge of this namespace, each agent of
// a host also in a mount namespace of its own whose /dev/shm is the host's
// directory, so that a host's processes share one state and no other. A
// cut is a table of nftables in the host's namespace that drops what it
// sends to one port of the bridge's address. Every name carries this
// process's id and a count, and all of it goes when the object does.
class HostNetwork {
 public:
  ~HostNetwork() { Remove(); }

  // False with the reason when this machine does not allow it.
  bool Create(int hosts, std::string* error) {
    static int runs = 0;
    char tag[24];
    snprintf(tag, sizeof tag, "mf%x%x", unsigned(getpid()), unsigned(runs++));
    tag_ = tag;
    char dir[] = "/tmp/mirdaflux-hosts-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      *error = "no directory for the hosts";
      return false;
    }
    dir_ = dir;
    // A /24 that no interface here has yet.
    for (int i = 0; i < 64 && subnet_.empty(); ++i) {
      const unsigned n = (unsigned(getpid()) + unsigned(i) * 7919u) % (150u * 256u);
      const std::string candidate =
          "10." + std::to_string(100 + n / 256) + "." + std::to_string(n % 256) + ".";
      const ChildResult r =
          RunChild({"ip", "-o", "-4", "addr", "show", "to", candidate + "0/24"}, {});
      if (r.exit_status == 0 && r.out.empty()) subnet_ = candidate;
    }
    if (subnet_.empty()) {
      *error = "no free subnet of 10.0.0.0/8 for the bridge";
      return false;
    }
    bridge_ = tag_ + "b";
    if (!Run({"ip", "link", "add", bridge_, "type", "bridge"}, error)) return false;
    made_bridge_ = true;
    if (!Run({"ip", "addr", "add", address() + "/24", "dev", bridge_}, error) ||
        !Run({"ip", "link", "set", bridge_, "up"}, error)) {
      return false;
    }
    for (int host = 0; host < hosts; ++host) {
      const std::string ns = "mirdaflux-" + tag_ + "-h" + std::to_string(host);
      const std::string outside = tag_ + "v" + std::to_string(host);
      if (!Run({"ip", "netns", "add", ns}, error)) return false;
      namespaces_.push_back(ns);
      if (!Run({"ip", "link", "add", outside, "type", "veth", "peer", "name", "eth0", "netns", ns},
               error)) {
        return false;
      }
      links_.push_back(outside);
      const std::string shm = dir_ + "/h" + std::to_string(host);
      if (mkdir(shm.c_str(), 01777) != 0) {
        *error = shm + ": not made";
        return false;
      }
      if (!Run({"ip", "link", "set", outside, "master", bridge_, "up"}, error) ||
          !Run({"ip", "-n", ns, "addr", "add", subnet_ + std::to_string(10 + host) + "/24", "dev",
                "eth0"},
               error) ||
          !Run({"ip", "-n", ns, "link", "set", "eth0", "up"}, error) ||
          !Run({"ip", "-n", ns, "link", "set", "lo", "up"}, error)) {
        return false;
      }
    }
    // Each way in is tried once, so that a refusal shows here and not in
    // the first agent.
    if (!Run(Wrapper(0, {"true"}), error)) return false;
    return true;
  }

  // The bridge's address, where etcd and ser2net listen.
  std::string address() const { return subnet_ + "1"; }

  // The words that run a command (appended) as a process of `host`.
  std::vector<std::string> Wrapper(int host, std::vector<std::string> command = {}) const {
    std::vector<std::string> w = {
        "ip",
        "netns",
        "exec",
        namespaces_.at(host),
        "unshare",
        "--mount",
        "sh",
        "-c",
        "mount --bind " + dir_ + "/h" + std::to_string(host) + " /dev/shm && exec \"$@\"",
        "sh"};
    w.insert(w.end(), command.begin(), command.end());
    return w;
  }

  // What `host` sends to `port` of the bridge's address is dropped from now
  // on; established connections stay, and nothing of theirs arrives.
  bool Cut(int host, uint16_t port, std::string* error) {
    const std::string& ns = namespaces_.at(host);
    return Run({"ip", "netns", "exec", ns, "nft", "add", "table", "inet", Table()}, error) &&
           Run({"ip", "netns", "exec", ns, "nft", "add", "chain", "inet", Table(), "out",
                "{ type filter hook output priority 0 ; }"},
               error) &&
           Run({"ip", "netns", "exec", ns, "nft", "add", "rule", "inet", Table(), "out", "ip",
                "daddr", address(), "tcp", "dport", std::to_string(port), "drop"},
               error);
  }
  bool Heal(int host, std::string* error) {
    return Run(
        {"ip", "netns", "exec", namespaces_.at(host), "nft", "delete", "table", "inet", Table()},
        error);
  }

 private:
  std::string Table() const { return "mirdaflux_" + tag_; }

  static bool Run(const std::vector<std::string>& argv, std::string* error) {
    const ChildResult r = RunChild(argv, {});
    if (r.exit_status == 0) return true;
    std::string command;
    for (const std::string& word : argv) command += (command.empty() ? "" : " ") + word;
    *error =
        command + ": " + (r.err.empty() ? "exit status " + std::to_string(r.exit_status) : r.err);
    return false;
  }

  void Remove() {
    std::string ignored;
    for (const std::string& ns : namespaces_) {
      RunChild({"ip", "netns", "exec", ns, "nft", "delete", "table", "inet", Table()}, {});
      Run({"ip", "netns", "del", ns}, &ignored);
    }
    for (const std::string& link : links_) RunChild({"ip", "link", "del", link}, {});
    if (made_bridge_) Run({"ip", "link", "del", bridge_}, &ignored);
    if (!dir_.empty()) RunChild({"rm", "-rf", dir_}, {});
    namespaces_.clear();
    links_.clear();
    made_bridge_ = false;
    dir_.clear();
  }

  std::string tag_, dir_, subnet_, bridge_;
  bool made_bridge_ = false;
  std::vector<std::string> namespaces_, links_;
};

// CI installs the parts and sets MIRDAFLUX_REQUIRE_ETCD: there a test that
// cannot run fails; elsewhere it is skipped with the reason.
#define MIRDAFLUX_LINE_CANNOT_RUN(why)                                \
  do {                                                                \
    if (getenv("MIRDAFLUX_REQUIRE_ETCD") != nullptr) FAIL() << (why); \
    GTEST_SKIP() << (why);                                            \
  } while (0)

class LineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PartsInstalled()) return;
    StartParts(1, "127.0.0.1", "");
  }
  bool PartsInstalled() {
    if (Installed("etcd") && !Ser2netPath().empty()) return true;
    [&] { MIRDAFLUX_LINE_CANNOT_RUN("etcd (etcd-server) or ser2net is not installed"); }();
    return false;
  }
  // etcd with `members` members, the simulator (tracing into `trace` unless
  // it is "") and ser2net, all on `address`.
  void StartParts(int members, const std::string& address, const std::string& trace) {
    std::string error;
    ASSERT_TRUE(etcd_.Start(&error, members, address)) << error;
    ChildOptions options;
    // Requests with the header "09" start a burst that streams until EOT.
    std::vector<std::string> sim = {MIRDAFLUX_SIM_PATH, "--strict", "-r", "09 * burst=0,16"};
    if (trace.empty()) {
      sim.push_back("-q");
    } else {
      sim.insert(sim.end(), {"-o", trace});
    }
    sim_started_ms_ = NowMs();
    ASSERT_TRUE(sim_.Start(sim, options)) << sim_.error();
    std::string pty;
    ASSERT_TRUE(sim_.ReadLine(&pty));
    sim_ready_ms_ = NowMs();
    ser2net_.set_max_connections(32);
    ser2net_.set_address(address);
    ASSERT_TRUE(ser2net_.Start(pty, &error)) << error;
  }
  void TearDown() override {
    agents_.clear();
    ser2net_.Stop();
    etcd_.Stop();
  }

  // The simulator's verdict: it ends, and with --strict it fails when a
  // frame was interleaved or malformed.
  void ExpectCleanLine() {
    if (sim_.pid() <= 0) return;
    sim_.Signal(SIGINT);
    const ChildResult r = sim_.Finish();
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  }

  // An agent of `host` (its namespace, port 2 on the line through ser2net,
  // shared through this fixture's etcd), with `env` on top and started
  // through `wrapper` (a network namespace, say).
  Agent& Host(const TestNamespace& host, std::vector<std::string> env = {},
              std::vector<std::string> wrapper = {}) {
    AgentOptions options;
    options.wrapper = std::move(wrapper);
    options.env = {host.Env(), "KESTRILON_PORT2=" + ser2net_.RawUrl(),
                   "MIRDAFLUX_LINE2=etcd://" + etcd_.Endpoint() + "/line"};
    for (const std::string& entry : env) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      for (std::string& e : options.env) {
        if (e.rfind(name, 0) == 0) e.clear();
      }
      options.env.push_back(entry);
    }
    options.env.erase(std::remove(options.env.begin(), options.env.end(), ""), options.env.end());
    agents_.push_back(std::make_unique<Agent>(options));
    EXPECT_TRUE(agents_.back()->ok()) << agents_.back()->error();
    return *agents_.back();
  }
  // Port 2 of `agent` opened with `timeout_ms`: its handle, or "".
  static std::string Open(Agent& agent, uint32_t timeout_ms) {
    const std::vector<std::string> w =
        Words(agent.Call("open 2 9600 8 0 0 " + std::to_string(timeout_ms)));
    return w.size() == 2 && w[0] == "0" ? w[1] : "";
  }
  // When the first success of poll `tag` that ended at `since` or later
  // ended (CLOCK_MONOTONIC ms), asked of each of `agents`; asked again every
  // 10 ms until `bound_ms` has passed; 0 when there is none.
  static int64_t FirstSuccess(const std::vector<Agent*>& agents, const std::string& tag,
                              int64_t since, int64_t bound_ms = 0) {
    for (const int64_t end = NowMs() + bound_ms;;) {
      for (Agent* agent : agents) {
        const std::vector<std::string> w =
            Words(agent->Call("polled " + tag + " " + std::to_string(since)));
        if (w.size() == 3 && w[2] != "-") return strtoll(w[2].c_str(), nullptr, 10);
      }
      if (NowMs() >= end) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Ends the polls of `agents` (each runs one, "bg p poll"): their
  // summaries, each checked for no reply taken that was not its own.
  static std::vector<std::string> StopPolls(const std::vector<Agent*>& agents) {
    std::vector<std::string> summaries;
    for (Agent* agent : agents) agent->Send("stop-polls");
    for (Agent* agent : agents) {
      std::string line;
      EXPECT_TRUE(agent->ReadLine(&line));  // the OK of stop-polls
      summaries.push_back(agent->Call("fg p"));
      EXPECT_EQ(Field(summaries.back(), "mismatch"), 0u) << summaries.back();
    }
    return summaries;
  }
  static uint64_t Field(const std::string& summary, const std::string& name) {
    for (const std::string& w : Words(summary)) {
      if (w.rfind(name + ":", 0) == 0) return strtoull(w.c_str() + name.size() + 1, nullptr, 10);
    }
    return 0;
  }

  // Port 2's shared line as `mirdaflux status --json` shows it on `host`
  // (run through `wrapper`); asked_ms is taken before the tool starts, so
  // that a lease of this host's count ends at asked_ms + lease_left_ms or
  // later.
  struct LineStatus {
    bool shown = false;
    std::string name;
    bool held = false;
    int64_t lease_left_ms = 0, lease_ttl_ms = 0, asked_ms = 0;
    bool etcd_answered = false;
    std::string holder;
    std::vector<std::string> waiting;
    uint64_t handovers = 0, etcd_requests = 0, exchanges = 0;
    std::string text;
  };
  static LineStatus StatusOf(const TestNamespace& host, std::vector<std::string> wrapper = {}) {
    LineStatus s;
    wrapper.insert(wrapper.end(), {MIRDAFLUX_CLIENT_PATH, "status", "--json"});
    s.asked_ms = NowMs();
    const ChildResult r = RunChild(wrapper, {host.Env()});
    s.text = r.out + r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    if (!doc.is_object() || !doc.contains("ports")) return s;
    for (const nlohmann::json& port : doc["ports"]) {
      if (port.value("port", 0) != 2 || !port.contains("line") || !port["line"].is_object()) {
        continue;
      }
      const nlohmann::json& line = port["line"];
      s.shown = true;
      s.name = line.value("name", "");
      s.held = line.value("held", false);
      s.lease_left_ms = line.value("lease_left_ms", int64_t{0});
      s.lease_ttl_ms = line.value("lease_ttl_ms", int64_t{0});
      s.etcd_answered = line["etcd_error"].is_null();
      if (line["holder"].is_string()) s.holder = line["holder"];
      if (line["waiting"].is_array()) s.waiting = line["waiting"].get<std::vector<std::string>>();
      s.handovers = line.value("handovers", uint64_t{0});
      s.etcd_requests = line.value("etcd_requests", uint64_t{0});
      s.exchanges = line.value("exchanges", uint64_t{0});
    }
    return s;
  }
  // The name a host goes by in etcd: its namespace and this machine's name.
  static std::string HostName(const TestNamespace& host) {
    char machine[64] = "";
    gethostname(machine, sizeof machine - 1);
    return host.name() + "@" + machine;
  }

  Etcd etcd_;
  Child sim_;
  // The simulator's trace counts from a moment between these two.
  int64_t sim_started_ms_ = 0, sim_ready_ms_ = 0;
  Ser2net ser2net_;
  std::vector<std::unique_ptr<Agent>> agents_;
};

TEST_F(LineTest, ThreeHostsOfFourProcessesTakeFairTurnsOnOneLine) {
  constexpr int kHosts = 3, kProcesses = 4;
  TestNamespace hosts[kHosts];
  std::vector<std::pair<int, Agent*>> polling;
  for (int host = 0; host < kHosts; ++host) {
    for (int i = 0; i < kProcesses; ++i) {
      Agent& agent = Host(hosts[host], {"MIRDAFLUX_LINE_TURN_MS=50"});
      const std::string h = Open(agent, 2000);
      ASSERT_FALSE(h.empty());
      ASSERT_EQ(agent.Call("bg p poll " + h + " h" + std::to_string(host)), "OK");
      polling.push_back({host, &agent});
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));
  // Halfway, each host's view of the line: one of the hosts holds it, the
  // others are in line behind it, and this host's lease is alive.
  std::vector<std::string> names;
  for (const TestNamespace& host : hosts) names.push_back(HostName(host));
  for (int host = 0; host < kHosts; ++host) {
    const LineStatus status = StatusOf(hosts[host]);
    ASSERT_TRUE(status.shown) << status.text;
    EXPECT_EQ(status.name, "line");
    EXPECT_TRUE(status.etcd_answered) << status.text;
    EXPECT_NE(std::find(names.begin(), names.end(), status.holder), names.end()) << status.text;
    for (const std::string& w : status.waiting) {
      EXPECT_NE(std::find(names.begin(), names.end(), w), names.end()) << status.text;
      EXPECT_NE(w, status.holder) << status.text;
    }
    EXPECT_GT(status.lease_left_ms, 0) << status.text;
    EXPECT_LE(status.lease_left_ms, status.lease_ttl_ms) << status.text;
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));
  uint64_t successes[kHosts] = {}, total = 0;
  std::vector<Agent*> agents;
  for (auto& [host, agent] : polling) agents.push_back(agent);
  const std::vector<std::string> summaries = StopPolls(agents);
  for (size_t i = 0; i < polling.size(); ++i) {
    successes[polling[i].first] += Field(summaries[i], "0");
    total += Field(summaries[i], "0");
  }
  ASSERT_GT(total, 0u);
  for (int host = 0; host < kHosts; ++host) {
    EXPECT_GE(successes[host] * kHosts, total * 8 / 10)
        << "host " << host << ": " << successes[host] << " of " << total;
    // It had the line from the others, turn by turn.
    const LineStatus status = StatusOf(hosts[host]);
    EXPECT_GT(status.handovers, 1u) << status.text;
    EXPECT_GE(status.exchanges, successes[host]) << status.text;
  }
  ExpectCleanLine();
}

// Every process of the holding host killed in the middle of its exchanges:
// the other host goes on once the lease has run out, the answer that may
// still have been due and the pause have passed, with nobody's data taken
// for its own.
TEST_F(LineTest, HostWhoseProcessesAllDieLosesTheLineWithItsLease) {
  constexpr uint32_t kTimeoutMs = 1000;
  TestNamespace first, second;
  const std::vector<std::string> env = {"MIRDAFLUX_LINE_TTL=2", "MIRDAFLUX_LINE_TURNS=100000",
                                        "MIRDAFLUX_LINE_TURN_MS=100000"};
  std::vector<Agent*> holders;
  for (int i = 0; i < 2; ++i) {
    Agent& agent = Host(first, env);
    const std::string h = Open(agent, kTimeoutMs);
    ASSERT_FALSE(h.empty());
    ASSERT_EQ(agent.Call("bg p poll " + h + " a"), "OK");
    holders.push_back(&agent);
  }
  // The first host has the line, and keeps it while it has work.
  for (int64_t end = NowMs() + 5000; NowMs() < end;) {
    if (Words(holders[0]->Call("polled a 0")).at(1) != "0") break;
  }
  Agent& other = Host(second, env);
  const std::string h = Open(other, kTimeoutMs);
  ASSERT_FALSE(h.empty());
  ASSERT_EQ(other.Call("bg p poll " + h + " b"), "OK");
  // The second host in line behind the first.
  for (int64_t end = NowMs() + 5000; NowMs() < end;) {
    const LineStatus status = StatusOf(first);
    if (status.waiting == std::vector<std::string>{HostName(second)}) break;
  }
  const int64_t killed = NowMs();
  for (Agent* agent : holders) agent->Kill();
  // The first host's state outlives its processes: whether it died with the
  // line, and when its lease ends by its own count, before etcd's end.
  const LineStatus dead = StatusOf(first);
  const int64_t resumed = FirstSuccess({&other}, "b", killed, killed + 10000 - NowMs());
  ASSERT_NE(resumed, 0) << "the second host never had the line";
  // The lease's time-to-live, etcd's look at expired leases (every 500 ms),
  // the answer due and the pause, and the second host's own exchange.
  EXPECT_LE(resumed - killed, 2000 + 500 + kTimeoutMs + 100 + 500);
  if (dead.held) {
    // Not before the lease ran out, nor before the answer that may still
    // have been due and the pause had passed.
    EXPECT_GE(resumed, dead.asked_ms + dead.lease_left_ms + kTimeoutMs + 100) << dead.text;
  } else {
    // Both of its processes were between calls: it gave the line back.
    RecordProperty("died_holding", "no");
  }
  StopPolls({&other});
  ExpectCleanLine();
}

// etcd stopped while a host transacts (it keeps its connections and
// answers nothing): every call still ends within its timeout (and the few
// ms a hand-back may take), none succeeds once the lease may have run out,
// and the calls succeed again once etcd answers.
TEST_F(LineTest, CallsKeepToTheirTimeoutWhileEtcdAnswersNothing) {
  constexpr int64_t kTimeoutMs = 300, kTtlMs = 2000;
  TestNamespace host;
  Agent& agent = Host(host, {"MIRDAFLUX_LINE_TTL=2"});
  const std::string h = Open(agent, kTimeoutMs);
  ASSERT_FALSE(h.empty());
  const std::string request = "sr " + h + " 3031 3830 - 0";
  ASSERT_EQ(Words(agent.Call(request)).at(0), "0");
  // Its last success before the stop confirmed the lease at the latest.
  int64_t last_good = NowMs();
  etcd_.Pause(true);
  const int64_t paused = NowMs();
  int64_t longest = 0, last_success = 0;
  while (NowMs() < paused + kTtlMs + 1000) {
    const int64_t asked = NowMs();
    const std::string rc = Words(agent.Call(request)).at(0);
    longest = std::max(longest, NowMs() - asked);
    if (rc == "0") last_success = NowMs();
  }
  etcd_.Pause(false);
  EXPECT_LE(longest, kTimeoutMs + 50 + 100) << "a call went on past its timeout";
  EXPECT_LE(last_success, std::max(last_good, paused) + kTtlMs) << "sent after its lease";
  int64_t again = 0;
  for (const int64_t end = NowMs() + 5000; again == 0 && NowMs() < end;) {
    if (Words(agent.Call(request)).at(0) == "0") again = NowMs();
  }
  EXPECT_NE(again, 0) << "no success once etcd answered again";
  ExpectCleanLine();
}

// A burst that goes on for longer than the lease: its receives keep the
// lease alive, so the host keeps the line until the burst's stop and
// unlock, and the other host waits meanwhile.
TEST_F(LineTest, ABurstLongerThanTheLeaseKeepsTheLine) {
  TestNamespace first, second;
  Agent& bursting = Host(first, {"MIRDAFLUX_LINE_TTL=2"});
  const std::string h = Open(bursting, 1000);
  ASSERT_FALSE(h.empty());
  Agent& other = Host(second, {"MIRDAFLUX_LINE_TTL=2"});
  const std::string ho = Open(other, 5000);
  ASSERT_FALSE(ho.empty());
  ASSERT_EQ(bursting.Call("block " + h), "0");
  ASSERT_EQ(bursting.Call("bstart " + h + " 3039 3830 -"), "0");
  ASSERT_EQ(other.Call("bg p poll " + ho + " b"), "OK");
  int blocks = 0;
  for (const int64_t end = NowMs() + 3000; NowMs() < end; ++blocks) {
    const std::vector<std::string> w = Words(bursting.Call("brecv " + h + " 16"));
    ASSERT_EQ(w.at(0), "0") << "block " << blocks;
    ASSERT_EQ(w.at(1).size(), 32u) << "block " << blocks;
  }
  EXPECT_EQ(Words(other.Call("polled b 0")).at(1), "0") << "the other host had the line";
  ASSERT_EQ(bursting.Call("bstop " + h), "0");
  ASSERT_EQ(bursting.Call("bunlock " + h), "0");
  int64_t resumed = 0;
  for (const int64_t end = NowMs() + 5000; resumed == 0 && NowMs() < end;) {
    if (Words(other.Call("polled b 0")).at(1) != "0") resumed = NowMs();
  }
  EXPECT_NE(resumed, 0) << "the other host never had the line";
  StopPolls({&other});
  ExpectCleanLine();
}

// A release that etcd did not answer (stopped at that moment) leaves the
// host's key in line until its lease runs out, unless the host revokes
// that lease once etcd answers again, as it does at its next call: the
// other host then has the line at once.
TEST_F(LineTest, AKeyLeftByAReleaseWithoutAnswerGoesWithTheNextCall) {
  TestNamespace first, second;
  Agent& holder = Host(first);
  const std::string h = Open(holder, 1000);
  ASSERT_FALSE(h.empty());
  ASSERT_EQ(holder.Call("lock " + h), "0");
  Agent& other = Host(second);
  const std::string ho = Open(other, 10000);
  ASSERT_FALSE(ho.empty());
  ASSERT_EQ(other.Call("bg p poll " + ho + " b"), "OK");
  for (int64_t end = NowMs() + 5000; NowMs() < end;) {
    if (!StatusOf(first).waiting.empty()) break;
  }
  etcd_.Pause(true);
  ASSERT_EQ(holder.Call("unlock " + h), "0");
  etcd_.Pause(false);
  const int64_t resumed_etcd = NowMs();
  // The holder's next call: a new lease, and the old one revoked.
  holder.Call("sr " + h + " 3031 3830 - 0");
  const int64_t first_success = FirstSuccess({&other}, "b", 0, 10000);
  ASSERT_NE(first_success, 0) << "the other host never had the line";
  // Well before the 5 s lease of the key left behind.
  EXPECT_LT(first_success - resumed_etcd, 2500);
  StopPolls({&other});
  ExpectCleanLine();
}

// A process killed while its call waits for the port lock no longer
// counts as a local call that wants the line: the host hands the line on
// at the next release, and the other host need not wait for the lease.
TEST_F(LineTest, AWaiterKilledInItsWaitDoesNotKeepTheLineForItsHost) {
  TestNamespace first, second;
  Agent& holder = Host(first);
  const std::string h = Open(holder, 10000);
  ASSERT_FALSE(h.empty());
  Agent& waiter = Host(first);
  const std::string hw = Open(waiter, 10000);
  ASSERT_FALSE(hw.empty());
  ASSERT_EQ(holder.Call("lock " + h), "0");
  ASSERT_EQ(waiter.Call("bg w sr " + hw + " 3031 3830 - 0"), "OK");
  Agent& other = Host(second);
  const std::string ho = Open(other, 10000);
  ASSERT_FALSE(ho.empty());
  ASSERT_EQ(other.Call("bg p poll " + ho + " b"), "OK");
  for (int64_t end = NowMs() + 5000; NowMs() < end;) {
    if (!StatusOf(first).waiting.empty()) break;
  }
  waiter.Kill();
  const int64_t unlocked = NowMs();
  ASSERT_EQ(holder.Call("unlock " + h), "0");
  const int64_t resumed = FirstSuccess({&other}, "b", 0, 10000);
  ASSERT_NE(resumed, 0) << "the other host never had the line";
  // Well within the lease's 5 s.
  EXPECT_LT(resumed - unlocked, 1000);
  StopPolls({&other});
  ExpectCleanLine();
}

// The child of a fork of a process with a shared line open: the parent's
// ports are not the child's, its open makes a client of its own, and both
// go on taking the line in turn.
TEST_F(LineTest, TheChildOfAForkOpensTheSharedLineAnew) {
  TestNamespace host;
  Agent& parent = Host(host);
  const std::string h = Open(parent, 2000);
  ASSERT_FALSE(h.empty());
  const std::string request = " 3031 3830 - 0";
  ASSERT_EQ(Words(parent.Call("sr " + h + request)).at(0), "0");
  ASSERT_EQ(Words(parent.Call("fork c")).at(0), "OK");
  EXPECT_EQ(Words(parent.Call("to c sr " + h + request)).at(0), "-3");
  const std::vector<std::string> opened = Words(parent.Call("to c open 2 9600 8 0 0 2000"));
  ASSERT_EQ(opened.at(0), "0");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Words(parent.Call("to c sr " + opened.at(1) + request)).at(0), "0");
    EXPECT_EQ(Words(parent.Call("sr " + h + request)).at(0), "0");
  }
  EXPECT_EQ(parent.Call("to c close " + opened.at(1)), "0");
  EXPECT_EQ(Words(parent.Call("sr " + h + request)).at(0), "0");
  ExpectCleanLine();
}

// A thread whose call gave up waiting for the port lock, held by another
// thread of its process, leaves that thread's hold on the line alone: the
// other host goes on waiting.
TEST_F(LineTest, ACallThatGaveUpWaitingLeavesTheHoldersLineAlone) {
  TestNamespace first, second;
  Agent& holder = Host(first);
  const std::string h = Open(holder, 300);
  ASSERT_FALSE(h.empty());
  ASSERT_EQ(holder.Call("lock " + h), "0");
  Agent& other = Host(second);
  const std::string ho = Open(other, 5000);
  ASSERT_FALSE(ho.empty());
  ASSERT_EQ(other.Call("bg w sr " + ho + " 3031 3830 - 0"), "OK");
  for (int64_t end = NowMs() + 5000; NowMs() < end;) {
    if (!StatusOf(first).waiting.empty()) break;
  }
  // On a thread of the holder's process: the wait ends with the timeout.
  ASSERT_EQ(holder.Call("bg t sr " + h + " 3031 3830 - 0"), "OK");
  EXPECT_EQ(Words(holder.Call("fg t")).at(0), "-5");
  const LineStatus status = StatusOf(first);
  EXPECT_TRUE(status.held) << status.text;
  EXPECT_EQ(status.holder, HostName(first)) << status.text;
  EXPECT_EQ(status.waiting, std::vector<std::string>{HostName(second)}) << status.text;
  ASSERT_EQ(holder.Call("unlock " + h), "0");
  EXPECT_EQ(Words(other.Call("fg w")).at(0), "0");
  ExpectCleanLine();
}

// Hosts in network namespaces of their own, etcd and the line on a bridge;
// the simulator traces every frame with its time.
class LineNetworkTest : public LineTest {
 protected:
  static constexpr int kHosts = 3;
  void SetUp() override {
    if (!PartsInstalled()) return;
    if (!Installed("ip") || !Installed("nft") || !Installed("unshare")) {
      MIRDAFLUX_LINE_CANNOT_RUN("ip (iproute2), nft (nftables) or unshare is not installed");
    }
    std::string error;
    if (!network_.Create(kHosts, &error)) {
      MIRDAFLUX_LINE_CANNOT_RUN("no network namespaces here: " + error);
    }
    char dir[] = "/tmp/mirdaflux-trace-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    trace_dir_ = dir;
    StartParts(Members(), network_.address(), trace_dir_ + "/line.trace");
  }
  void TearDown() override {
    LineTest::TearDown();
    if (sim_.pid() > 0) {
      sim_.Signal(SIGINT);
      sim_.Finish();
    }
    if (!trace_dir_.empty()) RunChild({"rm", "-rf", trace_dir_}, {});
  }
  virtual int Members() const { return 1; }

  // One frame that reached the device: its time in the trace (ms from the
  // simulator's start), and the tag of the process's data ("" for an EOT
  // or anything not a request of a poll).
  struct Frame {
    int64_t ms;
    std::string tag;
  };
  // Ends the simulator (its verdict as ExpectCleanLine) and reads its trace.
  std::vector<Frame> EndLine() {
    ExpectCleanLine();
    std::vector<Frame> frames;
    std::ifstream in(trace_dir_ + "/line.trace");
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(" <- ") == std::string::npos) continue;
      Frame f{static_cast<int64_t>(strtod(line.c_str(), nullptr) * 1000 + 0.5), ""};
      const size_t data = line.find(" data=");
      if (line.find("<- request") != std::string::npos && data != std::string::npos) {
        const size_t colon = line.find(':', data);
        if (colon != std::string::npos) f.tag = line.substr(data + 7, colon - data - 7);
      }
      frames.push_back(f);
    }
    return frames;
  }

  HostNetwork network_;
  std::string trace_dir_;
};

// The holding host cut off from etcd in the middle of its exchanges: it
// sends nothing once its lease may have run out, the next host sends
// nothing before it has, no frame is mixed up at the device, and the host
// has the line again once the cut ends.
TEST_F(LineNetworkTest, HostCutOffFromEtcdStopsWithinItsLeaseAndRejoins) {
  constexpr int64_t kTtlMs = 2000, kMarginMs = kTtlMs / 4;
  constexpr uint32_t kTimeoutMs = 1000;
  TestNamespace names[kHosts];
  const char* tags[kHosts] = {"a", "b", "c"};
  std::vector<Agent*> agents[kHosts];
  const std::vector<std::string> first_env = {"MIRDAFLUX_LINE_TTL=2", "MIRDAFLUX_LINE_TURNS=100000",
                                              "MIRDAFLUX_LINE_TURN_MS=100000"};
  for (int host = 0; host < kHosts; ++host) {
    // The first host keeps the line while it has work; the others give it
    // on after 50 ms.
    const std::vector<std::string> env =
        host == 0 ? first_env
                  : std::vector<std::string>{"MIRDAFLUX_LINE_TTL=2", "MIRDAFLUX_LINE_TURN_MS=50"};
    for (int i = 0; i < 2; ++i) {
      Agent& agent = Host(names[host], env, network_.Wrapper(host));
      ASSERT_EQ(agent.Call("pid").find('<'), std::string::npos) << "no agent in the namespace";
      agents[host].push_back(&agent);
    }
  }
  std::map<Agent*, std::string> handles;
  const auto open = [&](int host) {
    for (Agent* agent : agents[host]) {
      handles[agent] = Open(*agent, kTimeoutMs);
      ASSERT_FALSE(handles[agent].empty());
    }
  };
  const auto poll = [&](int host) {
    for (Agent* agent : agents[host]) {
      ASSERT_EQ(agent->Call("bg p poll " + handles[agent] + " " + tags[host]), "OK");
    }
  };
  const auto first_since = [&](int host, int64_t since) {
    return FirstSuccess(agents[host], tags[host], since);
  };
  const auto await_success = [&](int host, int64_t since, int64_t bound_ms) {
    return FirstSuccess(agents[host], tags[host], since, bound_ms);
  };
  for (int host = 0; host < kHosts; ++host) ASSERT_NO_FATAL_FAILURE(open(host));
  ASSERT_NO_FATAL_FAILURE(poll(0));
  ASSERT_NE(await_success(0, 0, 5000), 0) << "the first host never had the line";
  // A third process of the first host holds the port lock, and with it the
  // line, until the cut (well within the lease, which nobody renews
  // meanwhile): the first host surely has the line then, and its polls go
  // on under the cut.
  Agent& locker = Host(names[0], first_env, network_.Wrapper(0));
  const std::string hl = Open(locker, kTimeoutMs);
  ASSERT_FALSE(hl.empty());
  ASSERT_EQ(locker.Call("lock " + hl), "0");
  ASSERT_NO_FATAL_FAILURE(poll(1));
  ASSERT_NO_FATAL_FAILURE(poll(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(first_since(1, 0) + first_since(2, 0), 0) << "another host had the line";

  std::string error;
  ASSERT_TRUE(network_.Cut(0, etcd_.client_port(0), &error)) << error;
  const int64_t cut = NowMs();
  // Its lease as it counts it, which ends before etcd's count: it held
  // the line, and no keepalive gets through any more.
  const LineStatus at_cut = StatusOf(names[0], network_.Wrapper(0));
  ASSERT_TRUE(at_cut.held) << at_cut.text;
  const int64_t lease_end = at_cut.asked_ms + at_cut.lease_left_ms;
  ASSERT_EQ(locker.Call("unlock " + hl), "0");
  int64_t others = 0;
  for (int64_t end = cut + 10000; others == 0 && NowMs() < end;) {
    others = std::max(first_since(1, cut), first_since(2, cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(others, 0) << "no other host had the line after the cut";
  // While cut off it has no success at all.
  EXPECT_EQ(first_since(0, cut + kTtlMs), 0);

  const int64_t healed = NowMs();
  ASSERT_TRUE(network_.Heal(0, &error)) << error;
  EXPECT_NE(await_success(0, healed, 10000), 0) << "the host did not rejoin once the cut ended";

  std::vector<Agent*> all;
  for (int host = 0; host < kHosts; ++host)
    all.insert(all.end(), agents[host].begin(), agents[host].end());
  const std::vector<std::string> summaries = StopPolls(all);
  // The first host's, whose agents come first.
  std::string results[kHosts];
  for (size_t i = 0; i < agents[0].size(); ++i) results[0] += summaries[i] + "; ";
  // Its calls failed as they should: the lease could not be confirmed.
  EXPECT_NE(results[0].find("-5:"), std::string::npos) << results[0];

  // At the device: the cut host's last request before the cut ended, and
  // the first frame of anyone after it.
  const std::vector<Frame> frames = EndLine();
  int64_t last_a = -1;
  for (const Frame& f : frames) {
    if (f.tag == "a" && sim_started_ms_ + f.ms < healed) last_a = std::max(last_a, f.ms);
  }
  ASSERT_GE(last_a, 0) << "no request of the cut host was traced";
  const Frame* next = nullptr;
  for (const Frame& f : frames) {
    if (f.ms > last_a && (next == nullptr || f.ms < next->ms)) next = &f;
  }
  ASSERT_NE(next, nullptr);
  // The trace's times count from a moment between sim_started_ms_ and
  // sim_ready_ms_. It stopped within its lease, which was confirmed before
  // the cut at the latest.
  EXPECT_LE(sim_started_ms_ + last_a, cut + kTtlMs);
  // The other hosts sent nothing before its lease had run out: its last
  // request came at least the margin before its own count of the lease
  // ended, which comes before etcd's.
  EXPECT_NE(next->tag, "a");
  EXPECT_GE(next->ms - last_a, kMarginMs) << "frame of '" << next->tag << "'";
  EXPECT_GE(sim_ready_ms_ + next->ms, lease_end) << at_cut.text;
  for (const Frame& f : frames) {
    if (f.ms < last_a) {
      EXPECT_FALSE(f.tag == "b" || f.tag == "c") << "'" << f.tag << "' at " << f.ms << " ms";
    }
  }
}

// A cluster of three members, one of which is killed while the hosts
// work: the plug-in moves to the next member, and the calls go on once the
// cluster has a leader again.
class LineClusterTest : public LineTest {
 protected:
  void SetUp() override {
    if (!PartsInstalled()) return;
    StartParts(3, "127.0.0.1", "");
  }
};

TEST_F(LineClusterTest, CallsGoOnWhenTheLeaderOfTheClusterIsKilled) {
  const int leader = etcd_.Leader();
  ASSERT_GE(leader, 0) << "the cluster has no leader";
  // The leader first, so that the hosts talk to the member that goes.
  std::string members = etcd_.Endpoint(leader);
  for (int i = 0; i < 3; ++i) {
    if (i != leader) members += "," + etcd_.Endpoint(i);
  }
  TestNamespace hosts[2];
  std::vector<Agent*> agents;
  for (int host = 0; host < 2; ++host) {
    for (int i = 0; i < 2; ++i) {
      Agent& agent = Host(hosts[host], {"MIRDAFLUX_LINE_TURN_MS=50",
                                        "MIRDAFLUX_LINE2=etcd://" + members + "/line"});
      const std::string h = Open(agent, 1000);
      ASSERT_FALSE(h.empty());
      ASSERT_EQ(agent.Call("bg p poll " + h + " h" + std::to_string(host)), "OK");
      agents.push_back(&agent);
    }
  }
  // The successes of all hosts, looked at every 10 ms: the longest time in
  // which none came, from a second before the kill to four after.
  const auto total = [&] {
    uint64_t n = 0;
    for (size_t i = 0; i < agents.size(); ++i) {
      const std::vector<std::string> w =
          Words(agents[i]->Call("polled h" + std::to_string(i / 2) + " 0"));
      if (w.size() == 3) n += strtoull(w[1].c_str(), nullptr, 10);
    }
    return n;
  };
  int64_t killed = 0, last_rise = NowMs(), longest = 0;
  uint64_t seen = total();
  for (const int64_t begin = NowMs(); NowMs() < begin + 5000;) {
    if (killed == 0 && NowMs() >= begin + 1000) {
      etcd_.Kill(leader);
      killed = NowMs();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint64_t now_seen = total();
    if (now_seen > seen) {
      seen = now_seen;
      last_rise = NowMs();
    }
    longest = std::max(longest, NowMs() - last_rise);
  }
  StopPolls(agents);
  EXPECT_GT(last_rise, killed + 1000) << "no call succeeded after the kill";
  // etcd's election: an election timeout of 1 s (randomised up to twice
  // that), then the vote; and the call that was waiting meanwhile.
  EXPECT_LE(longest, 3000) << "the longest time without a success";
  RecordProperty("longest_pause_ms", std::to_string(longest));
  ExpectCleanLine();
}

// etcd on https that asks every client for a certificate of its CA.
class LineTlsTest : public LineTest {
 protected:
  void SetUp() override {
    if (!PartsInstalled()) return;
    if (!Installed("openssl")) MIRDAFLUX_LINE_CANNOT_RUN("openssl is not installed");
    std::string error;
    ASSERT_TRUE(certificates_.Make(&error)) << error;
    etcd_.set_tls(certificates_.ForEtcd());
    StartParts(1, "127.0.0.1", "");
  }
  Certificates certificates_;
};

// A host that checks the member against its CA and shows a certificate of
// it takes the line, and so does its status tool; every other client is
// refused at open with the cause, before it sends anything on the line.
TEST_F(LineTlsTest, OnlyAClientThatChecksEtcdAndHasACertificateOfItsCaTakesTheLine) {
  const Certificates& k = certificates_;
  const std::string ca = "MIRDAFLUX_LINE_CA=" + k.Pem("ca");
  const std::string cert = "MIRDAFLUX_LINE_CERT=" + k.Pem("client");
  const std::string key = "MIRDAFLUX_LINE_KEY=" + k.Key("client");
  TestNamespace host;
  Agent& trusted = Host(host, {ca, cert, key});
  const std::string h = Open(trusted, 2000);
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(Words(trusted.Call("sr " + h + " 3031 3830 - 0")).at(0), "0");
  const LineStatus seen = StatusOf(host, {"env", ca, cert, key});
  ASSERT_TRUE(seen.shown) << seen.text;
  EXPECT_TRUE(seen.etcd_answered) << seen.text;
  const LineStatus unseen = StatusOf(host);
  EXPECT_FALSE(unseen.etcd_answered) << unseen.text;
  EXPECT_NE(unseen.text.find("MIRDAFLUX_LINE_CA"), std::string::npos) << unseen.text;

  const std::string member = etcd_.Endpoint();
  const std::string port = member.substr(member.find(':') + 1);
  const struct {
    std::vector<std::string> env;
    std::string cause;
  } kRefused[] = {
      // Plain http to a member that speaks https.
      {{},
       "etcd at " + member +
           ": Empty reply from server (etcd may speak https: see MIRDAFLUX_LINE_CA)"},
      {{cert, key}, "MIRDAFLUX_LINE_CERT and MIRDAFLUX_LINE_KEY need MIRDAFLUX_LINE_CA"},
      // The member's certificate is not of this CA.
      {{"MIRDAFLUX_LINE_CA=" + k.Pem("stranger-ca"), cert, key},
       "etcd at " + member + ": SSL certificate problem"},
      // The member's certificate does not name the address in the setting.
      {{ca, cert, key, "MIRDAFLUX_LINE2=etcd://localhost:" + port + "/line"},
       "etcd at localhost:" + port + ": SSL: no alternative certificate subject name matches"},
      // etcd asks for a client certificate of its CA.
      {{ca},
       "(etcd may ask for a client certificate: see MIRDAFLUX_LINE_CERT and MIRDAFLUX_LINE_KEY)"},
      {{ca, "MIRDAFLUX_LINE_CERT=" + k.Pem("stranger"), "MIRDAFLUX_LINE_KEY=" + k.Key("stranger")},
       "(etcd may not take this client certificate: is it of a CA that etcd trusts?)"},
      {{ca, cert},
       "MIRDAFLUX_LINE_CERT and MIRDAFLUX_LINE_KEY go together; MIRDAFLUX_LINE_KEY is "
       "not set"},
      // Files that are not there, or not files.
      {{"MIRDAFLUX_LINE_CA=" + k.dir() + "/none.pem", cert, key},
       "MIRDAFLUX_LINE_CA=" + k.dir() + "/none.pem cannot be read: No such file or directory"},
      {{ca, cert, "MIRDAFLUX_LINE_KEY=" + k.dir() + "/none.key"},
       "MIRDAFLUX_LINE_KEY=" + k.dir() + "/none.key cannot be read: No such file or directory"},
      {{"MIRDAFLUX_LINE_CA=" + k.dir(), cert, key},
       "MIRDAFLUX_LINE_CA=" + k.dir() + " is not a file"},
      {{"MIRDAFLUX_LINE_CA=" + k.Key("ca"), cert, key},
       "MIRDAFLUX_LINE_CA=" + k.Key("ca") + " holds no certificate in PEM form"},
  };
  TestNamespace other;
  for (const auto& c : kRefused) {
    std::vector<std::string> env = {
        "MIRDAFLUX_LINE_CA=", "MIRDAFLUX_LINE_CERT=", "MIRDAFLUX_LINE_KEY="};
    env.insert(env.end(), c.env.begin(), c.env.end());
    std::string shown;
    for (const std::string& e : c.env) shown += e + " ";
    Agent& agent = Host(other, env);
    EXPECT_EQ(Words(agent.Call("open 2 9600 8 0 0 1000")).at(0), "-2") << shown;
    // Each variable once, the case's value last.
    std::map<std::string, std::string> entries;
    for (const std::string& e : {other.Env(), "KESTRILON_PORT2=" + ser2net_.RawUrl(),
                                 "MIRDAFLUX_LINE2=etcd://" + member + "/line"}) {
      entries[e.substr(0, e.find('='))] = e;
    }
    for (const std::string& e : env) entries[e.substr(0, e.find('='))] = e;
    std::vector<std::string> client_env;
    for (const auto& [name, entry] : entries) client_env.push_back(entry);
    const ChildResult told =
        RunChild({MIRDAFLUX_CLIENT_PATH, "tx", "-p", "2", "-t", "1000", "01", "80"}, client_env);
    EXPECT_EQ(told.exit_status, 1) << shown;
    EXPECT_NE(told.err.find("open failed (-2): "), std::string::npos) << told.err;
    EXPECT_NE(told.err.find(c.cause), std::string::npos) << shown << "\n" << told.err;
  }
  // The trusted host still has the line to itself: nothing of the others
  // reached it.
  EXPECT_EQ(Words(trusted.Call("sr " + h + " 3031 3830 - 0")).at(0), "0");
  ExpectCleanLine();
}

// etcd down at open: the open fails as an open does, within its timeout.
TEST_F(LineTest, OpenFailsWithinItsTimeoutWhenEtcdDoesNotAnswer) {
  TestNamespace host;
  Agent& refused = Host(
      host, {"MIRDAFLUX_LINE2=etcd://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/line"});
  EXPECT_EQ(Words(refused.Call("open 2 9600 8 0 0 1000")).at(0), "-2");
  // A member that takes connections but answers nothing (stopped).
  etcd_.Pause(true);
  Agent& silent = Host(host);
  const int64_t asked = NowMs();
  EXPECT_EQ(Words(silent.Call("open 2 9600 8 0 0 700")).at(0), "-2");
  EXPECT_LE(NowMs() - asked, 700 + 300);
  etcd_.Pause(false);
  Agent& later = Host(host);
  EXPECT_FALSE(Open(later, 2000).empty());
  // A malformed setting is refused as well.
  Agent& bad = Host(host, {"MIRDAFLUX_LINE2=etcd://127.0.0.1:1/a/b"});
  EXPECT_EQ(Words(bad.Call("open 2 9600 8 0 0 1000")).at(0), "-2");

  // The client says why.
  const std::string nobody = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const ChildResult told =
      RunChild({MIRDAFLUX_CLIENT_PATH, "tx", "-p", "2", "-t", "1000", "01", "80"},
               {host.Env(), "KESTRILON_PORT2=" + ser2net_.RawUrl(),
                "MIRDAFLUX_LINE2=etcd://" + nobody + "/line"});
  EXPECT_EQ(told.exit_status, 1);
  EXPECT_NE(told.err.find("open failed (-2): the line \"line\" is shared through etcd, which did "
                          "not answer: etcd at " +
                          nobody),
            std::string::npos)
      << told.err;
}

// The processes of one host that have a port open share its line with one
// setting: a process without it, or with another line, would send between
// the other hosts' requests, and its open is refused while they have it.
TEST_F(LineTest, ProcessesOfAHostShareOneSettingOfTheLine) {
  TestNamespace host;
  Agent& first = Host(host);
  ASSERT_FALSE(Open(first, 2000).empty());
  const struct {
    const char* setting;
    const char* cause;
  } kRefused[] = {
      {"MIRDAFLUX_LINE2=", "share its line with other hosts (etcd://"},
      {"other", "MIRDAFLUX_LINE2 must be the same here, not etcd://"},
  };
  for (const auto& c : kRefused) {
    const std::string setting = std::string(c.setting) == "other"
                                    ? "MIRDAFLUX_LINE2=etcd://" + etcd_.Endpoint() + "/other"
                                    : c.setting;
    Agent& agent = Host(host, {setting});
    EXPECT_EQ(Words(agent.Call("open 2 9600 8 0 0 1000")).at(0), "-2") << setting;
    const ChildResult told =
        RunChild({MIRDAFLUX_CLIENT_PATH, "tx", "-p", "2", "-t", "1000", "01", "80"},
                 {host.Env(), "KESTRILON_PORT2=" + ser2net_.RawUrl(), setting});
    EXPECT_EQ(told.exit_status, 1);
    EXPECT_NE(told.err.find(c.cause), std::string::npos) << told.err;
  }
  // The same setting joins; once every process has closed, the port may
  // start anew without the line.
  Agent& same = Host(host);
  const std::string h = Open(same, 2000);
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(Words(same.Call("sr " + h + " 3031 3830 - 0")).at(0), "0");
  EXPECT_EQ(same.Call("close " + h), "0");
  agents_.clear();
  Agent& plain = Host(host, {"MIRDAFLUX_LINE2="});
  EXPECT_FALSE(Open(plain, 2000).empty());
}

}  // namespace
}  // namespace mirdaflux::test
