/*
 * Turns an image file into a GPU texture and makes it ready for sampling. The datatype object
 * decodes the file, its bitmap header gives the size, and the pixels pass through a temporary ARGB
 * buffer into the new texture. Object and buffer are both released before the texture goes back to
 * the caller. setupSampler has to come after loadTexture, since it builds the smaller levels from
 * the uploaded image and binds the texture together with its sampler.
 */
#include "texture.h"

#include <cstdio>
#include <cstdlib>

#include "context.h"

GpuTexture* loadTexture(GpuContext* context, const char* fileName) {
    Object* picture =
        IDataTypes->NewDTObject(fileName, DTA_SourceType, DTST_FILE, DTA_GroupID, GID_PICTURE,
                                PDTA_DestMode, PMODE_V43, PDTA_Remap, 0, TAG_DONE);
    if (!picture) {
        printf("ERROR: Couldn't open the image: %s\n", fileName);
        return nullptr;
    }

    BitMapHeader* header = nullptr;
    // GetDTAttrs returns how many attributes it filled in, so the single one asked for must give
    // 1.
    if (IDataTypes->GetDTAttrs(picture, PDTA_BitMapHeader, &header, TAG_DONE) != 1) {
        puts("ERROR: Could not obtain the picture object's bitmap header.");
        IDataTypes->DisposeDTObject(picture);
        return nullptr;
    }

    const uint32_t width = header->width;
    const uint32_t height = header->height;
    // Rows are packed: 256 pixels take 1024 bytes. The read and the upload below must use this
    // same stride.
    const uint32_t bytesPerRow = width * 4;
    // Up to 65535 x 4 x 65535 bytes: more than 32 bits hold.
    void* pixels = malloc(static_cast<size_t>(bytesPerRow) * height);
    if (!pixels) {
        puts("ERROR: Out of memory (can't allocate temp texture buffer).");
        IDataTypes->DisposeDTObject(picture);
        return nullptr;
    }
    IIntuition->IDoMethod(picture, PDTM_READPIXELARRAY, pixels, PBPAFMT_ARGB, bytesPerRow, 0, 0,
                          width, height);

    uint32_t errCode = 0;
    GpuTexture* texture =
        context->CreateTexture(&errCode, GPU_TEXTURE_2D, GPU_COMPONENTS_RGBA, GPU_ELEMENT_UNORM8,
                               width, height, 1, 1, GPU_USAGE_RARELY_WRITTEN);
    if (errCode != GPU_OK) printGpuFailure("CreateTexture", errCode);
    if (texture) {
        // A failed upload is printed but the texture is still returned; callers see null only when
        // there is no texture at all.
        errCode = context->TexUpdateImage(texture, pixels, 0, 0, bytesPerRow, 0);
        if (errCode != GPU_OK) printGpuFailure("TexUpdateImage", errCode);
        // The pixels are A, R, G, B in memory: red, green and blue are read from
        // stored components 1, 2 and 3, alpha from component 0.
        context->SetTexParametersTags(texture, GPUTEX_SourceForRed, 1, GPUTEX_SourceForGreen, 2,
                                      GPUTEX_SourceForBlue, 3, GPUTEX_SourceForAlpha, 0, TAG_DONE);
    } else {
        printf("ERROR: Couldn't create a texture object for %s\n", fileName);
    }

    free(pixels);
    IDataTypes->DisposeDTObject(picture);
    return texture;
}

bool setupSampler(GpuContext* context, GpuTexture* texture, GpuSampler** texSampler,
                  uint32_t* errCode) {
    // Level 0 must already hold the picture. The minifying filter set below blends between the
    // levels made here.
    context->GenerateMipMaps(texture, 0, 1000);
    *texSampler = context->CreateTexSampler(errCode);
    if (*errCode != GPU_OK) {
        printGpuFailure("CreateTexSampler", *errCode);
        return false;
    }
    *errCode = context->TSSetParametersTags(*texSampler, GPUSAMP_WrapS, GPU_WRAP_REPEAT,
                                            GPUSAMP_WrapT, GPU_WRAP_REPEAT, GPUSAMP_MinFilter,
                                            GPU_FILTER_LINEAR_MIP_LINEAR, GPUSAMP_MagFilter,
                                            GPU_FILTER_LINEAR, TAG_DONE);
    // Refused settings do not stop the setup: the sampler is bound all the same and the result is
    // true, with *errCode keeping the failure.
    if (*errCode != GPU_OK) printGpuFailure("TSSetParametersTags", *errCode);
    context->BindTexture(nullptr, 0, texture, *texSampler);
    return true;
}
