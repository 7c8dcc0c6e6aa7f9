#include "standin/xmpp/XmppClient.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/diag.h"
#include "standin/config/StandInConfig.h"
#include "standin/xmpp/RootCertificates.h"
#include "standin/xmpp/SaslFailure.h"

namespace {

// Our namespace: the feature in a stand-in's presence and the element that
// carries link bytes (base64) in a headline message.
const char kLinkNs[] = "urn:x-dranvel:link:3";
// Raw bytes per stanza: their base64 stays far below the 256 KiB that servers
// commonly allow a stanza.
constexpr size_t kBytesPerStanza = 48 * 1024;
constexpr DWORD kFirstRetryMs = 1000;
constexpr DWORD kLongestRetryMs = 60000;
constexpr size_t kMaxStrangersReported = 256;
// Stand-in resources taken per contact: a handful covers every PC one
// person runs.
constexpr size_t kMaxStandInsPerContact = 4;
// A session id is short and plain: it goes into an attribute.
constexpr size_t kMaxSessionId = 32;
constexpr int kRoundsPerPoll = 64;

XmppClient* current = nullptr; // the certificate callback takes no user data

// Where OpenSSL is told to look for CA certificates and its configuration
// besides our roots file: a name that Windows refuses for any file or
// folder, so nobody can plant anything there.
const char kNowhere[] = "\\<none>";
// What our libstrophe puts before the error text of a call for the server's
// own certificate (scripts/patches/libstrophe-0.14.0-leaf.patch).
const char kLeafCall[] = "leaf: ";

std::string withColons(const std::string& hex) {
    std::string colons;
    for (size_t i = 0; i < hex.size(); i += 2) {
        colons += (i ? ":" : "") + hex.substr(i, 2);
    }
    return colons;
}

std::string xmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

std::string hexOnly(const char* text) {
    std::string out;
    for (const char* c = text; c && *c; ++c) {
        if (std::isxdigit(static_cast<unsigned char>(*c))) {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*c))));
        }
    }
    return out;
}

bool plainSessionId(const char* sid) {
    size_t length = sid ? std::strlen(sid) : 0;
    if (length == 0 || length > kMaxSessionId) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (!std::isalnum(static_cast<unsigned char>(sid[i]))) {
            return false;
        }
    }
    return true;
}

} // namespace

XmppClient::XmppClient(const StandInConfig& config, XmppListener& listener)
    : config(config), listener(listener) {
    log.handler = onLog;
    log.userdata = this;
}

XmppClient::~XmppClient() {
    if (conn) {
        xmpp_conn_release(conn);
    }
    if (ctx) {
        xmpp_ctx_free(ctx);
        xmpp_shutdown();
    }
    if (readable) {
        WSACloseEvent(readable);
    }
    if (!rootsFile.empty()) {
        DeleteFileA(rootsFile.c_str());
    }
    current = nullptr;
}

bool XmppClient::start(std::string& error) {
    current = this;
    unsigned roots = 0;
    rootsFile = exportRootCertificates(roots);
    diagPrintf("xmpp: %u trusted root certificates from Windows in %s\n", roots, rootsFile.c_str());
    // Only Windows' roots (and the pin) count: OpenSSL's own default places
    // for certificates and its configuration, and whatever the environment
    // names for them, are replaced before the library starts. (Its default
    // file would also be looked for on every connection, up to a second
    // under Wine.)
    _putenv_s("SSL_CERT_FILE", rootsFile.empty() ? kNowhere : rootsFile.c_str());
    _putenv_s("SSL_CERT_DIR", kNowhere);
    _putenv_s("OPENSSL_CONF", kNowhere);
    readable = WSACreateEvent();
    xmpp_initialize();
    ctx = xmpp_ctx_new(nullptr, &log);
    if (!ctx || readable == WSA_INVALID_EVENT) {
        error = "cannot start the XMPP library";
        return false;
    }
    connect();
    return true;
}

