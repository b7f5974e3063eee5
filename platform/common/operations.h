// Every operation of the platform that the hooks know by name: the entry points the
// program calls (each one's guard passes its name to enter()), and the Vulkan calls
// below them that have fault points of their own. VORTHANE_FAULTS may name only
// these; a name missing here is refused when the settings are read, so a new entry
// point or fault point gets its line in this table too.
#pragma once

#include <string_view>

// One row a line, laid out as a table: not for the formatter.
// clang-format off
#define PLATFORM_OPERATIONS(OP)                                                              \
    /* exec */                                                                               \
    OP(OpenLibrary) OP(CloseLibrary) OP(GetInterface) OP(DropInterface) OP(GetMsg)           \
    OP(ReplyMsg) OP(SetSignal)                                                               \
    /* intuition */                                                                          \
    OP(OpenWindowTags) OP(CloseWindow) OP(GetWindowAttrs) OP(SetWindowTitles) OP(IDoMethod)  \
    /* graphics */                                                                           \
    OP(AllocBitMapTags) OP(FreeBitMap) OP(GetBitMapAttr) OP(BltBitMapRastPort) OP(WaitBOVP)  \
    /* keymap */                                                                             \
    OP(MapRawKey)                                                                            \
    /* datatypes */                                                                          \
    OP(NewDTObject) OP(GetDTAttrs) OP(DisposeDTObject) OP(ReadPixelArray)                    \
    /* nova: the library and the context */                                                  \
    OP(ErrorText) OP(CreateContext) OP(Destroy) OP(BindRenderTarget) OP(Clear) OP(Submit)    \
    OP(SetViewport) OP(SetState) OP(SetDepthCompare) OP(SetFrontFace) OP(DrawIndexed)        \
    /* nova: shaders and pipelines */                                                        \
    OP(CompileShader) OP(ReleaseShaderLog) OP(ShaderDataSize) OP(DestroyShader)              \
    OP(CreateShaderPipeline) OP(DestroyShaderPipeline) OP(BindShaderPipeline)                \
    /* nova: textures and samplers */                                                        \
    OP(CreateTexture) OP(TexUpdateImage) OP(SetTexParameters) OP(GenerateMipMaps)            \
    OP(DestroyTexture) OP(CreateTexSampler) OP(SetSamplerParameters) OP(DestroySampler)      \
    OP(BindTexture)                                                                          \
    /* nova: buffers */                                                                      \
    OP(CreateDataBuffer) OP(SetupSubBuffer) OP(LockDataBuffer) OP(DestroyDataBuffer)         \
    OP(BindDataBuffer) OP(CreateVertexBufferObject) OP(DescribeVertexArray)                  \
    OP(BindVertexAttribute) OP(VBOLock) OP(UnlockBuffer) OP(DestroyVertexBuffer)             \
    /* Vulkan calls below the entry points */                                                \
    OP(vkQueueSubmit) OP(vkAllocateMemory) OP(vkCreateImage) OP(vkCreateBuffer)              \
    OP(vkCreateGraphicsPipelines) OP(vkWaitForFences) OP(vkBeginCommandBuffer)               \
    OP(vkGetFenceStatus) OP(vkEndCommandBuffer) OP(vkAcquireNextImageKHR)                    \
    OP(vkQueuePresentKHR)                                                                    \
    /* the window system's side of frames in shared memory */                                 \
    OP(XShmAttach)

// The operations that cannot fail: releases, and calls whose answer is no verdict (a
// message port read, the display wait). A fault asked of one is only recorded, and
// said once (hooks.cpp), so that a fault setting that changes nothing does not pass
// unseen.
#define PLATFORM_UNFAILING(NAME)                                                             \
    NAME(CloseLibrary) NAME(DropInterface) NAME(SetSignal) NAME(GetMsg) NAME(ReplyMsg)       \
    NAME(CloseWindow) NAME(SetWindowTitles) NAME(IDoMethod) NAME(FreeBitMap)                 \
    NAME(GetBitMapAttr) NAME(WaitBOVP) NAME(DisposeDTObject) NAME(Destroy)                   \
    NAME(ReleaseShaderLog) NAME(DestroyShader) NAME(DestroyShaderPipeline)                   \
    NAME(DestroyTexture) NAME(DestroySampler) NAME(DestroyDataBuffer) NAME(DestroyVertexBuffer)
// clang-format on

namespace platform {

// True when `name` is in the table above (the exact spelling, case and all).
bool isOperation(std::string_view name);
// True when `name` is in PLATFORM_UNFAILING.
bool cannotFail(std::string_view name);

}  // namespace platform
