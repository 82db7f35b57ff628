#include "base/url_safety.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/text.hpp"
#include "differential_urls.hpp"
#include "test_support.hpp"

using namespace qvz::url_safety;

namespace {

std::string verdict(std::string_view url) {
    auto r = validate_url_host(url);
    return r ? "ok" : r.error().message();
}

IpAddress ip(std::string_view s) {
    auto a = parse_ip(s);
    EXPECT_TRUE(a) << s;
    return a.value_or(IpAddress{});
}

}  // namespace

TEST(UrlSafetyStatic, AcceptsAndRefusesWithExactTexts) {
    struct Case {
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"https://api.openai.com/v1", "ok"},
        {"  https://example.com/path?q=1  ", "ok"},
        {"http://192.168.1.20:11434", "ok"},
        {"http://10.0.0.5", "ok"},
        {"http://127.0.0.1:11434", "ok"},
        {"http://localhost:11434", "ok"},
        {"http://api.localhost", "ok"},
        {"HTTP://example.com", "ok"},
        {"http://example.com:80/", "ok"},
        {"http://my_host.example.com", "ok"},
        {"http://[::1]:8080", "ok"},
        {"http://[::ffff:10.0.0.1]", "ok"},
        {"http://bücher.example", "ok"},
        {"http://%31%32%37.0.0.1/", "ok"},
        // Numeric encodings, also behind a user name (text test runs first).
        {"http://2130706433/", "不允许使用数字编码主机名"},
        {"http://127.1/", "不允许使用数字编码主机名"},
        {"http://0177.0.0.1/", "不允许使用数字编码主机名"},
        {"http://0x7f.0.0.1/", "不允许使用数字编码主机名"},
        {"http://0X7F.0.0.1/", "不允许使用数字编码主机名"},
        {"http://user@2130706433/", "不允许使用数字编码主机名"},
        {"ftp://example.com", "不支持的 URL scheme（仅支持 http/https）"},
        {"file:///etc/passwd", "不支持的 URL scheme（仅支持 http/https）"},
        {"http://user:pass@example.com", "URL 不允许包含 userinfo（user:pass@host）"},
        {"http://user@example.com", "URL 不允许包含 userinfo（user:pass@host）"},
        {"http://:pass@example.com", "URL 不允许包含 userinfo（user:pass@host）"},
        {"http://example.com:0/", "URL 端口非法"},
        {"http://example.com:/v1", "URL 端口非法"},
        {"http://example.com:70000/", "URL 格式非法: invalid port number"},
        {"not a url", "URL 格式非法: relative URL without a base"},
        {"http://", "URL 格式非法: empty host"},
        {"http://[::1/", "URL 格式非法: invalid IPv6 address"},
        {"http://exa mple.com", "URL 格式非法: invalid domain character"},
        {"http://169.254.169.254/latest", "目标地址位于受保护网段，已拒绝: 169.254.169.254"},
        {"http://0.0.0.0/", "目标地址位于受保护网段，已拒绝: 0.0.0.0"},
        {"http://224.0.0.1/", "目标地址位于受保护网段，已拒绝: 224.0.0.1"},
        {"http://255.255.255.255/", "目标地址位于受保护网段，已拒绝: 255.255.255.255"},
        {"http://[::]/", "目标地址位于受保护网段，已拒绝: ::"},
        {"http://[fe80::1]/", "目标地址位于受保护网段，已拒绝: fe80::1"},
        {"http://[ff02::1]/", "目标地址位于受保护网段，已拒绝: ff02::1"},
        {"http://[::ffff:127.0.0.1]/", "目标地址位于受保护网段，已拒绝: ::ffff:127.0.0.1"},
        {"http://[::ffff:a9fe:a9fe]/", "目标地址位于受保护网段，已拒绝: ::ffff:169.254.169.254"},
        {"http://[2001:db8::1]:8080/v1", "ok"},
        {"http://[64:ff9b::a9fe:a9fe]/", "目标地址位于受保护网段，已拒绝: 64:ff9b::a9fe:a9fe"},
        {"http://[2002:a9fe:a9fe::1]/", "目标地址位于受保护网段，已拒绝: 2002:a9fe:a9fe::1"},
        // A percent-encoded hexadecimal host slips past the text test but is
        // still judged by the address policy once parsed.
        {"http://%30xa9fea9fe/", "目标地址位于受保护网段，已拒绝: 169.254.169.254"},
        {"http://-bad.example.com", "主机名非法: -bad.example.com"},
        {"http://a..example.com", "主机名非法: a..example.com"},
        {"http://a$b.example.com", "主机名非法: a$b.example.com"},
        {"http://example.com./", "主机名非法: example.com."},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(c.url), c.expected) << c.url;

    const std::string label64(64, 'a');
    EXPECT_EQ(verdict("http://" + label64 + ".com"), "主机名非法: " + label64 + ".com");
    std::string long_domain;
    while (long_domain.size() < 254) long_domain += "abcdefghi.";
    long_domain.resize(254);
    long_domain.back() = 'x';
    EXPECT_EQ(verdict("http://" + long_domain), "主机名非法: " + long_domain);
}

