// The floor the demo's frames are measured against: the same cube, shaders, picture,
// sampler and matrices, drawn by the driver straight through Vulkan into an image of
// its own, with no window, no platform and nothing copied out. What the demo's frame
// costs above this is the platform's and the window's.
//
//   floor [--size N] [--frames N] [--no-clear] [--spv DIR] [--picture FILE] [--ppm FILE]
//         [--still S] [--clear-command]
//
// --ppm writes the last frame as a picture, to hold it beside the demo's; --still S
// draws every frame as the cube stands S seconds into the run, so that two pictures
// can be compared pixel by pixel.
// --clear-command clears in the pass (vkCmdClearAttachments) after loading what the
// images held, instead of with the pass's load operation.
// --no-clear draws every frame over the last, with no depth test: the cube is convex
// and its back faces are culled, so the picture is the same once the first frame is in.
// Prints one line: the size, the frames, frames per second and the process's CPU
// milliseconds per frame (every thread's, the driver's included). The driver's thread
// count is its own setting (LP_NUM_THREADS for lavapipe); pin with taskset.
#include <sys/resource.h>
#include <turbojpeg.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kazmath.h"
#include "mesh.h"
#include "scene.h"

namespace {

// Ends the whole process with status 1 and destroys no Vulkan object on the way out. Failures that
// are not Vulkan's leave the default result, so they print "(0)" after the message. Because it
// never returns, callers need no fallback value after it.
[[noreturn]] void fail(const char* what, VkResult result = VK_SUCCESS) {
    std::fprintf(stderr, "floor: %s (%d)\n", what, static_cast<int>(result));
    std::exit(1);
}

// Anything but VK_SUCCESS ends the program, including the positive status codes such as VK_TIMEOUT
// that Vulkan does not count as errors.
void check(VkResult result, const char* what) {
    if (result != VK_SUCCESS) fail(what, result);
}

// The two clear flags give three ways of drawing: cleared by the pass's load operation (the
// defaults), cleared by a command (clearCommand), or not cleared at all. When clear is false,
// clearCommand has no effect, since main tests it only together with clear.
struct Options {
    uint32_t size = 400;
    uint32_t frames = 500;
    bool clear = true;
    bool clearCommand = false;  // cleared by a command in the pass, not by its load
    std::string spv = ".";
    std::string picture = "texture.jpg";
    std::string ppm;
    double still = -1;  // seconds; negative: the cube turns with the time
};

// Walks the arguments once from left to right, so an option given twice keeps its last value. An
// unknown argument or a missing value ends the program before any Vulkan call is made.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the current one and moves the loop's own index onto it, so the
        // loop does not read the value as an option. With "--size 800" at positions 1 and 2, it
        // returns "800", leaves i at 2, and the loop goes on at 3.
        const auto value = [&] {
            if (i + 1 >= argc) fail(("no value after " + arg).c_str());
            return std::string(argv[++i]);
        };
        if (arg == "--size") {
            options.size = static_cast<uint32_t>(std::stoul(value()));
        } else if (arg == "--frames") {
            options.frames = static_cast<uint32_t>(std::stoul(value()));
        } else if (arg == "--no-clear") {
            options.clear = false;
        } else if (arg == "--clear-command") {
            options.clearCommand = true;
        } else if (arg == "--spv") {
            options.spv = value();
        } else if (arg == "--picture") {
            options.picture = value();
        } else if (arg == "--ppm") {
            options.ppm = value();
        } else if (arg == "--still") {
            options.still = std::stod(value());
        } else {
            fail(("unknown argument " + arg).c_str());
        }
    }
    // A size of 0 cannot make an image, and 0 frames would divide by zero in the figures printed
    // at the end. At the upper bound of 16384 the four-byte colour image comes to 1 GiB.
    if (options.size == 0 || options.size > 16384 || options.frames == 0) fail("size or frames out of range");
    return options;
}

// Reads the file whole and in binary mode, so no byte is translated. A file that cannot be opened
// ends the program; an empty one gives an empty vector, which is left to the caller to judge.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(("cannot read " + path).c_str());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The picture and its mip-maps, each level half the last (a box filter), RGBA.
struct Picture {
    // levels is equal to the number of entries in copies. Entry i describes mip level i: its size
    // and the byte offset in texels where it starts, ready to be handed to the buffer-to-image
    // copy.
    uint32_t width = 0, height = 0, levels = 0;
    std::vector<uint8_t> texels;  // every level, one after the other
    std::vector<VkBufferImageCopy> copies;
};

