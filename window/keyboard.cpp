#include "keyboard.h"

#include <bit>
#include <cstdio>

const float turnStep = std::bit_cast<float>(0x3C638E39u);

void handleRawKeyMessage(const IntuiMessage* message, Bool16* quit, kmMat4* viewMatrix) {
    const Bool16 keyDown = (message->Code & IECODE_UP_PREFIX) == 0;
    // A release translates like the press of the same key.
    InputEvent event{};
    event.nextEvent = nullptr;
    event.ie_Class = IECLASS_RAWKEY;
    event.ie_SubClass = 0;
    event.ie_Code = static_cast<uint16_t>(message->Code & ~IECODE_UP_PREFIX);
    event.ie_Qualifier = message->Qualifier;
    event.ie_EventAddress = message->IAddress;

    // Room for 9 bytes, of which the translation may fill 8; never terminated.
    char keyBuffer[9]{};
    const int16_t count = IKeymap->MapRawKey(&event, keyBuffer, 8, nullptr);
    if (count < 0) {
        printf("ERROR: Buffer overflow when calling MapRawKey()");
        return;
    }
    if (count == 1) {
        *quit =
            handleVanillaKey(static_cast<unsigned char>(keyBuffer[0]), message->Qualifier, keyDown);
    } else {
        *quit = handleRawKey(message->Code, message->Qualifier, message->IAddress, keyBuffer, count,
                             keyDown, viewMatrix);
    }
}

Bool16 handleVanillaKey(uint16_t key, uint16_t /*qualifier*/, Bool16 keyDown) {
    if (keyDown) return false;
    return key == 0x1B;
}

Bool16 handleRawKey(uint16_t /*code*/, uint16_t /*qualifier*/, void* /*address*/,
                    const char* keyBuffer, int32_t count, Bool16 keyDown, kmMat4* viewMatrix) {
    if (keyDown) return false;
    // Cursor keys arrive as CSI (0x9B) followed by A, B, C or D.
    if (count != 2 || static_cast<unsigned char>(keyBuffer[0]) != 0x9B) return false;
    kmMat4 rotation;
    switch (keyBuffer[1]) {
        case 'A': kmMat4RotationX(&rotation, turnStep); break;   // up
        case 'B': kmMat4RotationX(&rotation, -turnStep); break;  // down
        case 'C': kmMat4RotationY(&rotation, -turnStep); break;  // right
        case 'D': kmMat4RotationY(&rotation, turnStep); break;   // left
        default: return false;
    }
    // The turn acts before the camera translation already in viewMatrix.
    kmMat4Multiply(viewMatrix, viewMatrix, &rotation);
    return false;
}
