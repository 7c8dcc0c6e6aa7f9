// The record of connections: the bound of 100, the log text a spreadsheet or
// awk reads, the record file named in the INI file of a folder with blanks
// (and what a failing file does), and the book's handling of reports posted
// from another thread, by a stranger, and at its own end.
#include "app/CConnectionBook.h"
#include "app/CConnectionRecord.h"
#include "app/CRecordFile.h"
#include "settings/CPropaty.h"
#include "tests/support/diag_capture.h"
#include "tcp/ConnectionReport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds one connection with fixed start and end times 42 seconds apart, where received is always
// twice sent, so sent 7 shows up as the fields "7" and "14" and sent 3 as "\t3\t6\t". The struct
// is zeroed first so that fields not set here are 0 in every case.
ConnectionFacts facts(unsigned long long sent, int ending = ENDING_LOCAL,
                      const char* contact = "bob") {
    ConnectionFacts f = {};
    f.started = 1700000000;
    f.ended = 1700000042;
    strcpy(f.contact, contact);
    strcpy(f.localEnd, "127.0.0.1:50123");
    f.sent = sent;
    f.received = sent * 2;
    f.ending = ending;
    return f;
}

// std::getline yields no empty piece after a trailing separator, so "a\nb\n" gives two parts; this
// is why a record of 100 connections splits into exactly 101 lines.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

// Reads in binary mode so that "\r\n" endings reach the comparisons unchanged.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A folder with blanks of its own under the temporary folder, removed at the end.
class TempFolder {
  public:
    // The process id keeps parallel test programs apart, and the blank in the name checks paths
    // that hold spaces.
    TempFolder() {
        char base[MAX_PATH];
        GetTempPathA(sizeof base, base);
        path = std::string(base) + "record test " + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(path.c_str(), nullptr);
    }
    // Deletes only the files directly inside the folder; RemoveDirectoryA fails on a folder that
    // is not empty, so a test that makes a subfolder removes it itself.
    ~TempFolder() {
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do
                DeleteFileA((path + "\\" + found.cFileName).c_str());
            while (FindNextFileA(search, &found));
            FindClose(search);
        }
        RemoveDirectoryA(path.c_str());
    }
    std::string path;
};

// Pumps this thread's messages until the book holds count connections.
bool pumpUntil(const CConnectionBook& book, size_t count) {
    // At most 500 rounds of up to 20 ms each, about ten seconds, before giving up. Dispatching on
    // this thread is what lets the book's window receive the reports posted to it.
    for (int i = 0; i < 500 && book.getRecord().size() < count; ++i) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&message);
        if (book.getRecord().size() < count)
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    return book.getRecord().size() >= count;
}

} // namespace

// 101 connections with sent 1 to 101: the first is dropped, so slot 0 holds 2 and slot 99 holds
// 101, while total() still counts all 101.
TEST(ConnectionRecord, KeepsTheLastHundredOldestFirstAndCountsAll) {
    CConnectionRecord record;
    for (unsigned long long i = 1; i <= 101; ++i)
        record.add(facts(i));
    ASSERT_EQ(100u, record.size());
    EXPECT_EQ(101u, record.total());
    EXPECT_EQ(2u, record.at(0).sent) << "the 101st connection drops the oldest";
    EXPECT_EQ(101u, record.at(99).sent);
    // One header line plus 100 connection lines.
    std::vector<std::string> lines = split(record.text(), '\n');
    ASSERT_EQ(101u, lines.size());
    EXPECT_EQ("start\tend\tcontact\tlocal\tsent\treceived\tending", lines[0]);
    EXPECT_EQ("2", split(lines[1], '\t')[4]);
}

