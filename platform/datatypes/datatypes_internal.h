// datatypes inside the platform: the picture decoders and the table the library
// hands out, reachable without exec or intuition (the unit tests use them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "datatypes.h"
#include "object.h"

namespace platform::datatypes {

// The largest file read, the longest side and the most pixels accepted.
constexpr size_t maxFileBytes = size_t{64} << 20;
constexpr uint32_t maxSide = 16384;
constexpr uint64_t maxPixels = uint64_t{1} << 26;  // 67,108,864

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using Bytes = std::unique_ptr<uint8_t[], FreeDeleter>;

// A decoded picture: width * height pixels of A, R, G, B bytes, rows top first,
// with no gap between rows.
struct Decoded {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t depth = 0;  // as BitMapHeader::depth: 8 gray, 24 colour, 32 with alpha
    Bytes argb;
};

// The whole of a regular file of at most maxFileBytes, or false with the reason.
bool readFile(const char* name, Bytes& data, size_t& size, std::string& why);

// Empty when the sides are acceptable, else why they are not.
std::string checkSides(uint64_t width, uint64_t height);

// Decoders by content; false with the reason when the picture is refused.
bool isJpeg(const uint8_t* data, size_t size);
bool isPng(const uint8_t* data, size_t size);
bool decodeJpeg(const uint8_t* data, size_t size, Decoded& out, std::string& why);
bool decodePng(const uint8_t* data, size_t size, Decoded& out, std::string& why);

// The library's table, as OpenLibrary hands it out.
DataTypesIFace* interface();

// The routine every picture object answers its methods with (what IDoMethod calls).
uintptr_t dispatch(Object* object, const uintptr_t* msg);

}  // namespace platform::datatypes
