// The table of reports: its entries, the compile-time check of a report's arguments,
// and what a report prints and traces.
#include <gtest/gtest.h>

#include <cinttypes>
#include <set>
#include <string>
#include <thread>

#include "hooks.h"
#include "report.h"

namespace {

using platform::Report;
using platform::reports::accepts;

// The argument check, at compile time: sizes, text, '*', "%%" and counts.
static_assert(accepts<>("no conversions, 100%% sure"));
static_assert(accepts<const char*>("%s"));
static_assert(accepts<char*>("\"%s\""));
static_assert(!accepts<int>("%s"));
static_assert(!accepts<std::string>("%s"));
static_assert(accepts<uint32_t, uint32_t, unsigned>("%ux%u (each side 1 to %u)"));
static_assert(!accepts<uint64_t>("%u"));
static_assert(!accepts<uint32_t>("%lu"));
static_assert(accepts<uint64_t>("%" PRIu64));
static_assert(accepts<size_t>("%zu"));
static_assert(accepts<int, const char*>("%.*s"));
static_assert(!accepts<size_t, const char*>("%.*s"));
static_assert(accepts<unsigned>("0x%02X"));
static_assert(accepts<double>("%.2f"));
static_assert(accepts<const void*>("%p"));
static_assert(!accepts<>("%d"));
static_assert(!accepts<int, int>("%d"));
static_assert(!accepts<int*>("%n"));

TEST(Reports, EveryEntryIsWellFormed) {
    std::set<std::string> ids;
    for (const platform::ReportEntry& entry : platform::reportTable) {
        const std::string text = entry.text;
        EXPECT_TRUE(ids.insert(entry.id).second) << "repeated: " << entry.id;
        EXPECT_STRNE(entry.part, "") << entry.id;
        // The prefix and the newline are the report's to add.
        EXPECT_EQ(text.find("vorthane:"), std::string::npos) << entry.id;
        EXPECT_EQ(text.find('\n'), std::string::npos) << entry.id;
        EXPECT_FALSE(text.empty()) << entry.id;
    }
    EXPECT_EQ(ids.size(), platform::reportCount);
    EXPECT_STREQ(platform::reportEntry(Report::NOVA_NOT_OPEN).id, "NOVA_NOT_OPEN");
}

TEST(Reports, PrintOneLineWithThePartAndTraceTheId) {
    platform::configureHooks(true, "");
    testing::internal::CaptureStderr();
    platform::report<Report::GRAPHICS_BITMAP_SIZE>(0u, 48u, 16384u);
    platform::report<Report::NOVA_NOT_OPEN>();
    platform::report<Report::INTUITION_HEADLESS_DRIVER>("offscreen");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vorthane: graphics: no bitmap of 0x48 (each side 1 to 16384)\n"
              "vorthane: nova: the library is not open\n"
              "vorthane: intuition: no display: SDL found only \"offscreen\"\n");
    EXPECT_EQ(platform::tracedCalls(),
              (std::vector<std::string>{"Report GRAPHICS_BITMAP_SIZE", "Report NOVA_NOT_OPEN",
                                        "Report INTUITION_HEADLESS_DRIVER"}));
    platform::configureHooks(false, "");
}

// Said on a thread that holds its reports: nothing until they are said, on another
// thread, in their order, traced then; the holding thread's later reports go out again.
TEST(Reports, HeldReportsAreSaidWhenAndWhereAsked) {
    platform::configureHooks(true, "");
    platform::HeldReports held;
    testing::internal::CaptureStderr();
    std::thread([&] {
        platform::holdReports(&held);
        platform::report<Report::NOVA_NOT_OPEN>();
        platform::report<Report::GRAPHICS_BITMAP_SIZE>(0u, 48u, 16384u);
        platform::holdReports(nullptr);
    }).join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(platform::tracedCalls().empty());
    testing::internal::CaptureStderr();
    platform::report<Report::INTUITION_HEADLESS_DRIVER>("offscreen");
    platform::sayHeld(held);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vorthane: intuition: no display: SDL found only \"offscreen\"\n"
              "vorthane: nova: the library is not open\n"
              "vorthane: graphics: no bitmap of 0x48 (each side 1 to 16384)\n");
    EXPECT_EQ(platform::tracedCalls(),
              (std::vector<std::string>{"Report INTUITION_HEADLESS_DRIVER", "Report NOVA_NOT_OPEN",
                                        "Report GRAPHICS_BITMAP_SIZE"}));
    EXPECT_TRUE(held.lines.empty());
    platform::configureHooks(false, "");
}

// A failing call tells by this count whether something below it said why: failures
// count on the thread that says them (held ones when said), the other lines not.
TEST(Reports, FailuresSaidCountsOnlyFailuresWhereTheyAreSaid) {
    testing::internal::CaptureStderr();
    const uint64_t before = platform::failuresSaid();
    platform::report<Report::NOVA_PATH_HOST>();
    platform::report<Report::VALIDATION_COUNT>(0u);
    EXPECT_EQ(platform::failuresSaid(), before);
    platform::report<Report::NOVA_NOT_OPEN>();
    EXPECT_EQ(platform::failuresSaid(), before + 1);
    platform::HeldReports held;
    std::thread([&] {
        platform::holdReports(&held);
        platform::report<Report::NOVA_NOT_OPEN>();
        platform::report<Report::NOVA_NO_DEPTH_CLIP_CONTROL>();
        platform::holdReports(nullptr);
    }).join();
    EXPECT_EQ(platform::failuresSaid(), before + 1);
    platform::sayHeld(held);
    EXPECT_EQ(platform::failuresSaid(), before + 2);
    testing::internal::GetCapturedStderr();
}

TEST(Reports, LongTextIsWholeAndUntracedWhenTracingIsOff) {
    platform::configureHooks(false, "");
    const std::string message(1000, 'm');
    testing::internal::CaptureStderr();
    platform::report<Report::VALIDATION_MESSAGE>(message.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vorthane: validation: " + message + "\n");
    EXPECT_TRUE(platform::tracedCalls().empty());
}

}  // namespace