TEST(ConnectionRecord, OneLineOfSevenFieldsPerConnection) {
    struct Case {
        int ending;
        const char* name;
    } cases[] = {{ENDING_LOCAL, "local-closed"}, {ENDING_SERVICE, "service-closed"},
                 {ENDING_PEER, "peer-closed"},   {ENDING_LINK, "link-lost"},
                 {ENDING_REFUSED, "refused"},    {ENDING_USER, "gate-closed"}};
    // Each ending code maps to its own name in the last field.
    for (const Case& c : cases) {
        std::string line = CConnectionRecord::line(facts(7, c.ending));
        ASSERT_EQ('\n', line.back());
        std::vector<std::string> fields = split(line.substr(0, line.size() - 1), '\t');
        ASSERT_EQ(7u, fields.size()) << line;
        EXPECT_EQ(CConnectionRecord::timeText(1700000000), fields[0]);
        EXPECT_EQ(CConnectionRecord::timeText(1700000042), fields[1]);
        // A timestamp always takes 19 characters, whatever the date.
        EXPECT_EQ(19u, fields[0].size()) << "YYYY-MM-DD HH:MM:SS: " << fields[0];
        EXPECT_EQ("bob", fields[2]);
        EXPECT_EQ("127.0.0.1:50123", fields[3]);
        EXPECT_EQ("7", fields[4]);
        EXPECT_EQ("14", fields[5]);
        EXPECT_EQ(c.name, fields[6]);
    }
    // A separator in a name must not shift the columns after it.
    std::string line = CConnectionRecord::line(facts(1, ENDING_PEER, "a\tb\nc"));
    // The contact "a\tb\nc" holds both separators, yet the line must still split into seven
    // fields.
    EXPECT_EQ(7u, split(line.substr(0, line.size() - 1), '\t').size()) << line;
}

// An empty name means no record file; a relative name is joined to the folder with a backslash; a
// drive path or a UNC path is kept as it stands.
TEST(RecordFile, PathBesideTheProgramUnlessAbsolute) {
    struct Case {
        const char* file;
        const char* expected;
    } cases[] = {{"", ""},
                 {"record.tsv", "C:\\gate dir\\record.tsv"},
                 {"logs\\record.tsv", "C:\\gate dir\\logs\\record.tsv"},
                 {"D:\\logs\\record.tsv", "D:\\logs\\record.tsv"},
                 {"\\\\server\\share\\record.tsv", "\\\\server\\share\\record.tsv"}};
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, CRecordFile::pathIn("C:\\gate dir", c.file)) << c.file;
}

TEST(RecordFile, NamedInTheIniOfAFolderWithBlanksAndAppendedUnderOneHeader) {
    TempFolder folder;
    char previous[MAX_PATH];
    GetCurrentDirectoryA(sizeof previous, previous);
    // The settings are read from the current folder, so it is switched before load() and restored
    // right after.
    ASSERT_TRUE(SetCurrentDirectoryA(folder.path.c_str()));
    {
        std::ofstream ini(folder.path + "\\DranvelOne.ini", std::ios::binary);
        ini << "[SYSTEM]\r\nAPPMODE=1\r\n[RECORD]\r\nFILE=gate record.tsv\r\n";
    }
    CPropaty settings;
    settings.load();
    SetCurrentDirectoryA(previous);
    std::string path = CRecordFile::pathIn(settings.getDirectory(), settings.getRecordFile());
    ASSERT_EQ(folder.path + "\\gate record.tsv", path);

    CRecordFile file;
    file.setPath(path);
    // append returns 1 when the line was written.
    EXPECT_EQ(1, file.append(facts(5)));
    EXPECT_EQ(1, file.append(facts(6, ENDING_PEER)));
    std::string text = readFile(path);
    std::string header = CConnectionRecord::header();
    std::string first = CConnectionRecord::line(facts(5));
    std::string second = CConnectionRecord::line(facts(6, ENDING_PEER));
    // Inserts '\r' before the final '\n', turning "x\n" into "x\r\n", the form the file holds.
    auto crlf = [](std::string line) { return line.insert(line.size() - 1, "\r"); };
    // The header appears once, before the first line only, even across two appends.
    EXPECT_EQ(crlf(header) + crlf(first) + crlf(second), text);

    CPropaty none; // no FILE= at all: no file
    EXPECT_EQ("", none.getRecordFile());
    // A file that was never given a path returns -1, kept apart from 0 for a failed write.
    CRecordFile off;
    EXPECT_EQ(-1, off.append(facts(1)));
}

