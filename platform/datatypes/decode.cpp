// The two decoders. Both read the picture's header first and refuse an
// unacceptable size before any pixel memory is taken, then decode straight into
// A, R, G, B bytes, top row first.
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstring>

#include "datatypes_internal.h"

namespace platform::datatypes {
namespace {

constexpr uint8_t pngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

uint32_t bigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Callers run checkSides first, which caps the picture at maxPixels, so the size is at most
// 67,108,864 * 4 = 268,435,456 bytes and the product cannot overflow. A null result comes with
// `why` already filled in, so a decoder can return false at once. The memory is not cleared; the
// decode has to fill it.
Bytes allocatePixels(uint32_t width, uint32_t height, Refusal& why) {
    Bytes pixels(static_cast<uint8_t*>(std::malloc(size_t{width} * height * 4)));
    if (!pixels) {
        why = {Report::DATATYPES_NO_MEMORY, "out of memory for " + std::to_string(width) + "x" +
                                                std::to_string(height) + " pixels"};
    }
    return pixels;
}

// Returns false in every case, so a decoder can record its reason and leave in one statement.
bool refuse(Refusal& why, Report id, std::string text) {
    why = {id, std::move(text)};
    return false;
}

// Frees the decompressor on each way out of decodeJpeg. The error texts are copied into a
// std::string before this destructor runs, since they may live inside the handle.
struct TjHandle {
    tjhandle handle;
    ~TjHandle() {
        if (handle) tjDestroy(handle);
    }
};

// TurboJPEG hands CMYK pictures out only as CMYK, stored as in Adobe's files
// (255 = no ink); the colour is the product of each channel with K.
void cmykToArgb(uint8_t* pixels, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint8_t* p = pixels + i * 4;
        // All four channels are copied out first, because the result overwrites the same four
        // bytes.
        const unsigned c = p[0], m = p[1], y = p[2], k = p[3];
        p[0] = 255;
        // Adding 127 rounds to the nearest value: c = 200 with k = 128 gives (25600 + 127) / 255 =
        // 100. With k = 255 the channel is unchanged, with k = 0 it is black.
        p[1] = static_cast<uint8_t>((c * k + 127) / 255);
        p[2] = static_cast<uint8_t>((m * k + 127) / 255);
        p[3] = static_cast<uint8_t>((y * k + 127) / 255);
    }
}

// Every chunk's checksum, and a complete run of chunks from IHDR to IEND. libpng
// would only warn about (and skip) a damaged ancillary chunk; a damaged file is
// refused here whatever the chunk.
bool checkPngChunks(const uint8_t* data, size_t size, Refusal& why) {
    size_t at = sizeof pngSignature;
    bool first = true;
    while (true) {
        // Twelve bytes are the smallest chunk: length, type and checksum of four bytes each, with
        // no data. The subtraction cannot wrap: isPng has seen the eight signature bytes, and `at`
        // advances only over chunks found to fit.
        if (size - at < 12) {
            return refuse(why, Report::DATATYPES_DECODE, "PNG file is truncated (no IEND chunk)");
        }
        const uint32_t length = bigEndian32(data + at);
        // Compared by subtraction, so a huge length cannot overflow a sum. With 20 bytes left, a
        // length of 8 passes and 9 is refused. The first bound is the PNG format's own limit, and
        // it also keeps length + 4 below from wrapping.
        if (length > 0x7FFFFFFFu || length > size - at - 12) {
            return refuse(why, Report::DATATYPES_DECODE,
                          "PNG file is truncated (a chunk runs past the end)");
        }
        const uint8_t* type = data + at + 4;
        if (first && std::memcmp(type, "IHDR", 4) != 0) {
            return refuse(why, Report::DATATYPES_DECODE, "PNG file does not begin with IHDR");
        }
        first = false;
        // A PNG checksum covers the type and the data but not the length field, hence the start at
        // `type` and the four extra bytes.
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), type, length + 4);
        if (crc != bigEndian32(type + 4 + length)) {
            return refuse(why, Report::DATATYPES_DECODE,
                          "PNG chunk " + std::string(reinterpret_cast<const char*>(type), 4) +
                              " has a broken checksum");
        }
        // An IHDR with its 13 data bytes moves `at` from 8 to 33. Bytes that follow IEND are not
        // examined.
        at += size_t{length} + 12;
        if (std::memcmp(type, "IEND", 4) == 0) return true;
    }
}

