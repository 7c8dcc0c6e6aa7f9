/*
 * Exercises HB_QUE, a bounded first-in-first-out queue of fixed-size slots reused in a ring. enque
 * stores a packet with its length and returns 1, or returns 0 when the queue is full or the size
 * is out of range. deque copies out the oldest packet and can report its stored length. The tests
 * fill, drain and refill past the end of the ring to check order across the wrap, and check that
 * reset empties the queue. One producer thread also runs against one consumer to check order and
 * contents under concurrent use.
 */
#include "packet/HB_QUE.h"

#include "tests/support/diag_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// A packet of the given size whose bytes all carry its number.
std::vector<unsigned char> numbered(int number, size_t size) {
    return std::vector<unsigned char>(size, static_cast<unsigned char>(number));
}

// Returns the number carried by the oldest packet, read from its first byte, or -1 when deque
// reports an empty queue. The buffer is one full slot long, the most a packet can occupy.
int dequeNumber(HB_QUE& queue) {
    std::vector<unsigned char> out(QUE_ENTRY_SIZE, 0);
    if (!queue.deque(out.data()))
        return -1;
    return out[0];
}

} // namespace

TEST(Que, FillsToThirtyRefusesTheThirtyFirstAndWraps) {
    HB_QUE queue;
    for (int i = 0; i < QUE_ENTRY_MAX; ++i)
        ASSERT_EQ(1, queue.enque(numbered(i, 40).data(), 40)) << i;
    // With QUE_ENTRY_MAX slots taken, both fullness queries report no room. The next enque is
    // refused with the full-queue diagnostic, and packet 99 never appears among the later deques.
    EXPECT_EQ(0, queue.isNotFull());
    EXPECT_EQ(0, queue.freeEntries());
    {
        DiagCapture capture;
        EXPECT_EQ(0, queue.enque(numbered(99, 40).data(), 40));
        EXPECT_EQ("ENQUE ENTRY_OVER\n", capture.text());
    }
    // Ten out, ten in: the new ones land in slots 0..9 after slot 29.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(i, dequeNumber(queue));
    for (int i = 30; i < 40; ++i)
        ASSERT_EQ(1, queue.enque(numbered(i, 40).data(), 40));
    for (int i = 10; i < 40; ++i)
        EXPECT_EQ(i, dequeNumber(queue)) << "order across the wrap";
    EXPECT_EQ(-1, dequeNumber(queue));
    EXPECT_EQ(QUE_ENTRY_MAX, queue.freeEntries());
}

// A connection of a stream that carries many has smaller queues: the same
// rules at its own size, and never past the classic one.
TEST(Que, AQueueOfFewerSlotsFillsToThemAndWraps) {
    // Slot counts above QUE_ENTRY_MAX are clamped to it, as the 35-slot case shows. Three laps
    // with one or seven slots move the read and write positions around the ring more than once.
    // Numbers lap * 40 + i stay at or below 109, so they fit in one byte.
    for (int slots : {1, 7, QUE_ENTRY_MAX, QUE_ENTRY_MAX + 5}) {
        HB_QUE queue(slots);
        const int capacity = slots > QUE_ENTRY_MAX ? QUE_ENTRY_MAX : slots;
        EXPECT_EQ(capacity, queue.capacity());
        EXPECT_EQ(1, queue.isEmpty());
        for (int lap = 0; lap < 3; ++lap) {
            for (int i = 0; i < capacity; ++i)
                ASSERT_EQ(1, queue.enque(numbered(lap * 40 + i, 40).data(), 40)) << slots;
            EXPECT_EQ(0, queue.isNotFull()) << slots;
            EXPECT_EQ(0, queue.enque(numbered(99, 40).data(), 40)) << slots;
            for (int i = 0; i < capacity; ++i)
                ASSERT_EQ(lap * 40 + i, dequeNumber(queue)) << slots;
            EXPECT_EQ(1, queue.isEmpty()) << slots;
        }
    }
}

TEST(Que, TellsTheStoredLengthOfEachPacket) {
    HB_QUE queue;
    std::vector<unsigned char> out(QUE_ENTRY_SIZE);
    // Each enque reads size bytes from a source buffer one full slot long, so even the
    // QUE_ENTRY_SIZE case stays inside it. A zero-length packet is accepted like any other.
    for (int size : {40, QUE_ENTRY_SIZE, 0, 1234})
        ASSERT_EQ(1, queue.enque(numbered(1, QUE_ENTRY_SIZE).data(), size));
    for (int size : {40, QUE_ENTRY_SIZE, 0, 1234}) {
        int stored = -1;
        // The second argument receives the size that was given to enque, in the same first-in
        // order.
        ASSERT_EQ(1, queue.deque(out.data(), &stored));
        EXPECT_EQ(size, stored);
    }
}

