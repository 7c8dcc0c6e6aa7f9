// Who may start a handshake, and how many guesses at a contact's secret that
// costs. Every wrong proof is a guess, so they are rationed:
//  - an address that has proved a contact's secret before (or the address
//    the contact is configured at) is "known" for that contact and keeps a
//    back-off of its own after wrong proofs, so nobody elsewhere can lock
//    the genuine peer out of its usual address;
//  - every other address is a stranger, and all strangers share one small
//    budget per contact that refills slowly: more addresses (or more
//    resources of one account) never buy more guesses;
//  - one handshake at a time per contact and address, reserved when its
//    Hello arrives, so parallel connections cannot test guesses at once;
//  - our own dials back off per contact after a wrong proof.
// It also keeps the small table of connections that have proved nothing yet
// and says which one makes room for a newcomer. Every table is bounded by
// the configuration or by a constant, and none forgets a live penalty to
// make room. Runs on the hub's thread; times are GetTickCount() values.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

class Admission {
  public:
    // A connection, named by whatever its owner can tell apart (the hub uses
    // the link session's address in memory).
    using Slot = const void*;

    static constexpr size_t kMaxUnproved = 16;
    static constexpr size_t kMaxUnprovedPerAddress = 4;
    static constexpr unsigned kStrangerGuesses = 4;
    static constexpr DWORD kStrangerRefillMs = 60000;
    static constexpr size_t kKnownPerContact = 8;
    static constexpr DWORD kFirstBackoffMs = 1000;
    static constexpr DWORD kLongestBackoffMs = 60000;
    // The failures of a quiet address are forgotten after this long.
    static constexpr DWORD kForgetFailuresMs = 10 * 60000;

    // contacts: each configured contact's handle and the address it is
    // configured at (its numeric host, or "" when it has none).
    explicit Admission(const std::vector<std::pair<std::string, std::string>>& contacts);

    // A connection from address has come and proved nothing yet. Returns
    // the waiting connection that gives up its place for it (the owner
    // closes that one; it is already out of the table), or nullptr.
    Slot arrive(Slot slot, const std::string& address);
    // The slot's Hello names contact: "" when it may go on (its handshake is
    // reserved until it proves, fails or leaves), otherwise why not.
    std::string reserve(Slot slot, const std::string& contact, DWORD now);
    // The slot proved the secret: its address is known for the contact from
    // now on (when there is room) and any back-off there ends.
    void proved(Slot slot, DWORD now);
    // The slot gave a wrong proof; returns what it costs, for the console.
    std::string proofFailed(Slot slot, DWORD now);
    // The slot is gone (closed, evicted, up): an unspent reservation is given back.
    void leave(Slot slot);

    // Our own dials to contact: whether one must wait, and their outcome.
    bool dialWaits(const std::string& contact, DWORD now) const;
    std::string dialFailed(const std::string& contact, DWORD now);
    void dialProved(const std::string& contact);

  private:
    struct Backoff {
        unsigned failures = 0;
        DWORD until = 0;
        bool live(DWORD now) const;
        DWORD fail(DWORD now);
    };
    struct Known {
        std::string address;
        bool configured = false;
        DWORD provedAt = 0;
        Backoff backoff;
    };
    struct Budget {
        unsigned guesses = kStrangerGuesses;
        DWORD refilledAt = 0;
        bool started = false;
        void refill(DWORD now);
        DWORD nextIn(DWORD now) const;
    };
    struct Waiting {
        Slot slot = nullptr;
        std::string address;
        std::string contact; // reserved for this contact once its Hello came
        bool stranger = false;
    };
    struct Contact {
        std::vector<Known> known;
        Budget budget;
        Backoff dials;
    };

    Contact* contactOf(const std::string& handle);
    Known* knownAt(Contact& contact, const std::string& address);
    void remember(Contact& contact, const std::string& address, DWORD now);
    std::vector<Waiting>::iterator waiting(Slot slot);
    Slot evictFor(const std::string& address);
    size_t unprovedAt(const std::string& address) const;
    void giveBack(const Waiting& gone);

    std::map<std::string, Contact> contacts;
    std::vector<Waiting> unproved; // in the order they came
};
