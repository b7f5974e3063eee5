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
//
// However the run is held (a window system that stopped answering, a wait inside
// SDL or the Vulkan driver), it ends within kQuitLimitSeconds of the first request:
// the request starts an alarm, and if the process is still there when it rings, it
// says on stderr what held it (the platform operation entered last) and ends with
// _exit and the exit code the run had earned.
//
// A process starts with the signal mask its parent left it, which may block any of
// these (a parent that blocks SIGALRM for timers of its own, a service manager that
// blocks SIGTERM before it starts its children): a blocked quit signal would never
// be acted on, a blocked alarm never ring. Each signal taken here is unblocked at
// the start. A signal the parent ignored is left as it was.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "exec_internal.h"
#include "hooks.h"
#include "report.h"

namespace platform::exec {
namespace {

constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kWaitingBeforeDefault = 2;
constexpr unsigned kQuitLimitSeconds = 3;

// The alarm is started once, at the first request.
std::atomic<bool> alarmStarted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The report's line, put together with what a signal handler may call: the table's
// text (static memory) with its %s and %d filled in by hand, one write.
struct Line {
    char text[512];
    size_t length = 0;
    void add(const char* from) {
        while (*from && length + 1 < sizeof text) text[length++] = *from++;
    }
    void add(int number) {
        char digits[12];
        size_t n = 0;
        unsigned value =
            number < 0 ? 0u - static_cast<unsigned>(number) : static_cast<unsigned>(number);
        do digits[n++] = static_cast<char>('0' + value % 10);
        while ((value /= 10) && n < sizeof digits);
        if (number < 0) add("-");
        while (n > 0 && length + 1 < sizeof text) text[length++] = digits[--n];
    }
};

void onQuitAlarm(int) {
    const ReportEntry& entry = reportEntry(Report::EXEC_QUIT_HELD);
    const char* held = platform::hooks::lastEntered.load(std::memory_order_relaxed);
    const int code = platform::hooks::earnedExitCode.load(std::memory_order_relaxed);
    // The text's conversions in order: the limit, the operation, the code.
    const int numbers[] = {static_cast<int>(kQuitLimitSeconds), code};
    int nextNumber = 0;
    Line line;
    line.add("vorthane: ");
    line.add(entry.part);
    line.add(": ");
    for (const char* c = entry.text; *c; ++c) {
        if (c[0] == '%' && c[1] == 's') {
            line.add(held ? held : "(none yet)");
            ++c;
        } else if (c[0] == '%' && c[1] == 'd') {
            line.add(numbers[nextNumber]);
            if (nextNumber < 1) ++nextNumber;
            ++c;
        } else {
            const char one[2] = {*c, 0};
            line.add(one);
        }
    }
    line.text[line.length++] = '\n';
    const ssize_t written = ::write(STDERR_FILENO, line.text, line.length);
    (void)written;
    // What the program printed and its stdio still holds goes out first, as exit()
    // would send it; only if no thread is in the middle of a print (the run is held in
    // a wait, not in stdio), since a handler must not wait for a lock.
    if (ftrylockfile(stdout) == 0) {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
    _exit(code);
}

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
    if (!alarmStarted.exchange(true, std::memory_order_relaxed)) alarm(kQuitLimitSeconds);
}

}  // namespace

void takeQuitSignals() {
    struct sigaction action {};
    action.sa_handler = &onQuitSignal;
    sigemptyset(&action.sa_mask);
    // Calls the program is in when a signal comes go on; the request is seen at the
    // next poll.
    action.sa_flags = SA_RESTART;
    struct sigaction ring {};
    ring.sa_handler = &onQuitAlarm;
    sigemptyset(&ring.sa_mask);
    sigaction(SIGALRM, &ring, nullptr);
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGALRM);
    for (const int number : kQuitSignals) {
        struct sigaction old {};
        sigaction(number, nullptr, &old);
        // A signal the parent told us to ignore (nohup, a shell's background job)
        // stays ignored.
        if (old.sa_handler == SIG_IGN) continue;
        sigaction(number, &action, nullptr);
        sigaddset(&taken, number);
    }
    // Only the process's first thread runs here; every thread made later starts with
    // its mask.
    pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
}

bool quitRequested() { return waiting.load(std::memory_order_relaxed) > 0; }

void quitDelivered() { waiting.store(0, std::memory_order_relaxed); }

}  // namespace platform::exec

// Before main, and before the initialisers of the shared libraries the program
// uses (a few milliseconds of their work at start-up): the executable's pre-init
// array runs first of all code once the libraries are loaded.
namespace {
void takeQuitSignalsAtStart(int, char**, char**) { platform::exec::takeQuitSignals(); }
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const takeQuitSignalsEarly)(int, char**, char**) = &takeQuitSignalsAtStart;
}  // namespace
