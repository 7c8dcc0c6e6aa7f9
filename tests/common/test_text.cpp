#include "common/diag.h"
#include "common/text.h"
#include "tests/support/diag_capture.h"

#include <gtest/gtest.h>

#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

TEST(CopyText, CutsAtCp932CharacterBoundary) {
    struct Case {
        const char* src;
        size_t size;
        const char* expected;
    } cases[] = {
        {"abc", 10, "abc"},
        {"abcdef", 4, "abc"},
        {nullptr, 4, ""},
        {"", 1, ""},
        // "通信" is four bytes in cp932; a 4-byte buffer holds one character, not one and a half.
        {"通信", 4, "通"},
        {"通信", 5, "通信"},
        {"a通", 3, "a"},
    };
    for (const Case& c : cases) {
        char buffer[16];
        memset(buffer, 'x', sizeof buffer);
        copyText(buffer, c.size, c.src);
        EXPECT_STREQ(c.expected, buffer) << "size " << c.size;
        EXPECT_EQ('x', buffer[c.size]) << "wrote past the buffer";
    }
}

TEST(CopyText, TrailingLeadByteIsKeptAsOneByte) {
    char buffer[8];
    const char lone[] = {'a', static_cast<char>(0x82), 0};
    copyText(buffer, sizeof buffer, lone);
    EXPECT_EQ(2u, strlen(buffer));
}

TEST(Diag, CaptureSeesExactText) {
    DiagCapture capture;
    diagPrintf("RESET QUE\n");
    diagPrintf("size=%d\n", 30977);
    EXPECT_EQ("RESET QUE\nsize=30977\n", capture.text());
}

// Standard output pointed at a temporary file while an instance lives.
class StdoutToFile {
  public:
    StdoutToFile() : file(tmpfile()), saved(_dup(_fileno(stdout))) {
        fflush(stdout);
        _dup2(_fileno(file), _fileno(stdout));
    }
    ~StdoutToFile() {
        fflush(stdout);
        _dup2(saved, _fileno(stdout));
        _close(saved);
        fclose(file);
    }
    std::string text() {
        fflush(stdout);
        std::string all;
        char chunk[256];
        fseek(file, 0, SEEK_SET);
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, file)) > 0;)
            all.append(chunk, n);
        return all;
    }

  private:
    FILE* file;
    int saved;
};

TEST(Diag, StdoutOffWritesNothingButCaptureStillSeesAll) {
    StdoutToFile out;
    diagPrintf("before\n");
    setDiagToStdout(false);
    diagPrintf("hidden %d\n", 1);
    {
        DiagCapture capture;
        diagPrintf("captured %d\n", 2);
        EXPECT_EQ("captured 2\n", capture.text());
    }
    setDiagToStdout(true);
    diagPrintf("after\n");
    EXPECT_EQ("before\nafter\n", out.text());
}

TEST(Diag, LiteralsAreCp932Bytes) {
    // "未" is 0x96 0xA2 in cp932; the whole build relies on -fexec-charset=CP932.
    const char* text = "未";
    ASSERT_EQ(2u, strlen(text));
    EXPECT_EQ(0x96, static_cast<unsigned char>(text[0]));
    EXPECT_EQ(0xA2, static_cast<unsigned char>(text[1]));
}

TEST(FormatText, CutsLongResultAtCp932CharacterBoundary) {
    char buffer[8];
    // "a" + three two-byte characters = 7 bytes; one more would split the fourth.
    EXPECT_EQ(7u, formatText(buffer, sizeof buffer, "%s%s", "a", "未接続中"));
    EXPECT_STREQ("a未接続", buffer);
    EXPECT_EQ(5u, formatText(buffer, sizeof buffer, "%d:%s", 12, "ab"));
    EXPECT_STREQ("12:ab", buffer);
}

TEST(Platform, AnsiCodePageIs932) {
    // Profile files, window texts and message boxes convert through the ANSI code
    // page; the runner must give every prefix cp932 or the texts come out wrong.
    EXPECT_EQ(932u, GetACP());
}
