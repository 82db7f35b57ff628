/*
 * Builds the fixed 501 JSON answer; the route name does not affect it.
 */
#include "http/registry.hpp"

namespace qvz::http {

Response not_implemented(std::string_view route_name) {
    (void)route_name;
    return api_error(Status::not_implemented, "not_implemented", "该功能尚未在本版本中实现");
}

}  // namespace qvz::http
