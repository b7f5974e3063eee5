#include "hooks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace platform {
namespace {

struct FaultRule {
    std::string op;
    unsigned long call;
    Fault fault;
};

struct HookState {
    bool loaded = false;
    bool traceToMemory = false;
    FILE* traceFile = nullptr;
    std::vector<FaultRule> rules;
    std::map<std::string, unsigned long, std::less<>> counts;
    std::vector<std::string> memory;
};

HookState& state() {
    static HookState s;
    return s;
}

std::vector<FaultRule> parseFaults(std::string_view text) {
    std::vector<FaultRule> rules;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const size_t colon = item.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            std::fprintf(stderr, "vorthane: ignoring fault \"%.*s\" (expected Op:N)\n",
                         static_cast<int>(item.size()), item.data());
            continue;
        }
        FaultRule rule{std::string(item.substr(0, colon)), 0, Fault::Fail};
        std::string_view rest = item.substr(colon + 1);
        const size_t colon2 = rest.find(':');
        if (colon2 != std::string_view::npos) {
            if (rest.substr(colon2 + 1) == "keep") rule.fault = Fault::FailKeep;
            rest = rest.substr(0, colon2);
        }
        const std::string number(rest);
        char* end = nullptr;
        rule.call = std::strtoul(number.c_str(), &end, 10);
        if (number.empty() || *end != '\0' || rule.call == 0) {
            std::fprintf(stderr, "vorthane: ignoring fault \"%.*s\" (bad call number)\n",
                         static_cast<int>(item.size()), item.data());
            continue;
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

// Reads the environment once, before the first operation.
struct EnvLoader {
    EnvLoader() {
        HookState& s = state();
        const char* trace = std::getenv("VORTHANE_TRACE");
        const char* faults = std::getenv("VORTHANE_FAULTS");
        if (trace && *trace) {
            s.traceFile = std::fopen(trace, "w");
            if (!s.traceFile) std::fprintf(stderr, "vorthane: cannot write trace %s\n", trace);
        }
        if (faults && *faults) s.rules = parseFaults(faults);
        hooks::tracing = s.traceFile != nullptr;
        hooks::active = hooks::tracing || !s.rules.empty();
        s.loaded = true;
    }
};
const EnvLoader envLoader;

}  // namespace

namespace hooks {
bool active = false;
bool tracing = false;

Fault enterSlow(const char* op, std::string_view detail) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    HookState& s = state();
    if (hooks::tracing) {
        std::string line(op);
        if (!detail.empty()) {
            line += ' ';
            line += detail;
        }
        if (s.traceFile) {
            std::fprintf(s.traceFile, "%s\n", line.c_str());
            std::fflush(s.traceFile);
        }
        if (s.traceToMemory) s.memory.push_back(std::move(line));
    }
    if (s.rules.empty()) return Fault::None;
    auto it = s.counts.find(std::string_view(op));
    if (it == s.counts.end()) it = s.counts.emplace(op, 0).first;
    const unsigned long call = ++it->second;
    for (const FaultRule& rule : s.rules) {
        if (rule.call == call && rule.op == op) {
            if (s.traceFile) std::fprintf(s.traceFile, "%s FAILED\n", op);
            if (s.traceToMemory) s.memory.push_back(std::string(op) + " FAILED");
            return rule.fault;
        }
    }
    return Fault::None;
}
}  // namespace hooks

void configureHooks(bool trace, std::string_view faults) {
    HookState& s = state();
    s.traceToMemory = trace;
    s.rules = parseFaults(faults);
    s.counts.clear();
    s.memory.clear();
    hooks::tracing = s.traceFile != nullptr || s.traceToMemory;
    hooks::active = hooks::tracing || !s.rules.empty();
}

std::vector<std::string> tracedCalls() { return state().memory; }

void clearTrace() { state().memory.clear(); }

}  // namespace platform
