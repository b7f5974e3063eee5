#include "hooks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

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
    std::vector<std::string> memory;
    std::vector<std::string> pending;  // recorded before the trace was opened
};

// Never destroyed: the program's exit handlers still call operations after the
// statics constructed since main began are gone.
HookState& state() {
    static HookState& s = *new HookState;
    return s;
}

void write(HookState& s, std::string line) {
    if (s.traceFile) {
        std::fprintf(s.traceFile, "%s\n", line.c_str());
        std::fflush(s.traceFile);
    }
    if (s.traceToMemory) s.memory.push_back(std::move(line));
}

void refreshFlags(HookState& s) {
    const bool on = s.traceFile != nullptr || s.traceToMemory;
    hooks::tracing.store(on, std::memory_order_relaxed);
    hooks::active.store(on || !s.rules.empty(), std::memory_order_relaxed);
}

// Once, under the lock, before the first call goes on.
void load(HookState& s) {
    if (s.loaded) return;
    const Settings& settings = platform::settings();
    if (!settings.trace.empty()) {
        s.traceFile = std::fopen(settings.trace.c_str(), "w");
        if (!s.traceFile) report<Report::HOOKS_TRACE_UNWRITABLE>(settings.trace.c_str(), std::strerror(errno));
    }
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
            return rule.keep ? Fault::FailKeep : Fault::Fail;
        }
    }
    return Fault::None;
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
}  // namespace hooks

void configureHooks(bool trace, std::string_view faults) {
    HookState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    load(s);
    s.traceToMemory = trace;
    s.rules = parseFaults(faults);
    s.counts.clear();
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

}  // namespace platform
