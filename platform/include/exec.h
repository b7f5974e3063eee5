// exec: libraries by name and version, their interfaces, message ports and signals.
#pragma once

#include <cstdint>

#include "tags.h"

// An open library. What stands behind it is the platform's own.
struct Library;

// The common head of every interface table. A library hands out its table as the
// interface "main", version 1; the program reaches each table through its global.
struct Interface {
    Library* library;
    const char* name;
    uint32_t version;
};

// A message as it travels between ports. `replyPort` takes it back after ReplyMsg.
struct MsgPort;
struct Message {
    Message* next;
    MsgPort* replyPort;
};

// A queue of messages in arrival order. Every message put on the port sets the
// signal `1u << signalBit` of the task.
struct MsgPort {
    uint32_t signalBit;
    Message* head;
    Message* tail;
};

struct ExecIFace : Interface {
    // The library's base, or null when it is missing or older than minVersion.
    Library* (*OpenLibrary)(const char* name, uint32_t minVersion);
    void (*CloseLibrary)(Library* library);
    // The named interface of an open library, or null.
    Interface* (*GetInterface)(Library* library, const char* name, uint32_t version,
                               const TagItem* tags);
    void (*DropInterface)(Interface* iface);
    // Sets the signals in `mask` to those of `newSignals` and returns all the task's
    // signals as they were before. Never waits. Window events that have arrived are
    // turned into messages first, so their signals are seen.
    uint32_t (*SetSignal)(uint32_t newSignals, uint32_t mask);
    // The oldest message on the port, or null when it is empty. Never waits.
    Message* (*GetMsg)(MsgPort* port);
    // Gives a message back to its sender; it must not be touched afterwards.
    void (*ReplyMsg)(Message* message);
};

// Provided before the program starts; never opened or closed by it.
extern ExecIFace* IExec;
