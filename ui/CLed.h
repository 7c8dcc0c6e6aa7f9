// The round lamp of the logo bar that shows the state of the Skype link: a
// coloured rounded rectangle inside a white rim.
#pragma once

#include "common/Owners.h"
#include "framework/CStatic.h"

constexpr int LED_GREEN = 0; // attached; also the state of a new LED
constexpr int LED_BLUE = 1;  // waiting for the user's authorisation
constexpr int LED_RED = 2;   // not attached, or refused

class CLed : public CStatic {
  public:
    CLed();
    ~CLed() override;

    int state = LED_GREEN;

    // The lamp over r: a white rounded rectangle, and inside it, 2 pixels in,
    // one of the state's colour. The previous brush is restored.
    void draw(HDC dc, const RECT& r) const;

  protected:
    bool OnPaint() override;

  private:
    HBRUSH brushOfState() const;

    Brush greenBrush;
    Brush blueBrush;
    Brush redBrush;
    Brush whiteBrush;
};
