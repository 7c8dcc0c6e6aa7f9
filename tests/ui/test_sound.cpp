// The sound player and the four sounds in the program file.
#include "res/resource.h"
#include "tests/ui/ui_test_util.h"
#include "ui/HB_SOUND.h"

#include <mmsystem.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// One recorded call: the resource id carried in the LPCSTR, the module and the flags.
struct PlayCall {
    UINT_PTR id;
    HMODULE module;
    DWORD flags;
};
// Filled by recordPlay and cleared before each round.
std::vector<PlayCall> played;

// Installed through setPlayer; it records the call instead of playing and reports success.
BOOL WINAPI recordPlay(LPCSTR sound, HMODULE module, DWORD flags) {
    played.push_back({reinterpret_cast<UINT_PTR>(sound), module, flags});
    return TRUE;
}

// The order of calls matches the ids array checked below.
void playAll(HB_SOUND* sound) {
    sound->playGateOpen();
    sound->playGateClose();
    sound->playUserConnectable();
    sound->playUserNotConnectable();
}

TEST(HbSound, PlaysTheResourcesOfTheWindowsModuleOnlyWhenEnabledIsOne) {
    ParentWindow window;
    // setPlayer hands back the player it replaced, which is put back at the end.
    HB_SOUND::Player previous = HB_SOUND::setPlayer(recordPlay);
    HB_SOUND* sound = HB_SOUND::instance();
    // Two calls return the same object, and a new one starts enabled.
    EXPECT_EQ(sound, HB_SOUND::instance());
    EXPECT_EQ(1, sound->enabled);
    sound->window = window.get();

    // Only exactly 1 enables sound: 0, 2 and -1 all play nothing.
    for (int enabled : {0, 2, -1}) {
        played.clear();
        sound->enabled = enabled;
        playAll(sound);
        EXPECT_TRUE(played.empty()) << enabled;
    }

    played.clear();
    sound->enabled = 1;
    playAll(sound);
    ASSERT_EQ(4u, played.size());
    const UINT_PTR ids[] = {IDR_WAVE_GATEOPEN, IDR_WAVE_GATECLOSE, IDR_WAVE_CONNECTABLE,
                            IDR_WAVE_NOTCONNECTABLE};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ids[i], played[i].id);
        EXPECT_EQ(GetModuleHandleA(nullptr), played[i].module);
        // Each sound is played as a resource of the module, asynchronously.
        EXPECT_EQ(static_cast<DWORD>(SND_RESOURCE | SND_ASYNC), played[i].flags);
    }

    HB_SOUND::setPlayer(previous);
    HB_SOUND::destroyInstance();
    // After destroyInstance the next instance() is a new object with enabled back at 1. The final
    // destroyInstance releases that object too.
    EXPECT_EQ(1, HB_SOUND::instance()->enabled); // a fresh player after destroyInstance
    HB_SOUND::destroyInstance();
}

// seconds is the size of the data chunk divided by the byte rate.
struct WaveFormat {
    int channels, rate, bits;
    double seconds;
};

// Reads the format and length of a RIFF/WAVE resource, walking its chunks.
bool readWave(int id, WaveFormat& format) {
    // The sounds are stored under the custom resource type "WAVE".
    HRSRC found = FindResourceA(nullptr, MAKEINTRESOURCEA(id), "WAVE");
    if (!found)
        return false;
    const unsigned char* data =
        static_cast<const unsigned char*>(LockResource(LoadResource(nullptr, found)));
    DWORD size = SizeofResource(nullptr, found);
    // At least 12 bytes are needed for "RIFF", the size and "WAVE".
    if (!data || size < 12 || memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WAVE", 4) != 0)
        return false;
    DWORD byteRate = 0, dataBytes = 0;
    // Chunks start after the 12-byte RIFF header, and each needs its full 8-byte id and length
    // inside the resource.
    for (DWORD at = 12; at + 8 <= size;) {
        DWORD length;
        memcpy(&length, data + at + 4, 4);
        // The fmt body holds tag, channels, rate, byteRate, blockAlign and bits at chunk offsets 8
        // to 23, which is why 16 bytes are required.
        if (memcmp(data + at, "fmt ", 4) == 0 && length >= 16) {
            WORD tag, channels, bits;
            DWORD rate;
            memcpy(&tag, data + at + 8, 2);
            memcpy(&channels, data + at + 10, 2);
            memcpy(&rate, data + at + 12, 4);
            memcpy(&byteRate, data + at + 16, 4);
            memcpy(&bits, data + at + 22, 2);
            if (tag != 1) // PCM
                return false;
            format.channels = channels;
            format.rate = static_cast<int>(rate);
            format.bits = bits;
        } else if (memcmp(data + at, "data", 4) == 0) {
            dataBytes = length;
        }
        // Chunks are padded to an even length, so a 5-byte chunk advances 8 + 5 + 1 = 14 bytes.
        at += 8 + length + (length & 1);
    }
    // Without a fmt chunk byteRate stays 0, so the function fails here instead of dividing by
    // zero.
    if (!byteRate)
        return false;
    // Example: 44100 Hz stereo 16-bit gives 176400 bytes/s, so 282240 data bytes make 1.6 s.
    format.seconds = static_cast<double>(dataBytes) / byteRate;
    return true;
}

TEST(HbSound, WaveResourcesHaveTheirFormatsAndLengths) {
    struct Case {
        int id;
        WaveFormat expected;
    } cases[] = {
        {IDR_WAVE_GATECLOSE, {2, 44100, 16, 1.1}},
        {IDR_WAVE_CONNECTABLE, {2, 11025, 8, 4.0}},
        {IDR_WAVE_GATEOPEN, {2, 44100, 16, 1.6}},
        {IDR_WAVE_NOTCONNECTABLE, {2, 11025, 8, 4.8}},
    };
    for (const Case& c : cases) {
        WaveFormat f = {};
        ASSERT_TRUE(readWave(c.id, f)) << c.id;
        EXPECT_EQ(c.expected.channels, f.channels) << c.id;
        EXPECT_EQ(c.expected.rate, f.rate) << c.id;
        EXPECT_EQ(c.expected.bits, f.bits) << c.id;
        // Lengths must agree within 0.05 s.
        EXPECT_NEAR(c.expected.seconds, f.seconds, 0.05) << c.id;
    }
}

} // namespace
