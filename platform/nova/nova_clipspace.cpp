// The SPIR-V rewrite of a vertex module's clip space depth.
#include "nova_clipspace.h"

#include <cstddef>

namespace platform::nova {
namespace {

// The SPIR-V numbers this rewrite reads and writes.
enum Op : uint32_t {
    OpEntryPoint = 15,
    OpTypeInt = 21,
    OpTypeFloat = 22,
    OpTypeVector = 23,
    OpTypePointer = 32,
    OpConstant = 43,
    OpFunction = 54,
    OpFunctionEnd = 56,
    OpVariable = 59,
    OpLoad = 61,
    OpStore = 62,
    OpAccessChain = 65,
    OpDecorate = 71,
    OpMemberDecorate = 72,
    OpCompositeExtract = 81,
    OpCompositeInsert = 82,
    OpFAdd = 129,
    OpFMul = 133,
    OpReturn = 253,
};
constexpr uint32_t kDecorationBuiltIn = 11;
constexpr uint32_t kBuiltInPosition = 0;
constexpr uint32_t kStorageOutput = 3;
constexpr uint32_t kModelVertex = 0;
constexpr uint32_t kHalf = 0x3f000000;  // 0.5f
// A SPIR-V module opens with five header words. The one at index 3 is the bound: every id in the
// module is smaller, so new ids are taken from there upwards.
constexpr size_t kHeaderWords = 5;
constexpr size_t kBoundWord = 3;

// The first word of an instruction holds its length in words, this one included, above its opcode:
// OpLoad with 4 words is 0x0004003d.
uint32_t instruction(uint32_t op, uint32_t count) { return count << 16 | op; }

}  // namespace

// Collects the ids it needs from the globals, declares what is lacking at their end, then copies
// the functions and puts the depth code before each OpReturn of the entry point. If a needed piece
// is absent, the words go back unchanged.
std::vector<uint32_t> remapClipDepth(std::vector<uint32_t> words) {
    if (words.size() <= kHeaderWords) return words;
    uint32_t entry = 0, positionVar = 0, block = 0, member = 0, blockVar = 0;
    uint32_t floatType = 0, vec4Type = 0, intType = 0, vec4Pointer = 0, blockPointer = 0;
    uint32_t memberConstant = 0, halfConstant = 0;
    size_t globalsEnd = 0;
    // Globals first: the entry point, the position, the types and constants the
    // remap needs. The module has been validated, so every count is in range.
    for (size_t at = kHeaderWords; at < words.size();) {
        const uint32_t op = words[at] & 0xffff;
        const uint32_t count = words[at] >> 16;
        const uint32_t* w = &words[at];
        // All annotations, types, constants and global variables stand before the first function,
        // so the search can end here, and new declarations go in at this spot.
        if (op == OpFunction) {
            globalsEnd = at;
            break;
        }
        if (op == OpEntryPoint && w[1] == kModelVertex) entry = w[2];
        // The position can be a variable of its own, decorated directly, or a member of an output
        // block, which the next test catches. The count is tested first because a decoration
        // without operands has no w[3].
        if (op == OpDecorate && count >= 4 && w[2] == kDecorationBuiltIn &&
            w[3] == kBuiltInPosition)
            positionVar = w[1];
        if (op == OpMemberDecorate && count >= 5 && w[3] == kDecorationBuiltIn &&
            w[4] == kBuiltInPosition) {
            // For a member decoration these are the struct type and the index of the member within
            // it.
            block = w[1];
            member = w[2];
        }
        if (op == OpTypeFloat && w[2] == 32) floatType = w[1];
        if (op == OpTypeInt && w[2] == 32 && w[3] == 1) intType = w[1];
        at += count;
    }
    // Types and constants come before what uses them, so a second pass finds those
    // that name the ones found above.
    for (size_t at = kHeaderWords; at < globalsEnd; at += words[at] >> 16) {
        const uint32_t op = words[at] & 0xffff;
        const uint32_t* w = &words[at];
        // One pass is enough for this chain, since the vector is declared before the pointer to
        // it, and the block's pointer before the variable of that type.
        if (op == OpTypeVector && w[2] == floatType && w[3] == 4) vec4Type = w[1];
        if (op == OpTypePointer && w[2] == kStorageOutput && vec4Type && w[3] == vec4Type)
            vec4Pointer = w[1];
        if (op == OpTypePointer && w[2] == kStorageOutput && block && w[3] == block)
            blockPointer = w[1];
        if (op == OpVariable && blockPointer && w[1] == blockPointer) blockVar = w[2];
        // An existing constant of the same value is reused, whatever the module uses it for; it
        // serves as the member index of the access chain.
        if (op == OpConstant && intType && w[1] == intType && w[3] == member) memberConstant = w[2];
        if (op == OpConstant && floatType && w[1] == floatType && w[3] == kHalf)
            halfConstant = w[2];
    }
    // A position variable of its own takes precedence; the block is used only without one.
    const bool inBlock = !positionVar && blockVar;
    if (!entry || !globalsEnd || !vec4Type || (!positionVar && !inBlock)) return words;

    uint32_t bound = words[kBoundWord];
    std::vector<uint32_t> added;
    // New declarations follow the order of their use, type before constant, because an id must be
    // declared before another global names it. The integer type is added only when absent, as
    // SPIR-V does not allow the same scalar type to be declared twice.
    if (inBlock && !intType) {
        intType = bound++;
        added.insert(added.end(), {instruction(OpTypeInt, 4), intType, 32, 1});
    }
    if (inBlock && !memberConstant) {
        memberConstant = bound++;
        added.insert(added.end(), {instruction(OpConstant, 4), intType, memberConstant, member});
    }
    if (!halfConstant) {
        halfConstant = bound++;
        added.insert(added.end(), {instruction(OpConstant, 4), floatType, halfConstant, kHalf});
    }
    if (inBlock && !vec4Pointer) {
        // The access chain into the block needs a result type: a pointer to a vec4 in output
        // storage. A position variable of its own already is such a pointer.
        vec4Pointer = bound++;
        added.insert(added.end(),
                     {instruction(OpTypePointer, 4), vec4Pointer, kStorageOutput, vec4Type});
    }

    std::vector<uint32_t> out(words.begin(),
                              words.begin() + static_cast<std::ptrdiff_t>(globalsEnd));
    out.insert(out.end(), added.begin(), added.end());
    bool inEntry = false;
    for (size_t at = globalsEnd; at < words.size();) {
        const uint32_t op = words[at] & 0xffff;
        const uint32_t count = words[at] >> 16;
        // Word 2 of OpFunction is the function's own id. Helper functions are passed over, because
        // a remap at their returns would come on top of the one at the end of the entry point.
        if (op == OpFunction) inEntry = words[at + 2] == entry;
        if (op == OpFunctionEnd) inEntry = false;
        // An entry point with early returns gets the code at each of them. Every insertion draws
        // fresh ids, as an id may be defined only once.
        if (op == OpReturn && inEntry) {
            uint32_t pointer = positionVar;
            if (inBlock) {
                pointer = bound++;
                out.insert(out.end(), {instruction(OpAccessChain, 5), vec4Pointer, pointer,
                                       blockVar, memberConstant});
            }
            const uint32_t position = bound++, z = bound++, w = bound++, sum = bound++,
                           half = bound++, moved = bound++;
            // Computes z = (z + w) * 0.5 and leaves x, y and w alone. With w = 2, z = -2 becomes
            // 0, z = 0 becomes 1 and z = 2 stays 2. OpCompositeInsert takes the new value first,
            // then the vector, then index 2.
            out.insert(out.end(), {instruction(OpLoad, 4),
                                   vec4Type,
                                   position,
                                   pointer,
                                   instruction(OpCompositeExtract, 5),
                                   floatType,
                                   z,
                                   position,
                                   2,
                                   instruction(OpCompositeExtract, 5),
                                   floatType,
                                   w,
                                   position,
                                   3,
                                   instruction(OpFAdd, 5),
                                   floatType,
                                   sum,
                                   z,
                                   w,
                                   instruction(OpFMul, 5),
                                   floatType,
                                   half,
                                   sum,
                                   halfConstant,
                                   instruction(OpCompositeInsert, 6),
                                   vec4Type,
                                   moved,
                                   half,
                                   position,
                                   2,
                                   instruction(OpStore, 3),
                                   pointer,
                                   moved});
        }
        // The original instruction follows the added code, so the OpReturn still ends its block.
        out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(at),
                   words.begin() + static_cast<std::ptrdiff_t>(at + count));
        at += count;
    }
    // The header must cover the new ids. From a bound of 50, with a position variable, no 0.5
    // constant and one return, the constant takes 50 and the code 51 to 56, so 57 is written.
    out[kBoundWord] = bound;
    return out;
}

}  // namespace platform::nova
