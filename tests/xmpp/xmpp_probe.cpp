// XmppProbe.exe: an XMPP client for scripts, on the libraries the stand-in
// links (libstrophe over OpenSSL and expat). It logs in over STARTTLS, with TLS
// mandatory, stream management off and TCP_NODELAY on, and accepts the server's
// certificate only when its SHA-256 matches the pin given.
//   XmppProbe.exe JID PASSWORD HOST:PORT PIN [echo]
// PIN: the SHA-256 of the certificate (DER), in hex, colons allowed. With
// "echo" it answers every ping with the same payload.
// Control lines on standard input, taken once it has logged in:
//   "send JID TEXT"  a headline message with TEXT in our payload element
//   "rtt JID N"      N pings, each after the last one's echo; prints the times
//   "raw XML"        sends XML as it is (a test's hostile or odd stanza)
//   "quit"
// It prints "logged in as FULLJID in N ms", "received FROM TEXT", "other message
// from FROM" for any message without our payload,
// "rtt n=N min=.. median=.. max=.. ms", and on failure "refused certificate: ...",
// "refused by server: CONDITION (TEXT)" or "disconnected: ..."; it exits 0
// after a login and a "quit", 1 when the login failed, 2 on bad arguments.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <strophe.h>

#include "standin/xmpp/SaslFailure.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Our payload inside a headline message; "kind" is ping, echo or text.
constexpr const char* kPayloadNs = "urn:x-dranvel:probe:0";

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string hexOnly(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return out;
}

// Standard input arrives on its own thread; the main thread owns libstrophe,
// which is not thread-safe, and takes the lines between its polls.
class InputLines {
  public:
    void start() {
        std::thread([this] {
            HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
            std::string line;
            char c = 0;
            DWORD got = 0;
            while (ReadFile(input, &c, 1, &got, nullptr) && got == 1) {
                if (c == '\n') {
                    push(line);
                    line.clear();
                } else if (c != '\r' && line.size() < 100000) {
                    line.push_back(c);
                }
            }
            push("quit");
        }).detach();
    }
    bool take(std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lines_.empty()) {
            return false;
        }
        line = lines_.front();
        lines_.pop_front();
        return true;
    }

  private:
    void push(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    std::mutex mutex_;
    std::deque<std::string> lines_;
};

struct Probe {
    std::string jid;
    std::string pin;
    bool echo = false;
    xmpp_ctx_t* ctx = nullptr;
    xmpp_conn_t* conn = nullptr;
    Clock::time_point connectStart;
    bool loggedIn = false;
    bool ended = false;
    // Why the login failed, from the certificate check or the server's answer.
    std::string refusal;
    // The ping the rtt command waits for, empty when none.
    std::string awaitedEcho;
};

Probe* theProbe = nullptr; // libstrophe's certificate handler takes no user data

void onLog(void* userdata, xmpp_log_level_t level, const char* area, const char* msg) {
    Probe* probe = static_cast<Probe*>(userdata);
    std::string text = msg ? msg : "";
    if (level == XMPP_LEVEL_DEBUG) {
        if (text.rfind("RECV: <failure", 0) == 0 && probe->refusal.empty()) {
            probe->refusal = "refused by server: " + saslFailureReason(text);
        }
        return;
    }
    if (level >= XMPP_LEVEL_WARN) {
        std::printf("strophe %s: %s\n", area, msg);
    }
}

int onCertificateFailure(const xmpp_tlscert_t* cert, const char* const errormsg) {
    Probe* probe = theProbe;
    const char* presented = xmpp_tlscert_get_string(cert, XMPP_CERT_FINGERPRINT_SHA256);
    std::string fingerprint = presented ? hexOnly(presented) : "";
    if (!fingerprint.empty() && fingerprint == probe->pin) {
        return 1;
    }
    probe->refusal = "refused certificate: SHA-256 " + fingerprint + " is not the pinned " +
                     probe->pin + " (" + (errormsg ? errormsg : "unverified") + ")";
    return 0;
}

