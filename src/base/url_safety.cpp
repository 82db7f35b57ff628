/*
 * Decides whether a URL may be fetched: it parses the text in the manner of the WHATWG URL
 * Standard, judges the host or literal address, and for names resolves the host and judges the
 * answers. check_url_safety runs validate_url_host first, then parse_url again to get the pieces,
 * then a resolver on a separate thread. Both spellings matter here: some checks read the raw text,
 * because parsing normalises it, and others read the parsed form. The returned addresses are the
 * ones that passed, and pinned_resolve_entry and request_url turn them and the parsed URL into
 * what a client needs to connect to that same host. No mutable state is shared between calls.
 */
#include "base/url_safety.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <unicode/uidna.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"

namespace qvz::url_safety {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// True for an empty string as well, so a caller for which emptiness matters has to test it
// separately; parse_url relies on this to let "host:" through with no port.
bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), is_digit);
}
bool starts_with_0x(std::string_view s) {
    return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// Keeps empty pieces: "a..b" gives "a", "", "b", and an empty input gives one empty piece. The
// result is therefore never empty, which is why callers use back() without a check. The views
// point into `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t i = s.find(sep, start);
        if (i == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, i - start));
        start = i + 1;
    }
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// --- IPv4 (WHATWG) ------------------------------------------------------------

// One part of an IPv4 text: decimal, "0x" hexadecimal or "0" octal; an
// empty remainder after the prefix is zero. Large values saturate so that
// the range checks below refuse them.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
    // An empty part is a failure, while a bare "0x" is zero, since the emptiness test comes before
    // the prefix is cut. Examples: "0x7f" is 127, "010" is 8, and "08" fails because 8 is not an
    // octal digit.
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (starts_with_0x(s)) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    uint64_t v = 0;
    for (char c : s) {
        int d = hex_value(c);
        if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
        // Growth stops once v reaches 2^40, so the largest value is below 2^44 and cannot wrap in
        // 64 bits, yet stays above the 2^32 limit of parse_ipv4. Later digits are still checked
        // against the radix by the line before.
        if (v < (uint64_t{1} << 40)) v = v * radix + static_cast<unsigned>(d);
    }
    return v;
}

// Tells parse_host whether a name must be read as IPv4. One trailing dot is ignored. A last label
// of digits counts even when it is no valid number: "a.09" answers true, parse_ipv4 then fails,
// and the host is refused instead of passing as a domain.
bool ends_in_a_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && all_digits(last)) return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (auto p : parts) {
        auto n = parse_ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const size_t n = numbers.size();
    // The last part may span 5 - n bytes: with n = 4 it must be below 2^8, with n = 2 below 2^24,
    // with n = 1 below 2^32. The count is at least 1 here because split never returns an empty
    // list.
    const uint64_t limit = uint64_t{1} << (8 * (5 - n));
    if (numbers.back() >= limit) return std::nullopt;
    uint64_t v = numbers.back();
    for (size_t i = 0; i + 1 < n; ++i) v += numbers[i] << (8 * (3 - i));
    return static_cast<uint32_t>(v);
}

// --- IPv6 (WHATWG) ------------------------------------------------------------

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<uint16_t, 8> a{};
    size_t piece = 0;
    std::optional<size_t> compress;
    size_t p = 0;
    // Reads past the end give -1, so the loop needs no separate bounds tests. The cast through
    // unsigned char keeps a byte of 0x80 or more from turning negative and being taken for the
    // end.
    auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    // A leading colon is valid only as part of "::". It counts as one zero piece, so "::1" starts
    // with piece and compress both at 1.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        // Guards the array: a[piece] below is only written with piece at most 7.
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" would leave the number of zeros on each side undecided.
            if (compress) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal belong to a dotted IPv4 tail, so the position
            // goes back to reread them as decimal. The tail fills two pieces, hence the refusal
            // when piece is above 6.
            p -= length;
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> v4;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
                    unsigned d = static_cast<unsigned>(at(p) - '0');
                    if (!v4)
                        v4 = d;
                    else if (*v4 == 0)
                        return std::nullopt;
                    else
                        v4 = *v4 * 10 + d;
                    if (*v4 > 255) return std::nullopt;
                    ++p;
                }
                a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + *v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon at the end, as in "1:", promises a piece that does not follow.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        a[piece] = static_cast<uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces after "::" to the end by swapping them with zeros. For "1::2" the array
        // holds 1, 0, 2 with compress 2 and piece 3, so one swap exchanges a[7] and a[2] and gives
        // 1:0:0:0:0:0:0:2. Going from the right keeps their order.
        size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[piece], a[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return a;
}

