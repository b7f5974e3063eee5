// The objects made through a context: shaders and shader pipelines, textures and
// samplers, vertex and data buffers with their locks.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hooks.h"
#include "nova/nova_state.h"

using platform::Fault;
using namespace platform::nova;

namespace platform::nova {
namespace {

// The image, its views and the support check in textureFormatServes all use this one format.
// TexUpdateImage counts 4 bytes per texel to match it, so a format of another texel size needs
// that factor changed too.
constexpr VkFormat kTextureFormat = VK_FORMAT_R8G8B8A8_UNORM;

// The copy comes from malloc because ReleaseShaderLog hands it to free; new[] here would not
// match. The extra byte carries the terminating zero that c_str() supplies. When malloc fails the
// result is null, and the caller sees no log instead of an error.
char* copyText(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The return after the switch covers a value that matches none of the cases, and treats it as a
// bad shader.
uint32_t fromFailure(spirv::Failure failure) {
    switch (failure) {
        case spirv::Failure::None: return GPU_OK;
        case spirv::Failure::FileNotFound: return GPU_ERR_FILE_NOT_FOUND;
        case spirv::Failure::FileRead: return GPU_ERR_FILE_READ;
        case spirv::Failure::NotSpirv: return GPU_ERR_BAD_SHADER;
        case spirv::Failure::Interface: return GPU_ERR_SHADER_INTERFACE;
    }
    return GPU_ERR_BAD_SHADER;
}

// The view covers all levels of the texture and has the swizzle built into it. A view cannot be
// altered once made, so SetTexParameters calls this again after changing the swizzle. On failure
// the handle is set to null, since Vulkan leaves it undefined.
uint32_t makeView(GpuContextState* s, GpuTexture* t, VkImageView* view) {
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = t->image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = kTextureFormat;
    info.components = t->swizzle;
    info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, t->levels, 0, 1};
    const uint32_t code = fromVk(vkCreateImageView(s->device, &info, nullptr, view));
    if (code) *view = VK_NULL_HANDLE;
    return code;
}

// Halves once per level, rounding down, and never falls below 1, as Vulkan sizes mip levels. For a
// 640x480 texture, level 9 gives 640 >> 9 = 1 and 480 >> 9 = 0, which is raised to 1. The level
// must be below 32 for the shift to be defined; callers keep it below the texture's level count.
uint32_t levelSide(uint32_t side, uint32_t level) { return std::max(1u, side >> level); }

// Linear filtering is required even without mip levels because makeSampler starts with linear
// filters. With mip levels the format must also serve as both ends of a blit, as GenerateMipMaps
// blits from one level of the image to the next.
bool textureFormatServes(GpuContextState* s, bool mipmapped) {
    VkFormatProperties props;
    vkGetPhysicalDeviceFormatProperties(s->physical, kTextureFormat, &props);
    VkFormatFeatureFlags needed = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
                                  VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT |
                                  VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    if (mipmapped) needed |= VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    return (props.optimalTilingFeatures & needed) == needed;
}

// Compares without adding offset and size, since their sum could wrap round. With offset 8, size
// 2^64 - 4 and total 16 the sum would wrap to 4 and seem to fit; here the size is compared with 16
// - 8 = 8 and refused. The first test keeps the subtraction from going below zero. A size of 0 at
// offset == total fits.
bool fitsIn(uint64_t offset, uint64_t size, uint64_t total) {
    return offset <= total && size <= total - offset;
}

// ---------------------------------------------------------------------------
// Buffers

uint32_t makeBufferCore(GpuContextState* s, BufferCore& core, uint64_t size,
                        VkBufferUsageFlags usage) {
    // No preferred memory property is asked for, so the memory may be non-coherent; core.coherent
    // records which it is, and UnlockBuffer flushes when it is not.
    const uint32_t code = makeBuffer(s, size, usage, 0, &core.buffer, &core.memory, &core.mapped,
                                     &core.coherent);
    if (code) return code;
    core.size = size;
    // The record points back at its core and the set holds the core's address, so a core must not
    // move while it is registered. The callers keep it inside a heap object for that reason. On
    // the failure path above nothing is registered, so the caller can simply delete that object.
    core.record.owner = &core;
    s->bufferCores.insert(&core);
    return GPU_OK;
}

// Shared by VBOLock and LockDataBuffer. A buffer has one lock record, so only one lock can be held
// at a time. The wait is capped at the last submission: with lastUse 8 still being recorded and 7
// submitted, it waits for 7, as 8 has not been handed to the device and waiting for it could not
// end.
GpuBufferLock* lockBuffer(GpuContextState* s, BufferCore& core, uint64_t offset, uint64_t size,
                          uint32_t* errCode) {
    if (core.locked) {
        setError(errCode, GPU_ERR_BUFFER_BUSY);
        return nullptr;
    }
    // A size of 0 means the rest of the buffer: in a buffer of 256 bytes, offset 64 gives 192.
    // Offset 256 leaves 0 bytes and is refused below, as is an offset past the end, for which the
    // size stays 0.
    if (size == 0 && offset <= core.size) size = core.size - offset;
    if (!fitsIn(offset, size, core.size) || size == 0) {
        setError(errCode, GPU_ERR_ILLEGAL_INPUT);
        return nullptr;
    }
    // The processor may write only once no submitted work reads the buffer any more.
    // Work still being recorded reads what the buffer holds when it is submitted; an
    // earlier submission that used the buffer may still be running all the same.
    if (const uint32_t code = waitFor(s, std::min(core.lastUse, s->submitted))) {
        setError(errCode, code);
        return nullptr;
    }
    // The pointer given out lies inside the core's own record, so nothing is allocated per lock
    // and UnlockBuffer can get from the lock back to its buffer. The offset is kept because
    // UnlockBuffer receives offsets relative to the lock but must flush relative to the whole
    // memory.
    core.record.lock = GpuBufferLock{core.mapped + offset, size};
    core.record.offset = offset;
    core.locked = true;
    setError(errCode, GPU_OK);
    return &core.record.lock;
}

// Sixteen characters are enough for a 32-bit tag: "0x", eight digits and the terminating zero take
// 11.
std::string hexTag(Tag tag) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", tag);
    return text;
}

// Only a null list or one that starts with TAG_DONE counts as empty. A list whose first item is
// any other tag is reported as not empty, and the callers refuse it as unsupported.
bool tagsEmpty(const TagItem* tags) { return !tags || tags->ti_Tag == TAG_DONE; }

}  // namespace

