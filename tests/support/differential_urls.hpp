#pragma once
// URLs that a browser-style reader (the outbound check) and libcurl may read
// with different hosts: an endpoint on 127.0.0.1:`checked` written so that
// another reader would connect to the loopback listener on `elsewhere`
// instead (0.0.0.0 and ::ffff:127.0.0.1 both reach a 127.0.0.1 listener).
// Each row is refused, or its request reaches `checked` and nothing else.
// Only loopback targets: rows naming outside addresses belong in tests that
// never connect.
#include <cstdint>
#include <string>
#include <vector>

namespace qvz::test {

struct DifferentialUrl {
    std::string url;
    bool accepted;  // the check lets it through; then it must reach `checked`
};

inline std::vector<DifferentialUrl> differential_urls(uint16_t checked, uint16_t elsewhere) {
    const std::string c = "127.0.0.1:" + std::to_string(checked);
    const std::string e = std::to_string(elsewhere);
    return {
        {"http://" + c + "\\@0.0.0.0:" + e + "/v1", false},
        {"http://" + c + "\\@127.0.0.1:" + e + "/v1", false},
        {"http://" + c + "\\@[::ffff:127.0.0.1]:" + e + "/v1", false},
        {"http://" + c + "%5c@0.0.0.0:" + e + "/v1", false},
        {"http://" + c + "%5C@127.0.0.1:" + e + "/v1", false},
        {"http://" + c + "\t@0.0.0.0:" + e + "/v1", false},
        {"http://" + c + "\n@0.0.0.0:" + e + "/v1", false},
        {"http://" + c + "%09@0.0.0.0:" + e + "/v1", false},
        {"http://" + c + " @0.0.0.0:" + e + "/v1", false},
        {"http://" + c + "\\x\\@0.0.0.0:" + e + "/v1", false},
        {"http://a@b@0.0.0.0:" + e + "/v1", false},
        {"http://a@" + c + "@0.0.0.0:" + e + "/v1", false},
        {"http:\\\\" + c + "\\@0.0.0.0:" + e + "/v1", false},
        {"http:/" + c + "/v1", false},
        {"http:///" + c + "/v1", false},
        {"http://0.0.0.0:" + e + "/v1", false},
        {"http://[::ffff:127.0.0.1]:" + e + "/v1", false},
        // "@" only after the authority has ended in both readings: the
        // request goes to the checked host.
        {"http://" + c + "/v1\\@0.0.0.0:" + e + "/", true},
        {"http://" + c + "/v1/\\@0.0.0.0:" + e, true},
        {"http://" + c + "/v1?x=\\@0.0.0.0:" + e, true},
        {"http://" + c + "/v1#\\@0.0.0.0:" + e, true},
        {"http://" + c + "/v1", true},
    };
}

}  // namespace qvz::test
