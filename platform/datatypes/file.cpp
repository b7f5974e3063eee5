// The loader's limits and its words for a file that cannot be read.
#include <cstring>

#include "datatypes_internal.h"

namespace platform::datatypes {

// Turns the loader's failure into a refusal whose text reads on after the file's name. Running out
// of memory gets its own report id; the other failures share DATATYPES_FILE.
Refusal fileRefusal(const FileContents& file) {
    const std::string error = file.error ? std::strerror(file.error) : "";
    switch (file.failure) {
        case FileFailure::NotFound: return {Report::DATATYPES_FILE, "cannot open: " + error};
        case FileFailure::Unreadable:
            if (file.step == FileStep::Open)
                return {Report::DATATYPES_FILE, "cannot open: " + error};
            if (file.step == FileStep::Read)
                return {Report::DATATYPES_FILE, "cannot read: " + error};
            // The open and read steps have been dealt with above, so an error left here came from
            // examining the file. With no error code, the file's kind is the reason.
            if (file.error) return {Report::DATATYPES_FILE, "cannot examine: " + error};
            return {Report::DATATYPES_FILE,
                    file.kind == FileKind::Directory ? "is a directory" : "is not a regular file"};
        case FileFailure::TooLarge:
            return {Report::DATATYPES_FILE,
                    "is larger than " + std::to_string(maxFileBytes >> 20) + " MiB"};
        case FileFailure::Empty: return {Report::DATATYPES_FILE, "is empty"};
        case FileFailure::NoMemory:
            return {Report::DATATYPES_NO_MEMORY, "out of memory reading the file"};
        case FileFailure::None: break;
    }
    return {Report::DATATYPES_FILE, "cannot be read"};
}

// The text continues a sentence begun by the decoder, such as "PNG picture ".
std::string checkSides(uint64_t width, uint64_t height) {
    if (width == 0 || height == 0) return "has a side of zero pixels";
    if (width > maxSide || height > maxSide) {
        return "is " + std::to_string(width) + "x" + std::to_string(height) + ", a side is over " +
               std::to_string(maxSide) + " pixels";
    }
    // Both sides are at most 16384 by now, so the product cannot overflow. 16384x4096 is exactly
    // 67,108,864 pixels and passes; 16384x4097 is refused.
    if (width * height > maxPixels) {
        return "is " + std::to_string(width) + "x" + std::to_string(height) + ", over " +
               std::to_string(maxPixels) + " pixels";
    }
    return {};
}

}  // namespace platform::datatypes