// RFC 5952 / WHATWG: lower-case hex, the first longest run (2 or more) of
// zero pieces written as "::".
std::string format_ipv6_pieces(const std::array<uint16_t, 8>& a) {
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (a[static_cast<size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[static_cast<size_t>(j)] == 0) ++j;
        // The strict comparison keeps the first of two equally long runs. 2001:db8:0:0:1:0:0:1 is
        // written as "2001:db8::1:0:0:1".
        if (j - i > best_len && j - i >= 2) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // The piece before the run has already written its own colon, so one more completes
            // "::"; only a run at the start has to write both. The index then skips the rest of
            // the run, with the loop's own increment taking the last step.
            out += (i == 0) ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", a[static_cast<size_t>(i)]);
        if (i != 7) out += ':';
    }
    return out;
}

// --- Domains ----------------------------------------------------------------

bool is_forbidden_domain_byte(unsigned char c) {
    if (c <= 0x1F || c == 0x7F) return true;
    switch (c) {
        case ' ': case '#': case '/': case ':': case '<': case '>': case '?': case '@':
        case '[': case '\\': case ']': case '^': case '|': case '%':
            return true;
        default:
            return false;
    }
}

// Decodes once, from left to right, and keeps a malformed escape as it stands. "%2541" becomes
// "%41" and not "A"; parse_host then refuses it because of the remaining "%".
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() &&
            hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// UTS #46 with the URL Standard's flags: non-transitional, bidi and joiner
// checks on, STD3 rules off, hyphen and DNS-length checks off.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = std::all_of(domain.begin(), domain.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Plain ASCII names need only lower-casing and skip ICU. Lower-casing comes before the label
    // test so that "XN--" is also recognised; names with such a label go through ICU, which checks
    // the encoded form.
    if (ascii) {
        std::string lower = ascii_lower(domain);
        bool punycode = false;
        for (auto label : split(lower, '.'))
            if (label.starts_with("xn--")) punycode = true;
        if (!punycode) return lower;
    }
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU reports the length it needs, so the second call gets a buffer of that size.
    // Both status and info are reset first, because ICU functions do nothing when entered with a
    // failure status.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.assign(static_cast<size_t>(len) + 1, '\0');
        info = UIDNA_INFO_INITIALIZER;
        len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
    }
    uidna_close(idna);
    if (U_FAILURE(status)) return std::nullopt;
    // Problems in the name itself arrive in info.errors and not in status, so both are tested. The
    // errors masked out concern empty labels, lengths and hyphen positions; hostname_is_legal
    // later applies its own rules on empty labels, lengths and hyphens at label ends.
    const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                             UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~ignored) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(len));
    if (out.empty()) return std::nullopt;
    return out;
}

// The outcome of parse_host. `text` is the normalised spelling, with brackets for IPv6, and `ip`
// is set for the two address kinds and empty for a domain.
struct Host {
    HostKind kind = HostKind::None;
    std::string text;
    std::optional<IpAddress> ip;
};

std::expected<Host, std::string> parse_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::unexpected("invalid IPv6 address");
        auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
        if (!pieces) return std::unexpected("invalid IPv6 address");
        Host h{HostKind::Ipv6, "[" + format_ipv6_pieces(*pieces) + "]", IpAddress::v6_from(*pieces)};
        return h;
    }
    std::string domain = text::to_utf8_lossy(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::unexpected("invalid international domain name");
    for (char c : *ascii)
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::unexpected("invalid domain character");
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::unexpected("invalid IPv4 address");
        IpAddress ip = IpAddress::v4_from(*v4);
        return Host{HostKind::Ipv4, ip.to_string(), ip};
    }
    return Host{HostKind::Domain, *ascii, std::nullopt};
}

