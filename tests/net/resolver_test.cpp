// Addresses of serial device servers: what is taken and what refused, and
// a lookup of numbers, which never waits.
#include "posix/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace kestrilon {
namespace {

// Each row is parsed on its own. The host, service and telnet columns count only in rows expected
// to be kValid.
TEST(NetAddress, ParsesSchemesHostsAndPorts) {
  const struct {
    const char* text;
    net::Parsed parsed;
    bool telnet;
    // The brackets around an IPv6 address are dropped and its zone kept: "[fe80::1%eth0]" gives
    // "fe80::1%eth0".
    const char* host;
    // The port as text, without leading zeros: "007" gives "7". Ports 1 to 65535 pass; 0 and 65536
    // are refused.
    const char* service;
  } cases[] = {
      {"/dev/ttyUSB0", net::Parsed::kNotNetwork, false, "", ""},
      {"127.0.0.1:27101", net::Parsed::kNotNetwork, false, "", ""},
      {"tcp://127.0.0.1:27101", net::Parsed::kValid, false, "127.0.0.1", "27101"},
      {"socket://plc-7.local:4001", net::Parsed::kValid, false, "plc-7.local", "4001"},
      {"rfc2217://[::1]:2217", net::Parsed::kValid, true, "::1", "2217"},
      {"rfc2217://[fe80::1%eth0]:1", net::Parsed::kValid, true, "fe80::1%eth0", "1"},
      {"tcp://host:65535", net::Parsed::kValid, false, "host", "65535"},
      {"tcp://host:007", net::Parsed::kValid, false, "host", "7"},
      {"tcp://host", net::Parsed::kInvalid, false, "", ""},
      {"tcp://host:", net::Parsed::kInvalid, false, "", ""},
      {"tcp://:80", net::Parsed::kInvalid, false, "", ""},
      {"tcp://host:0", net::Parsed::kInvalid, false, "", ""},
      {"tcp://host:65536", net::Parsed::kInvalid, false, "", ""},
      {"tcp://host:80x", net::Parsed::kInvalid, false, "", ""},
      {"rfc2217://host:80?logging=debug", net::Parsed::kInvalid, false, "", ""},
      {"tcp://::1:80", net::Parsed::kInvalid, false, "", ""},
      {"tcp://[::1]80", net::Parsed::kInvalid, false, "", ""},
      {"tcp://[::1:80", net::Parsed::kInvalid, false, "", ""},
      {"tcp://user@host:80", net::Parsed::kInvalid, false, "", ""},
      {"tcp://a/b:80", net::Parsed::kInvalid, false, "", ""},
  };
  for (const auto& c : cases) {
    net::Address a;
    ASSERT_EQ(net::ParseAddress(c.text, &a), c.parsed) << c.text;
    // Nothing is checked of what a refused parse leaves in the address.
    if (c.parsed != net::Parsed::kValid) continue;
    EXPECT_EQ(a.telnet, c.telnet) << c.text;
    EXPECT_STREQ(a.host, c.host) << c.text;
    EXPECT_STREQ(a.service, c.service) << c.text;
  }
  // A host of 300 characters, longer than a DNS name may be, must be refused and not cut short.
  std::string long_host = "tcp://" + std::string(300, 'h') + ":80";
  net::Address a;
  EXPECT_EQ(net::ParseAddress(long_host.c_str(), &a), net::Parsed::kInvalid);
}

// With a deadline already passed, an address in numbers still resolves:
// it asks no name server.
TEST(NetResolve, NumbersResolveAtOnce) {
  const struct {
    const char* text;
    int family;
  } cases[] = {{"tcp://127.0.0.1:4001", AF_INET}, {"rfc2217://[::1]:4001", AF_INET6}};
  for (const auto& c : cases) {
    net::Address a;
    ASSERT_EQ(net::ParseAddress(c.text, &a), net::Parsed::kValid) << c.text;
    addrinfo* list = nullptr;
    ASSERT_EQ(net::Resolve(a, 0, &list), 0) << c.text;
    // Stops the test here, since the lines below dereference the first entry.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->ai_family, c.family) << c.text;
    // Both structures hold the port in network byte order, hence the ntohs below: on a
    // little-endian machine 4001 (0x0FA1) would otherwise read as 41231 (0xA10F).
    const uint16_t port = c.family == AF_INET
                              ? reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_port
                              : reinterpret_cast<sockaddr_in6*>(list->ai_addr)->sin6_port;
    EXPECT_EQ(ntohs(port), 4001) << c.text;
    // The caller owns the list that Resolve returns.
    freeaddrinfo(list);
  }
}

}  // namespace
}  // namespace kestrilon