void XmppClient::connect() {
    if (conn) {
        xmpp_conn_release(conn);
    }
    refusal.clear();
    refusalFinal = false;
    xmpp_ctx_set_verbosity(ctx, 0);
    conn = xmpp_conn_new(ctx);
    xmpp_conn_set_flags(conn, XMPP_CONN_FLAG_MANDATORY_TLS | XMPP_CONN_FLAG_DISABLE_SM);
    xmpp_conn_set_jid(conn, config.jid.c_str());
    xmpp_conn_set_pass(conn, config.password.c_str());
    if (!rootsFile.empty()) {
        xmpp_conn_set_cafile(conn, rootsFile.c_str());
    }
    xmpp_conn_set_certfail_handler(conn, onCertificate);
    xmpp_conn_set_sockopt_callback(conn, onSocket);
    ++attempts;
    std::string where = config.serverHost.empty()
                            ? "the server of " + bareOf(config.jid).substr(config.jid.find('@') + 1)
                            : config.serverHost + ":" + std::to_string(config.serverPort);
    diagPrintf("xmpp: connecting to %s as %s (attempt %u)\n", where.c_str(), config.jid.c_str(),
               attempts);
    connecting =
        xmpp_connect_client(conn, config.serverHost.empty() ? nullptr : config.serverHost.c_str(),
                            config.serverHost.empty() ? 0 : config.serverPort, onConnection,
                            this) == XMPP_EOK;
    if (!connecting) {
        disconnected(0, nullptr);
    }
}

void XmppClient::poll() {
    if (!ctx) {
        return;
    }
    if (!connecting && !unusable && static_cast<LONG>(GetTickCount() - nextAttempt) >= 0) {
        connect();
    }
    // The library reads one small chunk per round: go round while the
    // server's socket still has something, a bounded number of times so that
    // window messages are not starved.
    for (int round = 0; round < kRoundsPerPoll; ++round) {
        if (readable) {
            WSAResetEvent(readable);
        }
        xmpp_run_once(ctx, 0);
        if (!readable || WaitForSingleObject(readable, 0) != WAIT_OBJECT_0) {
            break;
        }
    }
}

bool XmppClient::busy() const {
    return conn && connecting && xmpp_conn_send_queue_len(conn) > 0;
}

void XmppClient::onConnection(xmpp_conn_t*, xmpp_conn_event_t status, int error,
                              xmpp_stream_error_t* streamError, void* self) {
    auto* client = static_cast<XmppClient*>(self);
    if (status == XMPP_CONN_CONNECT) {
        client->connected();
    } else if (status == XMPP_CONN_DISCONNECT || status == XMPP_CONN_FAIL) {
        client->disconnected(error, streamError);
    }
}

void XmppClient::connected() {
    isLoggedIn = true;
    attempts = 0;
    // A mechanism the server refused before the one that worked says nothing
    // about why this connection may end later.
    refusal.clear();
    refusalFinal = false;
    // The debug log was read only for the server's refusal of the login; from
    // now on it would format a copy of every stanza (most of the CPU per MB).
    xmpp_ctx_set_verbosity(ctx, -1);
    xmpp_handler_add(conn, onPresence, nullptr, "presence", nullptr, this);
    xmpp_handler_add(conn, onMessage, nullptr, "message", nullptr, this);
    diagPrintf("xmpp: logged in as %s (%s)\n", xmpp_conn_get_bound_jid(conn),
               xmpp_conn_is_secured(conn) ? "TLS" : "NOT SECURED");
    announce();
    // Ask each contact for its presence; a contact's stand-in grants it.
    for (const ContactEntry& contact : config.contacts) {
        if (!contact.jid.empty()) {
            sendPresence("subscribe", contact.jid, false);
        }
    }
    listener.xmppLoggedIn();
}