// Zero stands for a scheme with no default here, which includes "file".
uint16_t default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return 0;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// --- Static check pieces ---------------------------------------------------------

bool numeric_encoded_host(std::string_view url) {
    size_t i = url.find("://");
    if (i == std::string_view::npos) return false;
    std::string_view host = url.substr(i + 3);
    host = host.substr(0, host.find('/'));
    if (size_t at = host.find('@'); at != std::string_view::npos) host = host.substr(at + 1);
    // A bracketed host is an IPv6 literal: its colons are not a port
    // separator (cutting at the first one would judge "[2001" as a number).
    if (host.starts_with('[') && host.find(']') != std::string_view::npos) host = host.substr(0, host.find(']'));
    if (size_t colon = host.find(':'); colon != std::string_view::npos && !host.starts_with('['))
        host = host.substr(0, colon);
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    if (host.empty()) return false;
    auto pieces = split(host, '.');
    bool numeric = std::all_of(pieces.begin(), pieces.end(),
                               [](std::string_view p) { return !p.empty() && all_digits(p); });
    // Digits and dots alone are accepted only as four parts, none of them with a leading zero,
    // because a part such as "010" is 8 to an octal reader and 10 to a decimal one.
    if (numeric) {
        if (pieces.size() != 4) return true;
        for (auto p : pieces)
            if (p.size() >= 2 && p[0] == '0') return true;
        return false;
    }
    return std::any_of(pieces.begin(), pieces.end(), [](std::string_view p) { return starts_with_0x(p); });
}

// Checks a name that parse_url has already put in ASCII. The limits are the DNS ones, 253 bytes
// for the name and 63 for a label. An underscore is allowed. A trailing dot, as in "example.com.",
// leaves an empty last label and is refused.
bool hostname_is_legal(std::string_view d) {
    if (d.empty() || d.size() > 253) return false;
    for (char c : d)
        if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_')) return false;
    auto labels = split(d, '.');
    if (labels.size() >= 2) {
        bool all_numeric = std::all_of(labels.begin(), labels.end(), [](std::string_view l) { return all_digits(l); });
        if (all_numeric)
            for (auto l : labels)
                if (l.size() >= 2 && l[0] == '0') return false;
        if (std::all_of(labels.begin(), labels.end(), [](std::string_view l) { return l.starts_with("0x"); }))
            return false;
    } else if (all_digits(d)) {
        return false;
    }
    for (auto l : labels) {
        if (l.empty() || l.size() > 63) return false;
        if (l.front() == '-' || l.back() == '-') return false;
    }
    return d.front() != '.' && d.back() != '.';
}

// `a` and `b` become `first` and `second` of the error; their meaning depends on the kind, as
// message() shows.
UrlSafetyError err(UrlSafetyErrorKind k, std::string a = {}, std::string b = {}) {
    return UrlSafetyError{k, std::move(a), std::move(b)};
}

}  // namespace

// --- IpAddress ---------------------------------------------------------------------

