// The SOCKS5 client of the bytestreams: every reply a proxy can give, fed
// whole and byte by byte; and the connection against a scripted proxy on
// 127.0.0.1 that checks what it is asked, answers, and sends the other
// party's first bytes right behind its reply.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <functional>
#include <string>
#include <thread>

#include "standin/xmpp/Socks5Answer.h"
#include "standin/xmpp/Socks5Connection.h"
#include "standin/xmpp/Socks5Request.h"
#include "tests/support/loopback_port.h"

namespace {

const std::string kName = "0123456789abcdef0123456789abcdef01234567"; // a SHA-1 in hex

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) {
        out.push_back(static_cast<char>(value));
    }
    return out;
}

std::string connectRequest() {
    return bytes({5, 1, 0, 3, static_cast<int>(kName.size())}) + kName + bytes({0, 0});
}

std::string domainReply(int code) {
    return bytes({5, code, 0, 3, static_cast<int>(kName.size())}) + kName + bytes({0, 0});
}

struct ReplyCase {
    const char* name;
    std::string greetingReply;
    std::string connectReply;
    std::string after; // the other party's first bytes, right behind the reply
    Socks5Request::Step step;
    const char* error; // part of the error, for a failure
};

} // namespace

TEST(Socks5Request, AnswersEveryReplyTheSameWholeOrByteByByte) {
    const ReplyCase cases[] = {
        {"paired, name echoed", bytes({5, 0}), domainReply(0), "Hello", Socks5Request::Step::Done,
         ""},
        {"paired, IPv4 address", bytes({5, 0}), bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 0}), "",
         Socks5Request::Step::Done, ""},
        {"no other party", bytes({5, 0}), domainReply(4), "", Socks5Request::Step::Failed,
         "host unreachable"},
        {"refused", bytes({5, 0}), domainReply(5), "", Socks5Request::Step::Failed,
         "connection refused"},
        {"wants a password", bytes({5, 2}), "", "", Socks5Request::Step::Failed, "authentication"},
        {"no method acceptable", bytes({5, 0xff}), "", "", Socks5Request::Step::Failed,
         "authentication"},
        {"not SOCKS5", bytes({4, 0}), "", "", Socks5Request::Step::Failed, "does not speak SOCKS5"},
        {"unknown address type", bytes({5, 0}), bytes({5, 0, 0, 9, 1, 2, 3}), "",
         Socks5Request::Step::Failed, "address type"},
        {"reply cut short", bytes({5, 0}), bytes({5, 0, 0, 1, 127, 0}), "",
         Socks5Request::Step::Connecting, ""},
    };
    for (const ReplyCase& c : cases) {
        for (bool oneByOne : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (oneByOne ? ", byte by byte" : ", whole"));
            Socks5Request request(kName);
            EXPECT_EQ(bytes({5, 1, 0}), request.greeting());
            std::string sent;
            std::string replies = c.greetingReply + c.connectReply + c.after;
            if (oneByOne) {
                for (char byte : replies) {
                    sent += request.received(&byte, 1);
                }
            } else {
                sent = request.received(replies.data(), replies.size());
            }
            EXPECT_EQ(c.step, request.step());
            EXPECT_NE(std::string::npos, request.error().find(c.error)) << request.error();
            if (c.step != Socks5Request::Step::Failed || !c.connectReply.empty()) {
                EXPECT_EQ(connectRequest(), sent);
            }
            if (c.step == Socks5Request::Step::Done) {
                EXPECT_EQ(c.after, request.surplus()); // already the other party's: kept
            }
        }
    }
}

TEST(Socks5Request, RefusesANameItCannotSend) {
    Socks5Request request(std::string(256, 'a'));
    EXPECT_EQ(Socks5Request::Step::Failed, request.step());
}

// The streamhost's side against what our own client sends, and against what
// else may arrive at the listening port.
TEST(Socks5Answer, NamesTheRequestAndAnswersOrTellsALinkApart) {
    Socks5Request client(kName);
    Socks5Answer answer;
    std::string toClient = answer.received(client.greeting().data(), client.greeting().size());
    std::string request = client.received(toClient.data(), toClient.size());
    std::string firstBytes = "Hello";
    toClient = answer.received((request + firstBytes).data(), request.size() + firstBytes.size());
    EXPECT_EQ("", toClient);
    ASSERT_EQ(Socks5Answer::Step::Named, answer.step());
    EXPECT_EQ(kName, answer.name());
    std::string yes = answer.accept();
    client.received(yes.data(), yes.size());
    EXPECT_EQ(Socks5Request::Step::Done, client.step());
    EXPECT_EQ(firstBytes, answer.surplus());

    Socks5Answer refusing;
    refusing.received((client.greeting() + request).data(),
                      client.greeting().size() + request.size());
    std::string no = refusing.refuse();
    Socks5Request refused(kName);
    std::string both = bytes({5, 0}) + no;
    refused.received(both.data(), both.size());
    EXPECT_EQ(Socks5Request::Step::Failed, refused.step());

    // A direct contact's link opens with a frame's length, never with 5.
    Socks5Answer link;
    std::string frame = bytes({0, 0, 0, 12}) + "hello frame!";
    EXPECT_EQ("", link.received(frame.data(), frame.size()));
    EXPECT_TRUE(link.notSocks());
    EXPECT_EQ(frame, link.surplus());

    Socks5Answer wantsPassword;
    EXPECT_EQ(bytes({5, 0xff}), wantsPassword.received("\x05\x01\x02", 3));
    EXPECT_EQ(Socks5Answer::Step::Failed, wantsPassword.step());
}

