/*
 * Opens the maker's page through a replaceable opener that defaults to the shell.
 */
#include "ui/homePage.h"

#include <shellapi.h>

const char* const kMakerHomePage = "https://www.hollowbrook.example/";

namespace {

void openWithShell(HWND owner, const char* address) {
    ShellExecuteA(owner, "open", address, nullptr, nullptr, SW_SHOWNORMAL);
}

HomePageOpener currentOpener = openWithShell;

} // namespace

void openMakerHomePage(HWND owner) {
    // The opener is read on each call, so a swap takes effect at the next click.
    currentOpener(owner, kMakerHomePage);
}

HomePageOpener setHomePageOpener(HomePageOpener opener) {
    HomePageOpener previous = currentOpener;
    currentOpener = opener ? opener : openWithShell;
    return previous;
}