IpAddress IpAddress::v4_from(uint32_t v) {
    return v4_from(std::array<uint8_t, 4>{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

IpAddress IpAddress::v4_from(std::array<uint8_t, 4> o) {
    IpAddress a;
    std::copy(o.begin(), o.end(), a.bytes.begin());
    return a;
}

// Stores each piece high byte first, so `bytes` holds the address in network order, as
// system_resolve also fills it. pieces() is the inverse.
IpAddress IpAddress::v6_from(const std::array<uint16_t, 8>& p) {
    IpAddress a;
    a.v6 = true;
    for (size_t i = 0; i < 8; ++i) {
        a.bytes[2 * i] = static_cast<uint8_t>(p[i] >> 8);
        a.bytes[2 * i + 1] = static_cast<uint8_t>(p[i]);
    }
    return a;
}

std::array<uint16_t, 8> IpAddress::pieces() const {
    std::array<uint16_t, 8> p{};
    for (size_t i = 0; i < 8; ++i) p[i] = static_cast<uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    return p;
}

std::string IpAddress::to_string() const {
    if (!v6) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
    auto p = pieces();
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0xffff)
        return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
    return format_ipv6_pieces(p);
}

// Stricter than the host parser: without a colon the text must be four decimal parts, so "127.1"
// and "0x7f.0.0.1" give nothing. Brackets around an IPv6 address are not accepted either.
std::optional<IpAddress> parse_ip(std::string_view text) {
    if (text.find(':') != std::string_view::npos) {
        auto p = parse_ipv6(text);
        if (!p) return std::nullopt;
        return IpAddress::v6_from(*p);
    }
    auto parts = split(text, '.');
    if (parts.size() != 4) return std::nullopt;
    std::array<uint8_t, 4> o{};
    for (size_t i = 0; i < 4; ++i) {
        // At most three digits reach std::stoi, so it cannot throw for range or format.
        if (parts[i].empty() || parts[i].size() > 3 || !all_digits(parts[i])) return std::nullopt;
        int v = std::stoi(std::string(parts[i]));
        if (v > 255) return std::nullopt;
        o[i] = static_cast<uint8_t>(v);
    }
    return IpAddress::v4_from(o);
}

// --- Policy --------------------------------------------------------------------------

bool is_ipv4_allowed(std::array<uint8_t, 4> o) {
    if (o[0] == 127) return true;
    if (o[0] == 0) return false;
    if (o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255) return false;
    if (o[0] >= 224 && o[0] <= 239) return false;
    if (o[0] == 169 && o[1] == 254) return false;
    return true;
}

bool is_address_allowed(const IpAddress& a) {
    if (!a.v6) return is_ipv4_allowed(a.v4());
    const auto p = a.pieces();
    const bool zero_to_5 = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0;
    if (zero_to_5 && p[5] == 0 && p[6] == 0 && p[7] == 1) return true;    // ::1
    if (std::all_of(p.begin(), p.end(), [](uint16_t x) { return x == 0; })) return false;
    auto embedded = [](std::array<uint8_t, 4> o) { return o[0] != 127 && is_ipv4_allowed(o); };
    if (zero_to_5 && p[5] == 0xffff) return embedded({a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]});
    // NAT64 well-known prefix 64:ff9b::/96 and 6to4 2002::/16 carry an IPv4
    // address that the translator will reach: judge that address.
    if (p[0] == 0x64 && p[1] == 0xff9b && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0)
        return embedded({a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]});
    if (p[0] == 0x2002) return embedded({a.bytes[2], a.bytes[3], a.bytes[4], a.bytes[5]});
    if ((p[0] & 0xff00) == 0xff00) return false;
    if ((p[0] & 0xffc0) == 0xfe80) return false;
    return true;
}

// --- URL parsing -----------------------------------------------------------------------

uint16_t ParsedUrl::effective_port() const { return port.value_or(default_port(scheme)); }

// Rebuilds the URL from the parsed pieces, not from the input. User name and password are not
// written, the fragment was already cut by parse_url, and a default port stays out.
std::string ParsedUrl::request_url() const {
    std::string out = scheme + "://" + host;
    if (port) out += fmt::format(":{}", *port);
    // `rest` always opens with "/" or "?" (see parse_url), so a client's own
    // parser ends the authority right after the host this module judged.
    out += rest.empty() ? "/" : rest;
    return out;
}

std::optional<std::string> pinned_resolve_entry(const ParsedUrl& url, const std::vector<IpAddress>& vetted) {
    if (url.host_kind != HostKind::Domain) return std::nullopt;
    std::string entry = fmt::format("{}:{}:", url.host, url.effective_port());
    for (size_t i = 0; i < vetted.size(); ++i) {
        const auto& a = vetted[i];
        if (i) entry += ',';
        entry += a.v6 ? "[" + a.to_string() + "]" : a.to_string();
    }
    return entry;
}

