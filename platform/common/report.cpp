/*
 * Formats a report into one finished line, then either says it (stderr first, then its id to
 * hooks::record) or, while the thread holds reports, stores it for sayHeld. The holding target and
 * the failure count belong to each thread, so a held failure counts for the thread that finally
 * says it.
 */
#include "report.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "hooks.h"

namespace platform {
namespace {
thread_local HeldReports* holding = nullptr;
thread_local uint64_t failuresSaidHere = 0;

bool notAFailure(const char* id) {
    for (const Report other : notFailures) {
        if (std::strcmp(id, reportEntry(other).id) == 0) return true;
    }
    return false;
}

void say(const std::string& line, const char* id) {
    if (!notAFailure(id)) ++failuresSaidHere;
    // One write, so that lines said from two threads do not mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
    hooks::record(std::string("Report ") + id);
}
}  // namespace

void holdReports(HeldReports* into) { holding = into; }

uint64_t failuresSaid() { return failuresSaidHere; }

void sayHeld(HeldReports& held) {
    for (const HeldReports::Line& line : held.lines) say(line.text, line.id);
    held.lines.clear();
}

namespace reports {

bool firstTime(Report id) {
    static std::atomic<bool> said[reportCount];
    // exchange sets the flag and returns its old value in one step, so of several threads asking
    // at once only one gets true.
    return !said[static_cast<size_t>(id)].exchange(true);
}

std::string escapeControlBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, because a UTF-8 byte such as 0xC3 is negative in a signed char and would be
        // escaped as a control byte.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
            continue;
        }
        static const char digits[] = "0123456789abcdef";
        out += "\\x";
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

void emit(Report id, ...) {
    const ReportEntry& entry = reportEntry(id);
    std::string line = std::string("vorthane: ") + entry.part + ": ";
    va_list args;
    va_start(args, id);
    // The first vsnprintf uses up args; a text of 256 bytes or more is formatted again from this
    // copy.
    va_list again;
    va_copy(again, args);
    char small[256];
    const int length = std::vsnprintf(small, sizeof small, entry.text, args);
    va_end(args);
    if (length >= 0 && static_cast<size_t>(length) < sizeof small) {
        line += small;
    } else if (length > 0) {
        std::string text(static_cast<size_t>(length), '\0');
        // vsnprintf writes the terminating zero too: one byte past the text, which a
        // std::string always has room for.
        std::vsnprintf(text.data(), text.size() + 1, entry.text, again);
        line += text;
    }
    va_end(again);
    // Escaped before the newline is added, or that would become \x0a too.
    line = escapeControlBytes(line);
    line += '\n';
    if (holding) {
        holding->lines.push_back({std::move(line), entry.id});
        return;
    }
    say(line, entry.id);
}

}  // namespace reports
}  // namespace platform
