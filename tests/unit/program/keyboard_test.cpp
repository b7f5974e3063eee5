/*
 * Feeds key bytes to the two key handlers and checks the quit result and the view matrix they
 * leave behind. One-byte keys go to handleVanillaKey, which gets no matrix, and other lengths go
 * to handleRawKey, which may turn the view in place. The tests start from the same camera
 * translation and compare against matrices built with kazmath, so a turn must be multiplied on the
 * right of the view to match.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "kazmath.h"
#include "keyboard.h"

namespace {

kmMat4 cameraMatrix() {
    kmMat4 view;
    kmMat4Translation(&view, 0, 0, -200);
    return view;
}

bool sameMatrix(const kmMat4& a, const kmMat4& b, float tolerance) {
    for (int i = 0; i < 16; ++i) {
        if (std::abs(a.mat[i] - b.mat[i]) > tolerance) return false;
    }
    return true;
}

// One key event and its outcome. A count of 1 selects the vanilla handler, while 0, 2 and 3 go to
// the raw one; turnAxis 0 means the view must stay as it was.
struct KeyCase {
    const char* what;
    const char* bytes;
    int32_t count;
    Bool16 keyDown;
    Bool16 quit;
    int turnAxis;  // 0 none, 'x' or 'y'
    float angle;
};

}  // namespace

TEST(Keys, HandlersByTranslation) {
    const float step = turnStep;
    // The CSI byte and its letter are separate literals because A to E are hex digits: written
    // together, \x9bA would be read as one longer escape.
    const KeyCase cases[] = {
        {"Esc press", "\x1b", 1, true, false, 0, 0},
        {"Esc release", "\x1b", 1, false, true, 0, 0},
        {"letter press", "a", 1, true, false, 0, 0},
        {"letter release", "a", 1, false, false, 0, 0},
        {"high byte release", "\xe9", 1, false, false, 0, 0},
        {"up press",
         "\x9b"
         "A",
         2, true, false, 0, 0},
        {"up release",
         "\x9b"
         "A",
         2, false, false, 'x', step},
        {"down release",
         "\x9b"
         "B",
         2, false, false, 'x', -step},
        {"right release",
         "\x9b"
         "C",
         2, false, false, 'y', -step},
        {"left release",
         "\x9b"
         "D",
         2, false, false, 'y', step},
        {"other CSI letter",
         "\x9b"
         "E",
         2, false, false, 0, 0},
        {"two bytes without CSI",
         "\x1b"
         "A",
         2, false, false, 0, 0},
        {"three bytes with CSI",
         "\x9b"
         "A~",
         3, false, false, 0, 0},
        {"nothing (modifier alone)", "", 0, false, false, 0, 0},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.what);
        kmMat4 view = cameraMatrix();
        char buffer[9] = {};
        // The copy length comes from the string, not from count; an empty string copies nothing
        // and leaves the buffer all zero.
        std::memcpy(buffer, c.bytes, std::strlen(c.bytes));
        Bool16 result;
        if (c.count == 1) {
            // Without the cast, a byte such as 0xe9 would arrive as -23 instead of 233 where char
            // is signed.
            result = handleVanillaKey(static_cast<unsigned char>(buffer[0]), 0, c.keyDown);
        } else {
            result = handleRawKey(0, 0, nullptr, buffer, c.count, c.keyDown, &view);
        }
        EXPECT_EQ(result, c.quit);
        kmMat4 expected = cameraMatrix();
        if (c.turnAxis) {
            kmMat4 rotation;
            if (c.turnAxis == 'x')
                kmMat4RotationX(&rotation, c.angle);
            else
                kmMat4RotationY(&rotation, c.angle);
            // View times rotation, so the turn acts on the model before the camera translation
            // moves it.
            kmMat4Multiply(&expected, &expected, &rotation);
            // Guards against a step of zero, which would make the comparison below pass without
            // any turn. A real step of 1/72 changes the sine elements by about 0.0139, far over
            // 1e-4.
            EXPECT_FALSE(sameMatrix(view, cameraMatrix(), 1e-4f)) << "the view did not turn";
        }
        EXPECT_TRUE(sameMatrix(view, expected, 1e-5f));
    }
}

TEST(Keys, TurnStepIsTheFloatNearestToOneSeventySecond) {
    EXPECT_FLOAT_EQ(turnStep, 1.0f / 72.0f);
    // Exact equality, stricter than the line above, which accepts a few units in the last place.
    EXPECT_EQ(turnStep, static_cast<float>(1.0 / 72.0));
}

TEST(Keys, OppositeReleasesCancel) {
    kmMat4 view = cameraMatrix();
    char up[] =
        "\x9b"
        "A";
    char down[] =
        "\x9b"
        "B";
    char right[] =
        "\x9b"
        "C";
    char left[] =
        "\x9b"
        "D";
    // The opposite pairs are nested: right and left cancel first, which brings up and down next to
    // each other. Turns about different axes do not commute, so another order need not end at the
    // start.
    handleRawKey(0, 0, nullptr, up, 2, false, &view);
    handleRawKey(0, 0, nullptr, right, 2, false, &view);
    handleRawKey(0, 0, nullptr, left, 2, false, &view);
    handleRawKey(0, 0, nullptr, down, 2, false, &view);
    EXPECT_TRUE(sameMatrix(view, cameraMatrix(), 1e-4f));
}

TEST(Keys, TurnActsBeforeTheCameraTranslation) {
    // Releasing "left" turns the cube about its own centre: the centre stays 200
    // units in front of the camera, only the orientation changes.
    kmMat4 view = cameraMatrix();
    char left[] =
        "\x9b"
        "D";
    handleRawKey(0, 0, nullptr, left, 2, false, &view);
    // Elements 12 to 14 are the translation column, which a turn multiplied on the right leaves
    // alone.
    EXPECT_FLOAT_EQ(view.mat[12], 0.0f);
    EXPECT_FLOAT_EQ(view.mat[13], 0.0f);
    EXPECT_FLOAT_EQ(view.mat[14], -200.0f);
    EXPECT_NEAR(view.mat[0], std::cos(turnStep), 1e-6);
    EXPECT_NEAR(view.mat[8], std::sin(turnStep), 1e-6);
}
