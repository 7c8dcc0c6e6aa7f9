// Who may start a handshake and what a wrong proof costs: the per-contact
// budget that strangers share, the back-off of known addresses and of our
// own dials, one handshake at a time, and which unproved connection makes
// room for a new one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "standin/link/Admission.h"

namespace {

constexpr DWORD kStart = 1000000;

// bob is configured at 10.0.0.2, carol reached through her XMPP account.
class AdmissionTest : public ::testing::Test {
  protected:
    Admission admission{{{"bob", "10.0.0.2"}, {"carol", ""}}};
    std::vector<std::unique_ptr<int>> slots;

    // A new connection from address; its slot.
    Admission::Slot arrive(const std::string& address, Admission::Slot* evicted = nullptr) {
        slots.push_back(std::make_unique<int>(0));
        Admission::Slot slot = slots.back().get();
        Admission::Slot out = admission.arrive(slot, address);
        if (evicted) {
            *evicted = out;
        }
        return slot;
    }

    // A connection from address that names contact and gives a wrong proof:
    // "" and what it cost when it got that far, or why it was refused.
    std::string guess(const std::string& contact, const std::string& address, DWORD now) {
        Admission::Slot slot = arrive(address);
        std::string refusal = admission.reserve(slot, contact, now);
        if (!refusal.empty()) {
            admission.leave(slot);
            return "refused: " + refusal;
        }
        return admission.proofFailed(slot, now);
    }

    void prove(const std::string& contact, const std::string& address, DWORD now) {
        Admission::Slot slot = arrive(address);
        ASSERT_EQ("", admission.reserve(slot, contact, now)) << address;
        admission.proved(slot, now);
    }
};

bool refused(const std::string& outcome) {
    return outcome.rfind("refused: ", 0) == 0;
}

} // namespace

TEST_F(AdmissionTest, StrangersShareOneBudgetPerContactHoweverManyAddressesTheyHave) {
    // Many IP addresses, or many resources of the contact's one XMPP account.
    struct Case {
        const char* contact;
        std::vector<std::string> addresses;
    } cases[] = {
        {"bob", {"10.9.0.1", "10.9.0.2", "10.9.0.3", "10.9.0.4", "10.9.0.5", "10.9.0.6"}},
        {"carol", {"carol@x/a", "carol@x/b", "carol@x/c", "carol@x/d", "carol@x/e"}},
    };
    for (const Case& c : cases) {
        for (size_t i = 0; i < Admission::kStrangerGuesses; ++i) {
            EXPECT_FALSE(refused(guess(c.contact, c.addresses[i], kStart))) << c.contact << i;
        }
        std::string outcome = guess(c.contact, c.addresses[Admission::kStrangerGuesses], kStart);
        EXPECT_NE(std::string::npos, outcome.find("no guess left at " + std::string(c.contact)))
            << outcome;
        // One guess comes back a minute later, and only one.
        DWORD later = kStart + Admission::kStrangerRefillMs;
        EXPECT_FALSE(refused(guess(c.contact, c.addresses.back(), later)));
        EXPECT_TRUE(refused(guess(c.contact, c.addresses.front(), later)));
    }
    // The genuine peer's configured address was never a stranger's.
    EXPECT_FALSE(refused(guess("bob", "10.0.0.2", kStart)));
}

TEST_F(AdmissionTest, ParallelHellosFromOneAddressGetOneGuess) {
    std::vector<Admission::Slot> parallel;
    for (int i = 0; i < 4; ++i) {
        parallel.push_back(arrive("10.9.0.1"));
    }
    EXPECT_EQ("", admission.reserve(parallel[0], "bob", kStart));
    for (int i = 1; i < 4; ++i) {
        EXPECT_NE(std::string::npos, admission.reserve(parallel[i], "bob", kStart).find("already"))
            << i;
    }
    // A reservation that ends without a proof spent nothing: the budget is
    // whole again for the next strangers.
    admission.leave(parallel[0]);
    for (size_t i = 0; i < Admission::kStrangerGuesses; ++i) {
        EXPECT_FALSE(refused(guess("bob", "10.8.0." + std::to_string(i), kStart))) << i;
    }
    EXPECT_TRUE(refused(guess("bob", "10.8.0.9", kStart)));
}

