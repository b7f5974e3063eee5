// The depth remap for devices without the depth-clip extension, on the module itself:
// what it makes is valid SPIR-V that passes every check the original passed, and a
// module without a position is left alone.
#include <fstream>

#include "nova_clipspace.h"
#include "nova_support.h"
#include "shader_module.h"

namespace novatest {
namespace {

std::vector<uint32_t> words(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<uint32_t> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

TEST(NovaClipSpace, RemappedModulesStayValid) {
    // The program's own vertex module, one with a data block, and one whose entry
    // point returns in two places.
    const char* loose = R"(#version 450
layout(location = 0) in vec3 position;
void main() { gl_Position = vec4(position, 1.0); if (position.x > 0.0) return; gl_Position.z = 0.0; }
)";
    for (const std::string& path :
         {std::string(VORTHANE_BUILD_DIR "/vorthane.vert.spv"),
          shaderFile("shift", "vert", kShiftVert), shaderFile("early", "vert", loose)}) {
        SCOPED_TRACE(path);
        const std::vector<uint32_t> original = words(path);
        ASSERT_FALSE(original.empty());
        const std::vector<uint32_t> remapped = nova::remapClipDepth(original);
        EXPECT_GT(remapped.size(), original.size());
        const spirv::LoadedModule checked = spirv::checkModule(path.c_str(), remapped);
        EXPECT_EQ(checked.failure, spirv::Failure::None) << checked.log;
    }
    const std::vector<uint32_t> fragment = words(shaderFile("colourf", "frag", kColourFrag));
    EXPECT_EQ(nova::remapClipDepth(fragment), fragment);
}

}  // namespace
}  // namespace novatest
