/*
 * Makes random version 4 UUID strings. random_uuid_v4 fills 16 bytes from getrandom and hands a
 * failure back as an error; uuid_v4 tries that first and draws from std::random_device only on an
 * error. Both end in format_uuid_v4.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <random>

#include "platform/files.hpp"

namespace qvz::platform {

namespace {

using Bytes = std::array<unsigned char, 16>;

std::string format_uuid_v4(Bytes b) {
    // Fixed bits replace six random ones: 0xFF becomes 0x4F here and 0xBF in b[8].
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0F]);
    }
    return out;
}

}  // namespace

std::expected<std::string, std::error_code> random_uuid_v4() {
    Bytes b{};
    size_t got = 0;
    while (got < b.size()) {
        // A call may give fewer bytes than asked, so the next one asks for the rest.
        ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        got += static_cast<size_t>(n);
    }
    return format_uuid_v4(b);
}

std::string uuid_v4() {
    if (auto id = random_uuid_v4()) return *id;
    Bytes b{};
    std::random_device rd;
    for (unsigned char& c : b) c = static_cast<unsigned char>(rd());
    return format_uuid_v4(b);
}

}  // namespace qvz::platform
