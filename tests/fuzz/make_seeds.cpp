// Writes the picture harness's seeds into the folder given: small PNG and JPEG files
// of each kind the decoder takes (grey, colour, alpha, palette, 16-bit; baseline and
// progressive, subsampled, grey and CMYK JPEG), so the fuzzer starts from every path.
#include <png.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

bool write(const std::string& path, const Bytes& bytes) {
    // A stream that failed to open ignores the write and stays failed, so the one check below also
    // catches a missing folder, which ofstream does not create.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
}

// A picture whose bytes vary along both sides, so no encoder sees a flat image.
Bytes pattern(uint32_t width, uint32_t height, uint32_t channels, uint32_t bytesPerChannel = 1) {
    Bytes pixels(size_t{width} * height * channels * bytesPerChannel);
    // Wraps at 256: bytes 0, 1 and 6 are 0, 37 and 222, then byte 7 is 259 + 1 = 260, stored as 4.
    // The i / 7 term shifts the sequence so that it does not simply repeat every 256 bytes.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 37 + i / 7);
    return pixels;
}

// Palette indexes below `entries`.
Bytes indexes(size_t count, uint32_t entries) {
    Bytes pixels(count);
    // With 4 entries the run starts 0, 3, 2, 1, 0, 0. `entries` must not be 0, and must match the
    // colour map's length so that each index has a colour.
    for (size_t i = 0; i < count; ++i) pixels[i] = static_cast<uint8_t>((i * 3 + i / 5) % entries);
    return pixels;
}

// Encodes through libpng's simplified API in two passes, the first to learn the size and the
// second to fill a buffer of that size. An empty result means failure, which main reports.
Bytes png(uint32_t width, uint32_t height, uint32_t format, const Bytes& pixels,
          const Bytes& colourMap = {}, uint32_t entries = 0) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    image.colormap_entries = entries;
    png_alloc_size_t size = 0;
    const void* map = colourMap.empty() ? nullptr : colourMap.data();
    // A null buffer makes this call only compute `size`. The zero before the pixels keeps 16-bit
    // input at 16 bits; the zero after them lets libpng derive the row stride from width and
    // format.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, map)) return {};
    Bytes bytes(size);
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, map))
        return {};
    bytes.resize(size);
    return bytes;
}

Bytes jpeg(int width, int height, int pixelFormat, int subsampling, int flags) {
    const Bytes pixels = pattern(width, height, tjPixelSize[pixelFormat]);
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    Bytes bytes;
    // `out` starts null, so TurboJPEG allocates the buffer itself; it has to be copied before
    // tjFree releases it. Pitch 0 means packed rows, as pattern makes them.
    if (tj && tjCompress2(tj, pixels.data(), width, 0, height, pixelFormat, &out, &size,
                          subsampling, 75, flags) == 0)
        bytes.assign(out, out + size);
    tjFree(out);
    if (tj) tjDestroy(tj);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    // Sides are small and mostly not multiples of the JPEG block size: 17 x 9 at 4:2:0 needs two
    // 16 x 16 units across, the second nearly all padding. The palette seed's 36 indexes stay
    // below 4, matching its 4 colours of 3 bytes.
    const struct {
        const char* name;
        Bytes bytes;
    } seeds[] = {
        {"grey.png", png(5, 3, PNG_FORMAT_GRAY, pattern(5, 3, 1))},
        {"grey_alpha.png", png(4, 4, PNG_FORMAT_GA, pattern(4, 4, 2))},
        {"rgb.png", png(7, 2, PNG_FORMAT_RGB, pattern(7, 2, 3))},
        {"rgba.png", png(3, 5, PNG_FORMAT_RGBA, pattern(3, 5, 4))},
        {"rgb16.png", png(3, 3, PNG_FORMAT_LINEAR_RGB, pattern(3, 3, 3, 2))},
        {"palette.png", png(6, 6, PNG_FORMAT_RGB_COLORMAP, indexes(36, 4), pattern(4, 1, 3), 4)},
        {"baseline_444.jpg", jpeg(9, 7, TJPF_RGB, TJSAMP_444, 0)},
        {"baseline_420.jpg", jpeg(17, 9, TJPF_RGB, TJSAMP_420, 0)},
        {"progressive.jpg", jpeg(16, 16, TJPF_RGB, TJSAMP_422, TJFLAG_PROGRESSIVE)},
        {"grey.jpg", jpeg(8, 3, TJPF_GRAY, TJSAMP_GRAY, 0)},
        {"cmyk.jpg", jpeg(8, 8, TJPF_CMYK, TJSAMP_444, 0)},
    };
    // A failed seed does not stop the rest; any failure makes the exit code 1, while wrong usage
    // gives 2.
    int failures = 0;
    for (const auto& seed : seeds) {
        if (seed.bytes.empty()) {
            std::fprintf(stderr, "fuzz_seeds: %s could not be encoded\n", seed.name);
            ++failures;
        } else if (!write(folder + "/" + seed.name, seed.bytes)) {
            ++failures;
        }
    }
    return failures ? 1 : 0;
}
