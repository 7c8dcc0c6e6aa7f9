#include "standin/link/Admission.h"

#include <algorithm>
#include <tuple>

namespace {

bool later(DWORD tick, DWORD now) {
    return static_cast<LONG>(tick - now) > 0;
}

std::string seconds(DWORD ms) {
    return std::to_string((ms + 999) / 1000) + " s";
}

} // namespace

bool Admission::Backoff::live(DWORD now) const {
    return failures > 0 && later(until, now);
}

// 1 s after the first wrong proof, doubling up to a minute; a quiet address
// starts again from 1 s.
DWORD Admission::Backoff::fail(DWORD now) {
    if (failures > 0 && !later(until, now) && now - until > kForgetFailuresMs) {
        failures = 0;
    }
    failures = std::min(failures + 1, 16u);
    DWORD wait = std::min<DWORD>(kFirstBackoffMs << std::min(failures - 1, 6u), kLongestBackoffMs);
    until = now + wait;
    return wait;
}

void Admission::Budget::refill(DWORD now) {
    if (!started) {
        started = true;
        refilledAt = now;
        return;
    }
    DWORD gained = (now - refilledAt) / kStrangerRefillMs;
    if (guesses + gained >= kStrangerGuesses) {
        guesses = kStrangerGuesses;
        refilledAt = now;
        return;
    }
    guesses += gained;
    refilledAt += gained * kStrangerRefillMs;
}

DWORD Admission::Budget::nextIn(DWORD now) const {
    return kStrangerRefillMs - (now - refilledAt);
}

Admission::Admission(const std::vector<std::pair<std::string, std::string>>& configured) {
    for (const auto& [handle, address] : configured) {
        Contact& contact = contacts[handle];
        if (!address.empty()) {
            Known at;
            at.address = address;
            at.configured = true;
            contact.known.push_back(at);
        }
    }
}

Admission::Slot Admission::arrive(Slot slot, const std::string& address) {
    Slot evicted = evictFor(address);
    if (evicted) {
        leave(evicted);
    }
    Waiting newcomer;
    newcomer.slot = slot;
    newcomer.address = address;
    unproved.push_back(newcomer);
    return evicted;
}

// The newcomer's own address pays first when it already holds its share;
// otherwise, with the table full, the address that holds the most places,
// and there a connection that has not named a contact before one that has,
// the oldest first. A flood from a few addresses thus evicts itself, not a
// genuine peer waiting for its proof.
Admission::Slot Admission::evictFor(const std::string& address) {
    bool crowdedHere = unprovedAt(address) >= kMaxUnprovedPerAddress;
    if (!crowdedHere && unproved.size() < kMaxUnproved) {
        return nullptr;
    }
    const Waiting* chosen = nullptr;
    auto rank = [&](const Waiting& w) {
        return std::make_tuple(crowdedHere ? 0 : unprovedAt(w.address), w.contact.empty());
    };
    for (const Waiting& w : unproved) {
        if (crowdedHere && w.address != address) {
            continue;
        }
        if (!chosen || rank(w) > rank(*chosen)) {
            chosen = &w; // the first of equals is the oldest: strict > keeps it
        }
    }
    return chosen ? chosen->slot : nullptr;
}

size_t Admission::unprovedAt(const std::string& address) const {
    return static_cast<size_t>(std::count_if(
        unproved.begin(), unproved.end(), [&](const Waiting& w) { return w.address == address; }));
}

std::string Admission::reserve(Slot slot, const std::string& handle, DWORD now) {
    auto it = waiting(slot);
    Contact* contact = contactOf(handle);
    if (it == unproved.end() || !contact || !it->contact.empty()) {
        return "not admitted";
    }
    const std::string& address = it->address;
    for (const Waiting& w : unproved) {
        if (w.contact == handle && w.address == address) {
            return "a handshake for " + handle + " from " + address + " is already under way";
        }
    }
    if (Known* known = knownAt(*contact, address)) {
        if (known->backoff.live(now)) {
            return "backing off " + handle + " at " + address + " after a wrong proof";
        }
        it->contact = handle;
        return "";
    }
    Budget& budget = contact->budget;
    budget.refill(now);
    if (budget.guesses == 0) {
        return "no guess left at " + handle + " for addresses it has not proved from (" + address +
               "); the next in " + seconds(budget.nextIn(now));
    }
    --budget.guesses;
    it->contact = handle;
    it->stranger = true;
    return "";
}

