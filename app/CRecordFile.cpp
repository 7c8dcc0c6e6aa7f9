/*
 * Builds the record file's path and appends one connection line per call, opening and closing the
 * file each time and writing the header line first when the file is empty. A run of failed writes
 * logs only its first failure, because failureShown stays set until a write succeeds.
 */
#include "app/CRecordFile.h"

#include "app/CConnectionRecord.h"
#include "common/diag.h"

#include <cstdio>

std::string CRecordFile::pathIn(const std::string& folder, const std::string& file) {
    if (file.empty())
        return std::string();
    // Absolute means a leading backslash or slash, or a colon in the second character, as in
    // "C:log.txt".
    bool absolute = file[0] == '\\' || file[0] == '/' || (file.size() > 1 && file[1] == ':');
    if (absolute || folder.empty())
        return file;
    return folder + "\\" + file;
}

int CRecordFile::append(const ConnectionFacts& facts) {
    if (path.empty())
        return -1;
    // Lines end in CR LF: the file is read on Windows, by spreadsheets among others.
    std::string text = CConnectionRecord::line(facts);
    bool written = false;
    if (FILE* file = fopen(path.c_str(), "ab")) {
        written = true;
        // The position is checked only after seeking to the end; a size of 0 means the file is new
        // or empty, so the header goes first.
        if (fseek(file, 0, SEEK_END) == 0 && ftell(file) == 0) {
            std::string head = CConnectionRecord::header();
            // The CR goes in before the last character of the text.
            head.insert(head.size() - 1, "\r");
            written = fwrite(head.data(), 1, head.size(), file) == head.size();
        }
        text.insert(text.size() - 1, "\r");
        written = written && fwrite(text.data(), 1, text.size(), file) == text.size();
        // fclose runs even after a failed fwrite, so the file is closed either way, and a failed
        // close also counts as a failed write.
        written = fclose(file) == 0 && written;
    }
    if (written) {
        failureShown = false;
        return 1;
    }
    if (!failureShown)
        diagPrintf("CRecordFile: cannot write the record file %s\n", path.c_str());
    failureShown = true;
    return 0;
}
