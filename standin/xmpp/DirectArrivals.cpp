#include "standin/xmpp/DirectArrivals.h"

#include "common/diag.h"

namespace {

// A client of ours sends its greeting and request at once; one that has not
// within this time is not waited for.
constexpr DWORD kArrivalMs = 5000;
// Arrivals at once: our offers are few, and a stranger's connections must
// not pile up while one is open.
constexpr size_t kMaxArrivals = 16;

} // namespace

DirectArrivals::DirectArrivals(Wanted wanted, Paired paired, NotSocks notSocks)
    : wanted(std::move(wanted)), paired(std::move(paired)), notSocks(std::move(notSocks)) {}

void DirectArrivals::take(SOCKET sock, const std::string& address, HWND window, UINT message) {
    if (arrivals.size() >= kMaxArrivals) {
        arrivals.erase(arrivals.begin()); // the oldest makes room, as unproved links do
    }
    auto arrival = std::make_unique<Arrival>();
    arrival->sock.reset(sock);
    arrival->address = address;
    arrival->started = GetTickCount();
    if (WSAAsyncSelect(sock, window, message, FD_READ | FD_CLOSE) != 0) {
        return; // closed with the arrival
    }
    arrivals.push_back(std::move(arrival));
}

bool DirectArrivals::onSocketEvent(SOCKET sock, long event) {
    for (auto& arrival : arrivals) {
        if (!arrival->settled && arrival->sock.get() == sock) {
            read(*arrival);
            if (!arrival->settled && event == FD_CLOSE) {
                arrival->settled = true;
            }
            reap();
            return true;
        }
    }
    return false;
}

void DirectArrivals::read(Arrival& arrival) {
    char chunk[512];
    int got = 0;
    while (!arrival.settled && (got = recv(arrival.sock.get(), chunk, sizeof chunk, 0)) > 0) {
        std::string answer = arrival.answer.received(chunk, static_cast<size_t>(got));
        if (!answer.empty()) {
            send(arrival.sock.get(), answer.data(), static_cast<int>(answer.size()), 0);
        }
        if (arrival.answer.step() == Socks5Answer::Step::Named ||
            arrival.answer.step() == Socks5Answer::Step::Failed) {
            settle(arrival);
        }
    }
    if (got == 0 || (got < 0 && WSAGetLastError() != WSAEWOULDBLOCK)) {
        arrival.settled = true;
    }
}

void DirectArrivals::settle(Arrival& arrival) {
    arrival.settled = true;
    if (arrival.answer.notSocks()) {
        notSocks(arrival.sock.release(), arrival.address, arrival.answer.surplus());
        return;
    }
    if (arrival.answer.step() != Socks5Answer::Step::Named) {
        diagPrintf("xmpp: a SOCKS5 client at %.100s: %.300s\n", arrival.address.c_str(),
                   arrival.answer.error().c_str());
        return;
    }
    std::string name = arrival.answer.name();
    bool waited = wanted(name);
    // Answered before the hand-over, so the client hears yes before any
    // byte of the link.
    std::string answer = waited ? arrival.answer.accept() : arrival.answer.refuse();
    send(arrival.sock.get(), answer.data(), static_cast<int>(answer.size()), 0);
    if (!waited) {
        diagPrintf("xmpp: a SOCKS5 client at %.100s asked for a bytestream nobody waits for\n",
                   arrival.address.c_str());
        return;
    }
    paired(name, arrival.sock.release(), arrival.answer.surplus());
}

void DirectArrivals::tick(DWORD now) {
    for (auto& arrival : arrivals) {
        arrival->settled = arrival->settled || now - arrival->started > kArrivalMs;
    }
    reap();
}

void DirectArrivals::reap() {
    for (size_t i = 0; i < arrivals.size();) {
        if (arrivals[i]->settled) {
            arrivals.erase(arrivals.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}
