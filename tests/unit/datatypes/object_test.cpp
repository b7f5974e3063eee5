// The picture object: its header, the pixel read and its argument checks, the
// tag list, disposal, and the hooks every operation passes.
#include <algorithm>

#include "hooks.h"
#include "picture_files.h"

namespace {

using namespace dtfiles;
using platform::datatypes::interface;

// A 6x4 PNG whose pixel (x, y) is A=200, R=x, G=y, B=x*16+y.
class PictureObject : public testing::Test {
protected:
    // The sides are small enough that x * 16 + y stays within a byte (at most 5 * 16 + 3 = 83) and
    // differs for each pixel, so a misplaced pixel cannot pass for its neighbour.
    static constexpr uint32_t kW = 6, kH = 4;
    // The bytes go to the encoder as R, G, B, A, while Argb holds alpha first, so the tests also
    // cover the reordering. If the load fails, the fatal assertion here keeps the test body from
    // running on a null picture.
    void SetUp() override {
        Bytes rgba;
        for (uint32_t y = 0; y < kH; ++y) {
            for (uint32_t x = 0; x < kW; ++x)
                rgba.insert(rgba.end(), {uint8_t(x), uint8_t(y), uint8_t(x * 16 + y), 200});
        }
        path = dir.file("pic.png");
        writeFile(path, png(rgba, kW, kH, PNG_FORMAT_RGBA));
        picture = load(path);
        ASSERT_TRUE(picture);
    }
    // Ends tracing and faults even after a failed assertion, so they do not reach the next test.
    // The fixture's picture is disposed of later, in the destructor, with the hooks already off.
    void TearDown() override { platform::configureHooks(false, ""); }
    // The pixel expected at picture position (x, y); at(2, 1) is {200, 2, 1, 33}.
    static Argb at(uint32_t x, uint32_t y) {
        return {200, uint8_t(x), uint8_t(y), uint8_t(x * 16 + y)};
    }

    // Members are destroyed in reverse order, so the picture is disposed of before the temporary
    // folder goes.
    TempDir dir;
    std::string path;
    Picture picture;
};

TEST_F(PictureObject, HeaderCountsOnlyKnownTags) {
    BitMapHeader* h = nullptr;
    // The value paired with this tag is 7, which is no usable address: the call must skip the pair
    // rather than store through it. Two tags go in, but only the known one is counted.
    const Tag unknown = 0x80001234u;
    EXPECT_EQ(interface()->GetDTAttrs(picture.get(), unknown, 7, PDTA_BitMapHeader, &h, TAG_DONE),
              1u);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->width, kW);
    EXPECT_EQ(h->height, kH);
    EXPECT_EQ(h->depth, 32);
    EXPECT_EQ(interface()->GetDTAttrs(picture.get(), unknown, 7, TAG_DONE), 0u);

    // Without an object the answer is 0 and the caller's variable keeps its value.
    BitMapHeader* untouched = nullptr;
    EXPECT_EQ(interface()->GetDTAttrs(nullptr, PDTA_BitMapHeader, &untouched, TAG_DONE), 0u);
    EXPECT_EQ(untouched, nullptr);
}

TEST_F(PictureObject, ReadsASubRectangleWithAWideStride) {
    // 3x2 pixels from (2, 1), rows 20 bytes apart: the last 8 bytes of each row stay as they were.
    constexpr size_t stride = 20;
    // The buffer ends exactly with the second row's padding. The fill 0xAB (171) equals no
    // component of the pixels read, so an untouched byte can be told from a written one.
    std::vector<uint8_t> buffer(stride * 2, 0xAB);
    ASSERT_EQ(readPixels(picture.get(), buffer.data(), PBPAFMT_ARGB, stride, 2, 1, 3, 2), 1u);
    for (uint32_t row = 0; row < 2; ++row) {
        for (uint32_t col = 0; col < 3; ++col) {
            Argb p;
            std::memcpy(&p, buffer.data() + row * stride + col * 4, 4);
            // The rectangle's own origin is added back: col 2, row 1 lies at buffer byte 28 and
            // must be picture pixel (4, 2), which is {200, 4, 2, 66}.
            EXPECT_EQ(p, at(2 + col, 1 + row)) << col << "," << row;
        }
        for (size_t i = 12; i < stride; ++i) EXPECT_EQ(buffer[row * stride + i], 0xAB);
    }
}

// One read that must be refused: the arguments for readPixels, then what the refusal does to the
// buffer and says.
struct BadRead {
    const char* name;
    bool nullBuffer;
    // These are as wide as the words of the message, so a value close to the top of the range
    // arrives unchanged.
    uintptr_t format, bytesPerRow, left, top, width, height;
    bool zeroes;  // the refusal zeroes the rectangle's rows (width * 4 bytes, bytesPerRow apart)
    // Matched right after the opening bracket of the message, as a prefix: a case may give only
    // the start of the reason.
    const char* why;
};

// A case prints as its name: in the test list that ctest reads and in failures.
void PrintTo(const BadRead& c, std::ostream* os) { *os << c.name; }

