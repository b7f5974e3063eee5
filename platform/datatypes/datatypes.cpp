// datatypes.library: picture objects made from files, their header, and the
// pixel read answered by the objects themselves.
#include <cstring>
#include <memory>
#include <new>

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
        why.why = "destination mode " + std::to_string(mode) + " is not served (only the extended mode)";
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
        Returns<uint32_t>{0, 0}, [&]() -> uint32_t {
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
        "DisposeDTObject", [&] { return picture ? picture->name : std::string("(none)"); }, Unfailing{},
        [&] {
            if (!picture) {
                if (object) report<Report::DATATYPES_NOT_OBJECT>();
                return;
            }
            delete picture;
        });
}

// msg: method, buffer, format, bytesPerRow, left, top, width, height.
uintptr_t readPixels(Picture* picture, const uintptr_t* msg) {
    auto* buffer = reinterpret_cast<uint8_t*>(msg[1]);
    const uintptr_t format = msg[2];
    const uint64_t bytesPerRow = msg[3], left = msg[4], top = msg[5], width = msg[6], height = msg[7];
    const uint64_t pictureWidth = picture->pixels.width, pictureHeight = picture->pixels.height;
    if (!buffer || format != PBPAFMT_ARGB) return 0;
    if (width == 0 || height == 0 || width > pictureWidth || height > pictureHeight ||
        left > pictureWidth - width || top > pictureHeight - height) {
        return 0;
    }
    if (bytesPerRow < width * 4) return 0;
    const uint8_t* source = picture->pixels.argb.get();
    const size_t sourceRow = static_cast<size_t>(pictureWidth) * 4;
    for (uint64_t row = 0; row < height; ++row) {
        std::memcpy(buffer + row * bytesPerRow, source + (top + row) * sourceRow + left * 4,
                    static_cast<size_t>(width) * 4);
    }
    return 1;
}

uintptr_t readPixelArray(Picture* picture, const uintptr_t* msg) {
    return guarded("ReadPixelArray", [&] { return picture->name; }, Returns<uintptr_t>{0, 0},
                   [&] { return readPixels(picture, msg); });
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
