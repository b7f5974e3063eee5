// exec inside the platform: the table of libraries, and how the window system posts
// messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "exec.h"

// One row of exec's table of libraries (libraries.cpp).
struct LibraryEntry {
    const char* name;
    uint16_t version;
    // Called on the first open; false means the service cannot start (the library
    // says why on stderr) and the open fails. Null: nothing to start.
    bool (*open)();
    // Called when the last opener closes it. Null: nothing to stop.
    void (*close)();
    // The interface handed out as "main", version 1.
    Interface* (*mainInterface)();
    // Called once for every row, in the table's order, at the first open of any
    // library: slow work whose order nobody can see may begin early (on a thread of
    // the library's own, which says nothing itself and leaves nothing that the
    // library's open, its close or the process's end does not wait for), and what the
    // library sets in the process's environment is set while no thread runs. Null:
    // nothing to begin.
    void (*prepare)() = nullptr;
    // Called for a prepared library that is not open when another library fails to
    // open or the last open library closes (the process may end next, and nothing that
    // prepare began may still run then): ends what prepare began. Null: nothing to end.
    void (*unprepare)() = nullptr;
    // A GPU library's: whether the device its contexts draw on is a GPU of its own
    // rather than the processor (a window then shows frames through its swapchain).
    // Null: the library draws nothing.
    bool (*drawsOnGpu)() = nullptr;
};

struct Library {
    const LibraryEntry* entry;
    uint32_t openCount;
    uint32_t interfaceCount;
};

namespace platform::exec {

// The most rows a table of libraries may have.
constexpr size_t maxLibraries = 16;

// The platform's libraries: the table OpenLibrary serves.
std::span<const LibraryEntry> platformLibraries();

// Serves `table` from now on instead (tests give libraries of their own); an empty
// span serves the platform's again. Every library of the table left behind must have
// been closed: its records go.
void useLibraries(std::span<const LibraryEntry> table);

// Whether an open library of the table draws on a GPU of its own (LibraryEntry).
bool drawsOnGpu();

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

// The quit signals (SIGINT, SIGTERM, SIGHUP), taken from the process's start
// (quit_signals.cpp). A request waits until the window system delivers it as close
// messages and then calls quitDelivered().
void takeQuitSignals();
bool quitRequested();
void quitDelivered();

// The window system turns its pending events into messages here. SetSignal and
// GetMsg call every registered pump first, so events that arrived since the last
// poll are never missed.
using EventPump = void (*)(void* context);
void addEventPump(EventPump pump, void* context);
void removeEventPump(EventPump pump, void* context);

}  // namespace platform::exec
