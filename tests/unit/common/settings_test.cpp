// The settings: each kind of value by its one rule, a malformed value said in one line
// and ignored, and the fault list checked entry by entry against the operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "hooks.h"
#include "settings.h"

namespace {

using platform::FaultRule;
using platform::settings;

// Sets one variable, reads the settings again, and gives back what was said on stderr.
std::string readWith(const char* name, const char* value) {
    // The last argument replaces a value already in the environment, so the case's own text is
    // what gets read.
    setenv(name, value, 1);
    // Capture starts before the reload because the complaints are printed while the variables are
    // being read. Googletest allows one stderr capture at a time, so each has to be fetched before
    // the next begins.
    testing::internal::CaptureStderr();
    platform::reloadSettings();
    const std::string said = testing::internal::GetCapturedStderr();
    // Unsetting does not touch what was just read: settings() keeps those values until the next
    // reload, which is why the tests can look at them after this returns.
    unsetenv(name);
    return said;
}

// Settings and hooks are shared by the whole process, so this fixture puts both back after each
// test, keeping one test's values out of the next.
class Settings : public testing::Test {
protected:
    void TearDown() override {
        // The variables are unset by now, so this reload drops the values the test left in
        // settings().
        platform::reloadSettings();
        platform::configureHooks(false, "");
    }
};

TEST_F(Settings, WholeNumbersAndTheirRanges) {
    // Rows sit on both sides of each limit: 10000 passes and 10001 does not, 4294967295 (2^32 - 1)
    // passes and 4294967296 does not, and 18446744073709551616 is 2^64, one past what 64 bits
    // hold. "+60", " 60" and "-1" are forms strtoull would take, yet they are refused, as is "032"
    // although it means 32.
    struct Case {
        const char* name;
        const char* value;
        bool accepted;
    } cases[] = {
        {"VORTHANE_REFRESH", "60", true},
        {"VORTHANE_REFRESH", "0", true},
        {"VORTHANE_REFRESH", "10000", true},
        {"VORTHANE_REFRESH", "10001", false},
        {"VORTHANE_REFRESH", "-1", false},
        {"VORTHANE_REFRESH", "+60", false},
        {"VORTHANE_REFRESH", " 60", false},
        {"VORTHANE_REFRESH", "60Hz", false},
        {"VORTHANE_GPU", "0", true},
        {"VORTHANE_GPU", "99", true},
        {"VORTHANE_GPU", "4294967295", true},
        {"VORTHANE_GPU", "4294967296", false},
        {"VORTHANE_GPU", "x", false},
        {"VORTHANE_GPU", "-1", false},
        {"VORTHANE_FRAMES", "3", true},
        {"VORTHANE_FRAMES", "0", true},
        {"VORTHANE_FRAMES", "18446744073709551616", false},
        {"VORTHANE_FRAMES", "1e3", false},
        {"VORTHANE_THREADS", "0", true},
        {"VORTHANE_THREADS", "256", true},
        {"VORTHANE_THREADS", "257", false},
        {"VORTHANE_THREADS", "four", false},
        {"VORTHANE_DEPTH", "16", true},
        {"VORTHANE_DEPTH", "32", true},
        {"VORTHANE_DEPTH", "24", false},
        {"VORTHANE_DEPTH", "032", false},
        {"VORTHANE_SHARED_IMAGES", "1", true},
        {"VORTHANE_SHARED_IMAGES", "2", true},
        {"VORTHANE_SHARED_IMAGES", "3", false},
        {"VORTHANE_SHARED_IMAGES", "0", false},
        {"VORTHANE_INNER_WIDTH", "2048", true},
        {"VORTHANE_INNER_WIDTH", "16385", false},
        {"VORTHANE_INNER_HEIGHT", "16384", true},
        {"VORTHANE_INNER_HEIGHT", "1.5", false},
    };
    // Brings fields of different types to one: a plain field becomes an optional that holds a
    // value, an optional field stays empty when unset. A name not listed falls through to frames,
    // so a new variable in the table needs its own line here.
    const auto number = [](const std::string& name) -> std::optional<uint64_t> {
        if (name == "VORTHANE_REFRESH") return settings().refresh;
        if (name == "VORTHANE_GPU") return settings().gpu;
        if (name == "VORTHANE_THREADS") return settings().threads;
        if (name == "VORTHANE_DEPTH") return settings().depthBits;
        if (name == "VORTHANE_SHARED_IMAGES") return settings().sharedImages;
        if (name == "VORTHANE_INNER_WIDTH") return settings().innerWidth;
        if (name == "VORTHANE_INNER_HEIGHT") return settings().innerHeight;
        return settings().frames;
    };
    for (const Case& c : cases) {
        const std::string said = readWith(c.name, c.value);
        const std::string value = c.value;
        const std::optional<uint64_t> got = number(c.name);
        if (c.accepted) {
            EXPECT_EQ(said, "") << c.name << "=" << value;
            // An assertion rather than an expectation, since the next line dereferences the
            // optional.
            ASSERT_TRUE(got.has_value()) << c.name << "=" << value;
            // Compares text with text, so an accepted row has to be written in plain decimal
            // without leading zeros.
            EXPECT_EQ(std::to_string(*got), value);
        } else {
            // rfind with position 0 can match only at the very start, so a result of 0 means the
            // message begins with this prefix and nothing was printed before it.
            EXPECT_EQ(
                said.rfind("vorthane: settings: " + std::string(c.name) + "=" + value + " is not ",
                           0),
                0u)
                << said;
            EXPECT_NE(said.find("; ignored\n"), std::string::npos) << said;
            // Exactly one newline: a refused value costs one line, not one per rule it breaks.
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
            // Ignored: the default, as if unset.
            EXPECT_TRUE(!got.has_value() || *got == 0) << c.name << "=" << value;
        }
    }
}

TEST_F(Settings, TheMalformedLineSaysTheForm) {
    EXPECT_EQ(
        readWith("VORTHANE_FRAMES", "abc"),
        "vorthane: settings: VORTHANE_FRAMES=abc is not a whole number (a frame count); ignored\n");
    EXPECT_EQ(
        readWith("VORTHANE_REFRESH", "fast"),
        "vorthane: settings: VORTHANE_REFRESH=fast is not a whole number of Hz from 0 to 10000; "
        "ignored\n");
    EXPECT_EQ(readWith("VORTHANE_STATS", "yes"),
              "vorthane: settings: VORTHANE_STATS=yes is not 0 or 1; ignored\n");
    // A value's control bytes are shown escaped: the line neither colours the terminal
    // nor breaks in two; other bytes (UTF-8 too) stay as they are.
    EXPECT_EQ(readWith("VORTHANE_FRAMES", "\x1b[31mRED\x7f"),
              "vorthane: settings: VORTHANE_FRAMES=\\x1b[31mRED\\x7f is not a whole number (a "
              "frame count); ignored\n");
    // The comma splits this into two entries, each with its own line. The first has the right form
    // once its newline is taken as part of the name, so the name is what is refused; the second
    // has no colon and number, so its form is. Newline and tab are escaped as \x0a and \x09, while
    // the two UTF-8 bytes pass through.
    EXPECT_EQ(readWith("VORTHANE_FAULTS", "Open\nWindowTags:1,\t\xc3\xa9"),
              "vorthane: settings: VORTHANE_FAULTS: \"Open\\x0aWindowTags:1\": "
              "Open\\x0aWindowTags is not an operation of the platform; ignored\n"
              "vorthane: settings: VORTHANE_FAULTS: \"\\x09\xc3\xa9\" is not Op:N or Op:N:keep "
              "with N from 1; ignored\n");
}

TEST_F(Settings, FlagsPathsAndUnsetValues) {
    EXPECT_EQ(readWith("VORTHANE_STATS", "1"), "");
    EXPECT_TRUE(settings().stats);
    EXPECT_EQ(readWith("VORTHANE_VALIDATION", "0"), "");
    EXPECT_FALSE(settings().validation);
    EXPECT_EQ(readWith("VORTHANE_VALIDATION", "1"), "");
    EXPECT_TRUE(settings().validation);
    EXPECT_EQ(readWith("VORTHANE_TRACE", "/some where/trace.txt"), "");
    EXPECT_EQ(settings().trace, "/some where/trace.txt");
    // Empty is unset.
    EXPECT_EQ(readWith("VORTHANE_GPU", ""), "");
    EXPECT_FALSE(settings().gpu.has_value());
    // This and the two checks below hold because a reload starts from the defaults instead of
    // adding to the last result: the trace path set a few lines up is gone again. They also need
    // the surrounding environment to leave these variables unset.
    EXPECT_FALSE(settings().refresh.has_value());
    EXPECT_EQ(settings().frames, 0u);
    EXPECT_TRUE(settings().trace.empty());
}

TEST_F(Settings, ThePresentPathIsOneOfItsWords) {
    using platform::FrameWay;
    // "host" and "shared" lead to the same way. The match is exact, so a capital letter or a
    // trailing space is refused and the way falls back to Auto, while an empty value gives Auto
    // without a complaint.
    struct Case {
        const char* value;
        FrameWay got;
        bool accepted;
    } cases[] = {
        {"auto", FrameWay::Auto, true},           {"host", FrameWay::Shared, true},
        {"shared", FrameWay::Shared, true},       {"readback", FrameWay::Readback, true},
        {"swapchain", FrameWay::Swapchain, true}, {"", FrameWay::Auto, true},
        {"Host", FrameWay::Auto, false},          {"gpu", FrameWay::Auto, false},
        {"swapchain ", FrameWay::Auto, false},
    };
    for (const Case& c : cases) {
        const std::string said = readWith("VORTHANE_PRESENT", c.value);
        EXPECT_EQ(settings().present, c.got) << c.value;
        // The text is kept as it was given, even when refused: "Host" leaves present at Auto but
        // presentAsked at "Host".
        EXPECT_EQ(settings().presentAsked, c.value);
        EXPECT_EQ(said, c.accepted
                            ? ""
                            : "vorthane: settings: VORTHANE_PRESENT=" + std::string(c.value) +
                                  " is not auto, shared, readback, host or swapchain; ignored\n")
            << c.value;
    }
}

// VORTHANE_READBACK=1 and VORTHANE_SWAPCHAIN_COPY=1 name the form of the way they
// belong to, whichever way is asked for; Auto keeps both forms for its choice.
TEST_F(Settings, TheOlderFlagsNameAFormOfTheirWay) {
    using platform::FrameWay;
    // The first three fields go into the environment, the last three are the outcome. With "host"
    // and readback "1", byProcessor becomes Readback and so does the way; with "swapchain" and
    // readback "1", byProcessor still changes but the way stays Swapchain. A readback of "0" does
    // not undo the word "readback".
    struct Case {
        const char *present, *readback, *copy;
        FrameWay way, byProcessor, bySwapchain;
    } cases[] = {
        {"", "", "", FrameWay::Auto, FrameWay::Shared, FrameWay::Swapchain},
        {"", "1", "", FrameWay::Auto, FrameWay::Readback, FrameWay::Swapchain},
        {"", "", "1", FrameWay::Auto, FrameWay::Shared, FrameWay::SwapchainCopy},
        {"host", "1", "", FrameWay::Readback, FrameWay::Readback, FrameWay::Swapchain},
        {"host", "0", "1", FrameWay::Shared, FrameWay::Shared, FrameWay::SwapchainCopy},
        {"readback", "0", "", FrameWay::Readback, FrameWay::Readback, FrameWay::Swapchain},
        {"swapchain", "1", "", FrameWay::Swapchain, FrameWay::Readback, FrameWay::Swapchain},
        {"swapchain", "", "1", FrameWay::SwapchainCopy, FrameWay::Shared, FrameWay::SwapchainCopy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.present) + " " + c.readback + " " + c.copy);
        // Set by hand because readWith handles one variable and unsets it again, while here all
        // three have to be present in the same reload.
        setenv("VORTHANE_PRESENT", c.present, 1);
        setenv("VORTHANE_READBACK", c.readback, 1);
        setenv("VORTHANE_SWAPCHAIN_COPY", c.copy, 1);
        platform::reloadSettings();
        EXPECT_EQ(settings().present, c.way);
        EXPECT_EQ(settings().byProcessor, c.byProcessor);
        EXPECT_EQ(settings().bySwapchain, c.bySwapchain);
    }
    // Has to happen before TearDown, whose reload would otherwise pick up the last row's values.
    unsetenv("VORTHANE_PRESENT");
    unsetenv("VORTHANE_READBACK");
    unsetenv("VORTHANE_SWAPCHAIN_COPY");
}

