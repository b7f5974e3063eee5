// Build-time tool: makes the desktop icon from the cube's picture.
//   make_icon <picture.jpg> <size> <icon.png> [<pixels.inc>]
// With a fourth name it also writes the icon's RGB bytes, row by row, as a list of
// numbers for a C++ array: the window's own icon, the same as the installed one.
// The picture's centre square is scaled to size x size; each icon pixel is the mean of
// the picture pixels it covers (one pixel at least, so it also enlarges).
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int fail(const std::string& what) {
    std::fprintf(stderr, "make_icon: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5)
        return fail("usage: make_icon <picture.jpg> <size> <icon.png> [<pixels.inc>]");
    const int size = std::atoi(argv[2]);
    if (size < 1 || size > 1024) return fail(std::string("bad icon size ") + argv[2]);

    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<unsigned char> jpeg((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    if (jpeg.empty()) return fail(std::string("cannot read ") + argv[1]);

    tjhandle tj = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    std::vector<unsigned char> rgb;
    bool decoded = tj && tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &width, &height,
                                             &subsampling, &colourspace) == 0;
    if (decoded) {
        rgb.resize(size_t(width) * height * 3);
        decoded = tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), width, 0, height,
                                TJPF_RGB, TJFLAG_ACCURATEDCT) == 0;
    }
    const std::string reason = tj ? tjGetErrorStr2(tj) : "no decoder";
    if (tj) tjDestroy(tj);
    if (!decoded) return fail(std::string(argv[1]) + ": " + reason);

    const int side = std::min(width, height);
    const int left = (width - side) / 2, top = (height - side) / 2;
    std::vector<unsigned char> icon(size_t(size) * size * 3);
    for (int y = 0; y < size; ++y) {
        const int y0 = top + y * side / size, y1 = std::max(y0 + 1, top + (y + 1) * side / size);
        for (int x = 0; x < size; ++x) {
            const int x0 = left + x * side / size,
                      x1 = std::max(x0 + 1, left + (x + 1) * side / size);
            for (int c = 0; c < 3; ++c) {
                long sum = 0;
                for (int sy = y0; sy < y1; ++sy) {
                    for (int sx = x0; sx < x1; ++sx) sum += rgb[(size_t(sy) * width + sx) * 3 + c];
                }
                const long count = long(y1 - y0) * (x1 - x0);
                icon[(size_t(y) * size + x) * 3 + c] =
                    static_cast<unsigned char>((sum + count / 2) / count);
            }
        }
    }

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = size;
    image.height = size;
    image.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&image, argv[3], 0, icon.data(), 0, nullptr)) {
        return fail(std::string(argv[3]) + ": " + image.message);
    }
    if (argc == 5) {
        std::ofstream out(argv[4]);
        for (size_t i = 0; i < icon.size(); ++i)
            out << int(icon[i]) << (i % 24 == 23 ? ",\n" : ",");
        out << "\n";
        if (!out.flush()) return fail(std::string("cannot write ") + argv[4]);
    }
    return 0;
}
