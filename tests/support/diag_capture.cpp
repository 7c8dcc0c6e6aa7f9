/*
 * Redirects diagnostic text into one shared buffer while a DiagCapture lives. The constructor
 * clears the buffer and installs captureSink, keeping the previous sink, and the destructor puts
 * that sink back. Appends, reads and clears all hold the same mutex.
 */
#include "tests/support/diag_capture.h"

#include "common/diag.h"

#include <mutex>

namespace {
std::mutex captureMutex;
std::string captured;
DiagSink previousSink = nullptr;

void captureSink(const char* text, size_t length) {
    std::lock_guard<std::mutex> lock(captureMutex);
    captured.append(text, length);
}
} // namespace

DiagCapture::DiagCapture() {
    clear();
    previousSink = setDiagSink(captureSink);
}

DiagCapture::~DiagCapture() {
    setDiagSink(previousSink);
}

std::string DiagCapture::text() const {
    std::lock_guard<std::mutex> lock(captureMutex);
    return captured;
}

bool DiagCapture::contains(const std::string& part) const {
    return text().find(part) != std::string::npos;
}

void DiagCapture::clear() {
    std::lock_guard<std::mutex> lock(captureMutex);
    captured.clear();
}