void XmppClient::disconnected(int error, xmpp_stream_error_t* streamError) {
    bool wasLoggedIn = isLoggedIn;
    isLoggedIn = false;
    connecting = false;
    standIns.clear();
    std::string why = refusalFinal  ? refusal
                      : streamError ? "stream error " + std::to_string(streamError->type)
                      : error != 0  ? "error " + std::to_string(error)
                                    : "connection closed";
    // Only a refusal after which the library gave up is the configuration's
    // fault; a connection lost while it still had mechanisms to try is tried
    // again like any lost connection.
    if (refusalFinal && !wasLoggedIn) {
        unusable = true; // no further attempt: the configuration must change first
        listener.xmppUnusable(refusal);
        return;
    }
    DWORD wait = std::min<DWORD>(kFirstRetryMs << std::min(attempts ? attempts - 1 : 0, 6u),
                                 kLongestRetryMs);
    nextAttempt = GetTickCount() + wait;
    diagPrintf("xmpp: %s (%s); next attempt in %u s\n",
               wasLoggedIn ? "connection to the server lost" : "cannot log in", why.c_str(),
               static_cast<unsigned>(wait / 1000));
    if (wasLoggedIn) {
        listener.xmppLost(why);
    }
}

int XmppClient::onCertificate(const xmpp_tlscert_t* cert, const char* const error) {
    XmppClient* client = current;
    std::string text = error ? error : "";
    bool leaf = text.rfind(kLeafCall, 0) == 0;
    if (!client) {
        return 0;
    }
    if (!leaf) {
        return client->certificateAboveFailed(text) ? 1 : 0;
    }
    std::string presented = hexOnly(xmpp_tlscert_get_string(cert, XMPP_CERT_FINGERPRINT_SHA256));
    return client->serverCertificate(presented, text.substr(sizeof kLeafCall - 1)) ? 1 : 0;
}

// A certificate above the server's own in its chain failed a check. With a
// pin the server's own certificate decides: OpenSSL's last call for a chain
// that got this far is for it. Without one, nothing but Windows' roots can
// vouch for the server, so the chain is refused here.
bool XmppClient::certificateAboveFailed(const std::string& error) {
    if (!config.serverPin.empty()) {
        return true;
    }
    refusalFinal = true;
    refusal = "the server's certificate is not trusted: " + error +
              " (a certificate above it in its chain); no root that Windows trusts vouches for "
              "it for this domain. If it is your own server, set SERVERCERT=sha256:... under "
              "[SELF] to the SHA-256 fingerprint that the server itself shows for its certificate";
    return false;
}

// The server's own certificate: with SERVERCERT it must be exactly that one,
// whatever else verifies; without, it must have verified through Windows' roots.
bool XmppClient::serverCertificate(const std::string& presented, const std::string& error) {
    std::string shown = "sha256:" + withColons(presented);
    if (!config.serverPin.empty()) {
        if (presented == config.serverPin) {
            diagPrintf("xmpp: the server's certificate matches SERVERCERT\n");
            return true;
        }
        refusalFinal = true;
        refusal = "the server's certificate (" + shown +
                  ") does not match SERVERCERT: compare it with the fingerprint that the server "
                  "itself shows for its certificate. The same: the server has a new "
                  "certificate, and SERVERCERT needs its fingerprint. Another: someone stands "
                  "between this PC and the server";
        return false;
    }
    if (error == "ok") {
        return true;
    }
    refusalFinal = true;
    refusal = "the server's certificate (" + shown + ") is not trusted: " + error +
              "; no root that Windows trusts vouches for it for this domain. If it is your own "
              "server, compare this fingerprint with the one that the server itself shows for "
              "its certificate, and only if they are the same set SERVERCERT=" +
              shown + " under [SELF]";
    return false;
}

// Each hop of a small message would otherwise wait for the peer's delayed
// acknowledgement; the event wakes the stand-in's loop when the server writes.
// Write readiness is not watched: Wine reports it again and again while the
// socket is writable, which kept the loop turning at idle; a send that had to
// wait is retried on the loop's short timeout instead (busy()).
int XmppClient::onSocket(xmpp_conn_t* conn, void* sock) {
    SOCKET s = *static_cast<SOCKET*>(sock);
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    if (current && current->readable) {
        WSAEventSelect(s, current->readable, FD_READ | FD_CLOSE);
    }
    return xmpp_sockopt_cb_keepalive(conn, sock);
}

