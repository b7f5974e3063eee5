// exec: libraries by name from the table in libraries.cpp, their interfaces, message
// ports and the task's signals. Everything here runs on the program's one thread.
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "exec_internal.h"
#include "hooks.h"
#include "report.h"

namespace platform::exec {
namespace {

// One record per row of the table being served. The records never move while that
// table is served, so a Library* stays valid; they are plain data with no destructor,
// so libraries closed from an exit handler still find them.
struct Registry {
    std::span<const LibraryEntry> table;
    Library records[maxLibraries]{};
    bool made = false;
};
constinit Registry served;

void serve(std::span<const LibraryEntry> table) {
    if (table.size() > maxLibraries) {
        report<Report::EXEC_TABLE_TOO_LONG>(table.size(), maxLibraries);
        table = table.first(maxLibraries);
    }
    served.table = table;
    for (size_t i = 0; i < table.size(); ++i) served.records[i] = Library{&table[i], 0, 0};
    served.made = true;
}

std::span<Library> records() {
    if (!served.made) serve(platformLibraries());
    return std::span<Library>(served.records, served.table.size());
}

}  // namespace

bool drawsOnGpu() {
    for (const Library& record : records()) {
        if (record.openCount && record.entry->drawsOnGpu && record.entry->drawsOnGpu()) return true;
    }
    return false;
}

namespace {

Library* findRecord(const Library* library) {
    for (Library& record : records()) {
        if (&record == library) return &record;
    }
    return nullptr;
}

// Blocks of 256 KiB and more get mappings of their own, given back to the system when
// they are freed; glibc would otherwise raise that threshold to the largest block the
// Vulkan loader frees while it looks for drivers, and the set-up's passing blocks would
// stay resident in the heap. Not lower: the processor driver's device takes and frees a
// block just under it many times while it is made. Measured: bench/choices.md. Set
// before any other thread runs.
void keepLargeBlocksMapped() { mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

uint32_t taskSignals = 0;
uint32_t allocatedSignals = 0;

struct PumpSlot {
    EventPump pump;
    void* context;
};
// A fixed table: pumping never allocates. One slot per open window is plenty.
constexpr int kMaxPumps = 32;
PumpSlot pumps[kMaxPumps];
int pumpCount = 0;
bool pumping = false;

void runPumps() {
    // A pump that polls a port itself must not start the pumps again.
    if (pumping) return;
    pumping = true;
    for (int i = 0; i < pumpCount; ++i) pumps[i].pump(pumps[i].context);
    pumping = false;
}

// Ends what was prepared for every library that is not open.
void endPreparations() {
    for (Library& record : records()) {
        if (record.openCount == 0 && record.entry->unprepare) record.entry->unprepare();
    }
}

Library* openLibrary(const char* name, uint32_t minVersion) {
    const Fault fault = enter("OpenLibrary", [&] {
        return std::string(name ? name : "(null)") + " " + std::to_string(minVersion);
    });
    if (fault != Fault::None || !name) return nullptr;
    static bool prepared = false;
    if (!prepared) {
        prepared = true;
        keepLargeBlocksMapped();
        for (Library& record : records()) {
            if (record.entry->prepare) record.entry->prepare();
        }
    }
    for (Library& record : records()) {
        const LibraryEntry* entry = record.entry;
        if (std::strcmp(entry->name, name) != 0) continue;
        if (entry->version < minVersion) return nullptr;
        if (record.openCount == 0 && entry->open && !entry->open()) {
            endPreparations();
            return nullptr;
        }
        ++record.openCount;
        return &record;
    }
    return nullptr;
}

void closeLibrary(Library* library) {
    enterRelease("CloseLibrary", [&] { return std::string(library ? library->entry->name : "(null)"); });
    Library* record = findRecord(library);
    if (!record || record->openCount == 0) return;
    if (--record->openCount == 0 && record->entry->close) record->entry->close();
    for (const Library& other : records()) {
        if (other.openCount > 0) return;
    }
    endPreparations();
}

Interface* getInterface(Library* library, const char* name, uint32_t version,
                        const TagItem* /*tags: none are understood*/) {
    const Fault fault = enter("GetInterface", [&] {
        return std::string(library ? library->entry->name : "(null)") + " " +
               (name ? name : "(null)") + " " + std::to_string(version);
    });
    if (fault != Fault::None) return nullptr;
    Library* record = findRecord(library);
    if (!record || record->openCount == 0 || !name) return nullptr;
    if (std::strcmp(name, "main") != 0 || version != 1) return nullptr;
    Interface* iface = record->entry->mainInterface();
    if (!iface) return nullptr;
    iface->library = record;
    ++record->interfaceCount;
    return iface;
}

void dropInterface(Interface* iface) {
    enterRelease("DropInterface", [&] {
        return std::string(iface && iface->library ? iface->library->entry->name : "(null)");
    });
    if (!iface) return;
    Library* record = findRecord(iface->library);
    if (record && record->interfaceCount > 0) --record->interfaceCount;
}

uint32_t setSignal(uint32_t newSignals, uint32_t mask) {
    enter("SetSignal");
    runPumps();
    const uint32_t old = taskSignals;
    taskSignals = (old & ~mask) | (newSignals & mask);
    return old;
}

Message* getMsg(MsgPort* port) {
    enter("GetMsg");
    if (!port) return nullptr;
    runPumps();
    Message* message = port->head;
    if (!message) return nullptr;
    port->head = message->next;
    if (!port->head) port->tail = nullptr;
    message->next = nullptr;
    // The port's signal stays as it is: the program clears it with SetSignal.
    return message;
}

void replyMsg(Message* message) {
    enter("ReplyMsg");
    if (!message) return;
    message->next = nullptr;
    if (message->replyPort) putMsg(message->replyPort, message);
}

}  // namespace

void useLibraries(std::span<const LibraryEntry> table) {
    serve(table.empty() ? platformLibraries() : table);
}

int allocSignal() {
    for (int bit = 0; bit < 32; ++bit) {
        const uint32_t mask = 1u << bit;
        if (!(allocatedSignals & mask)) {
            allocatedSignals |= mask;
            taskSignals &= ~mask;
            return bit;
        }
    }
    return -1;
}

void freeSignal(int bit) {
    if (bit < 0 || bit > 31) return;
    allocatedSignals &= ~(1u << bit);
    taskSignals &= ~(1u << bit);
}

void signal(uint32_t mask) { taskSignals |= mask; }

void initPort(MsgPort* port, uint32_t signalBit) {
    port->signalBit = signalBit;
    port->head = nullptr;
    port->tail = nullptr;
}

void putMsg(MsgPort* port, Message* message) {
    message->next = nullptr;
    if (port->tail) {
        port->tail->next = message;
    } else {
        port->head = message;
    }
    port->tail = message;
    if (port->signalBit < 32) signal(1u << port->signalBit);
}

void addEventPump(EventPump pump, void* context) {
    if (pumpCount == kMaxPumps) {
        report<Report::EXEC_TOO_MANY_PUMPS>(kMaxPumps);
        return;
    }
    pumps[pumpCount++] = PumpSlot{pump, context};
}

void removeEventPump(EventPump pump, void* context) {
    for (int i = 0; i < pumpCount; ++i) {
        if (pumps[i].pump == pump && pumps[i].context == context) {
            for (int j = i + 1; j < pumpCount; ++j) pumps[j - 1] = pumps[j];
            --pumpCount;
            return;
        }
    }
}

namespace {
// Built at compile time, so the table exists before any static object of the
// program or of the libraries runs.
constinit ExecIFace execTable = {
    {nullptr, "main", 1},    noThrow<&openLibrary>, noThrow<&closeLibrary>, noThrow<&getInterface>,
    noThrow<&dropInterface>, noThrow<&setSignal>,   noThrow<&getMsg>,       noThrow<&replyMsg>,
};
}  // namespace

}  // namespace platform::exec

constinit ExecIFace* IExec = &platform::exec::execTable;