class BadReads : public PictureObject, public testing::WithParamInterface<BadRead> {};

// A refused read answers 0, says why, and leaves zeros where its pixels would have
// gone (the caller may not look at the answer), nothing else.
TEST_P(BadReads, ReturnZeroZeroTheRectangleAndSayWhy) {
    const BadRead& r = GetParam();
    // Far larger than any rectangle that gets zeroed (the largest, tooTall, covers 24 * 5 = 120
    // bytes), so zeroing that runs too far is still caught inside the buffer.
    std::vector<uint8_t> buffer(4096, 0xAB);
    testing::internal::CaptureStderr();
    EXPECT_EQ(readPixels(picture.get(), r.nullBuffer ? nullptr : buffer.data(), r.format,
                         r.bytesPerRow, r.left, r.top, r.width, r.height),
              0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vorthane: datatypes: " + path + ": its pixels are not read (" + r.why),
              std::string::npos)
        << err;
    // The message must mention the zeroing exactly when it happened.
    EXPECT_EQ(err.find("left zeroed") != std::string::npos, r.zeroes) << err;
    // Works out for each byte whether it belongs to the rectangle. For topOverflows, 1 pixel wide
    // and 4 rows high with rows of 24 bytes, bytes 0-3, 24-27, 48-51 and 72-75 must be zero and
    // the rest still 0xAB.
    for (size_t i = 0; i < buffer.size(); ++i) {
        const bool inRectangle =
            r.zeroes && i / r.bytesPerRow < r.height && i % r.bytesPerRow < r.width * 4;
        ASSERT_EQ(buffer[i], inRectangle ? 0 : 0xAB) << "byte " << i;
    }
}

// Two below the largest value, so that adding 4 wraps round to 1. A check written as left + width
// <= 6 would accept that, which is what the two overflow cases guard against.
constexpr uintptr_t kHuge = ~uintptr_t{0} - 2;
constexpr const char* kOutside = "the rectangle of ";
// A stride of 23 is one byte short of 6 pixels * 4. Cases with a bad buffer, format or stride, or
// with an empty rectangle, leave the buffer alone; a rectangle outside the picture is zeroed,
// unless its rows would reach past the address space. The names become part of the test names, so
// they must be unique and contain only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Loader, BadReads,
    testing::Values(
        BadRead{"nullBuffer", true, PBPAFMT_ARGB, 24, 0, 0, 6, 4, false, "no buffer"},
        BadRead{"formatZero", false, 0, 24, 0, 0, 6, 4, false, "format 0 is not served"},
        BadRead{"formatOne", false, 1, 24, 0, 0, 6, 4, false, "format 1"},
        BadRead{"formatThree", false, 3, 24, 0, 0, 6, 4, false, "format 3"},
        BadRead{"strideShort", false, PBPAFMT_ARGB, 23, 0, 0, 6, 4, false,
                "rows of 23 bytes cannot hold 6 pixels"},
        BadRead{"tooWide", false, PBPAFMT_ARGB, 28, 0, 0, 7, 4, true,
                "the rectangle of 7x4 at 0,0 is not inside the picture of 6x4"},
        BadRead{"tooTall", false, PBPAFMT_ARGB, 24, 0, 0, 6, 5, true, kOutside},
        BadRead{"leftPastEdge", false, PBPAFMT_ARGB, 24, 1, 0, 6, 4, true, kOutside},
        BadRead{"topPastEdge", false, PBPAFMT_ARGB, 24, 0, 4, 6, 1, true, kOutside},
        BadRead{"leftOverflows", false, PBPAFMT_ARGB, 24, kHuge, 0, 4, 1, true, kOutside},
        BadRead{"topOverflows", false, PBPAFMT_ARGB, 24, 0, kHuge, 1, 4, true, kOutside},
        BadRead{"emptyWidth", false, PBPAFMT_ARGB, 24, 0, 0, 0, 4, false, kOutside},
        BadRead{"emptyHeight", false, PBPAFMT_ARGB, 24, 0, 0, 6, 0, false, kOutside},
        BadRead{"rowsPastTheAddressSpace", false, PBPAFMT_ARGB, kHuge, 0, 0, 6, 5, false,
                kOutside}),
    [](const testing::TestParamInfo<BadRead>& c) { return std::string(c.param.name); });

TEST_F(PictureObject, OtherMethodsAndForeignObjectsAreNotAnswered) {
    // As long as a read message, but with another method number in the first word, which is what
    // selects the operation.
    const uintptr_t other[] = {0x662, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(picture->dispatch(picture.get(), other), 0u);

    // An object made elsewhere is neither read, described nor freed here.
    Object foreign{[](Object*, const uintptr_t*) -> uintptr_t { return 0; }};
    // Laid out as in readPixels. It goes to the platform's dispatch directly, because
    // foreign.dispatch would only reach the lambda above.
    const uintptr_t read[] = {PDTM_READPIXELARRAY, 0, PBPAFMT_ARGB, 4, 0, 0, 1, 1};
    EXPECT_EQ(platform::datatypes::dispatch(&foreign, read), 0u);
    BitMapHeader* h = nullptr;
    EXPECT_EQ(interface()->GetDTAttrs(&foreign, PDTA_BitMapHeader, &h, TAG_DONE), 0u);
    testing::internal::CaptureStderr();
    // The object lives on the stack, so an attempt to free it would be an error; the call must
    // only report it.
    interface()->DisposeDTObject(&foreign);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not a picture object"),
              std::string::npos);
    interface()->DisposeDTObject(nullptr);
}

