// Reflection with SPIRV-Cross: the module's one entry point, its stage, and every
// resource it declares against the layout the GPU interface serves (shader_module.h).
#include <spirv_cross/spirv_cross_c.h>

#include <algorithm>
#include <string_view>

#include "module_checks.h"

namespace spirv::detail {
namespace {

// One SPIRV-Cross context for one module, released on every path.
class Reflection {
public:
    // The callback gets this object's address, so the object must stay where it was built for as
    // long as the context lives. If the context can't be created, context_ stays null and no
    // callback is set; reflect tests for that before any other call.
    Reflection() {
        if (spvc_context_create(&context_) != SPVC_SUCCESS) context_ = nullptr;
        if (context_) spvc_context_set_error_callback(context_, &Reflection::onError, this);
    }
    // Destroying the context also frees everything made from it: the parsed module, the compiler,
    // the resource lists and their names. Nothing obtained through SPIRV-Cross may be used after
    // this, so results leave as copies in ModuleInfo or in the text of a log.
    ~Reflection() {
        if (context_) spvc_context_destroy(context_);
    }
    // A copy would destroy the same context twice, and the callback would still write to the first
    // object.
    Reflection(const Reflection&) = delete;
    Reflection& operator=(const Reflection&) = delete;

    spvc_context context() const { return context_; }
    const std::string& lastError() const { return error_; }

private:
    // The text is copied, and a later message replaces an earlier one. A null message becomes an
    // empty text, since a std::string can't be assigned from null.
    static void onError(void* self, const char* message) {
        static_cast<Reflection*>(self)->error_ = message ? message : "";
    }
    spvc_context context_ = nullptr;
    std::string error_;
};

// For a failed parse this gives "reflection failed (parse): " and the library's message, or just
// "reflection failed (parse)" when the library reported none.
std::string reflectionFailure(const Reflection& reflection, const char* step) {
    std::string text = std::string("reflection failed (") + step + ")";
    if (!reflection.lastError().empty()) text += ": " + reflection.lastError();
    return text;
}

// Borrows the compiler and the Reflection, which must both outlive it. Meant for one run on a
// fresh ModuleInfo: the checks append to its lists and set bits in its texture units, so leftovers
// from another run would look like shared locations or bindings.
class InterfaceCheck {
public:
    InterfaceCheck(spvc_compiler compiler, const Reflection& reflection)
        : compiler_(compiler), reflection_(reflection) {}

    // Returns an empty text when the module fits, otherwise what does not.
    std::string run(ModuleInfo& info);

private:
    std::string reflectionError(const char* step) const {
        return reflectionFailure(reflection_, step);
    }
    // For a block SPIRV-Cross names the resource by its block type; the variable's
    // own name, when it has one, is what a reader finds in the GLSL source.
    std::string nameOf(const spvc_reflected_resource& resource) const {
        const char* variable = spvc_compiler_get_name(compiler_, resource.id);
        const std::string own = printable(variable);
        const std::string block = printable(resource.name);
        // A block type Data with the variable u reads 'u' (Data), and an input whose two names
        // agree is named once. A module stripped of its names falls through to the id, as in
        // "variable %12".
        if (!own.empty() && !block.empty() && own != block) return "'" + own + "' (" + block + ")";
        if (!own.empty()) return "'" + own + "'";
        if (!block.empty()) return "'" + block + "'";
        return "variable %" + std::to_string(resource.id);
    }
    // SPIRV-Cross reads a missing decoration as 0, which is also a valid location, set or binding.
    // Only this test tells the two apart, so a value from decoration() counts only once has() is
    // true.
    bool has(SpvId id, SpvDecoration decoration) const {
        return spvc_compiler_has_decoration(compiler_, id, decoration);
    }
    unsigned decoration(SpvId id, SpvDecoration which) const {
        return spvc_compiler_get_decoration(compiler_, id, which);
    }
    bool list(spvc_resources resources, spvc_resource_type type,
              const spvc_reflected_resource*& items, size_t& count) const {
        // Cleared first, so a failed query can't leave the previous list in the caller's
        // variables, which run reuses for each kind. The array belongs to the SPIRV-Cross context
        // and is not freed here.
        items = nullptr;
        count = 0;
        return spvc_resources_get_resource_list_for_type(resources, type, &items, &count) ==
               SPVC_SUCCESS;
    }
    std::string checkStageVariables(const spvc_reflected_resource* items, size_t count,
                                    const char* direction, Stage stage,
                                    std::vector<Variable>& out) const;
    std::string checkDataBlock(const spvc_reflected_resource* items, size_t count,
                               uint64_t& size) const;
    std::string checkSamplers(const spvc_reflected_resource* items, size_t count,
                              uint32_t& units) const;

