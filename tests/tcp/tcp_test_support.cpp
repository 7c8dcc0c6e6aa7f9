/*
 * Helpers for driving a TCP worker from a test, playing both the tunnel stream and the local peer.
 * Packets are built and read through PacketHeader. takePacket and putPacket poll the worker's
 * queues with waitUntil, so every wait has a bound. TestClient is a blocking loopback client with
 * 10 s socket timeouts. EchoService serves all its connections from one select thread.
 * processHandleCount walks the system handle table to count this process's handles for leak
 * checks.
 */
#include "tests/tcp/tcp_test_support.h"

#include "packet/packet.h"

#include <ws2tcpip.h>

#include <cstring>
#include <utility>

namespace {

// inet_addr takes a dotted IPv4 text; the port is cut to 16 bits by the cast.
sockaddr_in loopback(const char* address, int port) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = inet_addr(address);
    return a;
}

} // namespace

// The slot is sized for a whole queue entry because deque copies a full entry. It is then trimmed
// to the header's length, which is clamped so a corrupt header cannot grow the vector past the
// entry.
Bytes takePacket(HB_QUE& queue, int timeoutMs) {
    Bytes slot(QUE_ENTRY_SIZE);
    if (!waitUntil([&] { return queue.deque(slot.data()) == 1; }, timeoutMs))
        return Bytes();
    size_t length = PacketHeader::read(slot.data()).length();
    if (length > slot.size())
        length = slot.size();
    slot.resize(length);
    return slot;
}

Bytes dataPacket(int port, const Bytes& payload) {
    // Zero-filled, so header fields this function does not set go out as zero bytes, and the
    // payload follows the header directly.
    Bytes packet(PACKET_HEADER_SIZE + payload.size(), 0);
    PacketHeader header;
    header.dataSize = static_cast<uint16_t>(payload.size());
    header.port = static_cast<uint16_t>(port);
    header.kind = KIND_DATA;
    header.write(packet.data());
    std::copy(payload.begin(), payload.end(), packet.begin() + PACKET_HEADER_SIZE);
    return packet;
}

Bytes controlPacket(int port, int code) {
    Bytes packet(PACKET_HEADER_SIZE, 0);
    PacketHeader header;
    header.port = static_cast<uint16_t>(port);
    header.kind = KIND_CONNECTION;
    header.code = static_cast<uint16_t>(code);
    header.write(packet.data());
    return packet;
}

// Reads the header, changes only dataSize, and writes it back, so the port, kind and code are
// kept.
void claimDataSize(Bytes* packet, unsigned dataSize) {
    PacketHeader header = PacketHeader::read(packet->data());
    header.dataSize = static_cast<uint16_t>(dataSize);
    header.write(packet->data());
}

// The fallbacks 999 and 0 let a short or empty packet, such as takePacket's result after a
// timeout, fail the tests' comparisons instead of reading past the end.
unsigned packetKind(const Bytes& p) {
    return p.size() >= PACKET_HEADER_SIZE ? PacketHeader::read(p.data()).kind : 999;
}
unsigned packetCode(const Bytes& p) {
    return p.size() >= PACKET_HEADER_SIZE ? PacketHeader::read(p.data()).code : 999;
}
unsigned packetPort(const Bytes& p) {
    return p.size() >= PACKET_HEADER_SIZE ? PacketHeader::read(p.data()).port : 0;
}

Bytes packetPayload(const Bytes& p) {
    if (p.size() < PACKET_HEADER_SIZE)
        return Bytes();
    return Bytes(p.begin() + PACKET_HEADER_SIZE, p.end());
}

bool putPacket(HB_QUE& queue, const Bytes& packet, int timeoutMs) {
    return waitUntil(
        [&] {
            // enque is tried only when the queue reports room; a full queue is retried every 5 ms
            // until timeoutMs.
            return queue.isNotFull() && queue.enque(packet.data(), static_cast<int>(packet.size()));
        },
        timeoutMs);
}

Bytes patternBytes(size_t size, uint32_t seed) {
    Bytes bytes(size);
    // The +1 keeps the state non-zero for seed 0 (x = 1); shift-and-xor steps on a zero state
    // would stay zero and give only zero bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Each byte is the low 8 bits of the state after its step, so the same size and seed
        // always give the same bytes.
        bytes[i] = static_cast<unsigned char>(x);
    }
    return bytes;
}

bool TestClient::connectTo(const char* address, int port) {
    socket_.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    // Both timeouts bound every blocking send and recv on this socket to 10 s, so a silent worker
    // fails receiveExact instead of hanging the test.
    DWORD timeout = 10000;
    setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof timeout);
    setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof timeout);
    sockaddr_in a = loopback(address, port);
    if (connect(socket_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == SOCKET_ERROR) {
        // Closing on failure leaves get() without a socket, so later calls fail instead of using a
        // half-made connection.
        close();
        return false;
    }
    return true;
}

