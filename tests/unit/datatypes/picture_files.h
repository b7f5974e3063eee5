// Picture files for the loader's tests: written with the real encoders into a
// temporary folder, and damaged by patching their bytes.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "datatypes_internal.h"
#include "test_files.h"

namespace dtfiles {

using Bytes = std::vector<uint8_t>;

struct Argb {
    uint8_t a, r, g, b;
    bool operator==(const Argb&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Argb& p) {
    return os << "ARGB(" << int(p.a) << "," << int(p.r) << "," << int(p.g) << "," << int(p.b)
              << ")";
}

using testsupport::TempDir;

inline void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// tjCompress2 of a packed picture in the given pixel format.
inline Bytes jpeg(const Bytes& pixels, int width, int height, int pixelFormat, int subsampling,
                  int flags = 0, int quality = 100) {
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(tj, pixels.data(), width, 0, height, pixelFormat, &out, &size,
                               subsampling, quality, flags);
    Bytes bytes;
    if (rc == 0) bytes.assign(out, out + size);
    const std::string error = rc == 0 ? "" : tjGetErrorStr2(tj);
    tjFree(out);
    tjDestroy(tj);
    if (rc != 0) throw std::runtime_error("tjCompress2: " + error);
    return bytes;
}

// png_image_write_to_memory of a packed picture (indexes when format has a colour map).
inline Bytes png(const Bytes& pixels, uint32_t width, uint32_t height, uint32_t format,
                 const Bytes& colourMap = {}, uint32_t colourMapEntries = 0) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    image.colormap_entries = colourMapEntries;
    png_alloc_size_t size = 0;
    const void* map = colourMap.empty() ? nullptr : colourMap.data();
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, map)) {
        throw std::runtime_error(std::string("png size: ") + image.message);
    }
    Bytes bytes(size);
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, map)) {
        throw std::runtime_error(std::string("png write: ") + image.message);
    }
    bytes.resize(size);
    return bytes;
}

inline void putBig16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
inline void putBig32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

// Offset of the first occurrence of a byte run, or throws.
inline size_t find(const Bytes& b, const Bytes& what) {
    for (size_t i = 0; i + what.size() <= b.size(); ++i) {
        if (std::memcmp(b.data() + i, what.data(), what.size()) == 0) return i;
    }
    throw std::runtime_error("marker not found");
}

// The frame header's height and width replaced (SOF0, as a baseline file has).
inline Bytes withJpegSides(Bytes b, uint16_t width, uint16_t height) {
    const size_t sof = find(b, {0xFF, 0xC0});
    putBig16(b, sof + 5, height);
    putBig16(b, sof + 7, width);
    return b;
}

// IHDR's sides replaced and its checksum made right again, so only the size is wrong.
inline Bytes withPngSides(Bytes b, uint32_t width, uint32_t height) {
    putBig32(b, 16, width);
    putBig32(b, 20, height);
    putBig32(b, 29, static_cast<uint32_t>(crc32(0, b.data() + 12, 17)));
    return b;
}

// A loaded picture, disposed of at the end of scope.
struct Disposer {
    void operator()(Object* o) const { platform::datatypes::interface()->DisposeDTObject(o); }
};
using Picture = std::unique_ptr<Object, Disposer>;

// Loads with the tag list the program passes.
inline Picture load(const std::string& path) {
    return Picture(platform::datatypes::interface()->NewDTObject(
        path.c_str(), DTA_SourceType, DTST_FILE, DTA_GroupID, GID_PICTURE, PDTA_DestMode, PMODE_V43,
        PDTA_Remap, 0, TAG_DONE));
}

inline const BitMapHeader* header(Object* picture) {
    BitMapHeader* h = nullptr;
    if (platform::datatypes::interface()->GetDTAttrs(picture, PDTA_BitMapHeader, &h, TAG_DONE) != 1)
        return nullptr;
    return h;
}

// The pixel read as IDoMethod makes it: through the object's own dispatch routine.
inline uintptr_t readPixels(Object* picture, void* buffer, uintptr_t format, uintptr_t bytesPerRow,
                            uintptr_t left, uintptr_t top, uintptr_t width, uintptr_t height) {
    const uintptr_t msg[] = {PDTM_READPIXELARRAY,
                             reinterpret_cast<uintptr_t>(buffer),
                             format,
                             bytesPerRow,
                             left,
                             top,
                             width,
                             height};
    return picture->dispatch(picture, msg);
}

// All pixels of the picture, row after row.
inline std::vector<Argb> allPixels(Object* picture) {
    const BitMapHeader* h = header(picture);
    if (!h) return {};
    std::vector<Argb> out(size_t{h->width} * h->height);
    if (readPixels(picture, out.data(), PBPAFMT_ARGB, size_t{h->width} * 4, 0, 0, h->width,
                   h->height) != 1) {
        return {};
    }
    return out;
}

}  // namespace dtfiles
