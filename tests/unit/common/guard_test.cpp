// The entry guard: a fault stops the body, "keep" runs it and still says the fault,
// std::bad_alloc becomes the operation's out-of-memory answer, and releases never fail.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "hooks.h"

namespace {

using platform::guarded;

constexpr uint32_t kOk = 0, kFaulted = 12, kNoMemory = 2, kBodysOwn = 7;

struct Made {
    int value;
};

// Stands for an operation that makes an object and says its code through a pointer.
enum class Body { Makes, Refuses, Throws };
Made* makeOperation(uint32_t* errCode, Body body, int* ran) {
    return guarded("CreateTexture", platform::ReturnsCode<Made*>{errCode, kFaulted, kNoMemory},
                   [&]() -> Made* {
                       ++*ran;
                       if (body == Body::Throws) throw std::bad_alloc();
                       if (body == Body::Refuses) {
                           *errCode = kBodysOwn;
                           return nullptr;
                       }
                       *errCode = kOk;
                       static Made made{42};
                       return &made;
                   });
}

class Guard : public testing::Test {
protected:
    void TearDown() override { platform::configureHooks(false, ""); }
};

TEST_F(Guard, AnswersOfAnOperationThatMakesObjects) {
    struct Case {
        const char* faults;
        Body body;
        bool made;
        uint32_t code;
        int ran;
    } cases[] = {
        {"", Body::Makes, true, kOk, 1},
        {"CreateTexture:1", Body::Makes, false, kFaulted, 0},
        {"CreateTexture:1:keep", Body::Makes, true, kFaulted, 1},
        // Kept, but the body failed on its own: its own code stands.
        {"CreateTexture:1:keep", Body::Refuses, false, kBodysOwn, 1},
        {"", Body::Throws, false, kNoMemory, 1},
        // Another operation's fault, or a later call's, leaves this one alone.
        {"CreateTexSampler:1,CreateTexture:2", Body::Makes, true, kOk, 1},
    };
    for (const Case& c : cases) {
        platform::configureHooks(false, c.faults);
        uint32_t code = 99;
        int ran = 0;
        Made* made = makeOperation(&code, c.body, &ran);
        EXPECT_EQ(made != nullptr, c.made) << c.faults;
        EXPECT_EQ(code, c.code) << c.faults;
        EXPECT_EQ(ran, c.ran) << c.faults;
    }
    // A null code pointer is allowed.
    platform::configureHooks(false, "CreateTexture:1");
    int ran = 0;
    EXPECT_EQ(guarded("CreateTexture", platform::ReturnsCode<Made*>{nullptr, kFaulted, kNoMemory},
                      [&]() -> Made* { return ++ran, nullptr; }),
              nullptr);
    EXPECT_EQ(ran, 0);
}

TEST_F(Guard, PlainResultsAndTheNthCall) {
    // Without kept(), "keep" fails like a plain fault.
    platform::configureHooks(true, "OpenLibrary:2,GetInterface:1:keep");
    const auto count = [] {
        return guarded("OpenLibrary", platform::Returns<int>{-1, -2}, [] { return 5; });
    };
    EXPECT_EQ(count(), 5);
    EXPECT_EQ(count(), -1);
    EXPECT_EQ(count(), 5);
    EXPECT_EQ(guarded("GetInterface", platform::Returns<int>{-1, -2}, [] { return 5; }), -1);
    EXPECT_EQ(guarded("OpenWindowTags", platform::Returns<int>{-1, -2},
                      []() -> int { throw std::bad_alloc(); }),
              -2);
    EXPECT_EQ(
        platform::tracedCalls(),
        (std::vector<std::string>{"OpenLibrary", "OpenLibrary", "OpenLibrary FAILED", "OpenLibrary",
                                  "GetInterface", "GetInterface FAILED", "OpenWindowTags"}));
}

TEST_F(Guard, ReleasesRunDespiteFaultsAndSwallowNoMemory) {
    platform::configureHooks(false, "DestroyTexture:1");
    int ran = 0;
    guarded("DestroyTexture", platform::Unfailing{}, [&] { ++ran; });
    EXPECT_EQ(ran, 1);
    EXPECT_NO_THROW(
        guarded("DestroyTexture", platform::Unfailing{}, [] { throw std::bad_alloc(); }));
}

TEST_F(Guard, TheDetailIsFormattedOnlyWhenTracing) {
    int formatted = 0;
    const auto detail = [&] {
        ++formatted;
        return std::string("unit=0");
    };
    platform::configureHooks(false, "BindTexture:9");
    guarded("BindTexture", detail, platform::Returns<int>{0, 0}, [] { return 1; });
    EXPECT_EQ(formatted, 0);
    platform::configureHooks(true, "");
    guarded("BindTexture", detail, platform::Returns<int>{0, 0}, [] { return 1; });
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(platform::tracedCalls(), std::vector<std::string>{"BindTexture unit=0"});
}

}  // namespace
