// Test helpers for the TCP layer: a local TCP client, a local echo service,
// and the two halves of a stand-in for the tunnel stream (taking packets out
// of a worker's outQueue, putting packets into its inQueue). Every wait is
// bounded, so a broken worker fails a test instead of hanging it.
#pragma once

#include "common/Owners.h"
#include "tcp/HB_SOCKETTCP.h"
#include "tests/support/loopback_port.h"

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<unsigned char>;

// Waits up to timeoutMs for pred() to hold, polling every 5 ms.
template <typename Pred> bool waitUntil(Pred pred, int timeoutMs = 5000) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (pred())
            return true;
        Sleep(5);
    }
    return pred();
}

// The next packet of the queue (only its headerSize + dataSize bytes), or an
// empty vector when none came within timeoutMs.
Bytes takePacket(HB_QUE& queue, int timeoutMs = 5000);
Bytes dataPacket(int port, const Bytes& payload);
Bytes controlPacket(int port, int code);
// Rewrites the header's dataSize, whatever the packet carries: a peer that lies.
void claimDataSize(Bytes* packet, unsigned dataSize);
unsigned packetKind(const Bytes& packet);
unsigned packetCode(const Bytes& packet);
unsigned packetPort(const Bytes& packet);
Bytes packetPayload(const Bytes& packet);
// Stores a packet, waiting for room as the stream would.
bool putPacket(HB_QUE& queue, const Bytes& packet, int timeoutMs = 5000);

// Deterministic test bytes.
Bytes patternBytes(size_t size, uint32_t seed);

// A blocking TCP client with receive and send timeouts.
class TestClient {
  public:
    bool connectTo(const char* address, int port); // false when refused
    bool sendAll(const Bytes& bytes);
    bool receiveExact(size_t size, Bytes* out); // false on close, error or timeout
    // True when the other end closed (or reset) the connection within timeoutMs.
    bool waitClosed(int timeoutMs = 5000);
    // True when nothing arrives and the connection stays open for quietMs.
    bool staysQuiet(int quietMs);
    void close() { socket_.reset(); }
    SOCKET get() const { return socket_.get(); }

  private:
    ScopedSocket socket_;
};

// A local service on 127.0.0.1 that echoes every byte of every connection,
// or, with closeAtOnce, closes each connection as soon as it is accepted.
class EchoService {
  public:
    explicit EchoService(bool closeAtOnce = false);
    ~EchoService();
    int port() const { return port_; }
    int accepted() const { return accepted_; }
    int closed() const { return closed_; }
    int open() const { return accepted_ - closed_; }

  private:
    void run();
    ScopedSocket listen_;
    int port_ = 0;
    bool closeAtOnce_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

// Handles of the process, for leak checks.
unsigned long processHandleCount();