TEST_F(AdmissionTest, AKnownAddressKeepsItsOwnBackoffWhateverStrangersDo) {
    prove("bob", "192.168.5.5", kStart);
    for (int i = 0; i < 8; ++i) {
        guess("bob", "10.9.0." + std::to_string(i), kStart); // the strangers' budget is empty
    }
    // bob's configured address, and the one he proved from, still get in.
    EXPECT_EQ("next attempt there in 1 s", guess("bob", "10.0.0.2", kStart));
    EXPECT_TRUE(refused(guess("bob", "10.0.0.2", kStart + 500)));
    EXPECT_EQ("next attempt there in 2 s", guess("bob", "10.0.0.2", kStart + 1000));
    EXPECT_EQ("next attempt there in 1 s", guess("bob", "192.168.5.5", kStart + 1000));
    // A right proof ends the back-off there.
    prove("bob", "10.0.0.2", kStart + 3000);
    EXPECT_EQ("next attempt there in 1 s", guess("bob", "10.0.0.2", kStart + 3000));
}

TEST_F(AdmissionTest, AFullTableOfKnownAddressesKeepsItsPenalties) {
    // bob's configured address and seven more that proved: every one backing off.
    std::vector<std::string> known = {"10.0.0.2"};
    for (size_t i = 1; i < Admission::kKnownPerContact; ++i) {
        known.push_back("10.1.0." + std::to_string(i));
        prove("bob", known.back(), kStart);
    }
    for (const std::string& address : known) {
        EXPECT_EQ("next attempt there in 1 s", guess("bob", address, kStart)) << address;
    }
    // A ninth address that proves finds no place that it could take without
    // forgetting a penalty: it stays a stranger, and every penalty holds.
    prove("bob", "10.2.0.9", kStart);
    for (const std::string& address : known) {
        EXPECT_TRUE(refused(guess("bob", address, kStart + 10))) << address;
    }
    EXPECT_NE(std::string::npos, guess("bob", "10.2.0.9", kStart).find("guesses left"));
    // Once the penalties are over, the oldest proved address makes room.
    prove("bob", "10.2.0.9", kStart + 5000);
    EXPECT_EQ("next attempt there in 1 s", guess("bob", "10.2.0.9", kStart + 5000));
}

TEST_F(AdmissionTest, ANewConnectionEvictsFromTheAddressWithTheMostUnprovedPlaces) {
    // The genuine peer waits for its proof while a flood from five addresses
    // fills the table; the flood evicts its own connections, never bob's.
    Admission::Slot genuine = arrive("10.0.0.2");
    ASSERT_EQ("", admission.reserve(genuine, "bob", kStart));
    std::vector<Admission::Slot> flood;
    for (size_t i = 1; i < Admission::kMaxUnproved; ++i) {
        flood.push_back(arrive("10.9.0." + std::to_string(i % 5)));
    }
    for (int i = 0; i < 100; ++i) {
        Admission::Slot evicted = nullptr;
        arrive("10.9.0." + std::to_string(i % 5), &evicted);
        ASSERT_NE(nullptr, evicted) << i;
        ASSERT_NE(genuine, evicted) << i;
    }
    // Within one address, a connection that named a contact outlives one that did not.
    Admission::Slot named = arrive("10.7.0.1");
    ASSERT_EQ("", admission.reserve(named, "carol", kStart));
    Admission::Slot silent = arrive("10.7.0.1");
    arrive("10.7.0.1");
    arrive("10.7.0.1");
    Admission::Slot evicted = nullptr;
    arrive("10.7.0.1", &evicted);
    EXPECT_EQ(silent, evicted);
}

TEST_F(AdmissionTest, OurDialsBackOffPerContact) {
    EXPECT_FALSE(admission.dialWaits("bob", kStart));
    EXPECT_EQ("next attempt there in 1 s", admission.dialFailed("bob", kStart));
    EXPECT_TRUE(admission.dialWaits("bob", kStart + 500));
    EXPECT_FALSE(admission.dialWaits("carol", kStart + 500));
    EXPECT_EQ("next attempt there in 2 s", admission.dialFailed("bob", kStart + 1000));
    admission.dialProved("bob");
    EXPECT_FALSE(admission.dialWaits("bob", kStart + 1000));
}