void XmppClient::onLog(void* self, xmpp_log_level_t level, const char* area, const char* text) {
    auto* client = static_cast<XmppClient*>(self);
    if (level == XMPP_LEVEL_DEBUG) {
        if (!client->isLoggedIn && text && std::strncmp(text, "RECV: <failure", 14) == 0 &&
            client->refusal.empty()) {
            client->refusal = "the server refused the login: " + saslFailureReason(text);
        }
        return;
    }
    // The library says so when no mechanism it knows is left to try: the
    // last refusal stands.
    if (level == XMPP_LEVEL_ERROR && area && std::strcmp(area, "auth") == 0 &&
        !client->refusal.empty() && !client->isLoggedIn) {
        client->refusalFinal = true;
    }
    if (level >= XMPP_LEVEL_WARN) {
        diagPrintf("xmpp: %s: %.300s\n", area ? area : "", text ? text : "");
    }
}

int XmppClient::onPresence(xmpp_conn_t*, xmpp_stanza_t* stanza, void* self) {
    auto* client = static_cast<XmppClient*>(self);
    const char* from = xmpp_stanza_get_from(stanza);
    if (from) {
        bool standIn = xmpp_stanza_get_child_by_name_and_ns(stanza, "standin", kLinkNs) != nullptr;
        client->presenceFrom(from, xmpp_stanza_get_type(stanza), standIn);
    }
    return 1;
}

void XmppClient::presenceFrom(const std::string& from, const char* type, bool standIn) {
    std::string bare = bareOf(from);
    const std::string* handle = contactHandleOf(bare);
    std::string kind = type ? type : "";
    if (kind == "subscribe") {
        // Only contacts may see our presence; anyone else is told no.
        sendPresence(handle ? "subscribed" : "unsubscribed", bare, false);
        if (!handle) {
            diagPrintf("xmpp: refused a subscription request from %.300s\n", bare.c_str());
        }
        return;
    }
    if (!handle || from == bare) {
        return;
    }
    if (kind.empty() && standIn) {
        if (!standIns.count(from) && standInsOf(bare) >= kMaxStandInsPerContact) {
            return; // whoever holds the account cannot make the tables grow without bound
        }
        if (standIns.insert(from).second) {
            diagPrintf("xmpp: %s's stand-in is online (%.300s)\n", handle->c_str(), from.c_str());
            // It may have come after our own announcement: it learns of us now.
            if (available) {
                sendPresence(nullptr, from, true);
            }
            listener.standInSeen(from);
        }
    } else if (kind == "unavailable") {
        // A plain available presence says nothing: our contacts' stand-ins
        // broadcast one to all their subscribers and the marker to us alone.
        if (standIns.erase(from)) {
            diagPrintf("xmpp: %s's stand-in went (%.300s)\n", handle->c_str(), from.c_str());
            listener.standInGone(from);
        }
    }
}

int XmppClient::onMessage(xmpp_conn_t*, xmpp_stanza_t* stanza, void* self) {
    auto* client = static_cast<XmppClient*>(self);
    xmpp_stanza_t* link = xmpp_stanza_get_child_by_name_and_ns(stanza, "link", kLinkNs);
    const char* from = xmpp_stanza_get_from(stanza);
    if (!link || !from) {
        return 1;
    }
    // Only a contact's announced stand-in may speak the link to us.
    if (!client->standIns.count(from)) {
        std::string sender = from;
        if (client->strangersReported.size() < kMaxStrangersReported &&
            client->strangersReported.insert(sender).second) {
            diagPrintf("xmpp: ignored link frames from %.300s (not a contact's stand-in)\n",
                       sender.c_str());
        }
        return 1;
    }
    const char* sid = xmpp_stanza_get_attribute(link, "sid");
    if (!plainSessionId(sid)) {
        return 1;
    }
    const char* end = xmpp_stanza_get_attribute(link, "end");
    char* text = xmpp_stanza_get_text(link);
    if (text && *text) {
        unsigned char* bytes = nullptr;
        size_t length = 0;
        xmpp_base64_decode_bin(client->ctx, text, std::strlen(text), &bytes, &length);
        if (bytes) {
            client->listener.linkBytes(from, sid,
                                       std::string(reinterpret_cast<char*>(bytes), length));
            xmpp_free(client->ctx, bytes);
        } else {
            client->listener.linkEnded(from, sid); // undecodable: the link cannot go on
        }
    }
    if (text) {
        xmpp_free(client->ctx, text);
    }
    if (end && std::strcmp(end, "1") == 0) {
        client->listener.linkEnded(from, sid);
    }
    return 1;
}