// Each case passes one tag that load also passes, but with a different value. The refusal must
// return null and name the file on stderr.
TEST_F(PictureObject, RefusesTagsItCannotServe) {
    struct Case {
        Tag tag;
        uintptr_t value;
    };
    const Case cases[] = {
        {DTA_SourceType, 1}, {DTA_GroupID, 0x736F756E /* "soun" */}, {PDTA_DestMode, 0}};
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        Object* o = interface()->NewDTObject(path.c_str(), c.tag, c.value, TAG_DONE);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(o, nullptr) << std::hex << c.tag;
        // Does nothing for the expected null, and avoids a leak if an object was returned after
        // all.
        interface()->DisposeDTObject(o);
        EXPECT_NE(err.find("vorthane: datatypes: " + path + ": "), std::string::npos) << err;
    }
    // No tags at all: a picture file is the default.
    Object* plain = interface()->NewDTObject(path.c_str(), TAG_DONE);
    EXPECT_NE(plain, nullptr);
    interface()->DisposeDTObject(plain);
    testing::internal::CaptureStderr();
    EXPECT_EQ(interface()->NewDTObject(nullptr, TAG_DONE), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no file name"), std::string::npos);
}

TEST_F(PictureObject, EveryOperationIsTraced) {
    // Switched on after SetUp has loaded its own picture, so the four expected entries come from
    // the second picture alone.
    platform::configureHooks(true, "");
    Picture second = load(path);
    ASSERT_TRUE(second);
    ASSERT_TRUE(header(second.get()));
    Argb p;
    ASSERT_EQ(readPixels(second.get(), &p, PBPAFMT_ARGB, 4, 0, 0, 1, 1), 1u);
    // Disposed of here rather than at the end of scope, so that the call is in the trace when it
    // is compared.
    second.reset();
    const std::vector<std::string> want = {"NewDTObject " + path, "GetDTAttrs " + path,
                                           "ReadPixelArray " + path, "DisposeDTObject " + path};
    EXPECT_EQ(platform::tracedCalls(), want);
}

// A fault is written as the call's name and which call of it fails, counted from configureHooks:
// the load in SetUp does not use up the first one.
TEST_F(PictureObject, InjectedFaultsFailAsTheRealFailures) {
    // The first NewDTObject fails with no picture; the second succeeds.
    platform::configureHooks(false, "NewDTObject:1");
    EXPECT_FALSE(load(path));
    EXPECT_TRUE(load(path));

    platform::configureHooks(false, "GetDTAttrs:1");
    BitMapHeader* h = nullptr;
    EXPECT_EQ(interface()->GetDTAttrs(picture.get(), PDTA_BitMapHeader, &h, TAG_DONE), 0u);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(interface()->GetDTAttrs(picture.get(), PDTA_BitMapHeader, &h, TAG_DONE), 1u);

    // A read stopped by its fault is said and leaves the pixels it would have written zeroed.
    platform::configureHooks(false, "ReadPixelArray:1");
    // Starts with no zero component, so the zeroing by the failed read can be seen.
    Argb p{1, 2, 3, 4};
    testing::internal::CaptureStderr();
    EXPECT_EQ(readPixels(picture.get(), &p, PBPAFMT_ARGB, 4, 0, 0, 1, 1), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  path + ": its pixels are not read (fault injected); the buffer is left zeroed"),
              std::string::npos);
    EXPECT_EQ(p, (Argb{0, 0, 0, 0}));
    // The fault is spent after one call, and the same read now delivers the pixel.
    EXPECT_EQ(readPixels(picture.get(), &p, PBPAFMT_ARGB, 4, 0, 0, 1, 1), 1u);
    EXPECT_EQ(p, at(0, 0));
}

}  // namespace

namespace {

// Linking the loader in is all it takes for exec to find it.
TEST(Loader, IsOpenedThroughExec) {
    // The version asked for is a minimum: 45 is served and 46 is not.
    EXPECT_EQ(IExec->OpenLibrary("datatypes.library", 46), nullptr);
    Library* base = IExec->OpenLibrary("datatypes.library", 45);
    ASSERT_NE(base, nullptr);
    Interface* iface = IExec->GetInterface(base, "main", 1, nullptr);
    EXPECT_EQ(iface, platform::datatypes::interface());
    // The interface is dropped before its library is closed, the reverse of the order in which
    // they were obtained.
    IExec->DropInterface(iface);
    IExec->CloseLibrary(base);
}

}  // namespace
