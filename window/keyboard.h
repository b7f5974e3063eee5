// Keys: a release of Esc ends the program, a release of a cursor key turns the view.
#pragma once

#include <cstdint>

#include "kazmath.h"
#include "libraries.h"

// The turn of one cursor key release: the float nearest to 1/72 radian.
extern const float turnStep;

// Translates one raw key message and hands it to the matching handler; *quit takes
// the handler's result. A translation that does not fit leaves *quit as it was.
void handleRawKeyMessage(const IntuiMessage* message, Bool16* quit, kmMat4* viewMatrix);

// A key that translates to one character. True when the program is to end.
Bool16 handleVanillaKey(uint16_t key, uint16_t qualifier, Bool16 keyDown);

// Any other key. Turns viewMatrix for a released cursor key; always false.
Bool16 handleRawKey(uint16_t code, uint16_t qualifier, void* address, const char* keyBuffer,
                    int32_t count, Bool16 keyDown, kmMat4* viewMatrix);
