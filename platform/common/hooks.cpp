#include "hooks.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "operations.h"
#include "report.h"
#include "settings.h"

namespace platform {
namespace {

struct HookState {
    // Recursive: reading the settings and opening the trace may report, and a report
    // records its line here.
    std::recursive_mutex lock;
    bool loaded = false;
    bool traceToMemory = false;
    FILE* traceFile = nullptr;
    std::vector<FaultRule> rules;
    std::map<std::string, unsigned long, std::less<>> counts;
    std::set<std::string, std::less<>> ignoredSaid;  // HOOKS_FAULT_IGNORED said for these
    std::vector<std::string> memory;
    std::vector<std::string> pending;  // recorded before the trace was opened
};

// Never destroyed: the program's exit handlers still call operations after the
// statics constructed since main began are gone.
HookState& state() {
    static HookState& s = *new HookState;
    return s;
}

void refreshFlags(HookState& s) {
    const bool on = s.traceFile != nullptr || s.traceToMemory;
    hooks::tracing.store(on, std::memory_order_relaxed);
    hooks::active.store(on || !s.rules.empty(), std::memory_order_relaxed);
}

void write(HookState& s, std::string line) {
    if (s.traceFile) {
        std::fprintf(s.traceFile, "%s\n", line.c_str());
        // A trace that cannot take a line (a full disk, the file-size limit) ends
        // there, said once; the run goes on without it.
        if (std::fflush(s.traceFile) != 0 || std::ferror(s.traceFile)) {
            const int error = errno;
            std::fclose(s.traceFile);
            s.traceFile = nullptr;
            refreshFlags(s);
            report<Report::HOOKS_TRACE_WRITE_FAILED>(platform::settings().trace.c_str(),
                                                     std::strerror(error));
        }
    }
    if (s.traceToMemory) s.memory.push_back(std::move(line));
}

// The trace's file: a regular file (made or emptied) or a terminal, opened without
// waiting (a FIFO with no reader would block the open, and one with a reader the
// writes). Anything else is refused, said, and the run goes on without a trace.
FILE* openTrace(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        // ENXIO: a FIFO no one reads.
        report<Report::HOOKS_TRACE_UNWRITABLE>(
            path, errno == ENXIO ? "a FIFO nobody reads" : std::strerror(errno));
        return nullptr;
    }
    struct stat status {};
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (!regular && !isatty(fd)) {
        ::close(fd);
        report<Report::HOOKS_TRACE_UNWRITABLE>(path, "it is neither a regular file nor a terminal");
        return nullptr;
    }
    // Emptied only now that it is known to be a file; written to blocking, as any file.
    if ((regular && ftruncate(fd, 0) != 0) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        report<Report::HOOKS_TRACE_UNWRITABLE>(path, std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, "w");
    if (!file) {
        report<Report::HOOKS_TRACE_UNWRITABLE>(path, std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    // Past the file-size limit a write fails with EFBIG (said above) instead of the
    // signal ending the process.
    signal(SIGXFSZ, SIG_IGN);
    return file;
}

// Once, under the lock, before the first call goes on.
void load(HookState& s) {
    if (s.loaded) return;
    const Settings& settings = platform::settings();
    if (!settings.trace.empty()) s.traceFile = openTrace(settings.trace.c_str());
    s.rules = settings.faults;
    s.loaded = true;
    for (std::string& line : s.pending) write(s, std::move(line));
    s.pending.clear();
    refreshFlags(s);
}

}  // namespace

namespace hooks {
std::atomic<bool> active{true};
std::atomic<bool> tracing{true};
std::atomic<const char*> lastEntered{nullptr};
std::atomic<int> earnedExitCode{0};

Fault enterSlow(const char* op, std::string_view detail) {
    HookState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    load(s);
    if (tracing.load(std::memory_order_relaxed)) {
        std::string line(op);
        if (!detail.empty()) {
            line += ' ';
            line += detail;
        }
        write(s, std::move(line));
    }
    if (s.rules.empty()) return Fault::None;
    auto it = s.counts.find(std::string_view(op));
    if (it == s.counts.end()) it = s.counts.emplace(op, 0).first;
    const unsigned long call = ++it->second;
    for (const FaultRule& rule : s.rules) {
        if (rule.call == call && rule.op == op) {
            write(s, std::string(op) + " FAILED");
            if (cannotFail(op)) {
                // Said once an operation: a release has nothing to answer a fault with.
                if (s.ignoredSaid.insert(op).second) report<Report::HOOKS_FAULT_IGNORED>(op);
                return Fault::None;
            }
            return rule.keep ? Fault::FailKeep : Fault::Fail;
        }
    }
    return Fault::None;
}

void sayNoMemory() noexcept {
    // The operations said already, by their names (string literals): a fixed table,
    // since there is no memory to spare.
    static std::atomic<const char*> said[128];
    const char* op = lastEntered.load(std::memory_order_relaxed);
    if (!op) op = "a platform operation";
    for (std::atomic<const char*>& slot : said) {
        const char* was = slot.load(std::memory_order_relaxed);
        if (was == op) return;
        if (was) continue;
        if (!slot.compare_exchange_strong(was, op)) {
            if (was == op) return;
            continue;
        }
        break;
    }
    try {
        report<Report::HOOKS_NO_MEMORY>(op);
    } catch (const std::bad_alloc&) {
        // Not even the line could be made.
    }
}

void record(std::string_view line) {
    HookState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (!s.loaded) {
        s.pending.emplace_back(line);
        return;
    }
    if (tracing.load(std::memory_order_relaxed)) write(s, std::string(line));
}

int descriptorsOpen() {
    HookState& s = state();
    {
        std::lock_guard<std::recursive_mutex> guard(s.lock);
        load(s);
        if (!s.traceFile) return -1;
    }
    // The files of the user's cache folder are the libraries' (the driver's shader
    // cache, which its own thread opens and closes as it stores what it compiled), not
    // the program's: they are not counted.
    std::string cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
        cache = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        cache = std::string(home) + "/.cache";
    }
    if (!cache.empty()) cache += '/';
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) return -1;
    const int own = dirfd(folder);
    int count = 0;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
        if (!cache.empty()) {
            char target[4096];
            const ssize_t length =
                readlinkat(own, entry->d_name, target, sizeof target - 1);
            if (length > 0 &&
                std::string_view(target, size_t(length)).starts_with(cache))
                continue;
        }
        ++count;
    }
    closedir(folder);
    return count;
}

void recordDescriptors(int count, const char* when) {
    if (count >= 0) record("Descriptors " + std::to_string(count) + " " + when);
}
}  // namespace hooks

void configureHooks(bool trace, std::string_view faults) {
    HookState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    load(s);
    s.traceToMemory = trace;
    s.rules = parseFaults(faults);
    s.counts.clear();
    s.ignoredSaid.clear();
    s.memory.clear();
    refreshFlags(s);
}

std::vector<std::string> tracedCalls() {
    HookState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    return s.memory;
}

void clearTrace() {
    HookState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    s.memory.clear();
}

bool faultAsked(const char* op) { return enter(op) != Fault::None; }

}  // namespace platform