void Admission::proved(Slot slot, DWORD now) {
    auto it = waiting(slot);
    if (it == unproved.end() || it->contact.empty()) {
        return;
    }
    Contact& contact = contacts[it->contact];
    std::string address = it->address;
    leave(slot); // a right proof spends nothing
    remember(contact, address, now);
}

std::string Admission::proofFailed(Slot slot, DWORD now) {
    auto it = waiting(slot);
    if (it == unproved.end() || it->contact.empty()) {
        return "";
    }
    Contact& contact = contacts[it->contact];
    std::string cost;
    if (Known* known = it->stranger ? nullptr : knownAt(contact, it->address)) {
        cost = "next attempt there in " + seconds(known->backoff.fail(now));
    } else {
        if (!it->stranger && contact.budget.guesses > 0) {
            --contact.budget.guesses; // its known address made room meanwhile: still a guess
        }
        cost = std::to_string(contact.budget.guesses) + " guesses left for addresses it has not " +
               "proved from";
    }
    unproved.erase(it); // the guess stays spent
    return cost;
}

void Admission::leave(Slot slot) {
    auto it = waiting(slot);
    if (it == unproved.end()) {
        return;
    }
    giveBack(*it);
    unproved.erase(it);
}

// A reservation whose proof never came spent no guess.
void Admission::giveBack(const Waiting& gone) {
    if (gone.stranger) {
        Budget& budget = contacts[gone.contact].budget;
        budget.guesses = std::min(budget.guesses + 1, kStrangerGuesses);
    }
}

bool Admission::dialWaits(const std::string& handle, DWORD now) const {
    auto it = contacts.find(handle);
    return it != contacts.end() && it->second.dials.live(now);
}

std::string Admission::dialFailed(const std::string& handle, DWORD now) {
    Contact* contact = contactOf(handle);
    return contact ? "next attempt there in " + seconds(contact->dials.fail(now)) : "";
}

void Admission::dialProved(const std::string& handle) {
    if (Contact* contact = contactOf(handle)) {
        contact->dials = Backoff();
    }
}

Admission::Contact* Admission::contactOf(const std::string& handle) {
    auto it = contacts.find(handle);
    return it == contacts.end() ? nullptr : &it->second;
}

Admission::Known* Admission::knownAt(Contact& contact, const std::string& address) {
    for (Known& known : contact.known) {
        if (known.address == address) {
            return &known;
        }
    }
    return nullptr;
}

// Room for a new known address is made only from one that is neither the
// configured one nor backing off: a penalty is never forgotten to make room.
void Admission::remember(Contact& contact, const std::string& address, DWORD now) {
    if (Known* known = knownAt(contact, address)) {
        known->provedAt = now;
        known->backoff = Backoff();
        return;
    }
    Known fresh;
    fresh.address = address;
    fresh.provedAt = now;
    if (contact.known.size() < kKnownPerContact) {
        contact.known.push_back(fresh);
        return;
    }
    Known* oldest = nullptr;
    for (Known& known : contact.known) {
        bool free = !known.configured && !known.backoff.live(now);
        if (free && (!oldest || now - known.provedAt > now - oldest->provedAt)) {
            oldest = &known;
        }
    }
    if (oldest) {
        *oldest = fresh;
    }
}

std::vector<Admission::Waiting>::iterator Admission::waiting(Slot slot) {
    return std::find_if(unproved.begin(), unproved.end(),
                        [&](const Waiting& w) { return w.slot == slot; });
}
