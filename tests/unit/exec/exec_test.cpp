/*
 * Exercises exec from library opening down to tag lists. The library tests swap in a small table
 * whose start and stop functions count their calls, so open counts, refusals and injected faults
 * can be checked from outside; another test compares the platform's real table with what the
 * program asks for. The port tests each take a signal bit and follow messages from posting through
 * polling to reply, with an event pump standing in for late window events. Signal bits, hooks and
 * the library table are shared by the whole process, so tests give back or reset what they take.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "exec.h"
#include "exec_internal.h"
#include "hooks.h"
#include "tags.h"

namespace ex = platform::exec;

namespace {

// A library of the test's own, served from a table like the platform's.
int opens = 0;
int closes = 0;
// Makes the library's start function fail, as a library that cannot start would.
bool refuseOpen = false;
// Counts only starts that succeed, so opens and closes should match once everything is closed.
bool countedOpen() {
    if (refuseOpen) return false;
    ++opens;
    return true;
}
void countedClose() { ++closes; }
// GetInterface compares the name and version; the library pointer starts null and is filled in
// when the interface is handed out.
Interface testInterface{nullptr, "main", 1};
Interface* testMain() { return &testInterface; }
// Name, version, start, stop and main interface. The two preparation hooks that may follow are
// left out here.
const LibraryEntry testLibraries[] = {
    {"test.library", 10, &countedOpen, &countedClose, &testMain},
};

// Gives each test fresh counters, no hooks and the table above, and takes the table away again
// afterwards.
class Exec : public ::testing::Test {
protected:
    void SetUp() override {
        opens = closes = 0;
        refuseOpen = false;
        platform::configureHooks(false, "");
        ex::useLibraries(testLibraries);
    }
    void TearDown() override {
        platform::configureHooks(false, "");
        ex::useLibraries({});
    }
};

}  // namespace

// Names match exactly, including case and trailing blanks, and the version may be at most the
// table's 10.
TEST_F(Exec, OpensByExactNameAndMinimumVersion) {
    struct Case {
        const char* name;
        uint32_t minVersion;
        bool found;
    };
    const Case cases[] = {
        {"test.library", 0, true},    {"test.library", 10, true}, {"test.library", 11, false},
        {"Test.library", 0, false},   {"test.librar", 0, false},  {"test.library ", 0, false},
        {"nosuch.library", 0, false}, {nullptr, 0, false},
    };
    for (const Case& c : cases) {
        Library* base = IExec->OpenLibrary(c.name, c.minVersion);
        EXPECT_EQ(base != nullptr, c.found) << (c.name ? c.name : "null") << " " << c.minVersion;
        // Also reached with null for the cases not found, which must not count as a close.
        IExec->CloseLibrary(base);
    }
    // Only the two cases marked found start the library. Each is closed before the next opens, so
    // it starts and stops twice.
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(closes, 2);
}

// Both opens return the same base and only raise its count: 2 after the second, then 1 and 0 as
// they are closed. The start and stop functions run only on the way from 0 to 1 and from 1 to 0.
TEST_F(Exec, FirstOpenStartsLastCloseStops) {
    Library* a = IExec->OpenLibrary("test.library", 1);
    Library* b = IExec->OpenLibrary("test.library", 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(a->openCount, 2u);
    IExec->CloseLibrary(b);
    EXPECT_EQ(closes, 0);
    IExec->CloseLibrary(a);
    EXPECT_EQ(closes, 1);
    // A close too many, or of nothing, changes nothing.
    IExec->CloseLibrary(a);
    IExec->CloseLibrary(nullptr);
    EXPECT_EQ(closes, 1);
    // The base can still be read after its last close, and the surplus close has not taken the
    // count below 0.
    EXPECT_EQ(a->openCount, 0u);
}

TEST_F(Exec, RefusedStartFailsTheOpenAndIsTriedAgainLater) {
    refuseOpen = true;
    EXPECT_EQ(IExec->OpenLibrary("test.library", 0), nullptr);
    refuseOpen = false;
    Library* base = IExec->OpenLibrary("test.library", 0);
    ASSERT_NE(base, nullptr);
    // The refused attempt left no count behind; otherwise this would be 2 and the single close
    // below would not stop the library.
    EXPECT_EQ(base->openCount, 1u);
    IExec->CloseLibrary(base);
    EXPECT_EQ(closes, 1);
}

// What was prepared for a library that is not open is ended when another library
// fails to open and when the last open library closes, never while one is open.
TEST_F(Exec, PreparationOfAnUnopenedLibraryEndsAtAFailedOpenAndAtTheLastClose) {
    // Static because a lambda without captures, as needed for a plain function pointer, cannot use
    // an ordinary local variable.
    static int unprepared = 0;
    // The initialiser runs only once per process, so a repeated run of the test needs this reset.
    unprepared = 0;
    // The second library has no start or stop function, only a hook that prepares it and one that
    // ends the preparation.
    const LibraryEntry table[] = {
        {"test.library", 10, &countedOpen, &countedClose, &testMain},
        {"ahead.library", 1, nullptr, nullptr, &testMain, [] {}, [] { ++unprepared; }},
    };
    ex::useLibraries(table);
    refuseOpen = true;
    EXPECT_EQ(IExec->OpenLibrary("test.library", 0), nullptr);
    EXPECT_EQ(unprepared, 1);
    refuseOpen = false;
    Library* test = IExec->OpenLibrary("test.library", 0);
    Library* ahead = IExec->OpenLibrary("ahead.library", 0);
    ASSERT_NE(test, nullptr);
    ASSERT_NE(ahead, nullptr);
    IExec->CloseLibrary(ahead);
    // The last open of ahead.library has gone, but test.library still holds one, so the count
    // stays at 1 until that closes too.
    EXPECT_EQ(unprepared, 1) << "ended while test.library is open";
    IExec->CloseLibrary(test);
    EXPECT_EQ(unprepared, 2);
    // The table is local to this test, so exec is handed an empty one before it goes out of scope;
    // TearDown would come too late.
    ex::useLibraries({});
}

// The version must be exactly 1 here, unlike the minimum in OpenLibrary, and the refused calls
// must not raise the interface count.
TEST_F(Exec, OnlyMainVersionOneOfAnOpenLibrary) {
    Library* base = IExec->OpenLibrary("test.library", 0);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(IExec->GetInterface(base, "Main", 1, nullptr), nullptr);
    EXPECT_EQ(IExec->GetInterface(base, "main", 2, nullptr), nullptr);
    EXPECT_EQ(IExec->GetInterface(base, "main", 0, nullptr), nullptr);
    EXPECT_EQ(IExec->GetInterface(base, nullptr, 1, nullptr), nullptr);
    EXPECT_EQ(IExec->GetInterface(nullptr, "main", 1, nullptr), nullptr);
    Interface* iface = IExec->GetInterface(base, "main", 1, nullptr);
    ASSERT_EQ(iface, &testInterface);
    // Handing out the interface links it to its library and counts it; dropping it takes the count
    // back.
    EXPECT_EQ(iface->library, base);
    EXPECT_EQ(base->interfaceCount, 1u);
    IExec->DropInterface(iface);
    IExec->DropInterface(nullptr);
    EXPECT_EQ(base->interfaceCount, 0u);
    IExec->CloseLibrary(base);
    // A closed library hands out nothing.
    EXPECT_EQ(IExec->GetInterface(base, "main", 1, nullptr), nullptr);
}

TEST_F(Exec, FaultsFailTheNamedCallAndAreTraced) {
    // The second OpenLibrary and the first GetInterface fail. A failing call leaves two trace
    // lines, its usual one and then its name with FAILED.
    platform::configureHooks(true, "OpenLibrary:2,GetInterface:1");
    Library* first = IExec->OpenLibrary("test.library", 5);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(IExec->OpenLibrary("test.library", 5), nullptr);
    EXPECT_EQ(IExec->GetInterface(first, "main", 1, nullptr), nullptr);
    Interface* iface = IExec->GetInterface(first, "main", 1, nullptr);
    EXPECT_NE(iface, nullptr);
    IExec->DropInterface(iface);
    IExec->CloseLibrary(first);
    const std::vector<std::string> expected = {
        "OpenLibrary test.library 5", "OpenLibrary test.library 5",
        "OpenLibrary FAILED",         "GetInterface test.library main 1",
        "GetInterface FAILED",        "GetInterface test.library main 1",
        "DropInterface test.library", "CloseLibrary test.library",
    };
    EXPECT_EQ(platform::tracedCalls(), expected);
    EXPECT_EQ(opens, 1);
    // Shows that the failed open raised no count: had it done so, the one CloseLibrary above would
    // have left the library open and closes at 0.
    EXPECT_EQ(closes, 1);
}

TEST(ExecTable, ServesEveryLibraryTheProgramOpens) {
    // The names and lowest versions the program asks for.
    const std::pair<const char*, uint32_t> asked[] = {
        {"datatypes.library", 39}, {"graphics.library", 54},  {"intuition.library", 0},
        {"keymap.library", 36},    {"Warp3DNova.library", 0},
    };
    const auto table = ex::platformLibraries();
    // Equal sizes, together with each name being found below, mean that the table has one row per
    // name and no others.
    ASSERT_EQ(table.size(), std::size(asked));
    std::vector<Interface*> interfaces;
    for (const auto& [name, version] : asked) {
        SCOPED_TRACE(name);
        const LibraryEntry* entry = nullptr;
        for (const LibraryEntry& row : table) {
            if (std::string(row.name) == name) entry = &row;
        }
        ASSERT_NE(entry, nullptr);
        EXPECT_GE(entry->version, version);
        // A library has both a start and a stop function or neither, so nothing is started that
        // cannot be stopped.
        EXPECT_EQ(entry->open == nullptr, entry->close == nullptr);
        Interface* iface = entry->mainInterface();
        ASSERT_NE(iface, nullptr);
        EXPECT_STREQ(iface->name, "main");
        EXPECT_EQ(iface->version, 1u);
        // Two libraries sharing an interface object would overwrite each other's library link.
        for (Interface* other : interfaces) EXPECT_NE(iface, other);
        interfaces.push_back(iface);
    }
}

namespace {

// A port with a signal bit of its own, taken before each test and given back after it, since bits
// are a limited supply shared by the process.
struct PortFixture : ::testing::Test {
    int bit = -1;
    uint32_t mask = 0;
    MsgPort port{};
    void SetUp() override {
        bit = ex::allocSignal();
        // Stops before the shift below, which is undefined for a bit of -1.
        ASSERT_GE(bit, 0);
        mask = 1u << bit;
        ex::initPort(&port, static_cast<uint32_t>(bit));
    }
    void TearDown() override { ex::freeSignal(bit); }
};

// Posts one message on its port the first time exec pumps events after arming,
// like a window event that arrives after the program has polled.
struct LateArrival {
    MsgPort* port = nullptr;
    Message* message = nullptr;
    bool armed = false;
    // Gets back the pointer that was registered with it. Disarming first makes one arming post
    // exactly one message.
    static void pump(void* self) {
        auto* late = static_cast<LateArrival*>(self);
        if (!late->armed) return;
        late->armed = false;
        ex::putMsg(late->port, late->message);
    }
};

}  // namespace

TEST_F(PortFixture, MessagesComeOutInArrivalOrder) {
    Message m[3]{};
    for (Message& message : m) ex::putMsg(&port, &message);
    EXPECT_EQ(IExec->GetMsg(&port), &m[0]);
    EXPECT_EQ(IExec->GetMsg(&port), &m[1]);
    // A message carries its own link, so it may be posted again only once it has been taken out.
    // It now queues behind m[2].
    ex::putMsg(&port, &m[0]);
    EXPECT_EQ(IExec->GetMsg(&port), &m[2]);
    EXPECT_EQ(IExec->GetMsg(&port), &m[0]);
    EXPECT_EQ(IExec->GetMsg(&port), nullptr);
    // An emptied port keeps no pointer to the last message taken.
    EXPECT_EQ(port.tail, nullptr);
    EXPECT_EQ(IExec->GetMsg(nullptr), nullptr);
}

// SetSignal takes the new bits and a mask of the bits to change, and returns the old state. With a
// mask of 0 it only reads, which the test uses to look without changing; results are masked
// because other bits may be set.
TEST_F(PortFixture, SetSignalReturnsOldAndChangesOnlyTheMask) {
    const int other = ex::allocSignal();
    ASSERT_GE(other, 0);
    ASSERT_NE(other, bit);
    const uint32_t otherMask = 1u << other;
    IExec->SetSignal(0, mask | otherMask);
    ex::signal(mask | otherMask);
    // Clearing one bit leaves the other; the returned value is from before.
    EXPECT_EQ(IExec->SetSignal(0, mask) & (mask | otherMask), mask | otherMask);
    EXPECT_EQ(IExec->SetSignal(0, 0) & (mask | otherMask), otherMask);
    // Setting through the mask, and bits outside the mask are not touched.
    IExec->SetSignal(mask, mask | otherMask);
    // The call before named both bits in its mask but set only one, so the other was cleared. This
    // call has a mask of 0, so passing otherMask sets nothing.
    EXPECT_EQ(IExec->SetSignal(otherMask, 0) & (mask | otherMask), mask);
    IExec->SetSignal(0, mask);
    ex::freeSignal(other);
}

// Draining the port does not clear the bit. The first SetSignal still reports and clears it, and
// the second finds it clear.
TEST_F(PortFixture, GetMsgLeavesTheSignalForTheProgramToClear) {
    Message m{};
    IExec->SetSignal(0, mask);
    ex::putMsg(&port, &m);
    EXPECT_EQ(IExec->GetMsg(&port), &m);
    EXPECT_EQ(IExec->GetMsg(&port), nullptr);
    EXPECT_EQ(IExec->SetSignal(0, mask) & mask, mask);
    EXPECT_EQ(IExec->SetSignal(0, mask) & mask, 0u);
}

TEST_F(PortFixture, MessageAfterThePollSignalsAgain) {
    Message m{};
    LateArrival late{&port, &m, false};
    ex::addEventPump(&LateArrival::pump, &late);
    IExec->SetSignal(0, mask);
    EXPECT_EQ(IExec->SetSignal(0, mask) & mask, 0u);
    // Arrives at the next pump, which GetMsg runs: drained in this pass.
    late.armed = true;
    EXPECT_EQ(IExec->GetMsg(&port), &m);
    EXPECT_EQ(IExec->GetMsg(&port), nullptr);
    // Arrives after the queue was found empty: the next poll sees it.
    late.armed = true;
    EXPECT_EQ(IExec->SetSignal(0, mask) & mask, mask);
    EXPECT_EQ(IExec->GetMsg(&port), &m);
    // Exec holds the address of a local object, so the pump must be removed before the test ends.
    ex::removeEventPump(&LateArrival::pump, &late);
    // A removed pump is not called again.
    late.armed = true;
    EXPECT_EQ(IExec->GetMsg(&port), nullptr);
}

TEST_F(PortFixture, ReplyGoesBackToTheReplyPort) {
    MsgPort pool{};
    // This port has no signal bit and only collects replies.
    ex::initPort(&pool, ex::noSignal);
    Message a{nullptr, &pool};
    Message b{nullptr, &pool};
    Message orphan{nullptr, nullptr};
    ex::putMsg(&port, &a);
    ex::putMsg(&port, &b);
    // Clears the bit set by the two puts, so that if it is set at the end, a reply must have set
    // it.
    IExec->SetSignal(0, mask);
    IExec->ReplyMsg(IExec->GetMsg(&port));
    IExec->ReplyMsg(IExec->GetMsg(&port));
    // Without a reply port there is nowhere to send the message, and the call must simply return.
    IExec->ReplyMsg(&orphan);
    IExec->ReplyMsg(nullptr);
    EXPECT_EQ(pool.head, &a);
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(pool.tail, &b);
    // A port that only collects sets no signal.
    EXPECT_EQ(IExec->SetSignal(0, 0) & mask, 0u);
}

TEST(Signals, AllThirtyTwoThenNone) {
    std::vector<int> bits;
    for (int bit; (bit = ex::allocSignal()) >= 0;) bits.push_back(bit);
    // At most rather than exactly 32, because bits may already be held elsewhere in the process.
    EXPECT_LE(bits.size(), 32u);
    EXPECT_EQ(ex::allocSignal(), -1);
    ex::freeSignal(bits.back());
    // With all others taken, the bit just freed is the only one that can be handed out.
    EXPECT_EQ(ex::allocSignal(), bits.back());
    // Gives all of them back; otherwise later ports in this process would get no bit.
    for (int bit : bits) ex::freeSignal(bit);
}

TEST(Tags, MakeFindAndValue) {
    int target = 0;
    const auto list = tags::make(Tag{1}, 7, Tag{2}, &target, Tag{1}, 9, TAG_DONE);
    // Three pairs plus the closing TAG_DONE, counted at compile time.
    static_assert(list.size() == 4);
    // Tag 1 is in the list twice, with 7 and 9; the first one wins.
    EXPECT_EQ(tags::value(list.data(), 1, 0), 7u);
    EXPECT_EQ(tags::value(list.data(), 2, 0), reinterpret_cast<uintptr_t>(&target));
    // A tag that is missing, or a null list, yields the default passed in.
    EXPECT_EQ(tags::value(list.data(), 3, 42), 42u);
    EXPECT_EQ(tags::find(list.data(), 3), nullptr);
    EXPECT_EQ(tags::find(nullptr, 1), nullptr);
    EXPECT_EQ(tags::value(nullptr, 1, 5), 5u);
    std::vector<std::pair<Tag, uintptr_t>> seen;
    tags::forEach(list.data(), [&](Tag tag, uintptr_t data) { seen.emplace_back(tag, data); });
    // forEach visits repeated tags as well, in list order, and stops before TAG_DONE.
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2], std::make_pair(Tag{1}, uintptr_t{9}));
}

TEST(Tags, UnclosedListIsClosed) {
    // The last pair's tag becomes TAG_DONE, so a reader stops before it.
    const auto list = tags::make(Tag{1}, 7, Tag{2});
    EXPECT_EQ(list.back().ti_Tag, TAG_DONE);
    EXPECT_EQ(tags::find(list.data(), 2), nullptr);
    EXPECT_EQ(tags::value(list.data(), 1, 0), 7u);
}