// Each hop of a small message would otherwise wait for the peer's delayed ACK.
int onSocket(xmpp_conn_t* conn, void* sock) {
    SOCKET s = *static_cast<SOCKET*>(sock);
    BOOL on = TRUE;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) !=
        0) {
        return -1;
    }
    return xmpp_sockopt_cb_keepalive(conn, sock);
}

void sendPayload(Probe& probe, const std::string& to, const char* kind, const std::string& text) {
    xmpp_stanza_t* message = xmpp_message_new(probe.ctx, "headline", to.c_str(), nullptr);
    xmpp_stanza_t* payload = xmpp_stanza_new(probe.ctx);
    xmpp_stanza_set_name(payload, "payload");
    xmpp_stanza_set_ns(payload, kPayloadNs);
    xmpp_stanza_set_attribute(payload, "kind", kind);
    xmpp_stanza_t* body = xmpp_stanza_new(probe.ctx);
    xmpp_stanza_set_text(body, text.c_str());
    xmpp_stanza_add_child_ex(payload, body, 0);
    xmpp_stanza_add_child_ex(message, payload, 0);
    xmpp_send(probe.conn, message);
    xmpp_stanza_release(message);
}

int onMessage(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* userdata) {
    Probe* probe = static_cast<Probe*>(userdata);
    xmpp_stanza_t* payload = xmpp_stanza_get_child_by_ns(stanza, kPayloadNs);
    const char* from = xmpp_stanza_get_from(stanza);
    if (!from) {
        return 1;
    }
    if (!payload) {
        // Someone else's message: said, so that a script can tell it came.
        std::printf("other message from %s\n", from);
        return 1;
    }
    const char* kind = xmpp_stanza_get_attribute(payload, "kind");
    char* raw = xmpp_stanza_get_text(payload);
    std::string text = raw ? raw : "";
    xmpp_free(probe->ctx, raw);
    std::string k = kind ? kind : "";
    if (k == "ping") {
        if (probe->echo) {
            sendPayload(*probe, from, "echo", text);
        }
    } else if (k == "echo") {
        if (text == probe->awaitedEcho) {
            probe->awaitedEcho.clear();
        }
    } else {
        std::printf("received %s %s\n", from, text.c_str());
    }
    return 1;
}

void onConnection(xmpp_conn_t* conn, xmpp_conn_event_t status, int error,
                  xmpp_stream_error_t* streamError, void* userdata) {
    Probe* probe = static_cast<Probe*>(userdata);
    if (status == XMPP_CONN_CONNECT) {
        double ms = msSince(probe->connectStart);
        probe->loggedIn = true;
        xmpp_handler_add(conn, onMessage, nullptr, "message", nullptr, probe);
        xmpp_stanza_t* presence = xmpp_presence_new(probe->ctx);
        xmpp_send(conn, presence);
        xmpp_stanza_release(presence);
        std::printf("logged in as %s in %.0f ms (%s)\n", xmpp_conn_get_bound_jid(conn), ms,
                    xmpp_conn_is_secured(conn) ? "TLS" : "NOT SECURED");
        return;
    }
    if (status == XMPP_CONN_RAW_CONNECT) {
        return;
    }
    if (!probe->refusal.empty()) {
        std::printf("%s\n", probe->refusal.c_str());
    } else if (streamError) {
        std::printf("disconnected: stream error %d %s\n", static_cast<int>(streamError->type),
                    streamError->text ? streamError->text : "");
    } else {
        std::printf("disconnected: error %d\n", error);
    }
    probe->ended = true;
}

void runFor(Probe& probe, unsigned long ms) {
    xmpp_run_once(probe.ctx, ms);
}

