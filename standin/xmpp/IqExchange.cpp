/*
 * Sends iq requests and routes each answer back to the callback that asked, keyed by a generated
 * id and checked against the JID asked, and builds replies to requests from others. Every request
 * gets a library id handler pointing at onAnswer, and its callback waits in the waiting map until
 * a matching answer arrives or forget() hands every pending callback nullptr. Stanzas passed in as
 * children are owned from then on: they are released on failure or go into the sent iq.
 */
#include "standin/xmpp/IqExchange.h"

#include "standin/xmpp/XmppClient.h"

namespace {

// A peer that never answers must not make the table grow for ever.
constexpr size_t kMaxWaiting = 256;

} // namespace

IqExchange::IqExchange(XmppClient& client) : client(client) {}

IqExchange::~IqExchange() {
    waiting.clear(); // nobody is told: the owner is going
}

xmpp_stanza_t* IqExchange::element(const char* name, const char* ns) {
    xmpp_stanza_t* stanza = xmpp_stanza_new(client.context());
    xmpp_stanza_set_name(stanza, name);
    if (ns) {
        xmpp_stanza_set_ns(stanza, ns);
    }
    return stanza;
}

std::string IqExchange::attribute(xmpp_stanza_t* stanza, const char* name) {
    const char* value = stanza ? xmpp_stanza_get_attribute(stanza, name) : nullptr;
    return value ? value : "";
}

bool IqExchange::isResult(xmpp_stanza_t* answer) {
    return answer && attribute(answer, "type") == "result";
}

bool IqExchange::request(const std::string& to, const char* type, xmpp_stanza_t* child,
                         Answer answer) {
    xmpp_conn_t* conn = client.connection();
    // On refusal the child is released here, so callers never release it after calling request.
    if (!conn || waiting.size() >= kMaxWaiting) {
        xmpp_stanza_release(child);
        return false;
    }
    // The counter makes ids unique within this exchange, e.g. the third request gets
    // "dranvel-iq-3".
    std::string id = "dranvel-iq-" + std::to_string(nextId++);
    xmpp_stanza_t* iq = xmpp_iq_new(client.context(), type, id.c_str());
    xmpp_stanza_set_to(iq, to.c_str());
    xmpp_stanza_add_child_ex(iq, child, 0);
    // The asked JID is kept so onAnswer can reject an answer with the right id from anyone else.
    waiting[id] = Waiting{to, std::move(answer)};
    xmpp_id_handler_add(conn, onAnswer, id.c_str(), this);
    xmpp_send(conn, iq);
    xmpp_stanza_release(iq);
    return true;
}

int IqExchange::onAnswer(xmpp_conn_t*, xmpp_stanza_t* stanza, void* self) {
    auto* exchange = static_cast<IqExchange*>(self);
    auto it = exchange->waiting.find(attribute(stanza, "id"));
    std::string type = attribute(stanza, "type");
    // Only the party we asked answers, and only with a result or an error.
    if (it == exchange->waiting.end() || attribute(stanza, "from") != it->second.from ||
        (type != "result" && type != "error")) {
        // Returning 1 keeps the library handler registered, so the real answer can still arrive
        // under the same id.
        return 1;
    }
    // The callback is moved out and its entry erased before the call, so the callback may send new
    // requests without touching the erased entry.
    Answer answer = std::move(it->second.answer);
    exchange->waiting.erase(it);
    answer(stanza);
    return 0;
}

void IqExchange::result(xmpp_stanza_t* request, xmpp_stanza_t* child) {
    xmpp_conn_t* conn = client.connection();
    if (!conn) {
        if (child) {
            xmpp_stanza_release(child);
        }
        return;
    }
    // The reply carries the request's id and goes back to its sender, which is how the asker
    // matches it.
    xmpp_stanza_t* iq = xmpp_iq_new(client.context(), "result", attribute(request, "id").c_str());
    xmpp_stanza_set_to(iq, attribute(request, "from").c_str());
    if (child) {
        xmpp_stanza_add_child_ex(iq, child, 0);
    }
    xmpp_send(conn, iq);
    xmpp_stanza_release(iq);
}

void IqExchange::error(xmpp_stanza_t* request, const char* type, const char* condition) {
    xmpp_conn_t* conn = client.connection();
    xmpp_stanza_t* reply =
        conn ? xmpp_stanza_reply_error(request, type, condition, nullptr) : nullptr;
    if (reply) {
        xmpp_send(conn, reply);
        xmpp_stanza_release(reply);
    }
}

void IqExchange::forget() {
    // Swapping into a local map first means any request a callback sends lands in the emptied
    // table, not in the one being walked.
    std::map<std::string, Waiting> gone;
    gone.swap(waiting);
    for (auto& entry : gone) {
        entry.second.answer(nullptr);
    }
}
