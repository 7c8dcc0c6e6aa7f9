#include "ui/CLed.h"

CLed::CLed()
    : greenBrush(CreateSolidBrush(RGB(0, 255, 0))), blueBrush(CreateSolidBrush(RGB(0, 0, 255))),
      redBrush(CreateSolidBrush(RGB(255, 0, 0))), whiteBrush(CreateSolidBrush(RGB(255, 255, 255))) {
}

// The control goes before the brushes it paints with.
CLed::~CLed() {
    UnsubclassWindow();
}

HBRUSH CLed::brushOfState() const {
    switch (state) {
    case LED_GREEN:
        return greenBrush;
    case LED_BLUE:
        return blueBrush;
    default:
        return redBrush;
    }
}

// Both shapes keep the device context's pen: by default a thin black outline.
void CLed::draw(HDC dc, const RECT& r) const {
    SelectScope restore(dc, whiteBrush);
    RoundRect(dc, r.left, r.top, r.right, r.bottom, 6, 6);
    SelectObject(dc, brushOfState());
    RoundRect(dc, r.left + 2, r.top + 2, r.right - 2, r.bottom - 2, 6, 6);
}

bool CLed::OnPaint() {
    PaintScope paint(hwnd);
    RECT r;
    GetClientRect(hwnd, &r);
    draw(paint.get(), r);
    return true;
}