// Leaving the set first means UnlockBuffer no longer accepts a lock on this buffer. The Vulkan
// handles are retired with the last serial that used them instead of being destroyed at once,
// because submitted work may still read the buffer. Nothing here frees the core itself; that is
// left to the caller.
void freeBuffer(GpuContextState* s, BufferCore& core) {
    s->bufferCores.erase(&core);
    retire(s, Garbage::Buffer, core.buffer, core.lastUse);
    retire(s, Garbage::Memory, core.memory, core.lastUse);
    core.buffer = VK_NULL_HANDLE;
    core.memory = VK_NULL_HANDLE;
    core.mapped = nullptr;
}

// ---------------------------------------------------------------------------
// Textures and samplers

GpuTexture* makeTexture(GpuContextState* s, uint32_t* err, uint32_t width, uint32_t height,
                        bool mipmapped, const VkClearColorValue& fill) {
    // The texture is not entered in s->textures here; CreateTexture does that, so a texture made
    // by calling this directly is unknown to the calls that look handles up in that set.
    auto* t = new GpuTexture;
    t->width = width;
    t->height = height;
    // Counts the halvings of the longer side down to 1, plus the base level. 640x480 goes 640,
    // 320, 160, 80, 40, 20, 10, 5, 2, 1, which is 10 levels. Without mip-mapping, levels keeps the
    // value GpuTexture starts with.
    if (mipmapped) {
        uint32_t side = std::max(width, height);
        t->levels = 1;
        while (side > 1) {
            side >>= 1;
            ++t->levels;
        }
    }
    t->swizzle = {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_B,
                  VK_COMPONENT_SWIZZLE_A};
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = kTextureFormat;
    info.extent = {width, height, 1};
    info.mipLevels = t->levels;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfer destination serves the clear below and the uploads; transfer source is needed
    // because GenerateMipMaps reads one level of the image to fill the next.
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                 VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    uint32_t code = makeImage(s, info, &t->image, &t->memory);
    if (code == GPU_OK) code = makeView(s, t, &t->view);
    VkCommandBuffer cb = code == GPU_OK ? commands(s, &code) : VK_NULL_HANDLE;
    // Reached when the image, the view or the command buffer could not be had. The code tells
    // which error to report, and freeTexture takes back whatever was made so far.
    if (!cb) {
        freeTexture(s, t);
        setError(err, code);
        return nullptr;
    }
    // A clear of this kind is not allowed inside a render pass, so endPass must come before the
    // barrier and the clear are recorded. The uploads and blits below do the same for the same
    // reason.
    endPass(s);
    // The old layout is UNDEFINED with no source access: a new image has no contents to keep and
    // no earlier work to wait for.
    imageBarrier(cb, t->image, VK_IMAGE_ASPECT_COLOR_BIT, 0, t->levels, VK_IMAGE_LAYOUT_UNDEFINED,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, t->levels, 0, 1};
    // Clearing all levels gives the texture defined contents, so a draw may sample it before
    // anything has been uploaded.
    vkCmdClearColorImage(cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &fill, 1, &range);
    // From here on the levels rest in the shader-read layout between commands. TexUpdateImage and
    // GenerateMipMaps name that layout as the old one in their barriers and put each level back
    // into it, so a new command on a texture must do likewise.
    imageBarrier(cb, t->image, VK_IMAGE_ASPECT_COLOR_BIT, 0, t->levels,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    // The clear belongs to the batch being recorded, so the texture counts as used by it even if
    // no draw ever samples it.
    t->lastUse = s->recordingSerial();
    setError(err, GPU_OK);
    return t;
}

// The view goes before the image and the image before its memory, each depending on the next.
// Deleting the struct at once is fine as the handles have been passed on with their serial. The
// caller must already have removed the texture from s->textures and the bound units.
void freeTexture(GpuContextState* s, GpuTexture* t) {
    retire(s, Garbage::ImageView, t->view, t->lastUse);
    retire(s, Garbage::Image, t->image, t->lastUse);
    retire(s, Garbage::Memory, t->memory, t->lastUse);
    delete t;
}

// Like makeTexture, this leaves registration to the caller: CreateTexSampler adds the result to
// s->samplers. The wrap and filter values only take effect through rebuildSampler, which turns
// them into a Vulkan sampler.
GpuSampler* makeSampler(GpuContextState* s, uint32_t* err) {
    auto* sampler = new GpuSampler;
    for (auto& wrap : sampler->wrap) wrap = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    sampler->minFilter = VK_FILTER_LINEAR;
    sampler->magFilter = VK_FILTER_LINEAR;
    sampler->mipMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler->mipmapped = false;
    const uint32_t code = rebuildSampler(s, sampler);
    if (code) {
        delete sampler;
        setError(err, code);
        return nullptr;
    }
    setError(err, GPU_OK);
    return sampler;
}

// Vulkan samplers cannot be changed, so each change of parameters makes a new one from the fields
// of the struct. The old handle is retired only after the new one exists; on failure the sampler
// keeps its working handle.
uint32_t rebuildSampler(GpuContextState* s, GpuSampler* sampler) {
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = sampler->magFilter;
    info.minFilter = sampler->minFilter;
    info.mipmapMode = sampler->mipMode;
    info.addressModeU = sampler->wrap[0];
    info.addressModeV = sampler->wrap[1];
    info.addressModeW = sampler->wrap[2];
    info.minLod = 0.0f;
    // Without mip-mapping only the first level is ever read. A ceiling of 0 would also
    // make every lookup a magnification (the device picks magFilter whenever the
    // clamped level of detail is 0 or less), so the minification filter would never
    // apply; a quarter keeps minified lookups minified while the nearest level stays 0.
    info.maxLod = sampler->mipmapped ? VK_LOD_CLAMP_NONE : 0.25f;
    info.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
    VkSampler made = VK_NULL_HANDLE;
    const uint32_t code = fromVk(vkCreateSampler(s->device, &info, nullptr, &made));
    if (code) return code;
    // The old sampler may still be in use by submitted draws, hence its last use goes with it.
    retire(s, Garbage::Sampler, sampler->sampler, sampler->lastUse);
    sampler->sampler = made;
    return GPU_OK;
}

void freeSampler(GpuContextState* s, GpuSampler* sampler) {
    retire(s, Garbage::Sampler, sampler->sampler, sampler->lastUse);
    delete sampler;
}

// Drops the Vulkan pipelines built for this shader pipeline along with it. They are found by id
// and not by address: ids come from a counter, so a later pipeline that happens to get the same
// address does not match entries of this one.
void freeShaderPipeline(GpuContextState* s, GpuShaderPipeline* pipeline) {
    auto& cache = s->pipelines;
    for (auto it = cache.begin(); it != cache.end();) {
        if (it->key.pipelineId == pipeline->id) {
            retire(s, Garbage::Pipeline, it->pipeline, pipeline->lastUse);
            // erase returns the next entry, so the iterator moves on only in the other branch;
            // advancing here as well would skip an entry.
            it = cache.erase(it);
        } else {
            ++it;
        }
    }
    // Unbinds the pipeline from the render state before it is deleted, so that no later draw
    // reaches it through a dangling pointer.
    if (s->rs.pipeline == pipeline) s->rs.pipeline = nullptr;
    s->shaderPipelines.erase(pipeline);
    delete pipeline;
}

}  // namespace platform::nova