TEST_F(Settings, FaultListEntryByEntry) {
    // A single trailing comma is tolerated, but an empty entry between two commas is reported as a
    // bad form. In "Bogus:1,,GetMsg:4" the first two entries give one report each and the third
    // still yields its rule, so a bad entry does not stop the ones after it.
    struct Case {
        const char* text;
        std::vector<FaultRule> rules;
        std::vector<std::string> reports;  // as the trace names them
    } cases[] = {
        {"OpenLibrary:2", {{"OpenLibrary", 2, false}}, {}},
        {"CreateTexture:1:keep,vkQueueSubmit:3",
         {{"CreateTexture", 1, true}, {"vkQueueSubmit", 3, false}},
         {}},
        {"OpenLibrary:1,", {{"OpenLibrary", 1, false}}, {}},
        {"Bogus:1", {}, {"Report SETTINGS_FAULT_NO_OPERATION"}},
        {"openlibrary:1", {}, {"Report SETTINGS_FAULT_NO_OPERATION"}},
        {"OpenLibrary", {}, {"Report SETTINGS_FAULT_FORM"}},
        {"OpenLibrary:0", {}, {"Report SETTINGS_FAULT_FORM"}},
        {"OpenLibrary:-1", {}, {"Report SETTINGS_FAULT_FORM"}},
        {"OpenLibrary:x", {}, {"Report SETTINGS_FAULT_FORM"}},
        {":1", {}, {"Report SETTINGS_FAULT_FORM"}},
        {"OpenLibrary:1:kept", {}, {"Report SETTINGS_FAULT_FORM"}},
        {"OpenLibrary:1:keep:keep", {}, {"Report SETTINGS_FAULT_FORM"}},
        {"Bogus:1,,GetMsg:4",
         {{"GetMsg", 4, false}},
         {"Report SETTINGS_FAULT_NO_OPERATION", "Report SETTINGS_FAULT_FORM"}},
    };
    for (const Case& c : cases) {
        // Tracing is turned on anew for each row, because the traced calls are compared whole and
        // may hold only this row's reports.
        platform::configureHooks(true, "");
        testing::internal::CaptureStderr();
        const std::vector<FaultRule> rules = platform::parseFaults(c.text);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rules, c.rules) << c.text;
        EXPECT_EQ(platform::tracedCalls(), c.reports) << c.text;
        // Ties the two outputs together: each report in the trace has one line on stderr, and a
        // row without reports prints nothing. The cast matches the signed type std::count returns.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), long(c.reports.size())) << said;
    }
}

TEST_F(Settings, TheUnknownOperationIsNamed) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(platform::parseFaults("Bogus:1").empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vorthane: settings: VORTHANE_FAULTS: \"Bogus:1\": Bogus is not an operation of the "
              "platform; ignored\n");
}

TEST_F(Settings, FaultsFromTheEnvironment) {
    EXPECT_NE(readWith("VORTHANE_FAULTS", "GetMsg:2,Nope:1"), "");
    // The good entry survives its refused neighbour. The extra parentheses keep the macro from
    // splitting the braced list at its commas.
    EXPECT_EQ(settings().faults, (std::vector<FaultRule>{{"GetMsg", 2, false}}));
}

}  // namespace