// Decodes the JPEG to RGBA, then appends a level and shrinks it by half until a 1x1 level has been
// stored. A 256x64 picture gives 256x64, 128x32 and so on through 4x1 and 2x1 to 1x1, nine levels
// in all.
Picture loadPicture(const std::string& path) {
    const std::vector<uint8_t> file = readFile(path);
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (!decoder ||
        tjDecompressHeader3(decoder, file.data(), file.size(), &width, &height, &subsampling,
                            &colourspace) != 0)
        fail("cannot read the picture's header");
    Picture picture;
    picture.width = static_cast<uint32_t>(width);
    picture.height = static_cast<uint32_t>(height);
    // The first factor is widened to size_t so that the product is worked out in that type and not
    // in int.
    std::vector<uint8_t> level(size_t(width) * height * 4);
    // The pitch of 0 tells TurboJPEG that the rows are packed with no padding, width * 4 bytes
    // each, which is the layout the box filter below indexes by. JPEG has no alpha, so the decoder
    // fills that byte as opaque.
    if (tjDecompress2(decoder, file.data(), file.size(), level.data(), width, 0, height, TJPF_RGBA,
                      0) != 0)
        fail("cannot decode the picture");
    tjDestroy(decoder);
    uint32_t w = picture.width, h = picture.height;
    for (;;) {
        VkBufferImageCopy copy{};
        // The offset has to be taken before this level's bytes are appended. For a 4x4 picture the
        // levels start at 0, 64 and 80. The row length and image height stay 0, which Vulkan reads
        // as tightly packed.
        copy.bufferOffset = picture.texels.size();
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, picture.levels, 0, 1};
        copy.imageExtent = {w, h, 1};
        picture.copies.push_back(copy);
        picture.texels.insert(picture.texels.end(), level.begin(), level.end());
        ++picture.levels;
        // The test comes after the append, so the 1x1 level is part of the chain, and a picture
        // that is 1x1 from the start still gets its one level.
        if (w == 1 && h == 1) break;
        // Halves and rounds down but never below 1, the same rule Vulkan applies to mip extents: a
        // side of 5 becomes 2, then 1. A different rounding would make the copy extents disagree
        // with the image's levels.
        const uint32_t nw = w > 1 ? w / 2 : 1, nh = h > 1 ? h / 2 : 1;
        std::vector<uint8_t> next(size_t(nw) * nh * 4);
        for (uint32_t y = 0; y < nh; ++y) {
            for (uint32_t x = 0; x < nw; ++x) {
                for (uint32_t c = 0; c < 4; ++c) {
                    // The clamp matters once a side has shrunk to 1: with w = 1, x0 and x1 are
                    // both 0, so the one column is counted twice and the sum still has four terms.
                    // With w = 5 the new width is 2 and the columns read are 0 to 3.
                    const uint32_t x0 = std::min(2 * x, w - 1), x1 = std::min(2 * x + 1, w - 1);
                    const uint32_t y0 = std::min(2 * y, h - 1), y1 = std::min(2 * y + 1, h - 1);
                    const uint32_t sum = level[(size_t(y0) * w + x0) * 4 + c] +
                                         level[(size_t(y0) * w + x1) * 4 + c] +
                                         level[(size_t(y1) * w + x0) * 4 + c] +
                                         level[(size_t(y1) * w + x1) * 4 + c];
                    // Adding 2 before dividing by 4 rounds to the nearest value: 10, 10, 11 and 11
                    // sum to 42, and 44 / 4 gives 11. Four texels of 255 give 1022 / 4 = 255, so
                    // the result fits a byte.
                    next[(size_t(y) * nw + x) * 4 + c] = static_cast<uint8_t>((sum + 2) / 4);
                }
            }
        }
        // The new level becomes the source of the next one. w and h must change with it, because
        // they are the row stride used to index it.
        level.swap(next);
        w = nw;
        h = nh;
    }
    return picture;
}

// Plain handles with no destructor, so copies are cheap and own nothing by themselves. main
// destroys the device and the instance at the end, after everything made from them.
struct Gpu {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    VkPhysicalDeviceMemoryProperties memory{};