TEST(UrlSafetyPolicy, AddressRules) {
    struct Case {
        const char* addr;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", true},          {"127.255.0.9", true},      {"10.1.2.3", true},
        {"172.16.0.1", true},         {"100.64.0.1", true},       {"8.8.8.8", true},
        {"0.1.2.3", false},           {"255.255.255.255", false}, {"239.1.1.1", false},
        {"169.254.1.1", false},       {"::1", true},              {"::", false},
        {"::ffff:127.0.0.1", false},  {"::ffff:10.0.0.1", true},  {"::ffff:169.254.0.1", false},
        {"::127.0.0.1", true},        {"ff00::1", false},         {"fe80::1", false},
        {"febf::1", false},           {"fec0::1", true},          {"fc00::1", true},
        {"64:ff9b::7f00:1", false},   {"64:ff9b::808:808", true}, {"2002:7f00:1::", false},
        {"2002:808:808::1", true},    {"2001:db8::1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_address_allowed(ip(c.addr)), c.allowed) << c.addr;
}

TEST(UrlSafetyPolicy, DisplayForms) {
    EXPECT_EQ(ip("2001:0db8:0:0:1:0:0:1").to_string(), "2001:db8::1:0:0:1");
    EXPECT_EQ(ip("::ffff:7f00:1").to_string(), "::ffff:127.0.0.1");
    EXPECT_EQ(ip("1:0:0:0:0:0:0:0").to_string(), "1::");
    EXPECT_EQ(ip("1:2:3:4:5:6:7:8").to_string(), "1:2:3:4:5:6:7:8");
    EXPECT_EQ(ip("1:0:2:3:4:5:6:7").to_string(), "1:0:2:3:4:5:6:7");
}

TEST(UrlSafetyParse, WhatwgHostForms) {
    auto u = parse_url("HTTP://User@BÜCHER.example:8080/a?b#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "http");
    EXPECT_EQ(u->host, "xn--bcher-kva.example");
    EXPECT_EQ(u->port, 8080);
    EXPECT_EQ(u->rest, "/a?b");
    EXPECT_EQ(u->request_url(), "http://xn--bcher-kva.example:8080/a?b");

    auto v4 = parse_url("http://0x7f.1/");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->host, "127.0.0.1");
    auto v6 = parse_url("https://[0:0::ffff:7f00:1]:443");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "[::ffff:7f00:1]");
    EXPECT_FALSE(v6->port);
    EXPECT_EQ(v6->effective_port(), 443);
    EXPECT_EQ(parse_url("http://1.2.3.256/").error(), "invalid IPv4 address");
    EXPECT_EQ(parse_url("http://a.b:8x/").error(), "invalid port number");
}

TEST(UrlSafetyResolve, VetsEveryAnswer) {
    auto fixed = [](std::vector<std::string> addrs) -> Resolver {
        return [addrs](const std::string&) -> std::expected<std::vector<IpAddress>, std::string> {
            std::vector<IpAddress> out;
            for (const auto& a : addrs) out.push_back(*parse_ip(a));
            return out;
        };
    };
    auto ok = check_url_safety("https://models.example.com/v1", fixed({"1.2.3.4", "1.2.3.4", "2001:db8::1"}));
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[0].to_string(), "1.2.3.4");

    auto rebinding = check_url_safety("https://models.example.com/v1", fixed({"1.2.3.4", "169.254.169.254"}));
    ASSERT_FALSE(rebinding);
    EXPECT_EQ(rebinding.error().message(),
              "域名 models.example.com 解析到受保护地址（169.254.169.254），已拒绝（疑似 DNS rebinding）");

    EXPECT_EQ(check_url_safety("https://x.example", fixed({})).error().message(), "域名 x.example 解析无结果，已拒绝");

    Resolver failing = [](const std::string&) -> std::expected<std::vector<IpAddress>, std::string> {
        return std::unexpected(std::string("Name or service not known"));
    };
    EXPECT_EQ(check_url_safety("https://nowhere.example", failing).error().message(),
              "DNS 解析失败（nowhere.example）: Name or service not known");

    // A resolver that answers only after the check has given up on it.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Resolver slow = [answered](const std::string&) -> std::expected<std::vector<IpAddress>, std::string> {
        qvz::test::eventually([&] { return answered->load(); });
        return std::vector<IpAddress>{};
    };
    EXPECT_EQ(check_url_safety("https://slow.example", slow, std::chrono::milliseconds(20)).error().message(),
              "DNS 解析超时（5s）: slow.example");
    *answered = true;

    // Literal addresses are returned without asking the resolver; static
    // refusals come before it too.
    Resolver never = [](const std::string&) -> std::expected<std::vector<IpAddress>, std::string> {
        ADD_FAILURE() << "resolver called";
        return std::vector<IpAddress>{};
    };
    auto literal = check_url_safety("http://[::1]:11434", never);
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal->at(0).to_string(), "::1");
    EXPECT_EQ(check_url_safety("http://127.1/", never).error().kind, UrlSafetyErrorKind::NumericEncodedHost);
}

