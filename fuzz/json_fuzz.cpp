// The JSON reader and writer: any input is read or refused; what is read
// writes out as text that reads back to the same text.
#include "base/json.hpp"
#include "fuzz_input.hpp"

extern "C" int QVZ_FUZZ_ENTRY(json)(const uint8_t* data, size_t size) {
    auto v = qvz::json::parse(qvz::fuzz::as_text(data, size));
    if (!v) return 0;
    const std::string once = qvz::json::to_string(*v);
    auto again = qvz::json::parse(once);
    if (!again || qvz::json::to_string(*again) != once) __builtin_trap();
    return 0;
}