    spvc_compiler compiler_;
    const Reflection& reflection_;
};

// Used for the refusal in run, which has already dealt with vertex and fragment by then. Models
// without a case of their own, compute kernels among them, share the default text.
const char* stageName(SpvExecutionModel model) {
    switch (model) {
        case SpvExecutionModelVertex: return "vertex";
        case SpvExecutionModelTessellationControl: return "tessellation control";
        case SpvExecutionModelTessellationEvaluation: return "tessellation evaluation";
        case SpvExecutionModelGeometry: return "geometry";
        case SpvExecutionModelFragment: return "fragment";
        case SpvExecutionModelGLCompute: return "compute";
        case SpvExecutionModelTaskNV: return "task";
        case SpvExecutionModelMeshNV: return "mesh";
        default: return "ray tracing or other";
    }
}

// Stops at the first problem, so a log names one fault at a time. The stage has to be settled
// before the inputs and outputs, whose rules depend on it. On a refusal info may be partly filled,
// and reflect then drops it.
std::string InterfaceCheck::run(ModuleInfo& info) {
    const spvc_entry_point* entries = nullptr;
    size_t entryCount = 0;
    if (spvc_compiler_get_entry_points(compiler_, &entries, &entryCount) != SPVC_SUCCESS)
        return reflectionError("entry points");
    // With exactly one entry point there is no choice to make: the compiler's default entry point
    // is the one checked here, and the resources listed below belong to it.
    if (entryCount != 1) {
        return "declares " + std::to_string(entryCount) +
               " entry points; exactly one, named main, is served";
    }
    const spvc_entry_point& entry = entries[0];
    const std::string entryName = printable(entry.name);
    // The null test must come first, as a string_view can't be built from null. The raw name is
    // compared rather than entryName, which was shortened and altered for display.
    if (!entry.name || std::string_view(entry.name) != "main") {
        return "entry point is named '" + entryName + "'; only 'main' is served";
    }
    if (entry.execution_model == SpvExecutionModelVertex) {
        info.stage = Stage::Vertex;
    } else if (entry.execution_model == SpvExecutionModelFragment) {
        info.stage = Stage::Fragment;
    } else {
        return std::string("is a ") + stageName(entry.execution_model) +
               " shader; only vertex and fragment shaders are served";
    }

    spvc_resources resources = nullptr;
    // This call lists what the module declares, whether or not its code uses it, so an unused
    // storage buffer is refused as well.
    if (spvc_compiler_create_shader_resources(compiler_, &resources) != SPVC_SUCCESS)
        return reflectionError("resources");

    // Kinds of resource the layout has no place for at all.
    static constexpr struct {
        spvc_resource_type type;
        // Completes the sentence that nameOf begins, as in "'cells' is a storage buffer, which is
        // not served".
        const char* what;
    } kRefused[] = {
        {SPVC_RESOURCE_TYPE_STORAGE_BUFFER, "a storage buffer, which is not served"},
        {SPVC_RESOURCE_TYPE_PUSH_CONSTANT, "a push constant block, which is not served"},
        {SPVC_RESOURCE_TYPE_STORAGE_IMAGE, "a storage image, which is not served"},
        {SPVC_RESOURCE_TYPE_SUBPASS_INPUT, "a subpass input, which is not served"},
        {SPVC_RESOURCE_TYPE_SEPARATE_IMAGE, "a separate image; only combined sampler2D is served"},
        {SPVC_RESOURCE_TYPE_SEPARATE_SAMPLERS,
         "a separate sampler; only combined sampler2D is served"},
        {SPVC_RESOURCE_TYPE_ATOMIC_COUNTER, "an atomic counter, which is not served"},
        {SPVC_RESOURCE_TYPE_ACCELERATION_STRUCTURE,
         "an acceleration structure, which is not served"},
        {SPVC_RESOURCE_TYPE_SHADER_RECORD_BUFFER, "a shader record buffer, which is not served"},
    };
    const spvc_reflected_resource* items = nullptr;
    size_t count = 0;
    // Only the first resource of the first kind found is reported, so the order of the table
    // decides which one a log names.
    for (const auto& refused : kRefused) {
        if (!list(resources, refused.type, items, count)) return reflectionError("resource list");
        if (count > 0) return nameOf(items[0]) + " is " + refused.what;
    }

    if (!list(resources, SPVC_RESOURCE_TYPE_STAGE_INPUT, items, count))
        return reflectionError("inputs");
    if (auto problem = checkStageVariables(items, count, "input", info.stage, info.inputs);
        !problem.empty())
        return problem;
    if (!list(resources, SPVC_RESOURCE_TYPE_STAGE_OUTPUT, items, count))
        return reflectionError("outputs");
    if (auto problem = checkStageVariables(items, count, "output", info.stage, info.outputs);
        !problem.empty())
        return problem;
    // Past this point a fragment module has exactly one output, a vec4 at location 0, since
    // checkStageVariables refuses any other. A vertex module may have none: gl_Position is a
    // built-in and isn't in this list.
    if (info.stage == Stage::Fragment && info.outputs.empty())
        return "declares no colour output; a vec4 at location 0 is expected";

    if (!list(resources, SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, items, count))
        return reflectionError("uniform blocks");
    // A module without a uniform block passes, and dataBlockSize keeps the value it had.
    if (auto problem = checkDataBlock(items, count, info.dataBlockSize); !problem.empty())
        return problem;

    if (!list(resources, SPVC_RESOURCE_TYPE_SAMPLED_IMAGE, items, count))
        return reflectionError("samplers");
    return checkSamplers(items, count, info.textureUnits);
}

// Vertex inputs and the values passed between the stages: float scalars or vectors
// at distinct locations below kMaxVertexInputs. The fragment stage's one output is the
// colour, a vec4 at location 0. Built-ins are in lists of their own and never reach here.
std::string InterfaceCheck::checkStageVariables(const spvc_reflected_resource* items, size_t count,
                                                const char* direction, Stage stage,
                                                std::vector<Variable>& out) const {
    // The direction is told by its text, so callers must pass exactly "input" or "output". A
    // fragment input is therefore held to the general rules, not to those of the colour.
    const bool colourOutput = stage == Stage::Fragment && std::string_view(direction) == "output";
    for (size_t i = 0; i < count; ++i) {
        const spvc_reflected_resource& item = items[i];
        const std::string name = std::string(direction) + " " + nameOf(item);
        if (!has(item.id, SpvDecorationLocation)) return name + " has no location";
        const unsigned location = decoration(item.id, SpvDecorationLocation);
        // An explicit component 0 is where a variable starts anyway, so it passes.
        if (has(item.id, SpvDecorationComponent) &&
            decoration(item.id, SpvDecorationComponent) != 0)
            return name + " is packed into a component of a location, which is not served";

        // type_id keeps the array dimensions of the variable, which the test on arrays below
        // needs.
        const spvc_type type = spvc_compiler_get_type_handle(compiler_, item.type_id);
        if (!type) return reflectionError("type");
        const spvc_basetype base = spvc_type_get_basetype(type);
        const unsigned components = spvc_type_get_vector_size(type);
        const unsigned columns = spvc_type_get_columns(type);
        const unsigned arrays = spvc_type_get_num_array_dimensions(type);
        const std::string at = " at location " + std::to_string(location);
        // A mat4 has vector size 4 and 4 columns, so the vector size alone would pass it off as a
        // vec4; a float or a vector has 1 column. Structs, integers and 16 or 64-bit floats fail
        // on the base type.
        if (arrays != 0)
            return name + at + " is an array; only float scalars and vectors are served";
        if (columns != 1)
            return name + at + " is a matrix; only float scalars and vectors are served";
        if (base != SPVC_BASETYPE_FP32) {
            return name + at +
                   " is not of 32-bit float type; only float scalars and vectors are served";
        }
        // A second colour output can't pass: at another location it fails here, and at location 0
        // it fails the test for shared locations below.
        if (colourOutput) {
            if (location != 0) return name + at + ": the only colour output is at location 0";
            if (components != 4) {
                return name + at + " has " + std::to_string(components) +
                       " components; the colour output is a vec4";
            }
        } else if (location >= kMaxVertexInputs) {
            return name + at + " is beyond the last location, " +
                   std::to_string(kMaxVertexInputs - 1);
        }
        // Comparing the first location is enough to find overlaps, because everything that gets
        // this far is a 32-bit scalar or vector and takes one location. The list stays short,
        // being bounded by the distinct locations allowed above.
        for (const Variable& seen : out) {
            if (seen.location == location) return name + at + " shares its location with another";
        }
        // A vec3 at location 2 is kept as {2, 3}. checkLimits later adds up these component counts
        // against the device's limits.
        out.push_back({location, components});
    }
    // The order no longer depends on how the module declares its variables. Locations are distinct
    // by now, so there are no ties to settle.
    std::sort(out.begin(), out.end(),
              [](const Variable& a, const Variable& b) { return a.location < b.location; });
    return {};
}

std::string InterfaceCheck::checkDataBlock(const spvc_reflected_resource* items, size_t count,
                                           uint64_t& size) const {
    if (count > 1) {
        return "uniform block " + nameOf(items[1]) +
               " is a second uniform block; only one, at set 0 binding 0, is served";
    }
    if (count == 0) return {};
    const spvc_reflected_resource& block = items[0];
    const std::string name = "uniform block " + nameOf(block);
    const unsigned set = decoration(block.id, SpvDecorationDescriptorSet);
    const unsigned binding = decoration(block.id, SpvDecorationBinding);
    // Must come before the comparison below: a block with neither decoration reads as set 0
    // binding 0 and would pass as correctly placed.
    if (!has(block.id, SpvDecorationDescriptorSet) || !has(block.id, SpvDecorationBinding))
        return name + " has no set or binding; set 0 binding 0 is expected";
    if (set != 0 || binding != 0) {
        return name + " is at set " + std::to_string(set) + " binding " + std::to_string(binding) +
               "; the data block is served at set 0 binding 0 only";
    }
    const spvc_type variableType = spvc_compiler_get_type_handle(compiler_, block.type_id);
    if (!variableType) return reflectionError("type");
    if (spvc_type_get_num_array_dimensions(variableType) != 0)
        return name + " is an array of blocks; one block is served";
    // Two types are needed: type_id above shows whether the block is an array, while base_type_id
    // is the struct itself, whose members give the size.
    const spvc_type structType = spvc_compiler_get_type_handle(compiler_, block.base_type_id);
    if (!structType) return reflectionError("type");
    size_t bytes = 0;
    // The size runs to the end of the last member, without padding after it: a mat4 at offset 0
    // and a float at offset 64 give 68 bytes.
    if (spvc_compiler_get_declared_struct_size(compiler_, structType, &bytes) != SPVC_SUCCESS)
        return reflectionError("block size");
    if (bytes == 0) return name + " is empty";
    // Written only once the block has passed every test here; checkLimits compares it with
    // maxUniformBufferRange.
    size = bytes;
    return {};
}

// Sets one bit in units for each sampler accepted. A module without samplers passes and leaves
// units as it was.
std::string InterfaceCheck::checkSamplers(const spvc_reflected_resource* items, size_t count,
                                          uint32_t& units) const {
    for (size_t i = 0; i < count; ++i) {
        const spvc_reflected_resource& item = items[i];
        const std::string name = "sampler " + nameOf(item);
        if (!has(item.id, SpvDecorationDescriptorSet) || !has(item.id, SpvDecorationBinding))
            return name + " has no set or binding";
        const unsigned set = decoration(item.id, SpvDecorationDescriptorSet);
        const unsigned binding = decoration(item.id, SpvDecorationBinding);
        // Binding 0 is the data block's, so samplers start at 1. This range must be checked before
        // the shift below, where binding 0 would give a negative count.
        if (set != 0 || binding < 1 || binding > kMaxTextureUnits) {
            return name + " is at set " + std::to_string(set) + " binding " +
                   std::to_string(binding) + "; samplers are served at set 0 bindings 1 to " +
                   std::to_string(kMaxTextureUnits);
        }
        const spvc_type type = spvc_compiler_get_type_handle(compiler_, item.type_id);
        if (!type) return reflectionError("type");
        // An array of samplers takes a single binding for several textures, which one bit in units
        // couldn't express.
        if (spvc_type_get_num_array_dimensions(type) != 0)
            return name + " is an array of samplers; one sampler per binding is served";
        if (spvc_type_get_image_dimension(type) != SpvDim2D || spvc_type_get_image_arrayed(type) ||
            spvc_type_get_image_multisampled(type) || spvc_type_get_image_is_depth(type)) {
            return name +
                   " is not a plain sampler2D (1D, 3D, cube, array, multisampled or "
                   "shadow samplers are not served)";
        }
        // The image type holds the id of the type its samples have: float for sampler2D, int for
        // isampler2D, uint for usampler2D. The last two are refused.
        const spvc_type sampled =
            spvc_compiler_get_type_handle(compiler_, spvc_type_get_image_sampled_type(type));
        if (!sampled) return reflectionError("type");
        if (spvc_type_get_basetype(sampled) != SPVC_BASETYPE_FP32)
            return name + " samples integers; only float samplers are served";
        // Binding 1 is bit 0 and binding 3 is bit 2, so samplers at bindings 1 and 3 leave units
        // at 5. A bit already set means two samplers share a binding.
        const uint32_t bit = 1u << (binding - 1);
        if (units & bit)
            return name + " shares binding " + std::to_string(binding) + " with another";
        units |= bit;
    }
    return {};
}

}  // namespace

// Takes the words by value, so a caller that is done with them can move them in. They reach the
// result only on success; a refusal carries a failure and a log.
LoadedModule reflect(const char* path, std::vector<uint32_t> words) {
    Reflection reflection;
    if (!reflection.context())
        return failed(Failure::Interface, prefixed(path, "reflection could not start"));
    // Reads the context's last message, so it is called straight after the step that failed,
    // before another call can replace the text.
    auto cross = [&](const char* step) {
        return failed(Failure::Interface, prefixed(path, reflectionFailure(reflection, step)));
    };

    spvc_parsed_ir ir = nullptr;
    if (spvc_context_parse_spirv(reflection.context(), words.data(), words.size(), &ir) !=
        SPVC_SUCCESS)
        return cross("parse");
    spvc_compiler compiler = nullptr;
    // No backend is chosen because nothing is translated to a shading language; the compiler only
    // answers questions. It takes over the parsed module, so ir must not be used after this call.
    if (spvc_context_create_compiler(reflection.context(), SPVC_BACKEND_NONE, ir,
                                     SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &compiler) != SPVC_SUCCESS)
        return cross("compiler");

    LoadedModule result;
    // Declared after reflection and so destroyed before it, which keeps the reference it holds
    // valid throughout.
    InterfaceCheck check(compiler, reflection);
    if (std::string problem = check.run(result.info); !problem.empty())
        return failed(Failure::Interface, prefixed(path, problem));
    // Moved last, once parsing and all the checks are done, so the words aren't copied and the
    // ones returned are the ones checked.
    result.words = std::move(words);
    return result;
}

}  // namespace spirv::detail
