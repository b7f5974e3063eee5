// The signals that ask the program to end: SIGINT (Ctrl-C), SIGTERM (a kill, a
// session ending) and SIGHUP (the terminal closed). exec takes them from the
// process's start, before main and before any window system is up, so that none of
// them can end the process without its teardown. A signal only counts a request;
// the window system turns pending requests into close messages for its windows
// (a request that comes before any window exists waits for the first one), and the
// program then leaves through its own teardown.
//
// A process that does not come to poll its windows would never see a request, so a
// third signal while two still wait is taken the default way: it ends the process.
#include <signal.h>

#include <atomic>

#include "exec_internal.h"

namespace platform::exec {
namespace {

constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kWaitingBeforeDefault = 2;

// Written by the handler, read by the program's thread: lock-free, so the handler
// may touch it (std::atomic<int> is always lock-free on Linux).
std::atomic<int> waiting{0};
static_assert(std::atomic<int>::is_always_lock_free);

void onQuitSignal(int number) {
    if (waiting.load(std::memory_order_relaxed) >= kWaitingBeforeDefault) {
        // Only async-signal-safe calls here.
        ::signal(number, SIG_DFL);
        raise(number);
        return;
    }
    waiting.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void takeQuitSignals() {
    struct sigaction action {};
    action.sa_handler = &onQuitSignal;
    sigemptyset(&action.sa_mask);
    // Calls the program is in when a signal comes go on; the request is seen at the
    // next poll.
    action.sa_flags = SA_RESTART;
    for (const int number : kQuitSignals) {
        struct sigaction old {};
        sigaction(number, nullptr, &old);
        // A signal the parent told us to ignore (nohup, a shell's background job)
        // stays ignored.
        if (old.sa_handler == SIG_IGN) continue;
        sigaction(number, &action, nullptr);
    }
}

bool quitRequested() { return waiting.load(std::memory_order_relaxed) > 0; }

void quitDelivered() { waiting.store(0, std::memory_order_relaxed); }

}  // namespace platform::exec

// Before main, and before the initialisers of the shared libraries the program
// uses (a few milliseconds of their work at start-up): the executable's pre-init
// array runs first of all code once the libraries are loaded.
namespace {
void takeQuitSignalsAtStart(int, char**, char**) { platform::exec::takeQuitSignals(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const takeQuitSignalsEarly)(int, char**, char**) =
    &takeQuitSignalsAtStart;
}  // namespace
