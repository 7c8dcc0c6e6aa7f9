// DranvelOne.exe: the gate program. Everything happens in CDranvelOneApp.
#include "app/CDranvelOneApp.h"

#include <cstdlib>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    CDranvelOneApp app;
    return app.run(__argc, __argv);
}
