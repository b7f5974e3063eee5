// The pipeline key, building a graphics pipeline and the cache of them.
#include "nova_pipeline.h"

#include "nova_context.h"
#include "nova_faults.h"
#include "nova_library.h"

namespace platform::nova {
namespace {

// Vertex inputs are read as 32-bit floats. A count outside 1 to 3, zero included, gets the
// four-component format.
VkFormat floatFormat(uint32_t components) {
    switch (components) {
        case 1: return VK_FORMAT_R32_SFLOAT;
        case 2: return VK_FORMAT_R32G32_SFLOAT;
        case 3: return VK_FORMAT_R32G32B32_SFLOAT;
        default: return VK_FORMAT_R32G32B32A32_SFLOAT;
    }
}

// An unlisted function value falls to ALWAYS, so the depth test then lets every fragment through.
VkCompareOp compareOp(uint32_t function) {
    switch (function) {
        case GPU_COMPARE_NEVER: return VK_COMPARE_OP_NEVER;
        case GPU_COMPARE_LESS_OR_EQUAL: return VK_COMPARE_OP_LESS_OR_EQUAL;
        case GPU_COMPARE_LESS: return VK_COMPARE_OP_LESS;
        default: return VK_COMPARE_OP_ALWAYS;
    }
}

uint32_t buildPipeline(GpuContextState* s, const PipelineKey& key, GpuShaderPipeline* sp,
                       VkPipeline* out) {
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = sp->vertex->module;
    stages[0].pName = "main";
    // The copy carries over the structure type and the entry point "main"; only the stage and the
    // module differ.
    stages[1] = stages[0];
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = sp->fragment->module;

    VkVertexInputBindingDescription bindings[kMaxAttributes];
    VkVertexInputAttributeDescription attributes[kMaxAttributes];
    for (uint32_t i = 0; i < key.inputCount; ++i) {
        // One binding per input, so each input can come from its own array.
        bindings[i] = {i, key.inputs[i].stride, VK_VERTEX_INPUT_RATE_VERTEX};
        // The offset is 0, so where an array starts must come from the offset its buffer is bound
        // with. For example, inputs[1] with location 3, 2 components and stride 20 gives binding 1
        // with stride 20, and location 3 reading R32G32 floats from it.
        attributes[i] = {key.inputs[i].location, i, floatFormat(key.inputs[i].components), 0};
    }
    VkPipelineVertexInputStateCreateInfo vertexInput{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertexInput.vertexBindingDescriptionCount = key.inputCount;
    vertexInput.pVertexBindingDescriptions = bindings;
    vertexInput.vertexAttributeDescriptionCount = key.inputCount;
    vertexInput.pVertexAttributeDescriptions = attributes;

    VkPipelineInputAssemblyStateCreateInfo assembly{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    // The topology is fixed and not in the key; supporting another one means adding a key field,
    // or draws of both kinds would share one pipeline.
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;

    // Clip space z runs from -w to w, as the program's projection makes it; without
    // the extension the vertex modules were made to give 0 to w (nova_clipspace.h).
    VkPipelineViewportDepthClipControlCreateInfoEXT clip{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLIP_CONTROL_CREATE_INFO_EXT};
    clip.negativeOneToOne = VK_TRUE;
    VkPipelineViewportStateCreateInfo viewport{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // The structure may only be chained when the device has the extension enabled.
    if (s->depthClipControl) viewport.pNext = &clip;
    // The counts must be given even though the viewport and scissor themselves are dynamic and
    // their pointers stay null.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;

    VkPipelineRasterizationStateCreateInfo raster{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = key.cullBack ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE;
    raster.frontFace =
        key.frontFace == GPU_FRONT_CW ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;

    VkPipelineMultisampleStateCreateInfo multisample{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

    VkPipelineDepthStencilStateCreateInfo depth{
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    depth.depthTestEnable = key.depthTest ? VK_TRUE : VK_FALSE;
    // Vulkan writes no depth while the test is off, so the write flag counts only together with
    // the test.
    depth.depthWriteEnable = key.depthTest && key.depthWrite ? VK_TRUE : VK_FALSE;
    depth.depthCompareOp = compareOp(key.compare);

    VkPipelineColorBlendAttachmentState blendAttachment{};
    // Blending stays off, but the mask must be set: left at zero, no colour channel would be
    // written.
    blendAttachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                     VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blend{
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = 1;
    blend.pAttachments = &blendAttachment;

    // Both must be set in the command buffer before a draw. In return a change of window size
    // needs no new pipeline.
    const VkDynamicState dynamicStates[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamicStates;

    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertexInput;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = s->pipelineLayout;
    info.renderPass = s->renderPass;
    info.subpass = 0;
    // s->pipelineCache is the driver's own cache, which can speed up creation; the finished
    // pipelines are kept by key in s->pipelines.
    const uint32_t code = fromVk(faultPoint("vkCreateGraphicsPipelines", kInjectedNoMemory, [&] {
        return vkCreateGraphicsPipelines(s->device, s->pipelineCache, 1, &info, nullptr, out);
    }));
    // Only pipelines really made are counted, and a failure leaves a null handle in *out.
    if (code == GPU_OK)
        ++s->pipelinesBuilt;
    else
        *out = VK_NULL_HANDLE;
    return code;
}

}  // namespace

// Equal keys must hash equal, so only fields that operator== compares may be mixed in. A new key
// field left out here costs collisions, not wrong matches.
size_t PipelineKeyHash::operator()(const PipelineKey& key) const {
    // FNV-1a over the fields, the unused inputs included (they are all zero).
    uint64_t h = 14695981039346656037ull;
    // Takes a whole 64-bit value per step where standard FNV-1a takes a byte, so the results
    // differ from the published function's.
    auto mix = [&h](uint64_t value) {
        h ^= value;
        h *= 1099511628211ull;
    };
    mix(key.pipelineId);
    // Packs the three flags into one value, a bit each: test and write on with culling off gives 1
    // | 2 | 0 = 3.
    mix(uint64_t(key.depthTest) | uint64_t(key.depthWrite) << 1 | uint64_t(key.cullBack) << 2);
    mix(key.compare);
    mix(key.frontFace);
    mix(key.inputCount);
    for (const PipelineKey::Input& input : key.inputs) {
        mix(input.location);
        mix(input.components);
        mix(input.stride);
    }
    return static_cast<size_t>(h);
}

// Looks the key up and builds only on a miss. A failed build is not stored, so the next call with
// that key tries again. sp is used only on a miss, so one that does not match the key would leave
// a wrong pipeline cached. The cache keeps the handle it gives out; the caller must not destroy
// it.
uint32_t pipelineFor(GpuContextState* s, const PipelineKey& key, GpuShaderPipeline* sp,
                     VkPipeline* out) {
    if (auto it = s->pipelines.find(key); it != s->pipelines.end()) {
        *out = it->second;
        return GPU_OK;
    }
    if (const uint32_t code = buildPipeline(s, key, sp, out)) return code;
    s->pipelines.emplace(key, *out);
    return GPU_OK;
}

// One shader pipeline can have many entries, one for each vertex layout and state it was drawn
// with, so the whole cache is walked.
void retirePipelines(GpuContextState* s, uint32_t pipelineId, uint64_t serial) {
    for (auto it = s->pipelines.begin(); it != s->pipelines.end();) {
        if (it->first.pipelineId == pipelineId) {
            retire(s, Garbage::Pipeline, it->second, serial);
            // Erasing invalidates the iterator, so the loop goes on from the one erase returns and
            // advances by itself only in the other branch.
            it = s->pipelines.erase(it);
        } else {
            ++it;
        }
    }
}

// Serial 0 names no submission to wait for, which holds only once the device has finished its
// work. Clearing the map keeps retired handles from being found again.
void retireAllPipelines(GpuContextState* s) {
    for (const auto& [key, pipeline] : s->pipelines) retire(s, Garbage::Pipeline, pipeline, 0);
    s->pipelines.clear();
}

}  // namespace platform::nova
