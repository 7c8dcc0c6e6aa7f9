// Requests (iq get/set) that the stand-in sends on its XMPP connection and
// the one answer each waits for, matched by id and by who answers; and the
// answers it gives to requests from others. Stanzas are built with the
// library's stanza calls, so every attribute and text is escaped on the way.
#pragma once

#include <strophe.h>

#include <functional>
#include <map>
#include <string>

class XmppClient;

class IqExchange {
  public:
    // The answer (type result or error), or nullptr when the connection ended first.
    using Answer = std::function<void(xmpp_stanza_t* answer)>;

    explicit IqExchange(XmppClient& client);
    ~IqExchange();
    IqExchange(const IqExchange&) = delete;
    IqExchange& operator=(const IqExchange&) = delete;

    // Sends <iq type=type to=to> around child (released here); false when
    // not logged in (answer is then never called).
    bool request(const std::string& to, const char* type, xmpp_stanza_t* child, Answer answer);
    // Our answer to a request: a result around child (may be nullptr), or an error.
    void result(xmpp_stanza_t* request, xmpp_stanza_t* child);
    void error(xmpp_stanza_t* request, const char* type, const char* condition);
    // The connection ended: every request still waiting is answered with nullptr.
    void forget();

    // A new element with a namespace (nullptr for none); the caller owns it.
    xmpp_stanza_t* element(const char* name, const char* ns);
    static std::string attribute(xmpp_stanza_t* stanza, const char* name);
    static bool isResult(xmpp_stanza_t* answer);

  private:
    static int onAnswer(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);

    struct Waiting {
        std::string from;
        Answer answer;
    };
    XmppClient& client;
    unsigned long nextId = 1;
    std::map<std::string, Waiting> waiting;
};
