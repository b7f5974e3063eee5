/*
 * Turns each name table of operations.h into a constant array of strings at compile time, then
 * compares the name asked for with its entries in turn; only an exact, case-sensitive match
 * counts, and an empty name finds none.
 */
#include "operations.h"

namespace platform {

bool isOperation(std::string_view name) {
    static constexpr std::string_view names[] = {
#define PLATFORM_OPERATION_NAME(op) #op,
        PLATFORM_OPERATIONS(PLATFORM_OPERATION_NAME)
#undef PLATFORM_OPERATION_NAME
    };
    for (const std::string_view known : names) {
        if (known == name) return true;
    }
    return false;
}

bool cannotFail(std::string_view name) {
    static constexpr std::string_view names[] = {
#define PLATFORM_UNFAILING_NAME(op) #op,
        PLATFORM_UNFAILING(PLATFORM_UNFAILING_NAME)
#undef PLATFORM_UNFAILING_NAME
    };
    for (const std::string_view known : names) {
        if (known == name) return true;
    }
    return false;
}

}  // namespace platform
