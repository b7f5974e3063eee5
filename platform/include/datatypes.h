// datatypes: the picture loader.
#pragma once

#include <cstdint>

#include "exec.h"
#include "intuition.h"
#include "tags.h"

struct BitMapHeader {
    uint16_t width;
    uint16_t height;
    uint8_t depth;  // bits per pixel of the decoded picture: 8 gray, 24 colour, 32 with alpha
};

constexpr Tag DTA_GroupID = 0x8000101Fu;
constexpr Tag DTA_SourceType = 0x80001065u;
constexpr Tag PDTA_BitMapHeader = 0x800010C9u;
constexpr Tag PDTA_Remap = 0x800010D3u;
constexpr Tag PDTA_DestMode = 0x800010FBu;

constexpr uintptr_t DTST_FILE = 2;
constexpr uintptr_t GID_PICTURE = 0x70696374;  // "pict"
constexpr uintptr_t PMODE_V43 = 1;

// IDoMethod(object, PDTM_READPIXELARRAY, buffer, format, bytesPerRow, left, top, width, height)
constexpr uint32_t PDTM_READPIXELARRAY = 0x661;
constexpr uint32_t PBPAFMT_ARGB = 2;

struct DataTypesIFace : Interface {
    // The picture object, or null when the file cannot be opened or is not a picture.
    Object* (*newObject)(const char* fileName, const TagItem* tags);
    // The number of attributes written.
    uint32_t (*getAttrs)(Object* object, const TagItem* tags);
    void (*DisposeDTObject)(Object* object);

    template <class... A>
    Object* NewDTObject(const char* fileName, A... tagArgs) {
        const auto list = tags::make(tagArgs...);
        return newObject(fileName, list.data());
    }
    template <class... A>
    uint32_t GetDTAttrs(Object* object, A... tagArgs) {
        const auto list = tags::make(tagArgs...);
        return getAttrs(object, list.data());
    }
};