    // Returns the lowest memory type that the resource allows and that has all the wanted
    // properties. Bit i of bits stands for type i: with bits = 6, types 1 and 2 are candidates and
    // type 0 is passed over. Extra properties on a type do not rule it out.
    uint32_t memoryType(uint32_t bits, VkMemoryPropertyFlags wanted) const {
        for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
            if ((bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
        }
        fail("no memory type serves");
    }
    // Each call makes a separate allocation for one resource, which is why the callers bind at
    // offset 0. The caller owns the memory and must free it.
    VkDeviceMemory allocate(VkMemoryRequirements needs, VkMemoryPropertyFlags wanted) const {
        VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        info.allocationSize = needs.size;
        info.memoryTypeIndex = memoryType(needs.memoryTypeBits, wanted);
        VkDeviceMemory out;
        check(vkAllocateMemory(device, &info, nullptr, &out), "vkAllocateMemory");
        return out;
    }
};

// Builds the chain from instance to physical device to logical device to queue, each step needing
// the one before. No extensions are asked for: drawing goes to an image of the program's own, so
// neither a surface nor a swapchain is needed.
Gpu openGpu() {
    Gpu gpu;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "floor";
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    check(vkCreateInstance(&info, nullptr, &gpu.instance), "vkCreateInstance");
    // Vulkan's lists are fetched in two calls: the first, with a null array, gives the count, and
    // the second fills an array of that size. The queue families below are read the same way.
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(gpu.instance, &count, nullptr);
    if (count == 0) fail("no Vulkan device");
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(gpu.instance, &count, devices.data());
    // The first device listed is the one measured. On a machine with several, the order in which
    // they are reported decides.
    gpu.physical = devices[0];
    vkGetPhysicalDeviceMemoryProperties(gpu.physical, &gpu.memory);
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(gpu.physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> props(families);
    vkGetPhysicalDeviceQueueFamilyProperties(gpu.physical, &families, props.data());
    while (gpu.family < families && !(props[gpu.family].queueFlags & VK_QUEUE_GRAPHICS_BIT)) ++gpu.family;
    // The search stops at the first family that can do graphics. Reaching the count means that
    // none could, and the index would be out of range.
    if (gpu.family == families) fail("no graphics queue");
    // Passed by address, so it has to stay alive until vkCreateDevice has returned.
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue.queueFamilyIndex = gpu.family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkDeviceCreateInfo device{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    device.queueCreateInfoCount = 1;
    device.pQueueCreateInfos = &queue;
    check(vkCreateDevice(gpu.physical, &device, nullptr, &gpu.device), "vkCreateDevice");
    vkGetDeviceQueue(gpu.device, gpu.family, 0, &gpu.queue);
    return gpu;
}

// A view, its image and the memory behind it, made together by makeImage. They are to be destroyed
// in the order view, image, memory.
struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
};

// The order of steps is fixed by Vulkan: the memory needs are known only once the image exists,
// and the memory must be bound before a view is made. The image starts in the undefined layout, so
// a barrier or a render pass has to move it to a usable one.
Image makeImage(const Gpu& gpu, VkFormat format, uint32_t width, uint32_t height, uint32_t levels,
                VkImageUsageFlags usage, VkImageAspectFlags aspect) {
    Image out;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = levels;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    check(vkCreateImage(gpu.device, &info, nullptr, &out.image), "vkCreateImage");
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(gpu.device, out.image, &needs);
    out.memory = gpu.allocate(needs, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    check(vkBindImageMemory(gpu.device, out.image, out.memory, 0), "vkBindImageMemory");
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = out.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    // The one view spans all the mip levels, so the sampler can reach the whole chain of the
    // texture; the colour and depth images pass a level count of 1.
    view.subresourceRange = {aspect, 0, levels, 0, 1};
    check(vkCreateImageView(gpu.device, &view, nullptr, &out.view), "vkCreateImageView");
    return out;
}

// The memory stays mapped for the buffer's whole life, so mapped can be written or read at any
// time between GPU uses. There is no unmap call: freeing the memory ends the mapping.
struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
};

Buffer makeBuffer(const Gpu& gpu, VkDeviceSize size, VkBufferUsageFlags usage) {
    Buffer out;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    check(vkCreateBuffer(gpu.device, &info, nullptr, &out.buffer), "vkCreateBuffer");
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(gpu.device, out.buffer, &needs);
    // Host-coherent memory is what lets the program write through the mapped pointer without
    // flushing. With a type that is only host-visible, vkFlushMappedMemoryRanges would be needed
    // after each write.
    out.memory = gpu.allocate(needs, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    check(vkBindBufferMemory(gpu.device, out.buffer, out.memory, 0), "vkBindBufferMemory");
    check(vkMapMemory(gpu.device, out.memory, 0, VK_WHOLE_SIZE, 0, &out.mapped), "vkMapMemory");
    return out;
}

// SPIR-V is a stream of 32-bit words, so a byte count that is not a multiple of 4 is turned down
// first. The bytes are needed only during the create call, so the local vector may go when this
// returns.
VkShaderModule loadShader(const Gpu& gpu, const std::string& path) {
    const std::vector<uint8_t> code = readFile(path);
    if (code.size() % 4 != 0) fail(("not SPIR-V: " + path).c_str());
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = code.size();
    info.pCode = reinterpret_cast<const uint32_t*>(code.data());
    VkShaderModule module;
    check(vkCreateShaderModule(gpu.device, &info, nullptr, &module), "vkCreateShaderModule");
    return module;
}

// Adds user and system time over all the process's threads, so a difference of two readings can
// exceed the wall time between them. For 1 s 500000 us of user time and 0 s 250000 us of system
// time it gives 1.75.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// Runs straight through: make the images, the pass and the pipeline, upload the picture, draw
// warm-up frames, time the counted ones, write the last as a picture if asked, and destroy
// everything. A single command buffer and a single fence serve all the submissions, which works
// because each is waited for.
int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const Picture picture = loadPicture(options.picture);
    const Gpu gpu = openGpu();
    const uint32_t size = options.size;

    // The transfer-source usage is there for --ppm, which copies this image into a buffer after
    // the last frame.
    const Image colour = makeImage(gpu, VK_FORMAT_B8G8R8A8_UNORM, size, size, 1,
                                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                   VK_IMAGE_ASPECT_COLOR_BIT);
    // Made in every mode, though with --no-clear the pass has no depth attachment and this image
    // goes unused.
    const Image depth = makeImage(gpu, VK_FORMAT_D32_SFLOAT, size, size, 1,
                                  VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
    const Image texture =
        makeImage(gpu, VK_FORMAT_R8G8B8A8_UNORM, picture.width, picture.height, picture.levels,
                  VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT);

    // The render pass: cleared every frame, or drawn over the last with no depth.
    VkAttachmentDescription attachments[2]{};
    attachments[0].format = VK_FORMAT_B8G8R8A8_UNORM;
    attachments[0].samples = VK_SAMPLE_COUNT_1_BIT;
    // Decides together the load operations, the initial layouts, the setup barriers and the clear
    // values given to the pass. They have to agree, so a new way of clearing must be followed
    // through all of them.
    const bool loadClears = options.clear && !options.clearCommand;
    attachments[0].loadOp = loadClears ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    attachments[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachments[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // Starting from the undefined layout lets the driver drop the old contents, which is fine when
    // they are cleared at once. When the pass loads them, the layout must be the one the image is
    // really in: the setup barrier's at first, the pass's own final layout after that.
    attachments[0].initialLayout = loadClears ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachments[0].finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachments[1].format = VK_FORMAT_D32_SFLOAT;
    attachments[1].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[1].loadOp = loadClears ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    // Depth values are of no use after a frame whose successor clears on load, so they need not be
    // written back. In the loading mode they are stored, as the next pass begins by loading them.
    attachments[1].storeOp = loadClears ? VK_ATTACHMENT_STORE_OP_DONT_CARE : VK_ATTACHMENT_STORE_OP_STORE;
    attachments[1].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachments[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[1].initialLayout =
        loadClears ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    attachments[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    const VkAttachmentReference colourRef{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    const VkAttachmentReference depthRef{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colourRef;
    // Has to match attachmentCount below: without a clear the pass has only attachment 0, and a
    // reference to attachment 1 would point past the end.
    subpass.pDepthStencilAttachment = options.clear ? &depthRef : nullptr;
    // Each frame's writes are done before the next frame's pass loads or clears them.
    VkSubpassDependency dependency{};
    // The external source stands for work submitted before the pass, so a dependency inside the
    // pass itself orders it after the previous frame and no barrier between frames is recorded.
    dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
    dependency.dstSubpass = 0;
    dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT;
    dependency.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                               VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    VkRenderPassCreateInfo passInfo{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    passInfo.attachmentCount = options.clear ? 2 : 1;
    passInfo.pAttachments = attachments;
    passInfo.subpassCount = 1;
    passInfo.pSubpasses = &subpass;
    passInfo.dependencyCount = 1;
    passInfo.pDependencies = &dependency;
    VkRenderPass pass;
    check(vkCreateRenderPass(gpu.device, &passInfo, nullptr, &pass), "vkCreateRenderPass");
    const VkImageView views[2] = {colour.view, depth.view};
    VkFramebufferCreateInfo fbInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fbInfo.renderPass = pass;
    // Must equal the pass's own count. With one attachment the depth view at index 1 is not looked
    // at.
    fbInfo.attachmentCount = passInfo.attachmentCount;
    fbInfo.pAttachments = views;
    fbInfo.width = fbInfo.height = size;
    fbInfo.layers = 1;
    VkFramebuffer framebuffer;
    check(vkCreateFramebuffer(gpu.device, &fbInfo, nullptr, &framebuffer), "vkCreateFramebuffer");

    // The data block (binding 0) and the picture (binding 1), as the shaders declare them.
    VkDescriptorSetLayoutBinding bindings[2]{};
    bindings[0] = {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr};
    bindings[1] = {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    setInfo.bindingCount = 2;
    setInfo.pBindings = bindings;
    VkDescriptorSetLayout setLayout;
    check(vkCreateDescriptorSetLayout(gpu.device, &setInfo, nullptr, &setLayout), "vkCreateDescriptorSetLayout");
    VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layoutInfo.setLayoutCount = 1;
    layoutInfo.pSetLayouts = &setLayout;
    VkPipelineLayout layout;
    check(vkCreatePipelineLayout(gpu.device, &layoutInfo, nullptr, &layout), "vkCreatePipelineLayout");

    const VkShaderModule vert = loadShader(gpu, options.spv + "/vorthane.vert.spv");
    const VkShaderModule frag = loadShader(gpu, options.spv + "/vorthane.frag.spv");
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, vert, "main", nullptr};
    stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT, frag, "main", nullptr};
    const VkVertexInputBindingDescription vertexBinding{0, sizeof(Vertex), VK_VERTEX_INPUT_RATE_VERTEX};
    // Locations 0, 1 and 2 are the shader's inputs. The offsets and the stride come from Vertex
    // itself, so reordering its fields keeps these right, but a change of a field's type needs a
    // new format here.
    const VkVertexInputAttributeDescription vertexAttributes[3] = {
        {0, 0, VK_FORMAT_R32G32B32_SFLOAT, offsetof(Vertex, position)},
        {1, 0, VK_FORMAT_R32G32B32_SFLOAT, offsetof(Vertex, normal)},
        {2, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(Vertex, texCoord)},
    };
    VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertexInput.vertexBindingDescriptionCount = 1;
    vertexInput.pVertexBindingDescriptions = &vertexBinding;
    vertexInput.vertexAttributeDescriptionCount = 3;
    vertexInput.pVertexAttributeDescriptions = vertexAttributes;
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // The demo's picture as its window shows it: clip-space y = +1 is the last row of
    // the image here, the top of the window there; the front faces' winding follows.
    const VkViewport viewport{0, 0, float(size), float(size), 0, 1};
    // Covers the whole image, and serves three times: as the scissor, as the pass's render area
    // and as the rectangle of the clear command.
    const VkRect2D scissor{{0, 0}, {size, size}};
    VkPipelineViewportStateCreateInfo viewportState{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewportState.viewportCount = 1;
    viewportState.pViewports = &viewport;
    viewportState.scissorCount = 1;
    viewportState.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_BACK_BIT;
    raster.frontFace = VK_FRONT_FACE_CLOCKWISE;
    raster.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo depthState{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    // Depth testing follows the attachment: on when the pass has a depth image, off when it has
    // none. With a clear depth of 1 and the LESS comparison, the first fragment nearer than the
    // far plane passes.
    depthState.depthTestEnable = options.clear;
    depthState.depthWriteEnable = options.clear;
    depthState.depthCompareOp = VK_COMPARE_OP_LESS;
    VkPipelineColorBlendAttachmentState blendAttachment{};
    // The four low bits enable red, green, blue and alpha. Left at zero, the mask would let no
    // colour be written. Blending stays off, so each fragment replaces what was there.
    blendAttachment.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = 1;
    blend.pAttachments = &blendAttachment;
    VkGraphicsPipelineCreateInfo pipeInfo{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    pipeInfo.stageCount = 2;
    pipeInfo.pStages = stages;
    pipeInfo.pVertexInputState = &vertexInput;
    pipeInfo.pInputAssemblyState = &assembly;
    pipeInfo.pViewportState = &viewportState;
    pipeInfo.pRasterizationState = &raster;
    pipeInfo.pMultisampleState = &multisample;
    pipeInfo.pDepthStencilState = &depthState;
    pipeInfo.pColorBlendState = &blend;
    pipeInfo.layout = layout;
    pipeInfo.renderPass = pass;
    VkPipeline pipeline;
    check(vkCreateGraphicsPipelines(gpu.device, VK_NULL_HANDLE, 1, &pipeInfo, nullptr, &pipeline),
          "vkCreateGraphicsPipelines");

    // The cube's vertices and indices, written by the demo's own code.
    const Buffer mesh = makeBuffer(gpu, meshBufferSize, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
    writeMesh(static_cast<uint8_t*>(mesh.mapped));
    const Buffer data = makeBuffer(gpu, sizeof(VertexShaderData), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    // Points into the mapped uniform buffer, so writing a field is the upload. The light's
    // position is written once here; each frame rewrites only the two matrices.
    auto* shaderData = static_cast<VertexShaderData*>(data.mapped);
    std::memcpy(shaderData->lightPos, lightSourcePosition, sizeof lightSourcePosition);
    const Buffer staging = makeBuffer(gpu, picture.texels.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    std::memcpy(staging.mapped, picture.texels.data(), picture.texels.size());

    VkSamplerCreateInfo samplerInfo{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    samplerInfo.magFilter = samplerInfo.minFilter = VK_FILTER_LINEAR;
    samplerInfo.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    samplerInfo.addressModeU = samplerInfo.addressModeV = samplerInfo.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    // The last level's index is levels - 1, so this limit lies above it and cuts nothing off. Left
    // at 0 it would keep the sampler on the full-size level.
    samplerInfo.maxLod = float(picture.levels);
    VkSampler sampler;
    check(vkCreateSampler(gpu.device, &samplerInfo, nullptr, &sampler), "vkCreateSampler");

    VkDescriptorPoolSize poolSizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                         {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1}};
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    poolInfo.maxSets = 1;
    poolInfo.poolSizeCount = 2;
    poolInfo.pPoolSizes = poolSizes;
    VkDescriptorPool pool;
    check(vkCreateDescriptorPool(gpu.device, &poolInfo, nullptr, &pool), "vkCreateDescriptorPool");
    VkDescriptorSetAllocateInfo allocInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocInfo.descriptorPool = pool;
    allocInfo.descriptorSetCount = 1;
    allocInfo.pSetLayouts = &setLayout;
    VkDescriptorSet set;
    check(vkAllocateDescriptorSets(gpu.device, &allocInfo, &set), "vkAllocateDescriptorSets");
    const VkDescriptorBufferInfo bufferInfo{data.buffer, 0, sizeof(VertexShaderData)};
    // The layout named here is the one the texture must be in when it is drawn with. The setup
    // commands below bring it there before the first frame.
    const VkDescriptorImageInfo imageInfo{sampler, texture.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet writes[2]{};
    writes[0] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 0, 0, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &bufferInfo, nullptr};
    writes[1] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 1, 0, 1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &imageInfo, nullptr, nullptr};
    vkUpdateDescriptorSets(gpu.device, 2, writes, 0, nullptr);

    VkCommandPoolCreateInfo cmdPoolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets vkBeginCommandBuffer reset the buffer implicitly. Without the flag, recording the same
    // command buffer again for every frame would not be allowed.
    cmdPoolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    cmdPoolInfo.queueFamilyIndex = gpu.family;
    VkCommandPool cmdPool;
    check(vkCreateCommandPool(gpu.device, &cmdPoolInfo, nullptr, &cmdPool), "vkCreateCommandPool");
    VkCommandBufferAllocateInfo cmdInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cmdInfo.commandPool = cmdPool;
    cmdInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cmdInfo.commandBufferCount = 1;
    VkCommandBuffer cmd;
    check(vkAllocateCommandBuffers(gpu.device, &cmdInfo, &cmd), "vkAllocateCommandBuffers");
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence;
    check(vkCreateFence(gpu.device, &fenceInfo, nullptr, &fence), "vkCreateFence");
    // Returns only when the GPU has finished, so a single frame is in flight at a time. That is
    // what allows the command buffer to be recorded again and the uniform buffer to be overwritten
    // by the next frame. The fence is reset at the end because vkQueueSubmit needs it unsignalled.
    const auto submitAndWait = [&] {
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        check(vkQueueSubmit(gpu.queue, 1, &submit, fence), "vkQueueSubmit");
        check(vkWaitForFences(gpu.device, 1, &fence, VK_TRUE, UINT64_MAX), "vkWaitForFences");
        check(vkResetFences(gpu.device, 1, &fence), "vkResetFences");
    };

    // The picture into its image; with no clear, the colour image into the layout
    // every frame loads it in.
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check(vkBeginCommandBuffer(cmd, &begin), "vkBeginCommandBuffer");
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = texture.image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, picture.levels, 0, 1};
    // The new image has nothing worth keeping, so the undefined layout is a valid start, and there
    // are no earlier writes to wait for. The barrier covers all the levels because the copy writes
    // each of them.
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &barrier);
    vkCmdCopyBufferToImage(cmd, staging.buffer, texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           static_cast<uint32_t>(picture.copies.size()), picture.copies.data());
    // The same structure is reused, so the image and the level range carry over from above. This
    // makes the copied texels visible to the fragment shader before it samples them.
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr,
                         0, nullptr, 1, &barrier);
    if (!loadClears) {
        barrier.image = colour.image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        barrier.srcAccessMask = 0;
        barrier.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0,
                             0, nullptr, 0, nullptr, 1, &barrier);
        // Only the fields that differ are set: the undefined old layout and the empty source
        // access carry over from the colour barrier. Without a clear the depth image is not
        // attached and needs no layout.
        if (options.clear) {
            barrier.image = depth.image;
            barrier.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
            barrier.newLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
            barrier.dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
            vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT,
                                 0, 0, nullptr, 0, nullptr, 1, &barrier);
        }
    }
    check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer");
    submitAndWait();

    // One frame as the demo draws it: the matrices for the time, the pass, the cube.
    kmVec3 xAxis{1, 0, 0}, yAxis{0, 1, 0};
    kmMat4 view, projection, model;
    kmMat4Translation(&view, initCamPos.x, initCamPos.y, initCamPos.z);
    // A vertical field of view of 60 degrees and a near and far plane at 1 and 1024. The aspect
    // ratio is 1 because the image is square.
    kmMat4PerspectiveProjection(&projection, 60.0f, 1.0f, 1.0f, 1024.0f);
    kmMat4Identity(&model);
    uint64_t lastTime = getSysTime();
    if (options.still >= 0) {
        lastTime = 0;
        // Turns the cube once, from time 0 to the given moment in microseconds: --still 2.5 passes
        // 2500000. The frames then skip turnModel, so each one draws the same model matrix.
        turnModel(static_cast<uint64_t>(options.still * 1e6), &lastTime, &xAxis, &yAxis, &model);
    }
    // Updates the matrices in the mapped buffer, records the commands afresh, submits them and
    // waits. The matrices must be written before the submission, and the wait of the previous call
    // ensures that the GPU is no longer reading them.
    const auto frame = [&] {
        if (options.still < 0) turnModel(getSysTime(), &lastTime, &xAxis, &yAxis, &model);
        shaderMatrices(&projection, &view, &model, &shaderData->mvpMatrix, &shaderData->normalMatrix);
        check(vkBeginCommandBuffer(cmd, &begin), "vkBeginCommandBuffer");
        VkClearValue clears[2]{};
        // Opaque black, and 1 for depth, the far end of the range. The order follows the
        // attachments' indices: colour first, depth second.
        clears[0].color = {{0, 0, 0, 1}};
        clears[1].depthStencil = {1, 0};
        VkRenderPassBeginInfo passBegin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
        passBegin.renderPass = pass;
        passBegin.framebuffer = framebuffer;
        passBegin.renderArea = scissor;
        passBegin.clearValueCount = loadClears ? passInfo.attachmentCount : 0;
        passBegin.pClearValues = loadClears ? clears : nullptr;
        vkCmdBeginRenderPass(cmd, &passBegin, VK_SUBPASS_CONTENTS_INLINE);
        // The clear command has to come inside the pass and before the draw. It is skipped with
        // --no-clear, where there is no depth attachment to name.
        if (options.clear && !loadClears) {
            VkClearAttachment both[2]{};
            both[0].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
            both[0].clearValue = clears[0];
            both[1].aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
            both[1].clearValue = clears[1];
            const VkClearRect rect{scissor, 0, 1};
            vkCmdClearAttachments(cmd, 2, both, 1, &rect);
        }
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
        const VkDeviceSize zero = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &mesh.buffer, &zero);
        // The index type gives the width of the entries writeMesh stored; it and the offset must
        // change together with the mesh's layout.
        vkCmdBindIndexBuffer(cmd, mesh.buffer, indexArrayOffset, VK_INDEX_TYPE_UINT32);
        vkCmdDrawIndexed(cmd, indexCount, 1, 0, 0, 0);
        vkCmdEndRenderPass(cmd);
        check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer");
        submitAndWait();
    };

    // A few frames first, so that the driver's first-use work is not counted.
    for (int i = 0; i < 10; ++i) frame();
    // Read after the warm-up frames, so that neither the setup nor the picture's decoding is
    // counted. The CPU readings lie just outside the wall-clock ones.
    const double cpu0 = cpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < options.frames; ++i) frame();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = cpuSeconds() - cpu0;
    // For 500 frames that take 2 s of wall time and 1 s of CPU time, this prints 250.0 frames per
    // second and 2.000 ms per frame.
    std::printf("floor: %ux%u, %u frames%s, %.1f frames per second, %.3f ms CPU per frame\n", size, size,
                options.frames, options.clear ? "" : " (no clear)", options.frames / wall,
                1000.0 * cpu / options.frames);

    if (!options.ppm.empty()) {
        // Four bytes for each pixel, 640000 at the default size of 400. Done after the timing, so
        // the copy and the file writing do not show in the figures.
        const Buffer out = makeBuffer(gpu, VkDeviceSize(size) * size * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
        check(vkBeginCommandBuffer(cmd, &begin), "vkBeginCommandBuffer");
        barrier.image = colour.image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        // This is the pass's final layout, in which the last frame left the image. The source
        // access makes that frame's colour writes visible to the copy.
        barrier.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                             0, nullptr, 0, nullptr, 1, &barrier);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {size, size, 1};
        vkCmdCopyImageToBuffer(cmd, colour.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, out.buffer, 1, &copy);
        check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer");
        submitAndWait();
        FILE* file = std::fopen(options.ppm.c_str(), "wb");
        if (!file) fail(("cannot write " + options.ppm).c_str());
        std::fprintf(file, "P6\n%u %u\n255\n", size, size);
        const auto* bgra = static_cast<const uint8_t*>(out.mapped);
        for (size_t i = 0; i < size_t(size) * size; ++i) {
            // The image stores blue first while the P6 format wants red first, so bytes 2, 1 and 0
            // are taken in that order and alpha is dropped. The bytes B=10, G=20, R=30, A=255 are
            // written as 30, 20, 10.
            const uint8_t rgb[3] = {bgra[i * 4 + 2], bgra[i * 4 + 1], bgra[i * 4]};
            std::fwrite(rgb, 1, 3, file);
        }
        std::fclose(file);
        vkDestroyBuffer(gpu.device, out.buffer, nullptr);
        vkFreeMemory(gpu.device, out.memory, nullptr);
    }

    // Nothing may be destroyed while the GPU can still use it. From here on, objects go before the
    // things they were made from, with the device and then the instance last.
    vkDeviceWaitIdle(gpu.device);
    VkDevice d = gpu.device;
    vkDestroyFence(d, fence, nullptr);
    // Destroying the pool also frees the command buffer allocated from it, and the descriptor pool
    // does the same for its set, so neither is freed by itself.
    vkDestroyCommandPool(d, cmdPool, nullptr);
    vkDestroyDescriptorPool(d, pool, nullptr);
    vkDestroySampler(d, sampler, nullptr);
    for (const Buffer* b : {&mesh, &data, &staging}) {
        vkDestroyBuffer(d, b->buffer, nullptr);
        vkFreeMemory(d, b->memory, nullptr);
    }
    vkDestroyPipeline(d, pipeline, nullptr);
    vkDestroyShaderModule(d, vert, nullptr);
    vkDestroyShaderModule(d, frag, nullptr);
    vkDestroyPipelineLayout(d, layout, nullptr);
    vkDestroyDescriptorSetLayout(d, setLayout, nullptr);
    vkDestroyFramebuffer(d, framebuffer, nullptr);
    vkDestroyRenderPass(d, pass, nullptr);
    for (const Image* i : {&colour, &depth, &texture}) {
        vkDestroyImageView(d, i->view, nullptr);
        vkDestroyImage(d, i->image, nullptr);
        vkFreeMemory(d, i->memory, nullptr);
    }
    vkDestroyDevice(gpu.device, nullptr);
    vkDestroyInstance(gpu.instance, nullptr);
    return 0;
}