// ---------------------------------------------------------------------------
// Shaders

GpuShader* GpuContext::CompileShader(uint32_t* errCode, const TagItem* tags) {
    GpuContextState* s = state;
    const char* path = reinterpret_cast<const char*>(tags::value(tags, GPUTAG_ShaderFile, 0));
    char** logOut = reinterpret_cast<char**>(tags::value(tags, GPUTAG_ShaderLog, 0));
    const uintptr_t level = tags::value(tags, GPUTAG_ShaderLogLevel, 0);
    const Fault fault = platform::enter("CompileShader", [&] {
        return std::string("file=") + (path ? path : "null") + " level=" + std::to_string(level);
    });
    // The caller's log pointer never keeps what it held before.
    if (logOut) *logOut = nullptr;
    // Fail stops the call before anything is made. FailKeep lets it run to the end and hands back
    // a working, registered object while reporting the injected error. The other Create calls for
    // pipelines, textures, samplers and buffers treat the two faults the same way.
    if (fault == Fault::Fail) {
        setError(errCode, GPU_ERR_FAULT_INJECTED);
        return nullptr;
    }
    uint32_t code = GPU_OK;
    // An unknown tag is an error and not skipped, and it takes precedence over a missing file or a
    // log level above 200, which are looked at only while the code is still 0.
    tags::forEach(tags, [&](Tag tag, uintptr_t) {
        if (tag != GPUTAG_ShaderFile && tag != GPUTAG_ShaderLog && tag != GPUTAG_ShaderLogLevel)
            code = GPU_ERR_UNSUPPORTED;
    });
    if (!code && (!path || level > 200)) code = GPU_ERR_ILLEGAL_INPUT;
    if (code) {
        setError(errCode, code);
        return nullptr;
    }

    spirv::LoadedModule loaded = spirv::loadModule(path);
    if (loaded.failure != spirv::Failure::None) {
        // A failed load passes its log on whatever the log level, whereas after success the log is
        // handed out only for a level above 0. The caller gives it back through ReleaseShaderLog
        // in both cases.
        if (logOut && !loaded.log.empty()) *logOut = copyText(loaded.log);
        setError(errCode, fromFailure(loaded.failure));
        return nullptr;
    }
    // The module is shared between the shader and the pipelines linked from it, so the last of
    // them to go lets go of it.
    auto module = std::make_shared<ModuleRef>();
    module->device = s->device;
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan takes the size in bytes while the module is held in 32-bit words. The words need to
    // live only for the duration of the call.
    info.codeSize = loaded.words.size() * sizeof(uint32_t);
    info.pCode = loaded.words.data();
    if ((code = fromVk(vkCreateShaderModule(s->device, &info, nullptr, &module->module)))) {
        // Vulkan leaves the handle undefined on failure, so it is nulled before the ModuleRef is
        // dropped on return.
        module->module = VK_NULL_HANDLE;
        setError(errCode, code);
        return nullptr;
    }
    auto* shader = new GpuShader{std::move(module), std::move(loaded.info)};
    s->shaders.insert(shader);
    if (logOut && level > 0 && !loaded.log.empty()) *logOut = copyText(loaded.log);
    setError(errCode, fault == Fault::FailKeep ? GPU_ERR_FAULT_INJECTED : GPU_OK);
    return shader;
}

void GpuContext::ReleaseShaderLog(char* log) {
    // A release cannot fail: the hook only records it.
    platform::enter("ReleaseShaderLog", [&] { return std::string("log=") + setOrNull(log); });
    std::free(log);
}

uint64_t GpuContext::ShaderDataSize(GpuShader* shader) {
    if (platform::enter("ShaderDataSize", [&] { return std::string("shader=") + setOrNull(shader); }) !=
        Fault::None)
        return 0;
    // The pointer is looked up in the set before it is followed, so a null, foreign or destroyed
    // shader gives 0. A result of 0 therefore also stands for an injected fault or a shader
    // without a data block.
    if (!shader || !state->shaders.count(shader)) return 0;
    return shader->info.dataBlockSize;
}

void GpuContext::DestroyShader(GpuShader* shader) {
    platform::enter("DestroyShader");
    // Pipelines linked from the shader keep its module alive for themselves.
    if (shader && state->shaders.erase(shader)) delete shader;
}