TEST(Que, SlotSizeIsTheLimitWhateverTheFillLevel) {
    HB_QUE queue;
    std::vector<unsigned char> big(QUE_ENTRY_SIZE + 1, 7);
    EXPECT_EQ(1, queue.enque(big.data(), QUE_ENTRY_SIZE));
    DiagCapture capture;
    // A size of exactly QUE_ENTRY_SIZE fits. One byte more is refused with a diagnostic that
    // carries the refused size, and a negative size is refused too, so only the first packet
    // occupies a slot.
    EXPECT_EQ(0, queue.enque(big.data(), QUE_ENTRY_SIZE + 1));
    EXPECT_EQ("ENQENTRY DATA_SIZE_OVER:size=30977\n", capture.text());
    EXPECT_EQ(0, queue.enque(big.data(), -1));
    EXPECT_EQ(QUE_ENTRY_MAX - 1, queue.freeEntries());
}

TEST(Que, EmptyDequeLeavesTheBufferAlone) {
    HB_QUE queue;
    std::vector<unsigned char> out(QUE_ENTRY_SIZE, 0x55);
    // An empty queue returns 0 and leaves every byte of the output buffer at its 0x55 fill.
    EXPECT_EQ(0, queue.deque(out.data()));
    EXPECT_EQ(std::vector<unsigned char>(QUE_ENTRY_SIZE, 0x55), out);
}

// Thirty enque/deque pairs bring the write position back to slot 0. The 10-byte packet overwrites
// only the start of the slot, and deque still hands back byte 10 from the earlier 100-byte packet.
// Readers must therefore take a packet's length from its contents or from the stored size, not
// from the copied buffer.
TEST(Que, ShortPacketKeepsTheSlotsOlderBytesAfterItsEnd) {
    HB_QUE queue;
    for (int i = 0; i < QUE_ENTRY_MAX; ++i) {
        queue.enque(numbered(1, 100).data(), 100);
        dequeNumber(queue);
    }
    // Slot 0 again, now with a shorter packet.
    queue.enque(numbered(2, 10).data(), 10);
    std::vector<unsigned char> out(QUE_ENTRY_SIZE, 0);
    ASSERT_EQ(1, queue.deque(out.data()));
    EXPECT_EQ(2, out[9]);
    EXPECT_EQ(1, out[10]);
}

TEST(Que, ResetEmptiesWhateverWasHeld) {
    HB_QUE queue;
    for (int i = 0; i < 17; ++i)
        queue.enque(numbered(i, 40).data(), 40);
    DiagCapture capture;
    // reset drops the seventeen held packets at once, prints its diagnostic, and leaves the queue
    // as usable as a new one.
    queue.reset();
    EXPECT_EQ("RESET QUE\n", capture.text());
    EXPECT_EQ(QUE_ENTRY_MAX, queue.freeEntries());
    EXPECT_EQ(1, queue.isNotFull());
    EXPECT_EQ(-1, dequeNumber(queue));
    queue.enque(numbered(5, 40).data(), 40);
    EXPECT_EQ(5, dequeNumber(queue));
}

// One producer and one consumer share the queue with no other locking. Each packet carries its
// number in bytes 0–3, the first four bytes of its size in bytes 4–7, and n + i in payload byte i.
// Sizes 8 + (n * 131) % 3000 run from 8 to 3007; for example, n = 22 gives 8 + 2882 = 2890 and n =
// 23 gives 8 + 13 = 21.
TEST(Que, TwoThreadsMoveThousandsOfPacketsInOrder) {
    HB_QUE queue;
    const int total = 20000;
    std::atomic<int> refused{0};
    std::thread producer([&] {
        std::vector<unsigned char> packet(QUE_ENTRY_SIZE);
        for (int n = 0; n < total; ++n) {
            // Sizes vary so that short packets follow long ones in the same slot.
            size_t size = 8 + static_cast<size_t>(n * 131) % 3000;
            memcpy(packet.data(), &n, sizeof n);
            memcpy(packet.data() + 4, &size, 4);
            for (size_t i = 8; i < size; ++i)
                packet[i] = static_cast<unsigned char>(n + i);
            // With one producer, room seen here cannot vanish before enque.
            while (!queue.isNotFull())
                std::this_thread::yield();
            // Counts enque refusals, which the wait on isNotFull above is meant to rule out. The
            // counter is atomic because the producer thread writes it.
            if (!queue.enque(packet.data(), static_cast<int>(size)))
                ++refused;
        }
    });
    std::vector<unsigned char> out(QUE_ENTRY_SIZE);
    int expected = 0;
    int corrupt = 0;
    while (expected < total) {
        // freeEntries is read while the producer is writing and must still stay within
        // 0..QUE_ENTRY_MAX.
        int free = queue.freeEntries();
        ASSERT_GE(free, 0);
        ASSERT_LE(free, QUE_ENTRY_MAX);
        if (!queue.deque(out.data())) {
            std::this_thread::yield();
            continue;
        }
        int n;
        unsigned size = 0;
        memcpy(&n, out.data(), sizeof n);
        memcpy(&size, out.data() + 4, 4);
        // A lost, doubled or reordered packet breaks this match and ends the test at once.
        ASSERT_EQ(expected, n) << "lost or reordered";
        for (size_t i = 8; i < size; ++i)
            if (out[i] != static_cast<unsigned char>(n + i))
                ++corrupt;
        ++expected;
    }
    // Joining first ensures that refused holds the producer's full count before it is checked.
    producer.join();
    EXPECT_EQ(0, corrupt);
    EXPECT_EQ(0, refused.load());
    EXPECT_EQ(-1, dequeNumber(queue));
}
