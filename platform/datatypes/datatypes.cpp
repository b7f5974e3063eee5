// datatypes.library: picture objects made from files, their header, and the
// pixel read answered by the objects themselves.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "datatypes_internal.h"
#include "exec_internal.h"
#include "hooks.h"

namespace platform::datatypes {
namespace {

struct Picture {
    // First, so that the object's address is the Object IDoMethod dispatches on.
    Object object;
    BitMapHeader header;
    Decoded pixels;
    std::string name;
};

Picture* asPicture(Object* object) {
    // Only objects made here carry this dispatch routine.
    if (!object || object->dispatch != dispatch) return nullptr;
    return reinterpret_cast<Picture*>(object);
}

const char* shown(const char* name) { return name ? name : "(no name)"; }

void refuse(const char* name, const Refusal& refusal) {
    switch (refusal.id) {
#define DATATYPES_REFUSAL(id) \
    case Report::id: report<Report::id>(shown(name), refusal.why.c_str()); break;
        DATATYPES_REFUSAL(DATATYPES_TAGS)
        DATATYPES_REFUSAL(DATATYPES_FILE)
        DATATYPES_REFUSAL(DATATYPES_SIZE)
        DATATYPES_REFUSAL(DATATYPES_DECODE)
        DATATYPES_REFUSAL(DATATYPES_NO_MEMORY)
#undef DATATYPES_REFUSAL
        default: report<Report::DATATYPES_DECODE>(shown(name), refusal.why.c_str()); break;
    }
}

// What NewDTObject answers when its guard stops it: no object; running out of memory
// is said like every other refusal.
struct NewObjectAnswer {
    const char* name;
    Picture* faulted() const { return nullptr; }
    Picture* noMemory() const {
        refuse(name, {Report::DATATYPES_NO_MEMORY, "out of memory"});
        return nullptr;
    }
};

// Which tag list this loader can serve: a file, a picture, the extended mode.
// Remapping to a screen's colours is moot, since pixels are only read as ARGB.
bool checkTags(const TagItem* tags, Refusal& why) {
    why.id = Report::DATATYPES_TAGS;
    const uintptr_t source = tags::value(tags, DTA_SourceType, DTST_FILE);
    if (source != DTST_FILE) {
        why.why = "source type " + std::to_string(source) + " is not a file";
        return false;
    }
    const uintptr_t group = tags::value(tags, DTA_GroupID, GID_PICTURE);
    if (group != GID_PICTURE) {
        why.why = "group " + std::to_string(group) + " is not pictures";
        return false;
    }
    const uintptr_t mode = tags::value(tags, PDTA_DestMode, PMODE_V43);
    if (mode != PMODE_V43) {
        why.why =
            "destination mode " + std::to_string(mode) + " is not served (only the extended mode)";
        return false;
    }
    return true;
}

Picture* makePicture(const char* fileName, const TagItem* tags) {
    if (!fileName) {
        report<Report::DATATYPES_NO_NAME>(shown(fileName));
        return nullptr;
    }
    Refusal why;
    if (!checkTags(tags, why)) {
        refuse(fileName, why);
        return nullptr;
    }
    const FileContents file = readWholeFile(fileName, maxFileBytes);
    if (file.failure != FileFailure::None) {
        refuse(fileName, fileRefusal(file));
        if (file.failure == FileFailure::NotFound) sayRunFileMissing(fileName);
        return nullptr;
    }
    const uint8_t* data = file.bytes.get();
    const size_t size = file.length;
    Decoded decoded;
    bool ok = false;
    if (isJpeg(data, size)) {
        ok = decodeJpeg(data, size, decoded, why);
    } else if (isPng(data, size)) {
        ok = decodePng(data, size, decoded, why);
    } else {
        report<Report::DATATYPES_NOT_PICTURE>(fileName);
        return nullptr;
    }
    if (!ok) {
        refuse(fileName, why);
        return nullptr;
    }
    auto picture = std::make_unique<Picture>();
    picture->object.dispatch = dispatch;
    // The sides are at most maxSide, so they fit the header's 16-bit fields.
    picture->header = BitMapHeader{static_cast<uint16_t>(decoded.width),
                                   static_cast<uint16_t>(decoded.height), decoded.depth};
    picture->pixels = std::move(decoded);
    // The name only labels the trace lines; without it the picture is still whole.
    try {
        picture->name = fileName;
    } catch (const std::bad_alloc&) {
    }
    return picture.release();
}

Object* newObject(const char* fileName, const TagItem* tags) {
    Picture* picture = guarded(
        "NewDTObject", [&] { return std::string(shown(fileName)); }, NewObjectAnswer{fileName},
        [&] { return makePicture(fileName, tags); });
    return picture ? &picture->object : nullptr;
}

uint32_t getAttrs(Object* object, const TagItem* tags) {
    Picture* picture = asPicture(object);
    return guarded(
        "GetDTAttrs", [&] { return picture ? picture->name : std::string("(none)"); },
        Returns<uint32_t>{0, 0},
        [&]() -> uint32_t {
            if (!picture) return 0;
            uint32_t written = 0;
            tags::forEach(tags, [&](Tag tag, uintptr_t data) {
                if (tag == PDTA_BitMapHeader && data != 0) {
                    *reinterpret_cast<BitMapHeader**>(data) = &picture->header;
                    ++written;
                }
            });
            return written;
        });
}

void disposeObject(Object* object) {
    Picture* picture = asPicture(object);
    // Nothing here can fail: a fault asked of it is only recorded.
    guarded(
        "DisposeDTObject", [&] { return picture ? picture->name : std::string("(none)"); },
        Unfailing{},
        [&] {
            if (!picture) {
                if (object) report<Report::DATATYPES_NOT_OBJECT>();
                return;
            }
            delete picture;
        });
}

// A pixel read, as IDoMethod hands it over: method, buffer, format, bytesPerRow,
// left, top, width, height.
struct PixelRead {
    uint8_t* buffer;
    uintptr_t format;
    uint64_t bytesPerRow, left, top, width, height;
};

PixelRead readOf(const uintptr_t* msg) {
    return {reinterpret_cast<uint8_t*>(msg[1]), msg[2], msg[3], msg[4], msg[5], msg[6], msg[7]};
}

// Empty when the read can be served, else why not.
std::string readRefusal(const Picture* picture, const PixelRead& r) {
    const uint64_t pictureWidth = picture->pixels.width, pictureHeight = picture->pixels.height;
    if (!r.buffer) return "no buffer given";
    if (r.format != PBPAFMT_ARGB)
        return "format " + std::to_string(r.format) + " is not served (only ARGB, " +
               std::to_string(PBPAFMT_ARGB) + ")";
    if (r.width == 0 || r.height == 0 || r.width > pictureWidth || r.height > pictureHeight ||
        r.left > pictureWidth - r.width || r.top > pictureHeight - r.height) {
        return "the rectangle of " + std::to_string(r.width) + "x" + std::to_string(r.height) +
               " at " + std::to_string(r.left) + "," + std::to_string(r.top) +
               " is not inside the picture of " + std::to_string(pictureWidth) + "x" +
               std::to_string(pictureHeight);
    }
    if (r.bytesPerRow < r.width * 4)
        return "rows of " + std::to_string(r.bytesPerRow) + " bytes cannot hold " +
               std::to_string(r.width) + " pixels";
    return {};
}

// A read that is refused leaves zeros where the read would have written its pixels,
// never what the buffer held before (the caller may not look at the answer): the
// rectangle's rows of width * 4 bytes, bytesPerRow apart. Where that is no buffer at
// all (null, another format, an empty rectangle, rows that overlap, sizes past the
// address space) nothing is written. True when the rows were zeroed.
bool zeroRectangle(const PixelRead& r) {
    if (!r.buffer || r.format != PBPAFMT_ARGB || r.width == 0 || r.height == 0) return false;
    constexpr uint64_t most = UINT64_MAX;
    if (r.width > most / 4) return false;
    const uint64_t rowBytes = r.width * 4;
    if (r.bytesPerRow < rowBytes) return false;
    if (r.height - 1 > (most - rowBytes) / r.bytesPerRow) return false;
    if ((r.height - 1) * r.bytesPerRow + rowBytes >
        UINTPTR_MAX - reinterpret_cast<uintptr_t>(r.buffer))
        return false;
    for (uint64_t row = 0; row < r.height; ++row)
        std::memset(r.buffer + row * r.bytesPerRow, 0, static_cast<size_t>(rowBytes));
    return true;
}

void refuseRead(const Picture* picture, const PixelRead& r, const char* why) {
    const bool zeroed = zeroRectangle(r);
    report<Report::DATATYPES_READ_REFUSED>(picture->name.c_str(), why,
                                           zeroed ? "; the buffer is left zeroed" : "");
}

uintptr_t readPixels(Picture* picture, const PixelRead& r) {
    const std::string why = readRefusal(picture, r);
    if (!why.empty()) {
        refuseRead(picture, r, why.c_str());
        return 0;
    }
    const uint8_t* source = picture->pixels.argb.get();
    const size_t sourceRow = static_cast<size_t>(picture->pixels.width) * 4;
    for (uint64_t row = 0; row < r.height; ++row) {
        std::memcpy(r.buffer + row * r.bytesPerRow, source + (r.top + row) * sourceRow + r.left * 4,
                    static_cast<size_t>(r.width) * 4);
    }
    return 1;
}

// What ReadPixelArray answers when its guard stops it: a refused read, said.
struct ReadAnswer {
    const Picture* picture;
    const PixelRead& read;
    uintptr_t faulted() const {
        refuseRead(picture, read, "fault injected");
        return 0;
    }
    uintptr_t noMemory() const {
        refuseRead(picture, read, "out of memory");
        return 0;
    }
};

uintptr_t readPixelArray(Picture* picture, const uintptr_t* msg) {
    const PixelRead read = readOf(msg);
    return guarded(
        "ReadPixelArray", [&] { return picture->name; }, ReadAnswer{picture, read},
        [&] { return readPixels(picture, read); });
}

DataTypesIFace table = {{nullptr, "main", 1}, &newObject, &getAttrs, &disposeObject};

}  // namespace

uintptr_t dispatch(Object* object, const uintptr_t* msg) {
    Picture* picture = asPicture(object);
    if (!picture || !msg) return 0;
    if (msg[0] == PDTM_READPIXELARRAY) return readPixelArray(picture, msg);
    return 0;
}

DataTypesIFace* interface() { return &table; }

}  // namespace platform::datatypes
