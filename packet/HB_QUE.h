// The hand-over point between the user-interface thread and a TCP worker: a
// bounded first-in-first-out ring of 30 fixed slots, one tunnel packet each,
// guarded by its own mutex. The queue never looks into a packet; a consumer
// learns a packet's length from its header.
#pragma once

#include "packet/packet.h" // QUE_ENTRY_SIZE: a slot holds the largest packet

#include <atomic>
#include <memory>
#include <mutex>

#define QUE_ENTRY_MAX 30

class HB_QUE {
  public:
    // slots: how many packets it holds at most (QUE_ENTRY_MAX by default).
    explicit HB_QUE(int slots = QUE_ENTRY_MAX);
    ~HB_QUE();
    HB_QUE(const HB_QUE&) = delete;
    HB_QUE& operator=(const HB_QUE&) = delete;

    void reset();                            // empties the queue
    int enque(const void* packet, int size); // 1 stored, 0 refused (too big or full)
    int deque(void* out); // copies one whole slot (QUE_ENTRY_SIZE bytes) out; 0 when empty
    int deque(void* out, int* size); // the same, and tells how many bytes enque stored
    int isNotFull() const;           // advisory: may be stale by the time the caller acts
    int freeEntries() const;         // advisory as well
    int isEmpty() const;             // advisory as well
    int capacity() const { return slots; }

  private:
    char className[8];
    int slots; // 1..QUE_ENTRY_MAX
    // Written only under the mutex; atomic so that the lock-free advisory
    // readers on the other thread see whole, current values.
    std::atomic<int> count;
    std::atomic<int> writeIndex;
    std::atomic<int> readIndex;
    // slots packets, allocated once; not cleared, as no reader takes a slot's
    // bytes past its packet's length for data.
    std::unique_ptr<unsigned char[]> buffer;
    int lengths[QUE_ENTRY_MAX]; // bytes stored in each slot
    std::mutex mutex;
};
