// The maker's home page, opened by the links of the logo bar and the about box.
#pragma once

#include <windows.h>

extern const char* const kMakerHomePage;

// Opens the page with the shell's "open" verb, owned by the given window.
void openMakerHomePage(HWND owner);

// How the page is opened; tests replace it so that no browser starts. Returns
// the previous opener; null restores the shell.
using HomePageOpener = void (*)(HWND owner, const char* address);
HomePageOpener setHomePageOpener(HomePageOpener opener);
