// The paths of test_support.hpp, given to this file alone by the build (see
// tests/CMakeLists.txt).
#include "test_support.hpp"

namespace qvz::test {

const char* fixtures_dir() { return QVZ_TEST_FIXTURES; }
const char* server_bin() { return QVZ_SERVER_BIN; }
const char* test_tool_bin() { return QVZ_TEST_TOOL; }
const char* http_test_server_bin() { return QVZ_HTTP_TEST_SERVER; }
const char* desktop_bin() { return QVZ_DESKTOP_BIN; }

}  // namespace qvz::test
