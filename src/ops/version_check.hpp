#pragma once
// The update check behind `GET /v1/version/check`: one request for the
// latest release of the product's repository, compared with the own
// version. It runs only when asked for and sends nothing but that request.
//
// The release address can be replaced through QVZ_UPDATE_CHECK_URL (tests
// point it at a loopback server); either address passes the outbound URL
// check, is pinned to the vetted addresses and is not redirected.
//
// Threading: `check_version` blocks for the request (at most 5 s); run it on
// the blocking pool.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace qvz::version_check {

inline constexpr std::string_view kCurrentVersion = "0.11.1";
inline constexpr std::string_view kReleaseApiUrl = "https://api.github.com/repos/kestrix/kestrix-recall/releases/latest";
inline constexpr std::string_view kReleasesPage = "https://github.com/kestrix/kestrix-recall/releases";
inline constexpr std::string_view kUserAgent = "kestrix-recall-version-check";

// The numeric pieces of a version text split at ".", others dropped.
std::vector<uint32_t> parse_version_numbers(std::string_view text);
// Whether `latest` is numerically greater than `current` (missing pieces
// count as 0; an empty list on either side gives false).
bool is_newer(std::string_view latest, std::string_view current);

// The seven-member reply, always produced.
json::Value check_version();
// The reply with the defaults and `error` as `check_error`.
json::Value reply_with_error(std::string error);

}  // namespace qvz::version_check