bool TestClient::sendAll(const Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take fewer bytes than asked, so the loop resumes at the offset reached; 0 or an
        // error ends it with false.
        int n = send(socket_.get(), reinterpret_cast<const char*>(bytes.data()) + sent,
                     static_cast<int>(bytes.size() - sent), 0);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool TestClient::receiveExact(size_t size, Bytes* out) {
    out->assign(size, 0);
    size_t got = 0;
    while (got < size) {
        // A timeout, a close (0) or an error all return false, and out keeps the bytes read so far
        // with zeros behind them.
        int n = recv(socket_.get(), reinterpret_cast<char*>(out->data()) + got,
                     static_cast<int>(size - got), 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool TestClient::waitClosed(int timeoutMs) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_.get(), &readable);
    // Milliseconds split into seconds and microseconds: 2500 ms gives {2, 500000}.
    timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (select(0, &readable, nullptr, nullptr, &tv) != 1)
        return false;
    char byte;
    int n = recv(socket_.get(), &byte, 1, 0);
    // 0 is an orderly close and any error except the receive timeout is a reset. If a data byte
    // arrives instead, it is consumed and the result is false.
    return n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAETIMEDOUT);
}

bool TestClient::staysQuiet(int quietMs) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_.get(), &readable);
    timeval tv = {quietMs / 1000, (quietMs % 1000) * 1000};
    // A close within quietMs also makes the socket readable, so staysQuiet is then false.
    return select(0, &readable, nullptr, nullptr, &tv) == 0;
}

EchoService::EchoService(bool closeAtOnce) : closeAtOnce_(closeAtOnce) {
    listen_.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    // Listening starts before the thread, so a connect right after construction waits in the
    // backlog; port_ is 0 when bind fails.
    port_ = bindLoopbackPort(listen_.get());
    ::listen(listen_.get(), SOMAXCONN);
    thread_ = std::thread([this] { run(); });
}

EchoService::~EchoService() {
    // run() sees the flag within one 20 ms select timeout; the client sockets close when run
    // returns, and the listening socket closes as a member after the join.
    stop_ = true;
    thread_.join();
}

// One thread serves every connection with select, so a new connection is
// accepted while older ones are still open.
void EchoService::run() {
    std::vector<ScopedSocket> clients;
    std::vector<char> buffer(65536);
    while (!stop_) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listen_.get(), &readable);
        for (const ScopedSocket& c : clients)
            FD_SET(c.get(), &readable);
        timeval tv = {0, 20000};
        if (select(0, &readable, nullptr, nullptr, &tv) <= 0)
            continue;
        if (FD_ISSET(listen_.get(), &readable)) {
            ScopedSocket c(accept(listen_.get(), nullptr, nullptr));
            if (c.valid()) {
                ++accepted_;
                // The cap keeps the client sockets plus the listening socket within winsock's
                // default FD_SETSIZE of 64; connections past it are counted as accepted and closed
                // at once.
                if (closeAtOnce_ || clients.size() >= 60) {
                    c.reset();
                    ++closed_;
                } else {
                    clients.push_back(std::move(c));
                }
            }
        }
        for (size_t i = 0; i < clients.size();) {
            SOCKET c = clients[i].get();
            if (FD_ISSET(c, &readable)) {
                // One read then an echo of all of it; 0 (peer closed) or an error closes the
                // connection.
                int n = recv(c, buffer.data(), static_cast<int>(buffer.size()), 0);
                bool ok = n > 0;
                for (int sent = 0; ok && sent < n;) {
                    int m = send(c, buffer.data() + sent, n - sent, 0);
                    ok = m > 0;
                    sent += m;
                }
                if (!ok) {
                    clients[i].reset();
                    ++closed_;
                    // i is not advanced after the erase, because the next client has moved into
                    // slot i.
                    clients.erase(clients.begin() + static_cast<long>(i));
                    continue;
                }
            }
            ++i;
        }
    }
}

// Counted from the system's handle table, which lists sockets too (the
// process's own handle count is not kept by every Windows implementation).
unsigned long processHandleCount() {
    // Mirrors one entry of the system handle table as returned for the handle-information class
    // below.
    struct Entry {
        ULONG processId;
        UCHAR objectType;
        UCHAR flags;
        USHORT handle;
        PVOID object;
        ACCESS_MASK access;
    };
    struct Table {
        ULONG count;
        Entry entries[1];
    };
    using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    const ULONG kSystemHandleInformation = 16;
    const LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004L);
    Query query = reinterpret_cast<Query>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation"));
    if (!query)
        return 0;
    std::vector<char> buffer(1 << 20);
    ULONG returned = 0;
    LONG status;
    // The buffer starts at 1 MiB and doubles while the call reports it too small, up to 256 MiB;
    // any other failure makes the count 0.
    while ((status = query(kSystemHandleInformation, buffer.data(),
                           static_cast<ULONG>(buffer.size()), &returned)) == kInfoLengthMismatch &&
           buffer.size() < (256u << 20))
        buffer.resize(buffer.size() * 2);
    if (status != 0)
        return 0;
    const Table* table = reinterpret_cast<const Table*>(buffer.data());
    unsigned long count = 0;
    // Counts handles of every type held by this process, sockets among them.
    for (ULONG i = 0; i < table->count; ++i)
        if (table->entries[i].processId == GetCurrentProcessId())
            ++count;
    return count;
}