namespace {

// A message-only window that hands socket reports to one connection.
class Reporter {
  public:
    static constexpr UINT kMessage = WM_APP + 7;

    Reporter() {
        WNDCLASSA windowClass = {};
        windowClass.lpfnWndProc = proc;
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = "Socks5TestReporter";
        RegisterClassA(&windowClass);
        hwnd = CreateWindowA("Socks5TestReporter", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             windowClass.hInstance, nullptr);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~Reporter() { DestroyWindow(hwnd); }

    // Pumps messages until the connection is done or failed, or 30 s pass.
    void runUntilSettled(Socks5Connection& connection) {
        target = &connection;
        DWORD start = GetTickCount();
        while (!connection.done() && !connection.failed() && GetTickCount() - start < 30000) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                DispatchMessageA(&msg);
            }
        }
    }

    HWND hwnd = nullptr;

  private:
    static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<Reporter*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
        if (message == kMessage && self && self->target &&
            self->target->socketHandle() == static_cast<SOCKET>(wParam)) {
            self->target->onSocketEvent(WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam));
            return 0;
        }
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }

    Socks5Connection* target = nullptr;
};

std::string receiveExactly(SOCKET s, size_t size) {
    std::string out;
    char chunk[512];
    while (out.size() < size) {
        int got = recv(s, chunk, static_cast<int>(std::min(sizeof chunk, size - out.size())), 0);
        if (got <= 0) {
            break;
        }
        out.append(chunk, static_cast<size_t>(got));
    }
    return out;
}

// A socket listening on a free port of 127.0.0.1, and that port.
ScopedSocket listeningOn(unsigned short& port) {
    ScopedSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    port = static_cast<unsigned short>(bindLoopbackPort(listener.get()));
    if (port == 0 || listen(listener.get(), 1) != 0) {
        port = 0;
    }
    return listener;
}

// Accepts one connection, checks the greeting and the request, answers with
// reply, then sends after and closes.
std::thread scriptedProxy(SOCKET listener, std::string reply, std::string after,
                          std::string& heard) {
    return std::thread([listener, reply, after, &heard] {
        ScopedSocket client(accept(listener, nullptr, nullptr));
        heard = receiveExactly(client.get(), 3);
        send(client.get(), "\x05\x00", 2, 0);
        heard += receiveExactly(client.get(), connectRequest().size());
        std::string answer = reply + after;
        send(client.get(), answer.data(), static_cast<int>(answer.size()), 0);
        Sleep(200); // the client reads the reply before the close
    });
}

} // namespace

TEST(Socks5Connection, HandsOverTheSocketAndWhatCameBehindTheReply) {
    Reporter reporter;
    unsigned short port = 0;
    ScopedSocket listener = listeningOn(port);
    ASSERT_NE(0, port);
    std::string heard;
    std::thread proxy = scriptedProxy(listener.get(), domainReply(0), "Hello", heard);
    Socks5Connection connection("127.0.0.1", port, kName);
    ASSERT_TRUE(connection.start(reporter.hwnd, Reporter::kMessage));
    reporter.runUntilSettled(connection);
    ASSERT_TRUE(connection.done()) << connection.error();
    std::string surplus;
    ScopedSocket handed(connection.release(surplus));
    proxy.join();
    EXPECT_EQ(bytes({5, 1, 0}) + connectRequest(), heard);
    // "Hello" came right behind the reply: in surplus, or still in the socket.
    u_long blocking = 0;
    ioctlsocket(handed.get(), FIONBIO, &blocking);
    EXPECT_EQ("Hello", surplus + receiveExactly(handed.get(), 5 - surplus.size()));
}

// The error of a connection to a proxy that plays script on its first
// connection; "" when the connection did not fail.
std::string errorAgainst(Reporter& reporter, const std::function<void(SOCKET)>& script) {
    unsigned short port = 0;
    ScopedSocket listener = listeningOn(port);
    std::thread proxy([&listener, &script] {
        ScopedSocket client(accept(listener.get(), nullptr, nullptr));
        script(client.get());
    });
    Socks5Connection connection("127.0.0.1", port, kName);
    if (connection.start(reporter.hwnd, Reporter::kMessage)) {
        reporter.runUntilSettled(connection);
    }
    proxy.join();
    return connection.failed() ? connection.error() : "";
}

TEST(Socks5Connection, SaysWhyWhenTheProxyRefusesClosesOrIsNotThere) {
    Reporter reporter;
    std::string refused = errorAgainst(reporter, [](SOCKET client) {
        receiveExactly(client, 3);
        send(client, "\x05\x00", 2, 0);
        receiveExactly(client, connectRequest().size());
        std::string reply = domainReply(4);
        send(client, reply.data(), static_cast<int>(reply.size()), 0);
        Sleep(200); // the client reads the reply before the close
    });
    EXPECT_NE(std::string::npos, refused.find("host unreachable")) << refused;
    std::string closed = errorAgainst(reporter, [](SOCKET client) { receiveExactly(client, 3); });
    EXPECT_NE(std::string::npos, closed.find("closed before")) << closed;
    ScopedSocket unused(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    int port = bindLoopbackPort(unused.get()); // bound, never listening: refused
    Socks5Connection absent("127.0.0.1", static_cast<unsigned short>(port), kName);
    if (absent.start(reporter.hwnd, Reporter::kMessage)) {
        reporter.runUntilSettled(absent);
    }
    EXPECT_TRUE(absent.failed());
    EXPECT_NE(std::string::npos, absent.error().find("cannot connect")) << absent.error();
}