TEST(UrlSafetyResolve, LocalhostResolvesToLoopback) {
    auto r = check_url_safety("http://localhost:11434");
    ASSERT_TRUE(r) << r.error().message();
    for (const auto& a : *r) EXPECT_TRUE(a.to_string() == "127.0.0.1" || a.to_string() == "::1") << a.to_string();
}

// The entry pins a client to exactly the vetted addresses, with the port the
// request will use; an address host needs no entry.
TEST(UrlSafetyParse, PinnedResolveEntry) {
    auto named = parse_url("https://api.example.com/v1");
    ASSERT_TRUE(named);
    EXPECT_EQ(pinned_resolve_entry(*named, {ip("93.184.216.34"), ip("2606:2800:220:1::1")}),
              "api.example.com:443:93.184.216.34,[2606:2800:220:1::1]");
    auto ported = parse_url("http://llm.example.com:8080/");
    ASSERT_TRUE(ported);
    EXPECT_EQ(pinned_resolve_entry(*ported, {ip("10.0.0.1")}), "llm.example.com:8080:10.0.0.1");
    auto literal = parse_url("http://127.0.0.1:11434/");
    ASSERT_TRUE(literal);
    EXPECT_EQ(pinned_resolve_entry(*literal, {ip("127.0.0.1")}), std::nullopt);
}

// Every URL is either refused or handed on in a form whose host libcurl's own
// parser reads exactly as the check did.
TEST(UrlSafetyStatic, AuthorityReadTheSameByTheCheckAndLibcurl) {
    auto rows = qvz::test::differential_urls(1111, 2222);
    for (const char* outside : {"http://127.0.0.1:1111\\@169.254.169.254/latest",
                                "http://127.0.0.1:1111%5c@169.254.169.254/latest",
                                "http://127.0.0.1:1111\\@[fe80::1]/", "http://127.0.0.1:1111\\@[::ffff:a9fe:a9fe]/",
                                "http://127.0.0.1:1111\t\\@169.254.169.254/", "http://example.com\\@169.254.169.254/",
                                "http://example.com\\\\@169.254.169.254/"})
        rows.push_back({outside, false});

    for (const auto& row : rows) {
        auto verdict = validate_url_host(row.url);
        EXPECT_EQ(verdict.has_value(), row.accepted) << row.url << ": " << (verdict ? "ok" : verdict.error().message());
        if (!row.accepted) {
            EXPECT_TRUE(verdict.error().kind == UrlSafetyErrorKind::MalformedUrl ||
                        verdict.error().kind == UrlSafetyErrorKind::UserinfoPresent ||
                        verdict.error().kind == UrlSafetyErrorKind::ProtectedAddress)
                << row.url << ": " << verdict.error().message();
            continue;
        }
        auto parsed = parse_url(qvz::text::trim(row.url));
        ASSERT_TRUE(parsed) << row.url;
        std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
        ASSERT_EQ(curl_url_set(u.get(), CURLUPART_URL, parsed->request_url().c_str(), 0), CURLUE_OK)
            << parsed->request_url();
        auto part = [&](CURLUPart p) {
            char* text = nullptr;
            if (curl_url_get(u.get(), p, &text, 0) != CURLUE_OK) return std::string("<none>");
            std::string out(text);
            curl_free(text);
            return out;
        };
        EXPECT_EQ(part(CURLUPART_HOST), "127.0.0.1") << parsed->request_url();
        EXPECT_EQ(part(CURLUPART_PORT), "1111") << parsed->request_url();
        EXPECT_EQ(part(CURLUPART_USER), "<none>") << parsed->request_url();
    }
    EXPECT_EQ(verdict("http://127.0.0.1:1\\@0.0.0.0:2/"), "URL 不允许包含 userinfo（user:pass@host）");
    EXPECT_EQ(verdict("http://127.0.0.1:1\\x/"), "URL 格式非法: backslash in authority");
    EXPECT_EQ(verdict("http://127.0.0.1:1/a\tb"), "URL 格式非法: whitespace or control character in URL");
    EXPECT_EQ(verdict("http:///127.0.0.1:1/"), "URL 格式非法: scheme must be followed by exactly two slashes");
}
