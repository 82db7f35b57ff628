#pragma once
// The outbound URL safety check: every user-given or configured URL that the
// programs will connect to (LLM endpoints, companion services, mirrors) passes
// it first.
//
// Two levels:
// - `validate_url_host`: a static check of the text, no I/O. Refuses malformed
//   URLs, schemes other than http/https, credentials, port 0 or an empty
//   port, hosts written as encoded numbers, malformed host names and literal
//   addresses in protected ranges. Host parsing follows the WHATWG URL
//   Standard (numeric IPv4 forms, IPv6 compression, percent-decoding,
//   forbidden code points, IDNA through ICU's UTS #46).
// - `check_url_safety`: the static check, then name resolution under a time
//   limit; every resolved address must pass the address policy. The returned
//   addresses are what a client must connect to (pin them), so that a second
//   resolution cannot lead elsewhere.
//
// This module is shared with the desktop program, so it depends only on the
// standard library, POSIX name resolution and ICU.
//
// Threading: everything here is pure or self-contained and may be called from
// any thread. `check_url_safety` blocks for the resolution (at most the time
// limit); callers on the I/O threads run it on the blocking pool.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvz::url_safety {

// An IPv4 or IPv6 address. IPv4 addresses use the first four bytes.
struct IpAddress {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};

    static IpAddress v4_from(uint32_t host_order);
    static IpAddress v4_from(std::array<uint8_t, 4> octets);
    static IpAddress v6_from(const std::array<uint16_t, 8>& pieces);
    std::array<uint8_t, 4> v4() const { return {bytes[0], bytes[1], bytes[2], bytes[3]}; }
    std::array<uint16_t, 8> pieces() const;

    // Display form: dotted quad; RFC 5952 compressed IPv6 with an
    // IPv4-mapped address as "::ffff:a.b.c.d"; never bracketed.
    std::string to_string() const;
    bool operator==(const IpAddress&) const = default;
};

// Parses a dotted quad or an IPv6 text (no brackets); for tests and callers
// that hold addresses as text.
std::optional<IpAddress> parse_ip(std::string_view text);

enum class UrlSafetyErrorKind : uint8_t {
    NumericEncodedHost,
    MalformedUrl,
    UnsupportedScheme,
    UserinfoPresent,
    IllegalPort,
    HostMissing,
    ProtectedAddress,
    IllegalHostname,
    DnsTimeout,
    DnsFailure,
    DnsNoResult,
    DnsRebinding,
};

struct UrlSafetyError {
    UrlSafetyErrorKind kind;
    std::string first;   // parser error, address or host, per variant
    std::string second;  // resolver error or offending address
    // The fixed text of the variant with its data filled in.
    std::string message() const;
    bool operator==(const UrlSafetyError&) const = default;
};

// Address policy: loopback 127/8 and ::1 allowed; 0/8, 255.255.255.255,
// 224/4, 169.254/16, ::, ff00::/8 and fe80::/10 refused; an IPv4 address
// embedded in an IPv4-mapped (::ffff:0:0/96), NAT64 (64:ff9b::/96) or 6to4
// (2002::/16) address is judged by the IPv4 rules, except that an embedded
// 127/8 is refused (loopback reached through a translator is not loopback).
bool is_ipv4_allowed(std::array<uint8_t, 4> octets);
bool is_address_allowed(const IpAddress& addr);

std::expected<void, UrlSafetyError> validate_url_host(std::string_view url);

// --- URL parsing (the WHATWG subset the check needs) ----------------------

enum class HostKind : uint8_t { None, Domain, Ipv4, Ipv6 };

struct ParsedUrl {
    std::string scheme;    // lower-case
    std::string username;  // percent-encoded as in the text
    std::string password;
    HostKind host_kind = HostKind::None;
    std::string host;                // serialised: domain, dotted quad or "[v6]"
    std::optional<IpAddress> ip;     // for literal address hosts
    std::optional<uint16_t> port;    // absent when none or the scheme's default
    std::string rest;                // path and query as written (fragment dropped)

    // The scheme's default port when `port` is absent (80, 443; 0 if none).
    uint16_t effective_port() const;
    // scheme://host[:port]rest, the form a client should request, so that it
    // talks to exactly the host this module judged.
    std::string request_url() const;
};

// Parses an absolute URL; the error is the parser's text ("empty host",
// "invalid port number", "invalid IPv4 address", ...).
std::expected<ParsedUrl, std::string> parse_url(std::string_view url);

// The resolve entry ("host:port:addr,addr", v6 in brackets) that pins a
// client to the addresses the check vetted, so that it cannot resolve the
// name again to somewhere else. None for a literal address host: there is
// nothing to resolve.
std::optional<std::string> pinned_resolve_entry(const ParsedUrl& url, const std::vector<IpAddress>& vetted);

// --- Resolving check ---------------------------------------------------------

// A name resolver: the addresses for a host, in the resolver's order, or the
// resolver's error text.
using Resolver = std::function<std::expected<std::vector<IpAddress>, std::string>(const std::string& host)>;

// The operating system's resolver (getaddrinfo, all families).
std::expected<std::vector<IpAddress>, std::string> system_resolve(const std::string& host);

inline constexpr std::chrono::milliseconds kDnsTimeout{5000};

// Static check, then resolution of a domain host; returns the vetted
// addresses without duplicates (first occurrences in order), or the literal
// address of an address host. A resolution still running at the time limit
// is left to finish on its own thread; its result is dropped.
std::expected<std::vector<IpAddress>, UrlSafetyError> check_url_safety(std::string_view url);
std::expected<std::vector<IpAddress>, UrlSafetyError> check_url_safety(
    std::string_view url, const Resolver& resolver, std::chrono::milliseconds timeout = kDnsTimeout);

}  // namespace qvz::url_safety
