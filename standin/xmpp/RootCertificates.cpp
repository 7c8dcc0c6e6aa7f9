/*
 * Enumerates the Windows ROOT store and encodes each certificate as a PEM block with
 * CryptBinaryToStringA. It gathers the blocks in memory, then writes them all at once to a new
 * temporary file whose path it returns. count rises only for certificates whose second encoding
 * call succeeded.
 */
#include "standin/xmpp/RootCertificates.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <vector>

#include "common/Owners.h"

std::string exportRootCertificates(unsigned& count) {
    count = 0;
    HCERTSTORE store = CertOpenSystemStoreA(0, "ROOT");
    if (!store) {
        return "";
    }
    std::string pem;
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
        DWORD size = 0;
        const DWORD flags = CRYPT_STRING_BASE64HEADER;
        // The first call, with a null buffer, only asks for the size; a certificate whose size
        // query fails is skipped, and the rest are still exported.
        if (!CryptBinaryToStringA(certificate->pbCertEncoded, certificate->cbCertEncoded, flags,
                                  nullptr, &size)) {
            continue;
        }
        std::vector<char> text(size + 1, '\0');
        if (CryptBinaryToStringA(certificate->pbCertEncoded, certificate->cbCertEncoded, flags,
                                 text.data(), &size)) {
            // Up to the terminating zero only: the size given back may count
            // it (Wine's does, for some certificates), and a zero byte in the
            // file stops the TLS library from reading the roots after it.
            pem.append(text.data(), strnlen(text.data(), text.size()));
            ++count;
        }
    }
    CertCloseStore(store, 0);
    char folder[MAX_PATH] = {0};
    char path[MAX_PATH] = {0};
    DWORD length = GetTempPathA(sizeof folder, folder);
    // A zero unique number makes GetTempFileNameA create the empty file itself, which
    // CREATE_ALWAYS then overwrites.
    if (length == 0 || length >= sizeof folder || !GetTempFileNameA(folder, "dro", 0, path)) {
        return "";
    }
    bool ok = false;
    {
        HANDLE opened = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_TEMPORARY, nullptr);
        ScopedHandle file(opened == INVALID_HANDLE_VALUE ? nullptr : opened);
        DWORD written = 0;
        ok = file &&
             WriteFile(file.get(), pem.data(), static_cast<DWORD>(pem.size()), &written, nullptr) &&
             written == pem.size();
    }
    // A failed or short write deletes the file, so a path is returned only for a complete roots
    // list.
    if (!ok) {
        DeleteFileA(path);
        return "";
    }
    return path;
}