// Parses without judging: credentials, loopback or an odd port are recorded, not refused. Failures
// come back as the parser's text, which validate_url_host wraps in MalformedUrl.
std::expected<ParsedUrl, std::string> parse_url(std::string_view raw) {
    // The URL Standard strips leading/trailing C0 controls and spaces and
    // every tab and newline inside.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    ParsedUrl url;
    size_t i = 0;
    if (input.empty() || !is_alpha(input[0])) return std::unexpected("relative URL without a base");
    while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                                input[i] == '.'))
        ++i;
    if (i >= input.size() || input[i] != ':') return std::unexpected("relative URL without a base");
    url.scheme = ascii_lower(std::string_view(input).substr(0, i));
    ++i;
    // Schemes other than these are refused by the caller whatever their
    // remainder holds, so only the special authority form is parsed.
    if (!is_special(url.scheme) || url.scheme == "file") return url;

    while (i < input.size() && (input[i] == '/' || input[i] == '\\')) ++i;
    size_t end = i;
    while (end < input.size() && input[end] != '/' && input[end] != '\\' && input[end] != '?' && input[end] != '#')
        ++end;
    std::string_view authority = std::string_view(input).substr(i, end - i);
    std::string tail = input.substr(end);
    // The fragment goes first, so that a "?" inside it is not mistaken for the start of the query
    // below.
    if (size_t hash = tail.find('#'); hash != std::string::npos) tail.resize(hash);
    // A special scheme's path reads a backslash as "/"; written out as such,
    // a client that reads backslashes literally cannot take the path for
    // part of the authority.
    const size_t query = tail.find('?');
    // Without a "?" `query` is npos and min picks the whole tail. Backslashes in the query are
    // kept.
    for (size_t k = 0; k < std::min(query, tail.size()); ++k)
        if (tail[k] == '\\') tail[k] = '/';
    url.rest = tail;

    // The last "@" ends the credentials: in "a@b@c" the user name is "a@b" and the host is "c".
    // Within the credentials the first colon separates the password.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view cred = authority.substr(0, at);
        authority = authority.substr(at + 1);
        size_t colon = cred.find(':');
        url.username = std::string(cred.substr(0, colon));
        if (colon != std::string_view::npos) url.password = std::string(cred.substr(colon + 1));
        if (authority.empty()) return std::unexpected("empty host");
    }
    // Host ends at the first ':' outside brackets.
    size_t colon = std::string_view::npos;
    // The colons of "[::1]:8080" inside the brackets are skipped, so the port separator found is
    // the one after "]".
    bool in_brackets = false;
    for (size_t k = 0; k < authority.size(); ++k) {
        if (authority[k] == '[') in_brackets = true;
        if (authority[k] == ']') in_brackets = false;
        if (authority[k] == ':' && !in_brackets) {
            colon = k;
            break;
        }
    }
    std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty()) return std::unexpected("empty host");
    auto host = parse_host(host_text);
    if (!host) return std::unexpected(host.error());
    url.host_kind = host->kind;
    url.host = host->text;
    url.ip = host->ip;
    if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        if (!all_digits(port)) return std::unexpected("invalid port number");
        if (!port.empty()) {
            uint64_t v = 0;
            for (char c : port) {
                v = v * 10 + static_cast<unsigned>(c - '0');
                // Testing after each digit stops a long port text before the sum can overflow.
                if (v > 65535) return std::unexpected("invalid port number");
            }
            if (v != default_port(url.scheme)) url.port = static_cast<uint16_t>(v);
        }
    }
    return url;
}

// --- Checks ----------------------------------------------------------------------------------

