/*
 * A bounded ring of fixed-size slots. enque copies a packet into the slot at writeIndex and
 * records its length, and deque copies out the slot at readIndex. count tells full from empty,
 * because the two indexes are equal in both cases. Every change happens under the mutex, while the
 * advisory queries read the atomics without it.
 */
#include "packet/HB_QUE.h"

#include "common/diag.h"
#include "common/text.h"

#include <cstring>

// Clamps the slot count so it always matches lengths' bounds: 0 becomes 1 and 50 becomes 30.
// buffer is sized from slots, which is declared, and so initialized, before buffer.
HB_QUE::HB_QUE(int slotCount)
    : slots(slotCount < 1 ? 1 : (slotCount > QUE_ENTRY_MAX ? QUE_ENTRY_MAX : slotCount)), count(0),
      writeIndex(0), readIndex(0),
      buffer(new unsigned char[static_cast<size_t>(slots) * QUE_ENTRY_SIZE]) {
    copyText(className, "HB_QUE");
    memset(lengths, 0, sizeof lengths);
    reset();
}

HB_QUE::~HB_QUE() = default;

void HB_QUE::reset() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        count = 0;
        writeIndex = 0;
        readIndex = 0;
    }
    diagPrintf("RESET QUE\n");
}

int HB_QUE::enque(const void* packet, int size) {
    // A size of 0 is accepted and stores an empty packet.
    if (size > QUE_ENTRY_SIZE || size < 0) {
        diagPrintf("ENQENTRY DATA_SIZE_OVER:size=%d\n", size);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (count >= slots) {
            // Refused rather than overwriting the oldest: the caller decides.
            diagPrintf("ENQUE ENTRY_OVER\n");
            return 0;
        }
        int slot = writeIndex;
        memcpy(buffer.get() + static_cast<size_t>(slot) * QUE_ENTRY_SIZE, packet,
               static_cast<size_t>(size));
        lengths[slot] = size;
        // With 30 slots, slot 29 wraps to 0.
        writeIndex = (slot + 1) % slots;
        ++count;
    }
    return 1;
}

int HB_QUE::deque(void* out) {
    int size;
    // The stored length is read and then dropped.
    return deque(out, &size);
}

int HB_QUE::deque(void* out, int* size) {
    std::lock_guard<std::mutex> lock(mutex);
    if (count == 0)
        return 0;
    int slot = readIndex;
    // The whole slot is copied whatever length was stored, so out must hold QUE_ENTRY_SIZE bytes.
    // Bytes past the length are left over from earlier packets.
    memcpy(out, buffer.get() + static_cast<size_t>(slot) * QUE_ENTRY_SIZE, QUE_ENTRY_SIZE);
    *size = lengths[slot];
    readIndex = (slot + 1) % slots;
    --count;
    return 1;
}

int HB_QUE::isNotFull() const {
    return count < slots ? 1 : 0;
}

int HB_QUE::freeEntries() const {
    return slots - count;
}

int HB_QUE::isEmpty() const {
    return count == 0 ? 1 : 0;
}
