// datatypes inside the platform: the picture decoders and the table the library
// hands out, reachable without exec or intuition (the unit tests use them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "datatypes.h"
#include "file.h"
#include "object.h"
#include "report.h"

namespace platform::datatypes {

using platform::Report;

// The largest file read, the longest side and the most pixels accepted.
constexpr size_t maxFileBytes = size_t{64} << 20;
constexpr uint32_t maxSide = 16384;
constexpr uint64_t maxPixels = uint64_t{1} << 26;  // 67,108,864

using Bytes = FileBytes;

// Why a picture is refused: the report that names the kind of refusal, and the text
// said after the file's name.
struct Refusal {
    Report id = Report::DATATYPES_DECODE;
    std::string why;
};

// A decoded picture: width * height pixels of A, R, G, B bytes, rows top first,
// with no gap between rows.
struct Decoded {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t depth = 0;  // as BitMapHeader::depth: 8 gray, 24 colour, 32 with alpha
    Bytes argb;
};

// Why the file could not be read, in the loader's words.
Refusal fileRefusal(const FileContents& file);

// Empty when the sides are acceptable, else why they are not.
std::string checkSides(uint64_t width, uint64_t height);

// Decoders by content; false with the reason when the picture is refused.
bool isJpeg(const uint8_t* data, size_t size);
bool isPng(const uint8_t* data, size_t size);
bool decodeJpeg(const uint8_t* data, size_t size, Decoded& out, Refusal& why);
bool decodePng(const uint8_t* data, size_t size, Decoded& out, Refusal& why);

// The library's table, as OpenLibrary hands it out.
DataTypesIFace* interface();

// The routine every picture object answers its methods with (what IDoMethod calls).
uintptr_t dispatch(Object* object, const uintptr_t* msg);

}  // namespace platform::datatypes
