/*
 * Keeps three counters per stream: credit we may still send, credit the writer may still use on
 * us, and bytes read but not yet granted back.
 */
#include "standin/link/StreamFlow.h"

void StreamFlow::sent(size_t cost) {
    // The subtraction is clamped so the credit never wraps: a credit of 100 and a cost of 150
    // leave 0.
    sendCredit -= cost < sendCredit ? cost : sendCredit;
}

bool StreamFlow::granted(uint32_t bytes) {
    // kStreamWindow - sendCredit is the most a grant may add, so sendCredit never exceeds one
    // window.
    if (bytes > kStreamWindow - sendCredit) {
        return false;
    }
    sendCredit += bytes;
    return true;
}

bool StreamFlow::received(size_t cost) {
    if (cost > receiveCredit) {
        return false;
    }
    receiveCredit -= cost;
    return true;
}

uint32_t StreamFlow::consumed(size_t cost) {
    toGrant += cost;
    // For example, with kCreditStep at 32768, reading 20480 bytes and then 15360 returns 0 the
    // first time and 35840 the second.
    if (toGrant < kCreditStep) {
        return 0;
    }
    uint32_t grant = static_cast<uint32_t>(toGrant);
    receiveCredit += toGrant;
    toGrant = 0;
    return grant;
}