// Releases what libpng allocated when reading began, also when the size is refused before the read
// is finished. The image must start zeroed, as decodePng does with `{}`, so that freeing it early
// finds no stale pointer.
struct PngImage {
    png_image image;
    ~PngImage() { png_image_free(&image); }
};

}  // namespace

bool isJpeg(const uint8_t* data, size_t size) {
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

bool isPng(const uint8_t* data, size_t size) {
    return size >= sizeof pngSignature && std::memcmp(data, pngSignature, sizeof pngSignature) == 0;
}

// `out` is written only after the whole decode has succeeded; a refusal leaves it untouched and
// puts the reason in `why`.
bool decodeJpeg(const uint8_t* data, size_t size, Decoded& out, Refusal& why) {
    TjHandle tj{tjInitDecompress()};
    if (!tj.handle) {
        return refuse(why, Report::DATATYPES_DECODE,
                      std::string("JPEG decoder cannot start: ") + tjGetErrorStr2(nullptr));
    }
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(tj.handle, data, static_cast<unsigned long>(size), &width, &height,
                            &subsampling, &colourspace) != 0) {
        return refuse(why, Report::DATATYPES_DECODE,
                      std::string("JPEG header: ") + tjGetErrorStr2(tj.handle));
    }
    // A negative side would become a huge unsigned one here and be refused as over maxSide.
    if (std::string sides = checkSides(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
        !sides.empty()) {
        return refuse(why, Report::DATATYPES_SIZE, "JPEG picture " + sides);
    }
    const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    Bytes pixels = allocatePixels(w, h, why);
    if (!pixels) return false;
    const bool cmyk = colourspace == TJCS_CMYK || colourspace == TJCS_YCCK;
    // A warning (a truncated or damaged stream) stops the decode and fails it; the
    // scan limit guards against progressive files with endless scans.
    const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
    // Both output formats take four bytes a pixel, so one buffer and one row length serve either,
    // and CMYK is then converted in place. The row length is at most 16384 * 4 = 65536.
    if (tjDecompress2(tj.handle, data, static_cast<unsigned long>(size), pixels.get(), width,
                      width * 4, height, cmyk ? TJPF_CMYK : TJPF_ARGB, flags) != 0) {
        return refuse(why, Report::DATATYPES_DECODE,
                      std::string("JPEG data: ") + tjGetErrorStr2(tj.handle));
    }
    if (cmyk) cmykToArgb(pixels.get(), size_t{w} * h);
    out.width = w;
    out.height = h;
    // Describes the file, not the buffer: a gray picture reports 8 but is still stored as four
    // bytes a pixel.
    out.depth = colourspace == TJCS_GRAY ? 8 : 24;
    out.argb = std::move(pixels);
    return true;
}

bool decodePng(const uint8_t* data, size_t size, Decoded& out, Refusal& why) {
    if (!checkPngChunks(data, size, why)) return false;
    PngImage png{};
    // libpng checks the version before it reads anything, so this must come before the call below.
    png.image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png.image, data, size)) {
        return refuse(why, Report::DATATYPES_DECODE,
                      std::string("PNG header: ") + png.image.message);
    }
    if (std::string sides = checkSides(png.image.width, png.image.height); !sides.empty()) {
        return refuse(why, Report::DATATYPES_SIZE, "PNG picture " + sides);
    }
    const uint32_t w = png.image.width, h = png.image.height;
    // Kept before the format is overwritten with the one wanted from libpng; the depth reported
    // below depends on what the file held.
    const png_uint_32 fileFormat = png.image.format;
    Bytes pixels = allocatePixels(w, h, why);
    if (!pixels) return false;
    png.image.format = PNG_FORMAT_ARGB;
    // The positive row step stores the top row first. No background is needed because alpha is
    // kept, and no colour map because the output is not indexed.
    if (!png_image_finish_read(&png.image, nullptr, pixels.get(), static_cast<png_int_32>(w * 4),
                               nullptr) ||
        (png.image.warning_or_error & PNG_IMAGE_ERROR) != 0) {
        return refuse(why, Report::DATATYPES_DECODE, std::string("PNG data: ") + png.image.message);
    }
    out.width = w;
    out.height = h;
    // Alpha is tested first, so a gray picture with alpha reports 32, not 8.
    out.depth = (fileFormat & PNG_FORMAT_FLAG_ALPHA)   ? 32
                : (fileFormat & PNG_FORMAT_FLAG_COLOR) ? 24
                                                       : 8;
    out.argb = std::move(pixels);
    return true;
}

}  // namespace platform::datatypes
