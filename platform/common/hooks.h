// The hook at the top of every platform operation: it records the call (the trace)
// and fails it on request (fault injection). Both are for tests and are off unless
// VORTHANE_TRACE or VORTHANE_FAULTS is set (settings.h); when off, a call costs one
// branch.
//
// VORTHANE_TRACE=path   every call is appended to `path` as one line: "Op detail";
//                       a failure the platform reports adds "Report <Id>" (report.h).
// VORTHANE_FAULTS=list  comma-separated "Op:N" or "Op:N:keep" — the Nth call of Op
//                       (counting from 1) fails and the trace says "Op FAILED". "keep"
//                       asks an operation that makes an object to report the failure
//                       and still hand the object back. Of an operation that cannot
//                       fail (PLATFORM_UNFAILING in operations.h) the fault is only
//                       recorded, and said once.
//
// Every operation enters through guarded() (below), which also turns std::bad_alloc
// into the operation's own out-of-memory answer, so no exception reaches the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

enum class Fault { None, Fail, FailKeep };

namespace hooks {
// Both start true, so that the first call takes the slow path, which reads the
// settings and sets them to what the settings ask for.
extern std::atomic<bool> active;   // tracing or faults are on
extern std::atomic<bool> tracing;  // calls are written down
Fault enterSlow(const char* op, std::string_view detail);
// The operation entered last, by its name (a string literal): what a run that does
// not end after a quit request is held in (quit_signals.cpp reads it from a signal
// handler, so it is a lock-free atomic).
extern std::atomic<const char*> lastEntered;
// The exit code the run has earned so far, as the program will return it at its end:
// 10 once a submission has failed (the program's rule), else 0. Read by the same
// handler when it must end the process itself.
extern std::atomic<int> earnedExitCode;
static_assert(std::atomic<const char*>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free);
// A line of the trace that is not a call (a report). Lines recorded before the trace
// is opened are written when it is.
void record(std::string_view line);
// How many descriptors the process has open now (but the libraries' cache files in the
// user's cache folder), when the trace goes to a file;
// -1 otherwise. recordDescriptors writes "Descriptors <count> <when>" to the trace.
// Tests compare the count after the first frame with the one after the last, so that
// a descriptor kept per frame or per resize shows.
int descriptorsOpen();
void recordDescriptors(int count, const char* when);
}  // namespace hooks

// Call at the top of an operation. `detail` is only formatted when tracing is on.
// Whether the fault setting fails this call of `op` (recorded like enter). For code
// beside headers whose macros take Fault's names (Xlib's None).
bool faultAsked(const char* op);

inline Fault enter(const char* op) {
    hooks::lastEntered.store(op, std::memory_order_relaxed);
    if (!hooks::active.load(std::memory_order_relaxed)) return Fault::None;
    return hooks::enterSlow(op, {});
}
template <class F>
inline Fault enter(const char* op, F&& detail) {
    hooks::lastEntered.store(op, std::memory_order_relaxed);
    if (!hooks::active.load(std::memory_order_relaxed)) return Fault::None;
    if (!hooks::tracing.load(std::memory_order_relaxed)) return hooks::enterSlow(op, {});
    const std::string text = detail();
    return hooks::enterSlow(op, text);
}

// What an operation answers when its guard stops it. A policy has
//   R faulted()   the answer to an injected fault;
//   R noMemory()  the answer when the body threw std::bad_alloc;
// and, if the operation makes objects and serves "keep":
//   void kept()   said after the body made its object (a non-null result) although a
//                 fault was asked for.
// Without kept(), "keep" fails the call like a plain fault.

// The result says it all: a count, a code, a pointer.
template <class R>
struct Returns {
    R onFault;
    R onNoMemory;
    R faulted() const { return onFault; }
    R noMemory() const { return onNoMemory; }
};

// The result is an object or nothing, and an error code goes out through a pointer
// that may be null (the GPU interface's form).
template <class R>
struct ReturnsCode {
    uint32_t* errCode;
    uint32_t faultCode;
    uint32_t noMemoryCode;
    R failed = R{};
    R faulted() const { return set(faultCode); }
    R noMemory() const { return set(noMemoryCode); }
    void kept() const { set(faultCode); }

private:
    R set(uint32_t code) const {
        if (errCode) *errCode = code;
        return failed;
    }
};

// A release: it returns nothing and cannot fail. A fault asked of it is only
// recorded; running out of memory half-way leaves the rest unreleased.
struct Unfailing {
    void noMemory() const {}
};

// The guard: the trace and the fault hook, then the body, with std::bad_alloc out of
// the body answered by the policy. A body that returns nothing cannot fail: a fault
// asked of it is only recorded.
template <class Policy, class Detail, class Body>
auto guarded(const char* op, Detail&& detail, const Policy& policy, Body&& body)
    -> decltype(body()) {
    using R = decltype(body());
    constexpr bool keeps = requires { policy.kept(); };
    try {
        // Inside the try: formatting the trace's detail allocates too.
        const Fault fault = enter(op, std::forward<Detail>(detail));
        if constexpr (!std::is_void_v<R>) {
            if (fault == Fault::Fail || (fault == Fault::FailKeep && !keeps))
                return policy.faulted();
        }
        if constexpr (std::is_void_v<R>) {
            body();
        } else {
            R result = body();
            if constexpr (keeps) {
                if (fault == Fault::FailKeep && static_cast<bool>(result)) policy.kept();
            }
            return result;
        }
    } catch (const std::bad_alloc&) {
        return policy.noMemory();
    }
}

// Without a detail for the trace.
template <class Policy, class Body>
auto guarded(const char* op, const Policy& policy, Body&& body) -> decltype(body()) {
    return guarded(
        op, [] { return std::string(); }, policy, std::forward<Body>(body));
}

namespace hooks {
// Says once an operation (the one entered last) that it ran out of memory; never
// throws.
void sayNoMemory() noexcept;
}  // namespace hooks

// For a release, which must run whatever else happens: the call is entered as above,
// and a trace line that cannot be made for want of memory is said once and never stops
// the release itself.
template <class F>
inline void enterRelease(const char* op, F&& detail) noexcept {
    try {
        (void)enter(op, std::forward<F>(detail));
    } catch (const std::bad_alloc&) {
        hooks::sayNoMemory();
    }
}

// The guard of an operation that enters the hook itself (enter() at its top), for its
// interface's table: `&noThrow<&op>`, or `&noThrow<&op, answer>` where the failed
// call's answer is not R{}. std::bad_alloc out of the operation is said once and
// answered as a failure, so that no exception reaches the program.
template <auto F, auto... Answer>
struct NoThrow;
template <class R, class... A, R (*F)(A...), auto... Answer>
struct NoThrow<F, Answer...> {
    static R call(A... args) noexcept {
        try {
            return F(args...);
        } catch (const std::bad_alloc&) {
            hooks::sayNoMemory();
            if constexpr (!std::is_void_v<R>) return R{Answer...};
        }
    }
};
template <auto F, auto... Answer>
constexpr auto noThrow = &NoThrow<F, Answer...>::call;

// For tests inside one process: replace the settings, read the calls made since.
void configureHooks(bool trace, std::string_view faults);
std::vector<std::string> tracedCalls();
void clearTrace();

}  // namespace platform
