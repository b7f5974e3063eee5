// Shader modules: every damaged or mismatched module is refused with the right
// failure and a log that says why; the program's own shaders pass with their summary.
// Modules are made here at test time: raw bytes, GLSL compiled by glslangValidator,
// or valid words patched in memory.
#include "shader_module.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using spirv::Failure;

namespace {

// Built modules of the program itself, the known good input here: the summary test expects them to
// pass under the default limits, while other tests patch their words or load them against lower
// limits.
const std::string kVertPath = VORTHANE_BUILD_DIR "/vorthane.vert.spv";
const std::string kFragPath = VORTHANE_BUILD_DIR "/vorthane.frag.spv";

// This test binary's own directory, removed when it exits.
const fs::path& workDir() { return testsupport::runDir().path(); }

// The stream is a temporary, so it is flushed and closed at the end of its statement and the whole
// file is on disk before the path is returned. A size of 0 still creates the file, which is how
// the empty file case differs from the missing one. Writing to a name again replaces what it held.
fs::path writeBytes(const std::string& name, const void* data, size_t size) {
    const fs::path path = workDir() / name;
    std::ofstream(path, std::ios::binary)
        .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

// Words go out in the host's byte order, four bytes each, and readWords takes them back the same
// way, so a module that is read, changed and written keeps its other words as they were.
fs::path writeWords(const std::string& name, const std::vector<uint32_t>& words) {
    return writeBytes(name, words.data(), words.size() * 4);
}

// Expects a file that exists: file_size throws when there is none. The division rounds down, so
// one to three bytes after the last whole word would be dropped.
std::vector<uint32_t> readWords(const fs::path& path) {
    std::vector<uint32_t> words(fs::file_size(path) / 4);
    std::ifstream(path, std::ios::binary)
        .read(reinterpret_cast<char*>(words.data()),
              static_cast<std::streamsize>(words.size() * 4));
    return words;
}

// Compiles GLSL for Vulkan 1.1; `stage` is glslang's stage name (vert, frag, comp, geom).
fs::path compile(const std::string& name, const std::string& stage, const std::string& source,
                 const std::string& options = "") {
    return testsupport::compileGlsl(workDir(), name, stage, source, options);
}

// A vertex shader with the given declarations and statements added to a minimal one.
fs::path vertex(const std::string& name, const std::string& declarations, const std::string& body) {
    // The position is set to zero before the body runs, so a body may assign gl_Position again or
    // leave it alone, and the shader is complete with an empty body too.
    return compile(name, "vert",
                   "#version 450\n" + declarations +
                       "\nvoid main() {\n    gl_Position = vec4(0.0);\n" + body + "\n}\n");
}

// Nothing is added here as vertex() adds a position: the caller declares its own colour output.
// With both strings empty this gives the shader that has no output at all.
fs::path fragment(const std::string& name, const std::string& declarations,
                  const std::string& body) {
    return compile(name, "frag",
                   "#version 450\n" + declarations + "\nvoid main() {\n" + body + "\n}\n");
}

// Assembles SPIR-V text, for modules glslang would not write.
fs::path assemble(const std::string& name, const std::string& text) {
    // Source and module share the name and differ in extension, so two calls with one name would
    // overwrite each other's files.
    const fs::path source = workDir() / (name + ".spvasm");
    const fs::path spv = workDir() / (name + ".spv");
    // This temporary stream closes at the semicolon; the assembler started below reads the
    // complete text.
    std::ofstream(source) << text;
    // The paths stand in single quotes because the command goes through a shell, where a space in
    // the directory's name would otherwise split the argument. spirv-as assembles without
    // validating, which lets a text with a type error become a module for the loader to refuse.
    const std::string command =
        "spirv-as --target-env vulkan1.1 -o '" + spv.string() + "' '" + source.string() + "'";
    if (std::system(command.c_str()) != 0) {
        // This failure doesn't stop the test: the path is returned all the same, and the checks on
        // loading then report on whatever is there.
        ADD_FAILURE() << "spirv-as failed on " << name;
    }
    return spv;
}

// The real vertex module with one word changed.
fs::path patchedVertex(const std::string& name, size_t index, uint32_t value) {
    // The index counts words from the start of the module and must lie inside it. The header is
    // words 0 to 4: magic number, version, generator, id bound and schema; the first instruction
    // starts at word 5. The file on disk in the build directory stays as it is, since the change
    // is made to a copy in memory.
    auto words = readWords(kVertPath);
    words[index] = value;
    return writeWords(name, words);
}

// glslang's own limits stop at the Vulkan minimums; this lifts the clip and cull
// distance ones so it writes the modules a driver must be kept from.
std::string generousDistances() {
    // Each call writes the same contents to the same file, so the callers can share it. The path
    // comes back quoted because it goes on as compiler options.
    const fs::path conf = workDir() / "distances.conf";
    std::ofstream(conf) << "MaxClipDistances 200\nMaxCullDistances 200\n"
                           "MaxCombinedClipAndCullDistances 400\n";
    return "'" + conf.string() + "'";
}

// A vertex shader declaring these gl_PerVertex members and never writing the
// distances, so without the ClipDistance capability.
fs::path perVertex(const std::string& name, const std::string& members) {
    // Redeclaring gl_PerVertex replaces the block glslang would declare by itself, so the module's
    // distance arrays have just the sizes in `members`, and a member not named, such as the point
    // size, is not in the block.
    return compile(name, "vert",
                   "#version 450\nout gl_PerVertex {\n    vec4 gl_Position;\n" + members +
                       "};\nvoid main() { gl_Position = vec4(0.0); }\n",
                   generousDistances());
}

// `count` interface variables of vec4 at locations 0 .. count - 1, all used.
std::string vec4s(const char* direction, int count, std::string& body, const char* use) {
    // Declarations are returned while the statements that use them are appended to `body`, which
    // may already hold some. For a count of 2 and "out" the result declares v0 at location 0 and
    // v1 at location 1, four components each.
    std::string declarations;
    for (int i = 0; i < count; ++i) {
        const std::string name = "v" + std::to_string(i);
        declarations +=
            "layout(location = " + std::to_string(i) + ") " + direction + " vec4 " + name + ";\n";
        // The comparison goes through std::string because comparing two char pointers would
        // compare addresses. A `use` other than "write" produces reads, which add to a variable
        // `colour` that the calling shader has to declare and set first.
        body +=
            std::string(use) == "write" ? name + " = vec4(1.0);\n" : "colour += " + name + ";\n";
    }
    return declarations;
}

// One way for a module to be refused. `make` runs inside the test and not when the table is built,
// so files are written and compilers started just for the cases that run. A case that leaves out
// `limits` gets the defaults of DeviceLimits; one that names a single limit keeps the defaults for
// the others.
struct Refused {
    const char* name;
    std::function<fs::path()> make;
    Failure failure;
    const char* logFragment;
    spirv::DeviceLimits limits = {};
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a case
// would be shown as the raw bytes of the struct.
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class RefusedModule : public testing::TestWithParam<Refused> {};

// Every case goes through the same path: make the file, load it under the case's limits, then
// check the kind of failure, the reason and the file's name in the log. The words must be empty,
// so that a caller can't go on with a refused module.
TEST_P(RefusedModule, FailsWithItsReason) {
    const Refused& c = GetParam();
    const fs::path path = c.make();
    const spirv::LoadedModule module = spirv::loadModule(path.c_str(), c.limits);
    EXPECT_EQ(module.failure, c.failure);
    // A substring is enough, so the text around the reason may change without touching the table.
    // The log is printed on a mismatch to show which check refused the module instead.
    EXPECT_NE(module.log.find(c.logFragment), std::string::npos) << module.log;
    EXPECT_NE(module.log.find(path.filename().string()), std::string::npos)
        << "the log names the file: " << module.log;
    EXPECT_TRUE(module.words.empty());
}

// The cases follow the depth a module reaches: the file itself, the header, the instructions, the
// interface, then the device's limits. Each one is meant to be sound up to the check it names,
// because an earlier refusal would give another reason and fail the test.
const Refused kRefused[] = {
    // The file.
    {"missing", [] { return workDir() / "absent.spv"; }, Failure::FileNotFound, "no such file"},
    {"missing_directory", [] { return workDir() / "absent" / "x.spv"; }, Failure::FileNotFound,
     "no such file"},
    {"directory", [] { return workDir(); }, Failure::FileRead, "is a directory"},
    {"fifo",
     [] {
         const fs::path path = workDir() / "fifo.spv";
         // mkfifo fails on a path that exists, hence the test before it. No process writes to this
         // pipe, so a plain blocking open for reading would hang here instead of failing.
         if (!fs::exists(path)) mkfifo(path.c_str(), 0600);
         return path;
     },
     Failure::FileRead, "is a pipe"},
    {"empty", [] { return writeBytes("empty.spv", "", 0); }, Failure::FileRead, "is empty"},
    {"three_bytes", [] { return writeBytes("3.spv", "\x03\x02\x23", 3); }, Failure::FileRead,
     "3 bytes, not a whole number of 32-bit words"},
    {"six_bytes", [] { return writeBytes("6.spv", "\x03\x02\x23\x07\x00\x00", 6); },
     Failure::FileRead, "6 bytes, not a whole number"},
    {"over_the_size_cap",
     [] {
         const fs::path path = workDir() / "huge.spv";
         std::ofstream(path).close();
         // One word over the limit: 4194304 + 4 = 4194308 bytes. Adding 4 and not 1 keeps the size
         // a multiple of four, so the refusal can't come from the check for whole words. Growing
         // the empty file by resizing spares writing four megabytes.
         fs::resize_file(path, spirv::kMaxShaderFileBytes + 4);
         return path;
     },
     Failure::FileRead, "more than the limit of 4194304 bytes"},
    // Not SPIR-V, or SPIR-V that SPIRV-Tools rejects.
    {"random_bytes",
     [] {
         // The seed is fixed and the output of mt19937 is defined by the standard, so the 64 words
         // are the same in each run and their first one is known not to be the magic number.
         std::mt19937 random(7);
         std::vector<uint32_t> words(64);
         for (auto& w : words) w = random();
         return writeWords("random.spv", words);
     },
     Failure::NotSpirv, "is not a SPIR-V module (first word 0x"},
    {"other_byte_order",
     [] {
         auto words = readWords(kVertPath);
         // Swapping every word gives what a machine of the other byte order would have written:
         // the magic 0x07230203 becomes 0x03022307. The log must recognise this and not call it an
         // unknown file.
         for (auto& w : words) w = __builtin_bswap32(w);
         return writeWords("swapped.spv", words);
     },
     Failure::NotSpirv, "other byte order"},
    {"magic_then_garbage",
     [] {
         std::vector<uint32_t> words{0x07230203};
         // The magic number is right, so the check of the first word passes and the refusal has to
         // come later. The filler is 0xA5A5A5A5, then 0xA4A4A4A4 and so on, 40 words in all.
         for (uint32_t i = 0; i < 40; ++i) words.push_back(0xA5A5A5A5u ^ (i * 0x01010101u));
         return writeWords("garbage.spv", words);
     },
     Failure::NotSpirv, "invalid SPIR-V for Vulkan 1.1"},
    // The header: every word but the generator's has a value the format requires.
    {"header_only",
     [] {
         // Magic, version 1.3, generator and id bound, without the schema. At 16 bytes the file is
         // a whole number of words, so it is the header's length that is refused.
         return writeWords("header.spv", {0x07230203, 0x00010300, 0, 10});
     },
     Failure::NotSpirv, "4 words, shorter than the 5-word header"},
    {"schema_word_1", [] { return patchedVertex("schema.spv", 4, 1); }, Failure::NotSpirv,
     "header word 4, the schema, is 1, not 0"},
    {"version_1_4", [] { return patchedVertex("v14.spv", 1, 0x00010400); }, Failure::NotSpirv,
     "header word 1: version 1.4; Vulkan 1.1 takes SPIR-V 1.0 to 1.3"},
    {"version_2_0", [] { return patchedVertex("v20.spv", 1, 0x00020000); }, Failure::NotSpirv,
     "header word 1: version 2.0;"},
    {"version_with_reserved_byte", [] { return patchedVertex("v13x.spv", 1, 0x00010301); },
     Failure::NotSpirv, "the version, is 0x00010301, not of the form 0x00MMmm00"},
    {"id_bound_0", [] { return patchedVertex("bound0.spv", 3, 0); }, Failure::NotSpirv,
     "header word 3, the id bound, is 0"},
    {"id_bound_below_an_id", [] { return patchedVertex("bound5.spv", 3, 5); }, Failure::NotSpirv,
     "must be less than the ID bound '5'"},
    {"truncated_module",
     [] {
         auto words = readWords(kVertPath);
         // The first half keeps the header intact, so the header checks pass and the error is
         // found among the instructions.
         words.resize(words.size() / 2);
         return writeWords("truncated.spv", words);
     },
     Failure::NotSpirv, "error at instruction"},
    {"corrupted_word_count",
     [] {
         // An instruction's first word holds its length in words in the upper half and its opcode
         // in the lower half. For OpCapability with one operand, 0x00020011 becomes 0xFFFF0011.
         auto words = readWords(kVertPath);
         // The first instruction after the five-word header: keep its opcode, claim
         // far more words than the module holds.
         words[5] = (0xFFFFu << 16) | (words[5] & 0xFFFFu);
         return writeWords("wordcount.spv", words);
     },
     Failure::NotSpirv, "error at instruction"},
    {"zero_word_count",
     [] {
         auto words = readWords(kVertPath);
         // Clearing the upper half leaves an instruction of length 0, as 0x00020011 becomes
         // 0x00000011. A reader that steps forward by the length would stay on this word for ever,
         // so this case also checks that loading ends.
         words[5] &= 0xFFFFu;
         return writeWords("zerocount.spv", words);
     },
     Failure::NotSpirv, "error at instruction"},
    // Valid SPIR-V that the interface cannot serve.
    {"invalid_instruction",
     [] {
         // The sum adds two integers but has a float result. The assembler accepts that and the
         // validator does not, so the failure is NotSpirv and not Interface. Instructions are
         // counted from 1: OpCapability is the first, OpFunction the ninth, OpLabel the tenth and
         // OpFAdd the eleventh, the number in the expected log. Adding a line above the sum shifts
         // it.
         return assemble("fadd", R"(
               OpCapability Shader
               OpMemoryModel Logical GLSL450
               OpEntryPoint Vertex %main "main"
       %void = OpTypeVoid
         %fn = OpTypeFunction %void
      %float = OpTypeFloat 32
        %int = OpTypeInt 32 1
        %one = OpConstant %int 1
       %main = OpFunction %void None %fn
      %entry = OpLabel
        %sum = OpFAdd %float %one %one
               OpReturn
               OpFunctionEnd)");
     },
     Failure::NotSpirv,
     "error at instruction 11: Expected arithmetic operands to be of Result Type"},
    {"compute_stage",
     [] {
         return compile("compute", "comp",
                        "#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n");
     },
     Failure::Interface, "is a compute shader"},
    {"geometry_stage",
     [] {
         return compile("geometry", "geom",
                        "#version 450\nlayout(points) in;\n"
                        "layout(points, max_vertices = 1) out;\n"
                        "void main() { gl_Position = vec4(0.0); EmitVertex(); }\n");
     },
     Failure::Interface, "is a geometry shader"},
    {"float64_capability",
     [] {
         // The value depends on an input, so the compiler can't fold the double away and the
         // module has to declare Float64.
         return compile("double", "vert",
                        "#version 450\nlayout(location = 0) in vec3 position;\n"
                        "void main() { double d = double(position.x) * 2.0lf;\n"
                        "gl_Position = vec4(float(d)); }\n");
     },
     Failure::Interface, "declares the capability 10 (Float64), which is not served"},
    {"entry_point_not_main",
     [] {
         // The GLSL function must be called main, so the options do the renaming:
         // `--source-entrypoint` names the function in the source and `-e` the name written to the
         // module.
         return compile("entry", "vert", "#version 450\nvoid main() { gl_Position = vec4(0.0); }\n",
                        "-e start --source-entrypoint main");
     },
     Failure::Interface, "entry point is named 'start'; only 'main' is served"},
    {"two_entry_points",
     [] {
         // Both entry points are named main, which SPIR-V permits because their stages differ. The
         // name is therefore right for each, and their number is what gets refused. The execution
         // mode is there because Vulkan requires it of a fragment entry point.
         return assemble("two", R"(
               OpCapability Shader
               OpMemoryModel Logical GLSL450
               OpEntryPoint Vertex %vert "main"
               OpEntryPoint Fragment %frag "main"
               OpExecutionMode %frag OriginUpperLeft
       %void = OpTypeVoid
         %fn = OpTypeFunction %void
       %vert = OpFunction %void None %fn
          %a = OpLabel
               OpReturn
               OpFunctionEnd
       %frag = OpFunction %void None %fn
          %b = OpLabel
               OpReturn
               OpFunctionEnd)");
     },
     Failure::Interface, "declares 2 entry points; exactly one, named main, is served"},
    {"storage_buffer",
     [] {
         // The log gives the instance name first and the block's name in brackets, so the two
         // differ in case here to tell them apart.
         return vertex("ssbo", "layout(set = 0, binding = 2) buffer Big { vec4 v[]; } big;",
                       "gl_Position = big.v[0];");
     },
     Failure::Interface, "'big' (Big) is a storage buffer"},
    {"push_constants",
     [] {
         return vertex("push", "layout(push_constant) uniform Push { vec4 v; } push;",
                       "gl_Position = push.v;");
     },
     Failure::Interface, "'push' is a push constant block"},
    {"separate_image",
     [] {
         // Image and sampler sit at bindings 1 and 2, where a combined sampler would be served, so
         // their kind is refused and not their place.
         return fragment("separate",
                         "layout(set = 0, binding = 1) uniform texture2D image;\n"
                         "layout(set = 0, binding = 2) uniform sampler smp;\n"
                         "layout(location = 0) out vec4 colour;",
                         "colour = texture(sampler2D(image, smp), vec2(0.5));");
     },
     Failure::Interface, "'image' is a separate image; only combined sampler2D is served"},
    {"sampler_at_binding_9",
     [] {
         // Texture unit n is at binding n + 1, and units 0 to 7 are served, so binding 9 is the
         // first one past the end.
         return fragment("binding9",
                         "layout(set = 0, binding = 9) uniform sampler2D picture;\n"
                         "layout(location = 0) out vec4 colour;",
                         "colour = texture(picture, vec2(0.5));");
     },
     Failure::Interface, "sampler 'picture' is at set 0 binding 9"},
    {"sampler_in_set_1",
     [] {
         // Binding 1 would do in set 0; the set alone is wrong.
         return fragment("set1",
                         "layout(set = 1, binding = 1) uniform sampler2D picture;\n"
                         "layout(location = 0) out vec4 colour;",
                         "colour = texture(picture, vec2(0.5));");
     },
     Failure::Interface, "sampler 'picture' is at set 1 binding 1"},
    {"sampler_array",
     [] {
         // The array takes a single binding, 1, which is in range by itself, so the refusal has to
         // look at the type.
         return fragment("samplers",
                         "layout(set = 0, binding = 1) uniform sampler2D pictures[2];\n"
                         "layout(location = 0) out vec4 colour;",
                         "colour = texture(pictures[1], vec2(0.5));");
     },
     Failure::Interface, "'pictures' is an array of samplers"},
    {"integer_sampler",
     [] {
         return fragment("isampler",
                         "layout(set = 0, binding = 1) uniform isampler2D picture;\n"
                         "layout(location = 0) out vec4 colour;",
                         "colour = vec4(texture(picture, vec2(0.5)));");
     },
     Failure::Interface, "'picture' samples integers"},
    {"cube_sampler",
     [] {
         // This sampler returns floats like a served one and differs in its dimension, where the
         // case before differs in its component type.
         return fragment("cube",
                         "layout(set = 0, binding = 1) uniform samplerCube sky;\n"
                         "layout(location = 0) out vec4 colour;",
                         "colour = texture(sky, vec3(1.0));");
     },
     Failure::Interface, "'sky' is not a plain sampler2D"},
    {"integer_vertex_input",
     [] {
         return vertex("intin", "layout(location = 0) in ivec2 cell;",
                       "gl_Position = vec4(cell, 0.0, 1.0);");
     },
     Failure::Interface, "input 'cell' at location 0 is not of 32-bit float type"},
    {"matrix_vertex_input",
     [] {
         return vertex("matin", "layout(location = 0) in mat4 model;", "gl_Position = model[0];");
     },
     Failure::Interface, "input 'model' at location 0 is a matrix"},
    {"vertex_input_location_16",
     [] { return vertex("loc16", "layout(location = 16) in vec4 far;", "gl_Position = far;"); },
     Failure::Interface, "input 'far' at location 16 is beyond the last location, 15"},
    {"uniform_block_at_binding_3",
     [] {
         return vertex("ubo3", "layout(set = 0, binding = 3) uniform Data { vec4 v; } data;",
                       "gl_Position = data.v;");
     },
     Failure::Interface, "uniform block 'data' (Data) is at set 0 binding 3"},
    {"second_uniform_block",
     [] {
         // Block `a` is at binding 0, where other tests load a block without trouble, so the
         // complaint has to be about `b`.
         return vertex("ubo2",
                       "layout(set = 0, binding = 0) uniform A { vec4 v; } a;\n"
                       "layout(set = 0, binding = 2) uniform B { vec4 v; } b;",
                       "gl_Position = a.v + b.v;");
     },
     Failure::Interface, "is a second uniform block"},
    {"fragment_output_at_location_1",
     [] {
         return fragment("out1", "layout(location = 1) out vec4 colour;", "colour = vec4(1.0);");
     },
     Failure::Interface, "output 'colour' at location 1: the only colour output is at location 0"},
    {"fragment_output_vec3",
     [] {
         return fragment("out3", "layout(location = 0) out vec3 colour;", "colour = vec3(1.0);");
     },
     Failure::Interface, "has 3 components; the colour output is a vec4"},
    {"fragment_without_output", [] { return fragment("noout", "", ""); }, Failure::Interface,
     "declares no colour output"},
    // Beyond the device's limits: the least every device has, then lower ones given.
    {"clip_and_cull_distances_172",
     [] {
         // Both arrays break their own limit of 8 and, with 344 elements, the combined one; the
         // expected log is about the clip distances. The compiler lets them through because 172 is
         // under the 200, and 344 under the 400, that generousDistances sets.
         return perVertex("clip172", "float gl_ClipDistance[172];\nfloat gl_CullDistance[172];\n");
     },
     Failure::Interface,
     "output gl_ClipDistance has 172 elements, more than the device's maxClipDistances (8)"},
    {"cull_distances_9", [] { return perVertex("cull9", "float gl_CullDistance[9];\n"); },
     Failure::Interface,
     "gl_CullDistance has 9 elements, more than the device's maxCullDistances (8)"},
    {"clip_and_cull_distances_together",
     [] {
         // Neither array breaks its own limit of 8, but 5 + 4 = 9 breaks the combined one, so this
         // case reaches the check of the sum.
         return perVertex("clip5cull4", "float gl_ClipDistance[5];\nfloat gl_CullDistance[4];\n");
     },
     Failure::Interface,
     "gl_ClipDistance and gl_CullDistance have 9 elements together, more than the device's "
     "maxCombinedClipAndCullDistances (8)"},
    {"vertex_outputs_with_built_ins_over_64_components",
     [] {
         std::string body;
         // vec4s fills `body` as it builds the declarations, so it has to finish before `body` is
         // passed on. Put straight into the call below, the order of the two arguments would be
         // unspecified. The 16 outputs use 64 components, exactly the limit; the 7 built-in ones
         // make it 71.
         const std::string outputs = vec4s("out", 16, body, "write");
         return vertex("out16", outputs, body);
     },
     Failure::Interface,
     "outputs use 71 components (7 of them built-in), more than the device's "
     "maxVertexOutputComponents (64)"},
    {"fragment_inputs_with_built_ins_over_64_components",
     [] {
         // The first statement assigns `colour`, and the reads that vec4s appends then add to it.
         // It also uses both built-in inputs: gl_FragCoord with 4 components and gl_PointCoord
         // with 2. With 15 × 4 = 60 for the declared inputs that makes 66, though either group
         // alone would fit in 64.
         std::string body = "colour = gl_FragCoord + vec4(gl_PointCoord, 0.0, 0.0);\n";
         const std::string inputs = vec4s("in", 15, body, "read");
         return fragment("in15", inputs + "layout(location = 0) out vec4 colour;", body);
     },
     Failure::Interface,
     "inputs use 66 components (6 of them built-in), more than the device's "
     "maxFragmentInputComponents (64)"},
    {"data_block_over_the_uniform_range",
     [] {
         // A mat4 takes 64 bytes, so 256 of them fill the 16384 bytes exactly and the 257th brings
         // the block to 16448. Index 256 is that last matrix.
         return vertex("bigblock",
                       "layout(set = 0, binding = 0) uniform Data { mat4 m[257]; } data;",
                       "gl_Position = data.m[256][0];");
     },
     Failure::Interface,
     "the data block's 16448 bytes are more than the device's maxUniformBufferRange (16384)"},
    {"vertex_input_beyond_the_attributes",
     [] { return fs::path(kVertPath); },
     Failure::Interface,
     "input at location 2 is beyond the device's maxVertexInputAttributes (2)",
     {.maxVertexInputAttributes = 2}},
    {"vertex_output_beyond_the_locations",
     [] { return fs::path(kVertPath); },
     Failure::Interface,
     "output at location 1 is beyond the 1 locations of the device's maxVertexOutputComponents (4)",
     {.maxVertexOutputComponents = 4}},
    // The program's own vertex module: 3 components of its own and the 7 of the
    // gl_PerVertex glslang declares (position, point size, one clip and one cull distance).
    {"vertex_outputs_with_built_ins_over_the_given_components",
     [] { return fs::path(kVertPath); },
     Failure::Interface,
     "outputs use 10 components (7 of them built-in), more than the device's "
     "maxVertexOutputComponents (9)",
     {.maxVertexOutputComponents = 9}},
    {"fragment_input_beyond_the_locations",
     [] { return fs::path(kFragPath); },
     Failure::Interface,
     "input at location 1 is beyond the 1 locations of the device's maxFragmentInputComponents "
     "(7)",
     {.maxFragmentInputComponents = 7}},
    {"colour_output_beyond_the_attachments",
     [] { return fs::path(kFragPath); },
     Failure::Interface,
     "output at location 0 is beyond the device's maxFragmentOutputAttachments (0)",
     {.maxFragmentOutputAttachments = 0}},
    {"clip_distances_over_the_given_limit",
     [] { return fs::path(kVertPath); },
     Failure::Interface,
     "output gl_ClipDistance has 1 element, more than the device's maxClipDistances (0)",
     {.maxClipDistances = 0}},
};

INSTANTIATE_TEST_SUITE_P(Modules, RefusedModule, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<Refused>& param) {
                             // The case's name becomes the end of the test's name, so it can be
                             // picked out with a filter. GoogleTest takes only letters, digits and
                             // underscores here, and no name twice.
                             return std::string(param.param.name);
                         });

// Loads both modules with the default limits and compares the whole log, so a change to the
// shaders' interface or to the summary's wording has to be made here too.
TEST(ShaderModule, ProgramShadersPassWithTheirSummary) {
    const spirv::LoadedModule vert = spirv::loadModule(kVertPath.c_str());
    ASSERT_EQ(vert.failure, Failure::None) << vert.log;
    EXPECT_EQ(vert.log, kVertPath +
                            ": vertex shader, entry point main\n"
                            "  input 0: 3 floats\n"
                            "  input 1: 3 floats\n"
                            "  input 2: 2 floats\n"
                            "  output 0: 2 floats\n"
                            "  output 1: 1 float\n"
                            "  data block: binding 0, 144 bytes\n"
                            "  texture units: none");
    EXPECT_EQ(vert.info.stage, spirv::Stage::Vertex);
    EXPECT_EQ(vert.info.dataBlockSize, 144u);
    EXPECT_EQ(vert.info.textureUnits, 0u);
    // An accepted module hands back the words of the file unchanged, compared here with a separate
    // read of it.
    EXPECT_EQ(vert.words, readWords(kVertPath));

    const spirv::LoadedModule frag = spirv::loadModule(kFragPath.c_str());
    ASSERT_EQ(frag.failure, Failure::None) << frag.log;
    EXPECT_EQ(frag.log, kFragPath +
                            ": fragment shader, entry point main\n"
                            "  input 0: 2 floats\n"
                            "  input 1: 1 float\n"
                            "  output 0: 4 floats\n"
                            "  data block: none\n"
                            "  texture units: 0");
    EXPECT_EQ(frag.info.stage, spirv::Stage::Fragment);
    // An ASSERT, since the next line indexes the first output and must not run on an empty list.
    ASSERT_EQ(frag.info.outputs.size(), 1u);
    EXPECT_EQ(frag.info.outputs[0].components, 4u);
    // The units are a bit mask: 1 means bit 0, so unit 0, which the log above lists as "0". No
    // units at all would be 0, as for the vertex shader.
    EXPECT_EQ(frag.info.textureUnits, 1u);
}

// The words of the header the format leaves open: any generator, any version from
// 1.0 to the newest Vulkan 1.1 takes.
TEST(ShaderModule, HeaderWordsWithinTheFormatAreAccepted) {
    const struct {
        size_t index;
        uint32_t value;
    } cases[] = {{2, 0}, {2, 0xDEADBEEF}, {1, 0x00010000}, {1, 0x00010200}, {1, 0x00010300}};
    for (const auto& c : cases) {
        SCOPED_TRACE("word " + std::to_string(c.index) + " = " + std::to_string(c.value));
        // Read afresh for each case, so that one case's patch doesn't carry over into the next.
        std::vector<uint32_t> words = readWords(kVertPath);
        words[c.index] = c.value;
        // checkModule takes words already in memory; the name is just what the log calls them, and
        // no such file is written.
        const spirv::LoadedModule module = spirv::checkModule("header.spv", words);
        EXPECT_EQ(module.failure, Failure::None) << module.log;
    }
}

TEST(ShaderModule, DataBlockSizeIsTheDeclaredStd140Size) {
    // A mat4 takes 64 bytes and a vec4 16, so two matrices and a vector give 144. In the fourth
    // case `b` starts at 64 and its three floats end at 76, which is the size reported. In the
    // last, `c` fits right behind it at 76 and the block ends at 80.
    const struct {
        const char* members;
        uint64_t size;
    } cases[] = {
        {"mat4 a; mat4 b;", 128},
        {"mat4 a; mat4 b; vec4 c;", 144},
        {"mat4 a; mat4 b; vec4 c; vec4 d;", 160},
        // std140 rounds a vec3 up to 16 bytes only when a member follows it.
        {"mat4 a; vec3 b;", 76},
        {"mat4 a; vec3 b; float c;", 80},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        // The counter gives each block a file of its own. Every case has a matrix named `a`, which
        // the shared body reads.
        const fs::path path =
            vertex("block" + std::to_string(n++),
                   std::string("layout(std140, set = 0, binding = 0) uniform Data { ") + c.members +
                       " } data;",
                   "gl_Position = data.a[0];");
        const spirv::LoadedModule module = spirv::loadModule(path.c_str());
        ASSERT_EQ(module.failure, Failure::None) << module.log;
        EXPECT_EQ(module.info.dataBlockSize, c.size);
        EXPECT_NE(module.log.find("data block: binding 0, " + std::to_string(c.size) + " bytes"),
                  std::string::npos)
            << module.log;
    }
}

TEST(ShaderModule, SamplersAtEveryServedUnitAreReported) {
    std::string declarations = "layout(location = 0) out vec4 colour;\n";
    std::string body = "colour = vec4(0.0);\n";
    // The first, a middle and the last unit served, at bindings 1, 4 and 8. The gaps between them
    // show that the units come from the bindings and not from counting samplers.
    for (int unit : {0, 3, 7}) {
        const std::string name = "t" + std::to_string(unit);
        declarations += "layout(set = 0, binding = " + std::to_string(unit + 1) +
                        ") uniform sampler2D " + name + ";\n";
        body += "colour += texture(" + name + ", vec2(0.5));\n";
    }
    const fs::path path = fragment("units", declarations, body);
    const spirv::LoadedModule module = spirv::loadModule(path.c_str());
    ASSERT_EQ(module.failure, Failure::None) << module.log;
    // Bits 0, 3 and 7 give 1 + 8 + 128 = 137.
    EXPECT_EQ(module.info.textureUnits, (1u << 0) | (1u << 3) | (1u << 7));
    EXPECT_NE(module.log.find("texture units: 0, 3, 7"), std::string::npos) << module.log;
}

TEST(ShaderModule, CheckModuleRefusesBadWordsInMemory) {
    // No words at all count as a failure to read, the same as for an empty file. The magic number
    // alone is recognised but lacks the rest of its header, so it is NotSpirv.
    EXPECT_EQ(spirv::checkModule("mem.spv", {}).failure, Failure::FileRead);
    EXPECT_EQ(spirv::checkModule("mem.spv", {0x07230203}).failure, Failure::NotSpirv);
    const spirv::LoadedModule ok = spirv::checkModule("mem.spv", readWords(kVertPath));
    EXPECT_EQ(ok.failure, Failure::None) << ok.log;
    // rfind with position 0 can match at the very start and nowhere else, which makes this a test
    // that the log begins with the name given.
    EXPECT_EQ(ok.log.rfind("mem.spv: vertex shader", 0), 0u) << ok.log;
}

// Words of the real shaders changed at random (flipped bits, small values, other
// opcodes): each mutant is either accepted whole or refused with a log, and none
// crashes the validator or the reflection behind it (run under ASan as well).
TEST(ShaderModule, MutatedModulesNeverCrash) {
    // A fixed seed makes a failing mutant come up again in the next run, as long as the shaders
    // and the order of the draws below stay the same.
    std::mt19937 random(2024);
    for (const std::string& path : {kVertPath, kFragPath}) {
        const std::vector<uint32_t> original = readWords(path);
        for (int i = 0; i < 3000; ++i) {
            // Each mutant starts from the unchanged module, so the damage doesn't pile up over the
            // 3000 rounds.
            std::vector<uint32_t> words = original;
            // One to three changes; `n` is drawn once, when the loop starts. The same word may be
            // hit more than once.
            for (uint32_t k = 0, n = 1 + random() % 3; k < n; ++k) {
                // Index 0 is left out: with a damaged magic number the module would be turned away
                // at once and the code behind that check would go untested. The rest of the header
                // can be hit.
                uint32_t& word = words[1 + random() % (words.size() - 1)];
                switch (random() % 3) {
                    case 0: word ^= 1u << (random() % 32); break;
                    case 1: word = random() % 64; break;
                    // Keeps the upper half and puts a value from 0 to 399 in the lower one. On the
                    // first word of an instruction this changes the opcode and keeps the length,
                    // so the instructions after it still start where they did.
                    default: word = (word & 0xFFFF0000u) | (random() % 400); break;
                }
            }
            const spirv::LoadedModule module = spirv::checkModule("mutant.spv", words);
            if (module.failure == Failure::None) {
                // A mutant may still be valid, for example when a change hits the generator word.
                // It must then come back exactly as given, damage included.
                ASSERT_EQ(module.words, words);
            } else {
                // The assertions end the test at the first mutant that breaks a rule, instead of
                // reporting thousands.
                ASSERT_EQ(module.log.rfind("mutant.spv: ", 0), 0u) << module.log;
                ASSERT_TRUE(module.words.empty());
            }
        }
    }
}

// Removes the work directory once every test of this binary has run.
class CleanUp : public testing::Environment {
public:
    // The error code takes any failure to delete, where the overload without one would throw. A
    // directory that can't be removed therefore doesn't fail a run whose tests have passed.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(workDir(), ignored);
    }
};
// The initialiser registers the environment before main runs, which is the reason for having the
// constant. GoogleTest takes ownership of the object and deletes it, so nothing here may.
const auto* const kCleanUp = testing::AddGlobalTestEnvironment(new CleanUp);

}  // namespace