std::string UrlSafetyError::message() const {
    using K = UrlSafetyErrorKind;
    switch (kind) {
        case K::NumericEncodedHost: return "不允许使用数字编码主机名";
        case K::MalformedUrl: return fmt::format("URL 格式非法: {}", first);
        case K::UnsupportedScheme: return "不支持的 URL scheme（仅支持 http/https）";
        case K::UserinfoPresent: return "URL 不允许包含 userinfo（user:pass@host）";
        case K::IllegalPort: return "URL 端口非法";
        case K::HostMissing: return "URL 缺少主机名";
        case K::ProtectedAddress: return fmt::format("目标地址位于受保护网段，已拒绝: {}", first);
        case K::IllegalHostname: return fmt::format("主机名非法: {}", first);
        case K::DnsTimeout: return fmt::format("DNS 解析超时（5s）: {}", first);
        case K::DnsFailure: return fmt::format("DNS 解析失败（{}）: {}", first, second);
        case K::DnsNoResult: return fmt::format("域名 {} 解析无结果，已拒绝", first);
        case K::DnsRebinding:
            return fmt::format("域名 {} 解析到受保护地址（{}），已拒绝（疑似 DNS rebinding）", first, second);
    }
    return {};
}

namespace {

// The characters on which this module's reading of a URL and another
// client's (libcurl's, RFC 3986) may disagree about where the authority ends
// or which host it names. The authority is taken in the longer reading: up
// to the first "/", "?" or "#", a backslash not ending it. Returns the
// parser-style text of the refusal, or nothing when the URL is unambiguous.
bool has_space_or_control(std::string_view url) {
    return std::any_of(url.begin(), url.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7F;
    });
}

std::optional<std::string> ambiguous_authority(std::string_view url, std::string_view scheme) {
    std::string_view after = url.substr(scheme.size() + 1);
    if (!after.starts_with("//") || after.starts_with("///") || after.starts_with("//\\"))
        return "scheme must be followed by exactly two slashes";
    after.remove_prefix(2);
    const std::string_view authority = after.substr(0, after.find_first_of("/?#"));
    if (authority.find('\\') != std::string_view::npos) return "backslash in authority";
    // "%5c" is the escaped backslash, which another client may decode before it looks for the
    // host.
    for (size_t i = 0; i + 2 < authority.size(); ++i)
        if (authority[i] == '%' && authority[i + 1] == '5' && (authority[i + 2] == 'c' || authority[i + 2] == 'C'))
            return "backslash in authority";
    return std::nullopt;
}

bool authority_has_at(std::string_view url, std::string_view scheme) {
    std::string_view after = url.substr(scheme.size() + 1);
    while (!after.empty() && (after.front() == '/' || after.front() == '\\')) after.remove_prefix(1);
    return after.substr(0, after.find_first_of("/?#")).find('@') != std::string_view::npos;
}

}  // namespace

// Checks what can be told without DNS. A domain that passes here has only a well-formed name; its
// addresses are judged in check_url_safety.
std::expected<void, UrlSafetyError> validate_url_host(std::string_view raw) {
    using K = UrlSafetyErrorKind;
    const std::string_view url = text::trim(raw);
    // Must look at the text before parsing, because parse_url would report "0x7f.0.0.1" as a plain
    // IPv4 address and its spelling would be lost.
    if (numeric_encoded_host(url)) return std::unexpected(err(K::NumericEncodedHost));
    auto parsed = parse_url(url);
    if (!parsed) return std::unexpected(err(K::MalformedUrl, parsed.error()));
    if (parsed->scheme != "http" && parsed->scheme != "https") return std::unexpected(err(K::UnsupportedScheme));
    // The parser drops tabs and line breaks that another client keeps.
    if (has_space_or_control(url)) return std::unexpected(err(K::MalformedUrl, "whitespace or control character in URL"));
    // Credentials are refused in either reading of the authority: an "@"
    // that this parser puts in the path may be the user-info end for
    // another client.
    if (!parsed->username.empty() || !parsed->password.empty() || authority_has_at(url, parsed->scheme))
        return std::unexpected(err(K::UserinfoPresent));
    if (auto ambiguous = ambiguous_authority(url, parsed->scheme))
        return std::unexpected(err(K::MalformedUrl, *ambiguous));
    if (parsed->port && *parsed->port == 0) return std::unexpected(err(K::IllegalPort));
    if (url.find(":/") != std::string_view::npos && url.find(parsed->host + ":/") != std::string_view::npos)
        return std::unexpected(err(K::IllegalPort));
    switch (parsed->host_kind) {
        case HostKind::None:
            return std::unexpected(err(K::HostMissing));
        case HostKind::Ipv4:
        case HostKind::Ipv6:
            if (!is_address_allowed(*parsed->ip))
                return std::unexpected(err(K::ProtectedAddress, parsed->ip->to_string()));
            return {};
        case HostKind::Domain: {
            const std::string& d = parsed->host;
            // These names skip the hostname rules, but check_url_safety still resolves them and
            // judges the answers.
            if (d == "localhost" || d.ends_with(".localhost")) return {};
            if (!hostname_is_legal(d)) return std::unexpected(err(K::IllegalHostname, d));
            return {};
        }
    }
    return {};
}

