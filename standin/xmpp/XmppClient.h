// The stand-in's XMPP account: the login (TLS always; the server's
// certificate verified by a root Windows trusts, or exactly the one SERVERCERT
// names, never silently), presence with our feature, directed to contacts
// only, so that contacts' stand-ins find each other, subscriptions granted to contacts only, and
// link frames carried in headline messages (never stored for later by a server) to a contact's
// stand-in resource. An unreachable server or a lost connection is tried
// again after a growing pause. libstrophe runs on the stand-in's one thread:
// poll() moves it on.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <strophe.h>

#include <map>
#include <set>
#include <string>

class StandInConfig;

class XmppListener {
  public:
    virtual ~XmppListener() = default;
    virtual void xmppLoggedIn() = 0;
    // The server connection ended: every link through it has ended too.
    virtual void xmppLost(const std::string& why) = 0;
    // A contact's stand-in resource came online, or went.
    virtual void standInSeen(const std::string& fullJid) = 0;
    virtual void standInGone(const std::string& fullJid) = 0;
    // Link bytes for session sid from a contact's stand-in resource, or its end.
    virtual void linkBytes(const std::string& fullJid, const std::string& sid,
                           const std::string& bytes) = 0;
    virtual void linkEnded(const std::string& fullJid, const std::string& sid) = 0;
    // The account cannot be used as configured (wrong password, refused
    // certificate): the stand-in ends with why.
    virtual void xmppUnusable(const std::string& why) = 0;
};

class XmppClient {
  public:
    XmppClient(const StandInConfig& config, XmppListener& listener);
    ~XmppClient();
    XmppClient(const XmppClient&) = delete;
    XmppClient& operator=(const XmppClient&) = delete;

    bool start(std::string& error);
    // Handles what the server sent and sends what waits, without waiting;
    // makes the next login attempt when one is due.
    void poll();
    // An event set when the server's socket has something; nullptr before one.
    HANDLE socketEvent() const { return readable; }
    // Whether stanzas still wait to be written (then poll again soon).
    bool busy() const;
    bool loggedIn() const { return isLoggedIn; }

    void sendLink(const std::string& fullJid, const std::string& sid, const std::string& bytes);
    void endLink(const std::string& fullJid, const std::string& sid);
    // Our presence: available (with the stand-in feature) or unavailable.
    void setAvailable(bool available);

    // The full JID of the contact's stand-in online (bareJid's first one), or nullptr.
    const std::string* standInOf(const std::string& bareJid) const;

    // Whether fullJid is a contact's stand-in resource that announced itself.
    bool isStandIn(const std::string& fullJid) const { return standIns.count(fullJid) > 0; }
    // For the bytestream negotiation, which runs on this connection: the
    // connection while logged in (else nullptr), the library, our full JID.
    xmpp_conn_t* connection() const { return isLoggedIn ? conn : nullptr; }
    xmpp_ctx_t* context() const { return ctx; }
    std::string boundJid() const;

    static std::string bareOf(const std::string& jid);
    const std::string* contactHandleOf(const std::string& jid) const;

  private:
    static void onConnection(xmpp_conn_t* conn, xmpp_conn_event_t status, int error,
                             xmpp_stream_error_t* streamError, void* self);
    static int onPresence(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);
    static int onMessage(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);
    static int onCertificate(const xmpp_tlscert_t* cert, const char* const error);
    bool certificateAboveFailed(const std::string& error);
    bool serverCertificate(const std::string& presented, const std::string& error);
    static int onSocket(xmpp_conn_t* conn, void* sock);
    static void onLog(void* self, xmpp_log_level_t level, const char* area, const char* text);

    void connect();
    void connected();
    void disconnected(int error, xmpp_stream_error_t* streamError);
    void presenceFrom(const std::string& from, const char* type, bool standIn);
    void sendPresence(const char* type, const std::string& to, bool feature);
    void announce();
    size_t standInsOf(const std::string& bareJid) const;
    void send(const std::string& xml);

    const StandInConfig& config;
    XmppListener& listener;
    xmpp_log_t log;
    xmpp_ctx_t* ctx = nullptr;
    xmpp_conn_t* conn = nullptr;
    std::string rootsFile;
    HANDLE readable = nullptr;
    bool isLoggedIn = false;
    bool available = true;
    bool connecting = false;
    bool unusable = false;
    unsigned attempts = 0;
    DWORD nextAttempt = 0;
    std::string refusal;            // why the server or the certificate check refused us
    bool refusalFinal = false;      // the refusal ends the login: no mechanism or certificate left
    std::set<std::string> standIns; // full JIDs of contacts' stand-ins online
    std::set<std::string> strangersReported; // senders we said we ignore, bounded
};