GpuShaderPipeline* GpuContext::CreateShaderPipeline(uint32_t* errCode, const TagItem* tags) {
    GpuContextState* s = state;
    const Fault fault = platform::enter("CreateShaderPipeline", [&] {
        int count = 0;
        tags::forEach(tags, [&](Tag tag, uintptr_t) { count += tag == GPUTAG_PipelineShader; });
        return "shaders=" + std::to_string(count);
    });
    if (fault == Fault::Fail) {
        setError(errCode, GPU_ERR_FAULT_INJECTED);
        return nullptr;
    }
    uint32_t code = GPU_OK;
    GpuShader* vertex = nullptr;
    GpuShader* fragment = nullptr;
    uint32_t vertexCount = 0;
    uint32_t fragmentCount = 0;
    // Goes through the whole list even after an error. An unsupported tag overrides an earlier
    // illegal shader, but an illegal shader does not override an earlier error. Shaders may come
    // in either order; a stage that is not vertex counts as fragment.
    tags::forEach(tags, [&](Tag tag, uintptr_t value) {
        if (tag != GPUTAG_PipelineShader) {
            code = GPU_ERR_UNSUPPORTED;
            return;
        }
        auto* shader = reinterpret_cast<GpuShader*>(value);
        if (!shader || !s->shaders.count(shader)) {
            if (!code) code = GPU_ERR_ILLEGAL_INPUT;
            return;
        }
        if (shader->info.stage == spirv::Stage::Vertex) {
            vertex = shader;
            ++vertexCount;
        } else {
            fragment = shader;
            ++fragmentCount;
        }
    });
    // Counting catches duplicates that the pointers alone would hide: two vertex shaders and one
    // fragment shader give counts 2 and 1 and are refused. It also guarantees that both pointers
    // are set before the checks below follow them.
    if (!code && (vertexCount != 1 || fragmentCount != 1)) code = GPU_ERR_PIPELINE;
    if (!code) {
        // Every fragment input needs a vertex output of the same location and size.
        for (const spirv::Variable& in : fragment->info.inputs) {
            const auto& outs = vertex->info.outputs;
            // The test runs one way only: a vertex output that no fragment input reads is allowed.
            const bool matched = std::any_of(outs.begin(), outs.end(), [&](const spirv::Variable& o) {
                return o.location == in.location && o.components == in.components;
            });
            if (!matched) code = GPU_ERR_PIPELINE;
        }
        // Samplers are visible to the fragment stage only.
        if (vertex->info.textureUnits) code = GPU_ERR_PIPELINE;
        // Both stages read the same data block, so if both declare one the sizes must agree. 0 and
        // 64 pass and the pipeline records 64, the larger; 64 and 80 are refused.
        const uint64_t a = vertex->info.dataBlockSize;
        const uint64_t b = fragment->info.dataBlockSize;
        if (a && b && a != b) code = GPU_ERR_PIPELINE;
    }
    if (code) {
        setError(errCode, code);
        return nullptr;
    }
    auto* pipeline = new GpuShaderPipeline{
        s->nextPipelineId++, vertex->module, fragment->module, vertex->info.inputs,
        std::max(vertex->info.dataBlockSize, fragment->info.dataBlockSize), 0};
    s->shaderPipelines.insert(pipeline);
    setError(errCode, fault == Fault::FailKeep ? GPU_ERR_FAULT_INJECTED : GPU_OK);
    return pipeline;
}

void GpuContext::DestroyShaderPipeline(GpuShaderPipeline* pipeline) {
    platform::enter("DestroyShaderPipeline");
    // The set is only asked here, not changed: freeShaderPipeline does the erasing itself, after
    // clearing the cache and the render state.
    if (pipeline && state->shaderPipelines.count(pipeline)) freeShaderPipeline(state, pipeline);
}

// ---------------------------------------------------------------------------
// Textures

GpuTexture* GpuContext::CreateTexture(uint32_t* errCode, uint32_t type, uint32_t components,
                                      uint32_t elementType, uint32_t width, uint32_t height,
                                      uint32_t depth, uint32_t mipmapped, uint32_t usage) {
    GpuContextState* s = state;
    const Fault fault = platform::enter("CreateTexture", [&] {
        return "type=" + std::to_string(type) + " components=" + std::to_string(components) +
               " element=" + std::to_string(elementType) + " size=" + std::to_string(width) + "x" +
               std::to_string(height) + "x" + std::to_string(depth) +
               " mipmapped=" + std::to_string(mipmapped) + " usage=" + std::to_string(usage);
    });
    if (fault == Fault::Fail) {
        setError(errCode, GPU_ERR_FAULT_INJECTED);
        return nullptr;
    }
    uint32_t code = GPU_OK;
    // The smaller of the library's own limit and the device's applies to both sides.
    const uint32_t limit = std::min(kMaxTextureSide, s->properties.limits.maxImageDimension2D);
    // The order decides which error is given: an unsupported kind of texture is reported before
    // its size is looked at. The format is checked last, once mipmapped is known to be 0 or 1.
    if (type != GPU_TEXTURE_2D || components != GPU_COMPONENTS_RGBA ||
        elementType != GPU_ELEMENT_UNORM8 || usage != GPU_USAGE_RARELY_WRITTEN)
        code = GPU_ERR_UNSUPPORTED;
    else if (width == 0 || height == 0 || width > limit || height > limit || depth != 1 ||
             mipmapped > 1)
        code = GPU_ERR_ILLEGAL_INPUT;
    else if (!textureFormatServes(s, mipmapped))
        code = GPU_ERR_UNSUPPORTED;
    if (code) {
        setError(errCode, code);
        return nullptr;
    }
    // The value-initialised clear colour is zero in all channels, so a new texture reads as
    // transparent black.
    GpuTexture* texture = makeTexture(s, &code, width, height, mipmapped, VkClearColorValue{});
    if (!texture) {
        setError(errCode, code);
        return nullptr;
    }
    // Registration makes the pointer valid for the other calls, which refuse a texture that is not
    // in this set.
    s->textures.insert(texture);
    setError(errCode, fault == Fault::FailKeep ? GPU_ERR_FAULT_INJECTED : GPU_OK);
    return texture;
}

