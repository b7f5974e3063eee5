// The hook at the top of every platform operation: it records the call (the trace)
// and fails it on request (fault injection). Both are for tests and are off unless
// VORTHANE_TRACE or VORTHANE_FAULTS is set; when off, a call costs one branch.
//
// VORTHANE_TRACE=path   every call is appended to `path` as one line: "Op detail".
// VORTHANE_FAULTS=list  comma-separated "Op:N" or "Op:N:keep" — the Nth call of Op
//                       (counting from 1) fails. "keep" asks an operation that makes
//                       an object to report the failure and still hand the object back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class Fault { None, Fail, FailKeep };

namespace hooks {
extern bool active;   // tracing or faults are on
extern bool tracing;  // calls are written down
Fault enterSlow(const char* op, std::string_view detail);
}  // namespace hooks

// Call at the top of an operation. `detail` is only formatted when tracing is on.
inline Fault enter(const char* op) {
    if (!hooks::active) return Fault::None;
    return hooks::enterSlow(op, {});
}
template <class F>
inline Fault enter(const char* op, F&& detail) {
    if (!hooks::active) return Fault::None;
    if (!hooks::tracing) return hooks::enterSlow(op, {});
    const std::string text = detail();
    return hooks::enterSlow(op, text);
}

// For tests inside one process: replace the settings, read the calls made since.
void configureHooks(bool trace, std::string_view faults);
std::vector<std::string> tracedCalls();
void clearTrace();

}  // namespace platform
