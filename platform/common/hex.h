// Numbers in the platform's hexadecimal form: "0x" and lower-case digits, padded
// with zeros to `digits` when asked (the trace uses no padding).
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

inline std::string hex(uint64_t value, int digits = 0) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*" PRIx64, digits, value);
    return text;
}

}  // namespace platform
