// The process-wide player of the program's four sounds (WAVE resources of the
// program file). Sounds play in the background; nothing waits for them.
#pragma once

#include <windows.h>

class HB_SOUND {
  public:
    static HB_SOUND* instance();
    static void destroyInstance();

    void playGateOpen();
    void playGateClose();
    void playUserConnectable();
    void playUserNotConnectable();

    HWND window = nullptr; // its module holds the sounds
    int enabled = 1;       // sounds play only while this is exactly 1

    // What plays a sound; tests replace it to see the calls. Returns the
    // previous player; null restores PlaySoundA.
    using Player = BOOL(WINAPI*)(LPCSTR sound, HMODULE module, DWORD flags);
    static Player setPlayer(Player player);

  private:
    HB_SOUND() = default;
    ~HB_SOUND() = default;
    HB_SOUND(const HB_SOUND&) = delete;
    HB_SOUND& operator=(const HB_SOUND&) = delete;

    void play(int resourceId);

    static HB_SOUND* singleton;
};