TEST(RecordFile, AFailingFileShowsOnceAndWritesAgainOnceItCan) {
    TempFolder folder;
    // This subfolder does not exist yet, so opening the file inside it fails.
    std::string missing = folder.path + "\\not yet";
    CRecordFile file;
    file.setPath(missing + "\\record.tsv");
    DiagCapture diag;
    // Both failed writes return 0, yet the diagnostic below expects a single line for the run of
    // failures.
    EXPECT_EQ(0, file.append(facts(1)));
    EXPECT_EQ(0, file.append(facts(2)));
    std::string line = "CRecordFile: cannot write the record file " + missing + "\\record.tsv\n";
    EXPECT_EQ(line, diag.text()) << "one line for the failures in a row";
    // Once the folder exists, the very next append succeeds without any reset.
    ASSERT_TRUE(CreateDirectoryA(missing.c_str(), nullptr));
    EXPECT_EQ(1, file.append(facts(3)));
    std::string text = readFile(missing + "\\record.tsv");
    // Removed here because the folder's destructor does not go into subfolders.
    DeleteFileA((missing + "\\record.tsv").c_str());
    RemoveDirectoryA(missing.c_str());
    EXPECT_NE(std::string::npos, text.find("\t3\t6\t")) << text;
}

TEST(ConnectionBook, TakesWorkerReportsIgnoresStrangersAndKeepsTheLastAtItsEnd) {
    TempFolder folder;
    std::string path = folder.path + "\\book.tsv";
    {
        CConnectionBook book;
        // start() must return 1 before reports can reach the book.
        ASSERT_EQ(1, book.start());
        book.setRecordFile(path);
        std::thread worker([] { ConnectionReport::publish(facts(11, ENDING_SERVICE)); });
        // The report is posted from a thread other than the book's own and handled only when this
        // thread pumps messages.
        worker.join();
        ASSERT_TRUE(pumpUntil(book, 1));
        EXPECT_EQ(11u, book.getRecord().at(0).sent);
        EXPECT_EQ(ENDING_SERVICE, book.getRecord().at(0).ending);

        // Another program finds the window and posts the report message with a
        // made-up pointer: it must be neither followed nor freed.
        HWND window = FindWindowExA(HWND_MESSAGE, nullptr, "DranvelOneConnectionBook", nullptr);
        ASSERT_NE(nullptr, window);
        // A nonzero parameter pair and an all-zero pair, both sent with the report message number.
        PostMessageA(window, WM_APP + 1, 12345, 0x1234);
        PostMessageA(window, WM_APP + 1, 0, 0);
        std::thread late([] { ConnectionReport::publish(facts(12, ENDING_USER)); });
        late.join();
        ASSERT_TRUE(pumpUntil(book, 2));
        // Exactly two entries: the two stranger messages added nothing, and the real report after
        // them still arrives.
        EXPECT_EQ(2u, book.getRecord().size());
        EXPECT_EQ(12u, book.getRecord().at(1).sent);

        // Posted but never pumped: the book takes it as it ends.
        ConnectionReport::publish(facts(13, ENDING_USER));
    }
    // The book is destroyed at this point, so the file must already hold the last report, sent 13
    // and received 26.
    std::string text = readFile(path);
    EXPECT_NE(std::string::npos, text.find("\t13\t26\tgate-closed\r\n")) << text;
    // With no book, a report goes nowhere and nothing is kept or leaked.
    ConnectionReport::publish(facts(14));
}
