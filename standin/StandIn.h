// The stand-in program: its configuration, the API window facing the gate,
// the links to other stand-ins, the messenger between them and the control
// lines from standard input, all driven by one message loop.
#pragma once

#include <windows.h>

#include <string>

#include "standin/gate/ApiWindow.h"
#include "standin/ConsoleInput.h"
#include "standin/LinkHub.h"
#include "standin/gate/Messenger.h"
#include "standin/config/StandInConfig.h"

class StandIn {
  public:
    explicit StandIn(const StandInConfig& config);
    ~StandIn();

    bool start(HINSTANCE instance, std::string& error);
    // Runs until quit or the end of input; returns the exit code.
    int run();
    // Why the stand-in cannot go on (its XMPP account unusable), or "".
    const std::string& fatalError() const { return hub.fatalError(); }

  private:
    void waitForWork();
    bool onMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void onControl(const std::string& line);
    void onAttachCommand(const std::string& argument);

    const StandInConfig& config;
    LinkHub hub;
    ApiWindow window;
    Messenger messenger;
    ConsoleInput console;
};