// Returns addresses in the order getaddrinfo gives them, or its error text. Asking for stream
// sockets avoids one entry per socket type for the same address; repeats that remain are removed
// in check_url_safety.
std::expected<std::vector<IpAddress>, std::string> system_resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), "0", &hints, &res);
    if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
    std::vector<IpAddress> out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            std::array<uint8_t, 4> o{};
            // sin_addr is already in network order, the order of `bytes`, so the copy needs no
            // byte swap.
            std::memcpy(o.data(), &sa->sin_addr, 4);
            out.push_back(IpAddress::v4_from(o));
        } else if (ai->ai_family == AF_INET6) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            IpAddress a;
            a.v6 = true;
            std::memcpy(a.bytes.data(), &sa->sin6_addr, 16);
            out.push_back(a);
        }
    }
    ::freeaddrinfo(res);
    return out;
}

std::expected<std::vector<IpAddress>, UrlSafetyError> check_url_safety(std::string_view url) {
    return check_url_safety(url, system_resolve, kDnsTimeout);
}

// On success the list holds distinct addresses in the resolver's order. A literal address is
// returned as it is, without calling the resolver, since validate_url_host has already judged it.
std::expected<std::vector<IpAddress>, UrlSafetyError> check_url_safety(std::string_view raw, const Resolver& resolver,
                                                                       std::chrono::milliseconds timeout) {
    using K = UrlSafetyErrorKind;
    if (auto ok = validate_url_host(raw); !ok) return std::unexpected(ok.error());
    auto parsed = parse_url(text::trim(raw));
    if (!parsed) return std::unexpected(err(K::MalformedUrl, parsed.error()));
    if (parsed->host_kind == HostKind::None) return std::unexpected(err(K::HostMissing));
    if (parsed->ip) return std::vector<IpAddress>{*parsed->ip};

    const std::string host = parsed->host;
    // The resolver runs on a thread of its own that may outlive this call
    // when it hangs; it owns copies of everything it touches.
    using Answer = std::expected<std::vector<IpAddress>, std::string>;
    // The promise is shared so that it still exists if the resolver answers after the timeout. A
    // future taken from a promise does not wait in its destructor, unlike one from std::async, so
    // the timeout really returns to the caller.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    std::thread([promise, resolver, host]() {
        // An exception leaving a thread's function would end the process, so failures are turned
        // into an error answer, which is reported as DnsFailure.
        try {
            promise->set_value(resolver(host));
        } catch (const std::exception& e) {
            promise->set_value(std::unexpected(std::string(e.what())));
        } catch (...) {
            promise->set_value(std::unexpected(std::string("resolver failed")));
        }
    }).detach();
    if (future.wait_for(timeout) != std::future_status::ready) return std::unexpected(err(K::DnsTimeout, host));
    Answer answer = future.get();
    if (!answer) return std::unexpected(err(K::DnsFailure, host, answer.error()));
    if (answer->empty()) return std::unexpected(err(K::DnsNoResult, host));
    std::vector<IpAddress> out;
    for (const auto& a : *answer) {
        if (!is_address_allowed(a)) return std::unexpected(err(K::DnsRebinding, host, a.to_string()));
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
}

}  // namespace qvz::url_safety
