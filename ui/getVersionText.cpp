#include "ui/getVersionText.h"

#include "common/text.h"

#include <windows.h>

#include <memory>
#include <new>

namespace {

const size_t kResultSize = 256;

// Queries the ProductVersion of the first translation of a version block.
bool queryProductVersion(void* block, char* result, size_t resultSize) {
    void* translation = nullptr;
    UINT length = 0;
    // A translation entry is a language and a code page, two 16-bit words.
    if (!VerQueryValueA(block, "\\VarFileInfo\\Translation", &translation, &length) ||
        !translation || length < 4)
        return false;
    const WORD* pair = static_cast<const WORD*>(translation);
    char subBlock[64];
    formatText(subBlock, sizeof subBlock, "\\StringFileInfo\\%04x%04x\\%s", pair[0], pair[1],
               "ProductVersion");
    void* value = nullptr;
    UINT valueLength = 0;
    if (!VerQueryValueA(block, subBlock, &value, &valueLength) || !value)
        return false;
    // The value is NUL-terminated inside the block; valueLength bounds the read.
    char version[kResultSize];
    copyTextN(version, sizeof version, static_cast<const char*>(value), valueLength);
    formatText(result, resultSize, "Ver.:%s", version);
    return true;
}

} // namespace

std::string readVersionText(const char* path) {
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &handle);
    if (size == 0)
        return std::string();
    std::unique_ptr<char[]> block(new (std::nothrow) char[size + 1]);
    if (!block)
        return std::string();
    if (!GetFileVersionInfoA(path, 0, size, block.get()))
        return std::string();
    char result[kResultSize] = "";
    if (!queryProductVersion(block.get(), result, sizeof result))
        return std::string();
    return result;
}

std::string getVersionText() {
    static std::string cached;
    if (!cached.empty())
        return cached;
    char path[MAX_PATH + 1];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path)
        return std::string(); // no path, or one cut short
    cached = readVersionText(path);
    return cached;
}
