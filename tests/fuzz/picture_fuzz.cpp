// The picture decoders on arbitrary bytes, chosen by content as the library chooses.
// A decoded picture must be as datatypes_internal.h promises: sides within the
// limits, a known depth, and width * height pixels that can all be read (the
// checksum makes the sanitizer look at every byte); a refusal must give its reason.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "datatypes_internal.h"

namespace {

void require(bool promise) {
    if (!promise) std::abort();
}

volatile uint8_t sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform::datatypes;
    Decoded picture;
    Refusal why;
    bool decoded;
    if (isJpeg(data, size)) {
        decoded = decodeJpeg(data, size, picture, why);
    } else if (isPng(data, size)) {
        decoded = decodePng(data, size, picture, why);
    } else {
        return 0;
    }
    if (!decoded) {
        require(!why.why.empty());
        return 0;
    }
    require(picture.width > 0 && picture.width <= maxSide);
    require(picture.height > 0 && picture.height <= maxSide);
    require(uint64_t{picture.width} * picture.height <= maxPixels);
    require(picture.depth == 8 || picture.depth == 24 || picture.depth == 32);
    require(picture.argb != nullptr);
    uint8_t sum = 0;
    const size_t bytes = size_t{picture.width} * picture.height * 4;
    for (size_t i = 0; i < bytes; ++i) sum ^= picture.argb[i];
    sink = sum;
    return 0;
}
