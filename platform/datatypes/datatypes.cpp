// datatypes.library: picture objects made from files, their header, and the
// pixel read answered by the objects themselves.
#include <cstdio>
#include <cstring>
#include <new>

#include "datatypes/datatypes_internal.h"
#include "exec/exec_internal.h"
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

void refuse(const char* name, const std::string& why) {
    std::fprintf(stderr, "vorthane: datatypes: %s: %s\n", shown(name), why.c_str());
}

// Which tag list this loader can serve: a file, a picture, the extended mode.
// Remapping to a screen's colours is moot, since pixels are only read as ARGB.
bool checkTags(const TagItem* tags, std::string& why) {
    const uintptr_t source = tags::value(tags, DTA_SourceType, DTST_FILE);
    if (source != DTST_FILE) {
        why = "source type " + std::to_string(source) + " is not a file";
        return false;
    }
    const uintptr_t group = tags::value(tags, DTA_GroupID, GID_PICTURE);
    if (group != GID_PICTURE) {
        why = "group " + std::to_string(group) + " is not pictures";
        return false;
    }
    const uintptr_t mode = tags::value(tags, PDTA_DestMode, PMODE_V43);
    if (mode != PMODE_V43) {
        why = "destination mode " + std::to_string(mode) + " is not served (only the extended mode)";
        return false;
    }
    return true;
}

Object* newObject(const char* fileName, const TagItem* tags) {
    if (platform::enter("NewDTObject", [&] { return std::string(shown(fileName)); }) != Fault::None) {
        return nullptr;
    }
    if (!fileName) {
        refuse(fileName, "no file name given");
        return nullptr;
    }
    std::string why;
    if (!checkTags(tags, why)) {
        refuse(fileName, why);
        return nullptr;
    }
    Bytes data;
    size_t size = 0;
    if (!readFile(fileName, data, size, why)) {
        refuse(fileName, why);
        return nullptr;
    }
    Decoded decoded;
    bool ok = false;
    try {
        if (isJpeg(data.get(), size)) {
            ok = decodeJpeg(data.get(), size, decoded, why);
        } else if (isPng(data.get(), size)) {
            ok = decodePng(data.get(), size, decoded, why);
        } else {
            why = "not a picture (neither JPEG nor PNG)";
        }
    } catch (const std::bad_alloc&) {
        why = "out of memory";
    }
    if (!ok) {
        refuse(fileName, why);
        return nullptr;
    }
    auto* picture = new (std::nothrow) Picture{};
    if (!picture) {
        refuse(fileName, "out of memory");
        return nullptr;
    }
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
    return &picture->object;
}

uint32_t getAttrs(Object* object, const TagItem* tags) {
    Picture* picture = asPicture(object);
    if (platform::enter("GetDTAttrs", [&] { return picture ? picture->name : std::string("(none)"); }) !=
        Fault::None) {
        return 0;
    }
    if (!picture) return 0;
    uint32_t written = 0;
    tags::forEach(tags, [&](Tag tag, uintptr_t data) {
        if (tag == PDTA_BitMapHeader && data != 0) {
            *reinterpret_cast<BitMapHeader**>(data) = &picture->header;
            ++written;
        }
    });
    return written;
}

void disposeObject(Object* object) {
    Picture* picture = asPicture(object);
    // Nothing here can fail: a fault asked of it is only recorded.
    platform::enter("DisposeDTObject", [&] { return picture ? picture->name : std::string("(none)"); });
    if (!picture) {
        if (object) std::fprintf(stderr, "vorthane: datatypes: DisposeDTObject: not a picture object\n");
        return;
    }
    delete picture;
}

// msg: method, buffer, format, bytesPerRow, left, top, width, height.
uintptr_t readPixelArray(Picture* picture, const uintptr_t* msg) {
    if (platform::enter("ReadPixelArray", [&] { return picture->name; }) != Fault::None) return 0;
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

DataTypesIFace table = [] {
    DataTypesIFace t{};
    t.library = nullptr;
    t.name = "main";
    t.version = 1;
    t.newObject = newObject;
    t.getAttrs = getAttrs;
    t.DisposeDTObject = disposeObject;
    return t;
}();

}  // namespace

uintptr_t dispatch(Object* object, const uintptr_t* msg) {
    Picture* picture = asPicture(object);
    if (!picture || !msg) return 0;
    if (msg[0] == PDTM_READPIXELARRAY) return readPixelArray(picture, msg);
    return 0;
}

DataTypesIFace* interface() { return &table; }

}  // namespace platform::datatypes
