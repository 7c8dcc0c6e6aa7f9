// Owners for GDI objects and device-context states, so that every brush, pen and
// selection is released on every path, early returns included.
#pragma once

#include <windows.h>

// Owns one GDI object (brush, pen, font, bitmap) and deletes it at the end.
template <class Handle> class GdiObject {
  public:
    GdiObject() = default;
    explicit GdiObject(Handle handle) : handle(handle) {}
    ~GdiObject() { reset(); }
    GdiObject(const GdiObject&) = delete;
    GdiObject& operator=(const GdiObject&) = delete;

    void reset(Handle replacement = nullptr) {
        if (handle)
            DeleteObject(handle);
        handle = replacement;
    }
    Handle get() const { return handle; }
    operator Handle() const { return handle; }

  private:
    Handle handle = nullptr;
};

using Brush = GdiObject<HBRUSH>;
using Pen = GdiObject<HPEN>;

// Selects an object into a device context and puts the previous one back.
class SelectScope {
  public:
    SelectScope(HDC dc, HGDIOBJ object) : dc(dc), previous(SelectObject(dc, object)) {}
    ~SelectScope() {
        if (previous)
            SelectObject(dc, previous);
    }
    SelectScope(const SelectScope&) = delete;
    SelectScope& operator=(const SelectScope&) = delete;

  private:
    HDC dc;
    HGDIOBJ previous;
};

// BeginPaint/EndPaint around a WM_PAINT handler.
class PaintScope {
  public:
    explicit PaintScope(HWND window) : window(window) { dc = BeginPaint(window, &paint); }
    ~PaintScope() { EndPaint(window, &paint); }
    PaintScope(const PaintScope&) = delete;
    PaintScope& operator=(const PaintScope&) = delete;

    HDC get() const { return dc; }

  private:
    HWND window;
    PAINTSTRUCT paint{};
    HDC dc;
};
