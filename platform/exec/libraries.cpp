// exec's table of the platform's libraries: every library OpenLibrary can find,
// with the version it is and the calls that start it, stop it and hand out its
// interface. A library is in the program when it has a row here; nothing registers
// itself. The rows are prepared in this order: intuition's before nova's.
#include <iterator>

#include "datatypes_internal.h"
#include "exec_internal.h"
#include "graphics_internal.h"
#include "intuition_internal.h"
#include "keymap_internal.h"
#include "nova_internal.h"

namespace platform::exec {
namespace {

// Each library hands out its own table type; exec knows them by their common head.
template <auto tableOf>
Interface* mainOf() {
    return tableOf();
}

constexpr LibraryEntry kLibraries[] = {
    {"graphics.library", 54, nullptr, nullptr, &mainOf<&graphics::interface>},
    {"intuition.library", 54, &intuition::openLibrary, &intuition::closeLibrary,
     &mainOf<&intuition::interface>, &intuition::prepareLibrary},
    {"keymap.library", 54, nullptr, nullptr, &mainOf<&keymap::interface>},
    {"datatypes.library", 45, nullptr, nullptr, &mainOf<&datatypes::interface>},
    {"Warp3DNova.library", 1, &nova::openLibrary, &nova::closeLibrary, &mainOf<&nova::interface>,
     &nova::prepareLibrary, &nova::unprepareLibrary, &nova::drawsOnGpu},
};

static_assert(std::size(kLibraries) <= maxLibraries);

}  // namespace

std::span<const LibraryEntry> platformLibraries() { return kLibraries; }

}  // namespace platform::exec
