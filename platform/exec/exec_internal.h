// exec inside the platform: how the libraries are registered and how the window
// system posts messages.
#pragma once

#include <cstdint>

#include "exec.h"

// One library of the platform, as exec knows it.
struct LibraryDef {
    const char* name;
    uint16_t version;
    // Called on the first open; false means the service cannot start (the library
    // says why on stderr) and the open fails.
    bool (*open)();
    // Called when the last opener closes it.
    void (*close)();
    // The interface handed out as "main", version 1.
    Interface* mainInterface;
};

struct Library {
    const LibraryDef* def;
    uint32_t openCount;
    uint32_t interfaceCount;
};

namespace platform::exec {

// Called from a static object in each library's own source, so that linking a
// library in is all it takes for OpenLibrary to find it.
void registerLibrary(const LibraryDef* library);

// A signal bit the task does not use yet, or -1 when all 32 are taken.
int allocSignal();
void freeSignal(int bit);
// Sets signals of the task.
void signal(uint32_t mask);

// A port with this signal bit (or any above 31) sets no signal: it only collects
// what is put on it, like the reply port of a pool of messages.
constexpr uint32_t noSignal = 32;

// Sets up an empty port with the given signal bit.
void initPort(MsgPort* port, uint32_t signalBit);
// Appends a message to the port and sets the port's signal.
void putMsg(MsgPort* port, Message* message);

// The window system turns its pending events into messages here. SetSignal and
// GetMsg call every registered pump first, so events that arrived since the last
// poll are never missed.
using EventPump = void (*)(void* context);
void addEventPump(EventPump pump, void* context);
void removeEventPump(EventPump pump, void* context);

}  // namespace platform::exec
