// What every object handed out as `Object*` begins with: the routine that answers
// its methods (IDoMethod).
#pragma once

#include <cstdint>

struct Object {
    uintptr_t (*dispatch)(Object* self, const uintptr_t* msg);
};