void XmppClient::send(const std::string& xml) {
    if (isLoggedIn) {
        xmpp_send_raw(conn, xml.data(), xml.size());
    }
}

void XmppClient::sendPresence(const char* type, const std::string& to, bool feature) {
    std::string xml = "<presence";
    if (!to.empty()) {
        xml += " to='" + xmlEscaped(to) + "'";
    }
    if (type) {
        xml += std::string(" type='") + type + "'";
    }
    xml += feature && !type ? std::string("><standin xmlns='") + kLinkNs + "'/></presence>" : "/>";
    send(xml);
}

void XmppClient::setAvailable(bool on) {
    available = on;
    if (!on) {
        // While we are away the server tells us nothing; coming back, it
        // sends the contacts' presence anew.
        standIns.clear();
    }
    announce();
}

// Everyone subscribed to us sees us online or away; only contacts learn
// that a stand-in runs here (the marker goes to them alone, directed).
void XmppClient::announce() {
    sendPresence(available ? nullptr : "unavailable", "", false);
    for (const ContactEntry& contact : config.contacts) {
        if (!contact.jid.empty() && available) {
            sendPresence(nullptr, contact.jid, true);
        }
    }
}

size_t XmppClient::standInsOf(const std::string& bareJid) const {
    return static_cast<size_t>(
        std::count_if(standIns.begin(), standIns.end(),
                      [&](const std::string& jid) { return bareOf(jid) == bareJid; }));
}

const std::string* XmppClient::standInOf(const std::string& bareJid) const {
    for (const std::string& fullJid : standIns) {
        if (bareOf(fullJid) == bareJid) {
            return &fullJid;
        }
    }
    return nullptr;
}

void XmppClient::sendLink(const std::string& fullJid, const std::string& sid,
                          const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += kBytesPerStanza) {
        size_t size = std::min(kBytesPerStanza, bytes.size() - at);
        char* base64 = xmpp_base64_encode(
            ctx, reinterpret_cast<const unsigned char*>(bytes.data() + at), size);
        if (!base64) {
            return;
        }
        send("<message type='headline' to='" + xmlEscaped(fullJid) + "'><link xmlns='" + kLinkNs +
             "' sid='" + sid + "'>" + base64 + "</link></message>");
        xmpp_free(ctx, base64);
    }
}

void XmppClient::endLink(const std::string& fullJid, const std::string& sid) {
    send("<message type='headline' to='" + xmlEscaped(fullJid) + "'><link xmlns='" + kLinkNs +
         "' sid='" + sid + "' end='1'/></message>");
}

std::string XmppClient::boundJid() const {
    const char* jid = isLoggedIn ? xmpp_conn_get_bound_jid(conn) : nullptr;
    return jid ? jid : "";
}

std::string XmppClient::bareOf(const std::string& jid) {
    return jid.substr(0, jid.find('/'));
}

const std::string* XmppClient::contactHandleOf(const std::string& jid) const {
    std::string bare = bareOf(jid);
    for (const ContactEntry& contact : config.contacts) {
        if (!contact.jid.empty() && contact.jid == bare) {
            return &contact.handle;
        }
    }
    return nullptr;
}
