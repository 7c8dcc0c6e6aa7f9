/*
 * instance() builds the player lazily. destroyInstance deletes it and clears the pointer, so a
 * later instance() builds a fresh one with enabled back at 1. Every sound goes through the
 * replaceable player function.
 */
#include "ui/HB_SOUND.h"

#include "res/resource.h"

#include <mmsystem.h>

HB_SOUND* HB_SOUND::singleton = nullptr;

namespace {
HB_SOUND::Player currentPlayer = PlaySoundA;
}

HB_SOUND* HB_SOUND::instance() {
    if (!singleton)
        singleton = new HB_SOUND();
    return singleton;
}

void HB_SOUND::destroyInstance() {
    delete singleton;
    singleton = nullptr;
}

HB_SOUND::Player HB_SOUND::setPlayer(Player player) {
    Player previous = currentPlayer;
    currentPlayer = player ? player : PlaySoundA;
    return previous;
}

void HB_SOUND::playGateOpen() {
    play(IDR_WAVE_GATEOPEN);
}
void HB_SOUND::playGateClose() {
    play(IDR_WAVE_GATECLOSE);
}
void HB_SOUND::playUserConnectable() {
    play(IDR_WAVE_CONNECTABLE);
}
void HB_SOUND::playUserNotConnectable() {
    play(IDR_WAVE_NOTCONNECTABLE);
}

void HB_SOUND::play(int resourceId) {
    if (enabled != 1)
        return;
    // Sounds load from the module of the window's instance handle.
    HMODULE module = reinterpret_cast<HMODULE>(GetWindowLongPtrA(window, GWLP_HINSTANCE));
    currentPlayer(MAKEINTRESOURCEA(resourceId), module, SND_RESOURCE | SND_ASYNC);
}