// Copies the pixels into a temporary buffer at once and records the copy from there to the image,
// so the caller may reuse its memory as soon as this returns. One whole level is replaced per
// call. Any injected fault, of either kind, refuses the call before anything is touched.
uint32_t GpuContext::TexUpdateImage(GpuTexture* texture, const void* pixels, uint32_t level,
                                    uint32_t layer, uint32_t bytesPerRow, uint32_t rowsPerLayer) {
    GpuContextState* s = state;
    if (platform::enter("TexUpdateImage", [&] {
            return "level=" + std::to_string(level) + " layer=" + std::to_string(layer) +
                   " bytesPerRow=" + std::to_string(bytesPerRow);
        }) != Fault::None)
        return GPU_ERR_FAULT_INJECTED;
    (void)rowsPerLayer;  // one layer: its row count is the level's height
    if (!texture || !s->textures.count(texture) || !pixels) return GPU_ERR_ILLEGAL_INPUT;
    // This check also keeps the shift in levelSide within range.
    if (level >= texture->levels || layer != 0) return GPU_ERR_ILLEGAL_INPUT;
    const uint32_t width = levelSide(texture->width, level);
    const uint32_t height = levelSide(texture->height, level);
    // Worked out in 64 bits so that the products with the row count and row number below cannot
    // wrap in 32 bits.
    const uint64_t rowBytes = static_cast<uint64_t>(width) * 4;
    // 0 means tightly packed rows. A larger value skips padding: for a width of 10, rowBytes is
    // 40, and 64 bytes per row leaves 24 unread after each row. Less than 40 is refused, since
    // rows would overlap.
    if (bytesPerRow == 0) bytesPerRow = static_cast<uint32_t>(rowBytes);
    if (bytesPerRow < rowBytes) return GPU_ERR_ILLEGAL_INPUT;

    VkBuffer staging = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint8_t* mapped = nullptr;
    bool coherent = true;
    uint32_t code = makeBuffer(s, rowBytes * height, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0, &staging,
                               &memory, &mapped, &coherent);
    if (code) return code;
    const uint64_t serial = s->recordingSerial();
    VkCommandBuffer cb = commands(s, &code);
    if (!cb) {
        // Serial 0 marks the staging buffer as used by no batch, because no command refers to it
        // yet.
        retire(s, Garbage::Buffer, staging, 0);
        retire(s, Garbage::Memory, memory, 0);
        return code;
    }
    // The first row handed in is the top of the picture, and the top is v = 1: the
    // last row of the image.
    const auto* source = static_cast<const uint8_t*>(pixels);
    // Turns the picture over while dropping the padding. With a height of 4, source row 0 goes to
    // row 3 of the buffer and source row 3 to row 0. The buffer is tightly packed, which is what
    // the zero row length in the copy region below stands for.
    for (uint32_t row = 0; row < height; ++row) {
        std::memcpy(mapped + (height - 1 - row) * rowBytes, source + static_cast<uint64_t>(row) * bytesPerRow,
                    rowBytes);
    }
    // Non-coherent memory has to be flushed before the batch is submitted, or the device may copy
    // stale bytes. No buffer barrier is needed after it, as a queue submission makes earlier host
    // writes visible to the device.
    if (!coherent) {
        VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
        range.memory = memory;
        range.size = VK_WHOLE_SIZE;
        vkFlushMappedMemoryRanges(s->device, 1, &range);
    }
    endPass(s);
    // Waits for fragment shaders of earlier draws to finish reading this level before it is
    // overwritten; draws recorded before the upload therefore still see the old pixels. The other
    // levels are not touched and keep their layout.
    imageBarrier(cb, texture->image, VK_IMAGE_ASPECT_COLOR_BIT, level, 1,
                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
    region.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(cb, staging, texture->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &region);
    imageBarrier(cb, texture->image, VK_IMAGE_ASPECT_COLOR_BIT, level, 1,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    // The image and the staging buffer are both tied to the batch that holds the copy, so the
    // staging memory must outlast that batch even though this call is done with it.
    texture->lastUse = serial;
    retire(s, Garbage::Buffer, staging, serial);
    retire(s, Garbage::Memory, memory, serial);
    return GPU_OK;
}

// Chooses which stored channel each sampled channel reads. The changes are gathered in a copy and
// applied only if all tags are accepted, so an error leaves the texture as it was. Channels not
// named keep their present source.
uint32_t GpuContext::SetTexParameters(GpuTexture* texture, const TagItem* tags) {
    GpuContextState* s = state;
    if (platform::enter("SetTexParameters", [&] {
            std::string text;
            tags::forEach(tags, [&](Tag tag, uintptr_t value) {
                if (!text.empty()) text += ' ';
                text += hexTag(tag) + "=" + std::to_string(value);
            });
            return text;
        }) != Fault::None)
        return GPU_ERR_FAULT_INJECTED;
    if (!texture || !s->textures.count(texture)) return GPU_ERR_ILLEGAL_INPUT;
    static constexpr VkComponentSwizzle stored[4] = {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G,
                                                     VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_A};
    VkComponentMapping mapping = texture->swizzle;
    uint32_t code = GPU_OK;
    tags::forEach(tags, [&](Tag tag, uintptr_t value) {
        // Tested before the tag, so that the value can be used as an index into the four entries
        // of stored.
        if (value > 3) {
            code = GPU_ERR_UNSUPPORTED;
            return;
        }
        switch (tag) {
            case GPUTEX_SourceForRed: mapping.r = stored[value]; break;
            case GPUTEX_SourceForGreen: mapping.g = stored[value]; break;
            case GPUTEX_SourceForBlue: mapping.b = stored[value]; break;
            case GPUTEX_SourceForAlpha: mapping.a = stored[value]; break;
            default: code = GPU_ERR_UNSUPPORTED; break;
        }
    });
    if (code) return code;
    // Skips making a new view when nothing changes. Comparing bytes works here because the mapping
    // is four enums of the same size with no padding between them.
    if (std::memcmp(&mapping, &texture->swizzle, sizeof mapping) == 0) return GPU_OK;
    const VkComponentMapping previous = texture->swizzle;
    // makeView reads the swizzle from the texture, so it has to be stored first and put back if
    // the view cannot be made.
    texture->swizzle = mapping;
    VkImageView view = VK_NULL_HANDLE;
    if ((code = makeView(s, texture, &view))) {
        texture->swizzle = previous;
        return code;
    }
    // Submitted draws may still read through the old view.
    retire(s, Garbage::ImageView, texture->view, texture->lastUse);
    texture->view = view;
    return GPU_OK;
}

// Fills each level after the base by halving the one before it. With base 0 and last 2, level 0 is
// blitted to level 1 and then level 1 to level 2. The base level is only read, and levels past the
// last keep their contents.
uint32_t GpuContext::GenerateMipMaps(GpuTexture* texture, uint32_t baseLevel, uint32_t lastLevel) {
    GpuContextState* s = state;
    if (platform::enter("GenerateMipMaps", [&] {
            return "base=" + std::to_string(baseLevel) + " last=" + std::to_string(lastLevel);
        }) != Fault::None)
        return GPU_ERR_FAULT_INJECTED;
    if (!texture || !s->textures.count(texture) || baseLevel >= texture->levels)
        return GPU_ERR_ILLEGAL_INPUT;
    // A last level beyond the end is lowered to the final one. If nothing then lies above the
    // base, the call succeeds without recording anything. levels - 1 cannot wrap, since baseLevel
    // < levels was checked above.
    lastLevel = std::min(lastLevel, texture->levels - 1);
    if (lastLevel <= baseLevel) return GPU_OK;
    uint32_t code = GPU_OK;
    VkCommandBuffer cb = commands(s, &code);
    if (!cb) return code;
    endPass(s);
    const VkImage image = texture->image;
    for (uint32_t level = baseLevel + 1; level <= lastLevel; ++level) {
        // The level before was just written (or is the base, resting for sampling).
        const bool fromBase = level == baseLevel + 1;
        // Makes the previous level the blit source. On the first turn it rests in the shader-read
        // layout and earlier draws may be reading it; on later turns it is the destination of the
        // blit just recorded, whose writes must be finished before they are read.
        imageBarrier(cb, image, VK_IMAGE_ASPECT_COLOR_BIT, level - 1, 1,
                     fromBase ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL
                              : VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     fromBase ? VK_ACCESS_SHADER_READ_BIT : VK_ACCESS_TRANSFER_WRITE_BIT,
                     VK_ACCESS_TRANSFER_READ_BIT,
                     fromBase ? VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT : VK_PIPELINE_STAGE_TRANSFER_BIT,
                     VK_PIPELINE_STAGE_TRANSFER_BIT);
        // The old layout is named even though the blit overwrites the whole level, and the barrier
        // waits for earlier draws that may still sample it.
        imageBarrier(cb, image, VK_IMAGE_ASPECT_COLOR_BIT, level, 1,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                     VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkImageBlit blit{};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level - 1, 0, 1};
        // The first offset stays 0, so the blit spans the full level. Sides shrink independently:
        // from 5x1 the next level is 2x1.
        blit.srcOffsets[1] = {static_cast<int32_t>(levelSide(texture->width, level - 1)),
                              static_cast<int32_t>(levelSide(texture->height, level - 1)), 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
        blit.dstOffsets[1] = {static_cast<int32_t>(levelSide(texture->width, level)),
                              static_cast<int32_t>(levelSide(texture->height, level)), 1};
        vkCmdBlitImage(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
        // The source is finished with and can return to its resting layout now. The level just
        // written stays a transfer destination, which is what the next turn expects of it.
        imageBarrier(cb, image, VK_IMAGE_ASPECT_COLOR_BIT, level - 1, 1,
                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT,
                     VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    }
    // The last level was never used as a source, so the loop did not put it back; without this
    // barrier it would stay in the transfer layout and later draws would sample it in the wrong
    // one.
    imageBarrier(cb, image, VK_IMAGE_ASPECT_COLOR_BIT, lastLevel, 1,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    texture->lastUse = s->recordingSerial();
    return GPU_OK;
}

void GpuContext::DestroyTexture(GpuTexture* texture) {
    GpuContextState* s = state;
    platform::enter("DestroyTexture");
    if (!texture || !s->textures.erase(texture)) return;
    // The same texture may be bound to several units, so the loop does not stop at the first. This
    // must come before the texture is deleted, or the render state would keep dangling pointers.
    for (auto& unit : s->rs.units) {
        if (unit.texture == texture) unit.texture = nullptr;
    }
    freeTexture(s, texture);
}

GpuSampler* GpuContext::CreateTexSampler(uint32_t* errCode) {
    GpuContextState* s = state;
    const Fault fault = platform::enter("CreateTexSampler");
    if (fault == Fault::Fail) {
        setError(errCode, GPU_ERR_FAULT_INJECTED);
        return nullptr;
    }
    // makeSampler has already written the error code, success included, so only FailKeep has to
    // overwrite it afterwards.
    GpuSampler* sampler = makeSampler(s, errCode);
    if (!sampler) return nullptr;
    s->samplers.insert(sampler);
    if (fault == Fault::FailKeep) setError(errCode, GPU_ERR_FAULT_INJECTED);
    return sampler;
}

// Works on a copy in the same way as SetTexParameters: a refused tag or value leaves the sampler
// untouched, however many good tags came before it.
uint32_t GpuContext::SetSamplerParameters(GpuSampler* sampler, const TagItem* tags) {
    GpuContextState* s = state;
    if (platform::enter("SetSamplerParameters", [&] {
            std::string text;
            tags::forEach(tags, [&](Tag tag, uintptr_t value) {
                if (!text.empty()) text += ' ';
                text += hexTag(tag) + "=" + std::to_string(value);
            });
            return text;
        }) != Fault::None)
        return GPU_ERR_FAULT_INJECTED;
    if (!sampler || !s->samplers.count(sampler)) return GPU_ERR_ILLEGAL_INPUT;
    GpuSampler next = *sampler;
    uint32_t code = GPU_OK;
    tags::forEach(tags, [&](Tag tag, uintptr_t value) {
        switch (tag) {
            case GPUSAMP_WrapS:
            case GPUSAMP_WrapT:
            case GPUSAMP_WrapR: {
                VkSamplerAddressMode mode;
                if (value == GPU_WRAP_CLAMP) mode = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
                else if (value == GPU_WRAP_MIRROR) mode = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
                else if (value == GPU_WRAP_REPEAT) mode = VK_SAMPLER_ADDRESS_MODE_REPEAT;
                else {
                    code = GPU_ERR_UNSUPPORTED;
                    return;
                }
                // The tag's distance from WrapS is the index, so the three wrap tags must have
                // consecutive values in the order S, T, R. rebuildSampler passes entries 0, 1 and
                // 2 on as U, V and W.
                next.wrap[tag - GPUSAMP_WrapS] = mode;
                return;
            }
            case GPUSAMP_MinFilter:
                if (value > GPU_FILTER_LINEAR_MIP_LINEAR) {
                    code = GPU_ERR_UNSUPPORTED;
                    return;
                }
                // Even codes filter the nearest texel, odd ones linearly; from code 2
                // on levels are chosen too (2, 3: the nearest level; 4, 5: between two).
                next.minFilter = value % 2 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
                // Code 4, for example, is even and so picks the nearest texel, turns mip-mapping
                // on and blends between two levels. Code 1 filters linearly and leaves mip-mapping
                // off, which makes rebuildSampler keep lookups on the first level.
                next.mipmapped = value >= GPU_FILTER_NEAREST_MIP_NEAREST;
                next.mipMode = value >= GPU_FILTER_NEAREST_MIP_LINEAR ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                                      : VK_SAMPLER_MIPMAP_MODE_NEAREST;
                return;
            case GPUSAMP_MagFilter:
                if (value == GPU_FILTER_NEAREST) next.magFilter = VK_FILTER_NEAREST;
                else if (value == GPU_FILTER_LINEAR) next.magFilter = VK_FILTER_LINEAR;
                else code = GPU_ERR_UNSUPPORTED;
                return;
            default: code = GPU_ERR_UNSUPPORTED; return;
        }
    });
    if (code) return code;
    // The fields are changed in place because rebuildSampler reads them from the sampler, while
    // the handle stays the old one so that it can be retired. If the rebuild fails, the earlier
    // fields return together with the handle, which is still valid.
    GpuSampler previous = *sampler;
    *sampler = next;
    sampler->sampler = previous.sampler;
    if ((code = rebuildSampler(s, sampler))) {
        *sampler = previous;
        return code;
    }
    return GPU_OK;
}

void GpuContext::DestroySampler(GpuSampler* sampler) {
    GpuContextState* s = state;
    platform::enter("DestroySampler");
    if (!sampler || !s->samplers.erase(sampler)) return;
    // Clears the sampler from each unit that uses it before the struct is deleted; the textures
    // bound to those units stay.
    for (auto& unit : s->rs.units) {
        if (unit.sampler == sampler) unit.sampler = nullptr;
    }
    freeSampler(s, sampler);
}

// ---------------------------------------------------------------------------
// Vertex buffers

GpuVertexBuffer* GpuContext::CreateVertexBufferObject(uint32_t* errCode, uint64_t size,
                                                      uint32_t usage, uint32_t arrayCount,
                                                      const TagItem* tags) {
    GpuContextState* s = state;
    const Fault fault = platform::enter("CreateVertexBufferObject", [&] {
        return "size=" + std::to_string(size) + " usage=" + std::to_string(usage) +
               " arrays=" + std::to_string(arrayCount);
    });
    if (fault == Fault::Fail) {
        setError(errCode, GPU_ERR_FAULT_INJECTED);
        return nullptr;
    }
    uint32_t code = GPU_OK;
    if ((usage != GPU_BUFFER_STATIC && usage != GPU_BUFFER_STREAM) || !tagsEmpty(tags))
        code = GPU_ERR_UNSUPPORTED;
    else if (size == 0 || arrayCount == 0 || arrayCount > kMaxArrays)
        code = GPU_ERR_ILLEGAL_INPUT;
    // No object is made when the arguments were refused, so the delete below may receive null,
    // which does nothing. If makeBufferCore failed, the core was not registered and holds no
    // handles, so a plain delete is enough.
    auto* buffer = code ? nullptr : new GpuVertexBuffer;
    if (buffer) {
        code = makeBufferCore(s, buffer->core, size,
                              VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
    }
    if (code) {
        delete buffer;
        setError(errCode, code);
        return nullptr;
    }
    // The arrays exist from now on but have no layout until DescribeVertexArray fills them in.
    // Their number is fixed here, and that call refuses an index beyond it.
    buffer->arrays.resize(arrayCount);
    s->vertexBuffers.insert(buffer);
    setError(errCode, fault == Fault::FailKeep ? GPU_ERR_FAULT_INJECTED : GPU_OK);
    return buffer;
}

uint32_t GpuContext::DescribeVertexArray(GpuVertexBuffer* buffer, uint32_t array,
                                         uint32_t elementType, uint32_t normalised,
                                         uint64_t components, uint64_t stride, uint64_t offset,
                                         uint64_t count) {
    GpuContextState* s = state;
    if (platform::enter("DescribeVertexArray", [&] {
            return "array=" + std::to_string(array) + " type=" + std::to_string(elementType) +
                   " components=" + std::to_string(components) + " stride=" + std::to_string(stride) +
                   " offset=" + std::to_string(offset) + " count=" + std::to_string(count);
        }) != Fault::None)
        return GPU_ERR_FAULT_INJECTED;
    if (!buffer || !s->vertexBuffers.count(buffer) || array >= buffer->arrays.size())
        return GPU_ERR_ILLEGAL_INPUT;
    if ((elementType != GPU_TYPE_FLOAT32 && elementType != GPU_TYPE_UINT32) || normalised != 0)
        return GPU_ERR_UNSUPPORTED;
    if (components < 1 || components > 4 || count == 0) return GPU_ERR_ILLEGAL_INPUT;
    // Both accepted element types take 4 bytes, so three components make 12 bytes.
    const uint64_t elementSize = components * 4;
    // Stride 0: the elements follow one another without gaps.
    if (stride == 0) stride = elementSize;
    // Elements may not overlap, and stride and offset must be multiples of 4 to keep the
    // components aligned. For elements of 12 bytes, a stride of 16 passes while 8 and 14 do not.
    if (stride < elementSize || stride % 4 || offset % 4 ||
        stride > s->properties.limits.maxVertexInputBindingStride)
        return GPU_ERR_ILLEGAL_INPUT;
    // The last element must end inside the buffer.
    const uint64_t size = buffer->core.size;
    // The division comes first so that the multiplication after it cannot wrap. With size 100,
    // offset 4, stride 16 and elements of 12 bytes, 96 bytes are left: a count of 6 needs 5 * 16 +
    // 12 = 92 and fits, a count of 7 needs 108 and does not. The last element needs no padding
    // after it.
    if (offset > size || (count - 1) > (size - offset) / stride ||
        (count - 1) * stride + elementSize > size - offset)
        return GPU_ERR_ILLEGAL_INPUT;
    buffer->arrays[array] = VertexArray{true, elementType, static_cast<uint32_t>(components), stride,
                                        offset, count};
    // The generation rises for a new layout as well as for new contents, which UnlockBuffer
    // counts.
    ++buffer->core.generation;
    return GPU_OK;
}

// Any injected fault returns null without taking the lock, so nothing is left to unlock.
GpuBufferLock* GpuContext::VBOLock(uint32_t* errCode, GpuVertexBuffer* buffer, uint64_t offset,
                                   uint64_t size) {
    GpuContextState* s = state;
    if (platform::enter("VBOLock", [&] {
            return "offset=" + std::to_string(offset) + " size=" + std::to_string(size);
        }) != Fault::None) {
        setError(errCode, GPU_ERR_FAULT_INJECTED);
        return nullptr;
    }
    if (!buffer || !s->vertexBuffers.count(buffer)) {
        setError(errCode, GPU_ERR_ILLEGAL_INPUT);
        return nullptr;
    }
    return lockBuffer(s, buffer->core, offset, size, errCode);
}

void GpuContext::DestroyVertexBuffer(GpuVertexBuffer* buffer) {
    GpuContextState* s = state;
    platform::enter("DestroyVertexBuffer");
    if (!buffer || !s->vertexBuffers.erase(buffer)) return;
    // An attribute that reads from this buffer is reset as a whole, not just its pointer, so no
    // offset or layout of the old buffer lingers.
    for (auto& attribute : s->rs.attributes) {
        if (attribute.buffer == buffer) attribute = {};
    }
    // The lock record lives inside the core, so a lock still held ends with the buffer and its
    // pointer must not be used afterwards.
    freeBuffer(s, buffer->core);
    delete buffer;
}

// ---------------------------------------------------------------------------
// Data buffers

GpuDataBuffer* GpuContext::CreateDataBuffer(uint32_t* errCode, uint64_t size, uint32_t usage,
                                            uint32_t subBufferCount, const TagItem* tags) {
    GpuContextState* s = state;
    const Fault fault = platform::enter("CreateDataBuffer", [&] {
        return "size=" + std::to_string(size) + " usage=" + std::to_string(usage) +
               " subBuffers=" + std::to_string(subBufferCount);
    });
    if (fault == Fault::Fail) {
        setError(errCode, GPU_ERR_FAULT_INJECTED);
        return nullptr;
    }
    uint32_t code = GPU_OK;
    if ((usage != GPU_BUFFER_STATIC && usage != GPU_BUFFER_STREAM) || !tagsEmpty(tags))
        code = GPU_ERR_UNSUPPORTED;
    else if (size == 0 || subBufferCount == 0 || subBufferCount > kMaxSubBuffers)
        code = GPU_ERR_ILLEGAL_INPUT;
    auto* buffer = code ? nullptr : new GpuDataBuffer;
    // Made for uniform reads only, so a data buffer cannot stand in for a vertex or index buffer.
    if (buffer) code = makeBufferCore(s, buffer->core, size, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    if (code) {
        delete buffer;
        setError(errCode, code);
        return nullptr;
    }
    // As with vertex arrays, the number of sub-buffers is fixed here and each has to be set up by
    // SetupSubBuffer before it describes a range.
    buffer->subBuffers.resize(subBufferCount);
    s->dataBuffers.insert(buffer);
    setError(errCode, fault == Fault::FailKeep ? GPU_ERR_FAULT_INJECTED : GPU_OK);
    return buffer;
}

// Marks out the range of the buffer that holds one shader's data block. The shader is consulted
// only for the size of its block and is not remembered, so it may be destroyed afterwards.
uint32_t GpuContext::SetupSubBuffer(GpuDataBuffer* buffer, uint32_t subBuffer, uint64_t offset,
                                    uint64_t size, GpuShader* shader, const TagItem* tags) {
    GpuContextState* s = state;
    if (platform::enter("SetupSubBuffer", [&] {
            return "sub=" + std::to_string(subBuffer) + " offset=" + std::to_string(offset) +
                   " size=" + std::to_string(size);
        }) != Fault::None)
        return GPU_ERR_FAULT_INJECTED;
    if (!tagsEmpty(tags)) return GPU_ERR_UNSUPPORTED;
    if (!buffer || !s->dataBuffers.count(buffer) || subBuffer >= buffer->subBuffers.size() ||
        !shader || !s->shaders.count(shader))
        return GPU_ERR_ILLEGAL_INPUT;
    const VkPhysicalDeviceLimits& limits = s->properties.limits;
    const uint64_t blockSize = shader->info.dataBlockSize;
    // The size must equal the block's exactly; a larger range is refused too. The offset must suit
    // the device's alignment: where that is 256, offsets 0 and 512 pass and 128 does not.
    // Sub-buffers may overlap, as they are not compared with one another.
    if (blockSize == 0 || size != blockSize || size > limits.maxUniformBufferRange ||
        offset % limits.minUniformBufferOffsetAlignment != 0 ||
        !fitsIn(offset, size, buffer->core.size))
        return GPU_ERR_ILLEGAL_INPUT;
    buffer->subBuffers[subBuffer] = SubBuffer{true, offset, size};
    return GPU_OK;
}

GpuBufferLock* GpuContext::LockDataBuffer(uint32_t* errCode, GpuDataBuffer* buffer,
                                          uint64_t offset, uint64_t size) {
    GpuContextState* s = state;
    if (platform::enter("LockDataBuffer", [&] {
            return "offset=" + std::to_string(offset) + " size=" + std::to_string(size);
        }) != Fault::None) {
        setError(errCode, GPU_ERR_FAULT_INJECTED);
        return nullptr;
    }
    if (!buffer || !s->dataBuffers.count(buffer)) {
        setError(errCode, GPU_ERR_ILLEGAL_INPUT);
        return nullptr;
    }
    return lockBuffer(s, buffer->core, offset, size, errCode);
}

void GpuContext::DestroyDataBuffer(GpuDataBuffer* buffer) {
    GpuContextState* s = state;
    platform::enter("DestroyDataBuffer");
    if (!buffer || !s->dataBuffers.erase(buffer)) return;
    // The index goes back to 0 with the pointer, because it has a meaning only for the buffer that
    // was bound.
    if (s->rs.dataBuffer == buffer) {
        s->rs.dataBuffer = nullptr;
        s->rs.subBuffer = 0;
    }
    freeBuffer(s, buffer->core);
    delete buffer;
}

// Ends a lock and makes the bytes written through it visible to the device. The written range is
// given relative to the start of the lock, not of the buffer. When the call returns an error, the
// buffer stays locked and the call can be repeated.
uint32_t GpuContext::UnlockBuffer(GpuBufferLock* lock, uint64_t writeOffset, uint64_t writeSize) {
    GpuContextState* s = state;
    if (platform::enter("UnlockBuffer", [&] {
            return "offset=" + std::to_string(writeOffset) + " size=" + std::to_string(writeSize);
        }) != Fault::None)
        return GPU_ERR_FAULT_INJECTED;
    if (!lock) return GPU_ERR_ILLEGAL_INPUT;
    // The record is the lock's own; anything else handed in is not one of ours.
    auto* record = reinterpret_cast<LockRecord*>(lock);
    bool ours = false;
    for (BufferCore* core : s->bufferCores) {
        if (&core->record == record) ours = true;
    }
    if (!ours || !record->owner->locked) return GPU_ERR_ILLEGAL_INPUT;
    if (!fitsIn(writeOffset, writeSize, lock->size)) return GPU_ERR_ILLEGAL_INPUT;
    BufferCore& core = *record->owner;
    // Coherent memory needs no flush, and a size of 0 says that nothing was written.
    if (!core.coherent && writeSize) {
        // Vulkan wants flushed ranges to start and end on multiples of the atom, so the start is
        // rounded down and the end up. With an atom of 64, a lock at 100 and 30 bytes written at
        // 20, the bytes 120 to 150 become the range 64 to 192.
        const uint64_t atom = s->properties.limits.nonCoherentAtomSize;
        const uint64_t start = (record->offset + writeOffset) / atom * atom;
        const uint64_t end = (record->offset + writeOffset + writeSize + atom - 1) / atom * atom;
        VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
        range.memory = core.memory;
        range.offset = start;
        // Rounding up can carry the end past the buffer and even past its memory. VK_WHOLE_SIZE
        // then flushes to the end of the mapping, which needs no rounding.
        range.size = end >= core.size ? VK_WHOLE_SIZE : end - start;
        if (const uint32_t code = fromVk(vkFlushMappedMemoryRanges(s->device, 1, &range)))
            return code;
    }
    // Reached only after a successful flush, so a buffer does not count as unlocked while its
    // writes may be unseen by the device. The generation rises even when nothing was written.
    core.locked = false;
    ++core.generation;
    return GPU_OK;
}