// Pings one after another, each sent once the last one's echo is in.
void roundTrips(Probe& probe, const std::string& to, int count) {
    std::vector<double> times;
    for (int i = 0; i < count && !probe.ended; ++i) {
        probe.awaitedEcho = "ping " + std::to_string(i);
        Clock::time_point sent = Clock::now();
        sendPayload(probe, to, "ping", probe.awaitedEcho);
        while (!probe.awaitedEcho.empty() && !probe.ended && msSince(sent) < 10000) {
            runFor(probe, 1);
        }
        if (!probe.awaitedEcho.empty()) {
            std::printf("rtt failed: no echo of ping %d\n", i);
            return;
        }
        times.push_back(msSince(sent));
    }
    if (times.empty()) {
        return;
    }
    std::sort(times.begin(), times.end());
    std::printf("rtt n=%d min=%.2f median=%.2f max=%.2f ms\n", static_cast<int>(times.size()),
                times.front(), times[times.size() / 2], times.back());
}

bool splitServer(const std::string& server, std::string& host, unsigned short& port) {
    size_t colon = server.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    host = server.substr(0, colon);
    long value = std::strtol(server.c_str() + colon + 1, nullptr, 10);
    if (host.empty() || value < 1 || value > 65535) {
        return false;
    }
    port = static_cast<unsigned short>(value);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::string host;
    unsigned short port = 0;
    if (argc < 5 || !splitServer(argv[3], host, port) || hexOnly(argv[4]).size() != 64) {
        std::fprintf(stderr, "usage: XmppProbe JID PASSWORD HOST:PORT SHA256-PIN [echo]\n");
        return 2;
    }
    Probe probe;
    theProbe = &probe;
    probe.jid = argv[1];
    probe.pin = hexOnly(argv[4]);
    probe.echo = argc > 5 && std::string(argv[5]) == "echo";

    xmpp_initialize();
    xmpp_log_t log = {onLog, &probe};
    probe.ctx = xmpp_ctx_new(nullptr, &log);
    probe.conn = xmpp_conn_new(probe.ctx);
    xmpp_conn_set_flags(probe.conn, XMPP_CONN_FLAG_MANDATORY_TLS | XMPP_CONN_FLAG_DISABLE_SM);
    xmpp_conn_set_jid(probe.conn, probe.jid.c_str());
    xmpp_conn_set_pass(probe.conn, argv[2]);
    xmpp_conn_set_certfail_handler(probe.conn, onCertificateFailure);
    xmpp_conn_set_sockopt_callback(probe.conn, onSocket);

    probe.connectStart = Clock::now();
    if (xmpp_connect_client(probe.conn, host.c_str(), port, onConnection, &probe) != XMPP_EOK) {
        std::printf("disconnected: cannot connect to %s\n", argv[3]);
        return 1;
    }
    InputLines input;
    input.start();
    bool quit = false;
    while (!probe.ended && !quit) {
        runFor(probe, 10);
        std::string line;
        // Lines wait for the login, so that a script may pipe its commands at once.
        while (probe.loggedIn && !probe.ended && !quit && input.take(line)) {
            size_t space = line.find(' ');
            std::string command = line.substr(0, space);
            std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
            size_t split = rest.find(' ');
            std::string to = rest.substr(0, split);
            std::string arg = split == std::string::npos ? "" : rest.substr(split + 1);
            if (command == "quit") {
                quit = true;
            } else if (command == "raw") {
                xmpp_send_raw_string(probe.conn, "%s", rest.c_str());
            } else if (command == "send") {
                sendPayload(probe, to, "text", arg);
            } else if (command == "rtt") {
                roundTrips(probe, to, std::atoi(arg.c_str()));
            } else {
                std::printf("unknown command: %s\n", line.c_str());
            }
        }
    }
    bool loggedIn = probe.loggedIn;
    if (!probe.ended) {
        xmpp_disconnect(probe.conn);
        for (int i = 0; i < 200 && !probe.ended; ++i) {
            runFor(probe, 10);
        }
    }
    xmpp_conn_release(probe.conn);
    xmpp_ctx_free(probe.ctx);
    xmpp_shutdown();
    std::fflush(stdout);
    // The input thread may still be blocked in its read.
    ExitProcess(loggedIn ? 0 : 1);
}
