// The application's commands, the client's notifications for its name, and the
// reconciliation of the client's stream list with the stream objects.
#include "tunnel/HB_SKYPEAPPLICATION.h"

#include "common/diag.h"
#include "common/text.h"
#include "settings/CVelmoraPropaty.h"
#include "skype/HB_SKYPECOM.h"
#include "skype/HB_SKYPEMODEL.h"
#include "skype/MessengerCommands.h"
#include "skype/nextToken.h"
#include "tcp/ConnectionFacts.h"
#include "tunnel/HB_SKYPESTREAM.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Settings with the values of a freshly built store when none exists yet.
CVelmoraPropaty* settings() {
    // getInstance can return null before a settings store exists; each helper below then falls
    // back to a fixed default.
    return CVelmoraPropaty::getInstance();
}
int isApplicationEnabled(int index) {
    // Without settings every application counts as enabled.
    return settings() ? settings()->isApplicationEnabled(index) : 1;
}
int clientPort(int index) {
    return settings() ? settings()->getClientPort(index) : 0;
}
int serverPort(int index) {
    return settings() ? settings()->getServerPort(index) : 0;
}
const char* serverHost(int index) {
    return settings() ? settings()->getServerHost(index) : "localhost";
}
int appMode() {
    return settings() ? settings()->getAppMode() : APPMODE_SERVER;
}
int isMultiStreamAllowed() {
    return settings() ? settings()->isMultiStreamAllowed() : 0;
}
int isClassicOnly() {
    return settings() ? settings()->isClassicOnly() : 0;
}
int connectionLimit() {
    return settings() ? settings()->getConnectionLimit() : CONNECTIONS_DEFAULT_LIMIT;
}

// A prefix test: any longer word that starts with the keyword matches as well.
int startsWith(const char* text, const char* word) {
    return strncmp(text, word, strlen(word)) == 0;
}

// The text after a keyword and one separator ("" when nothing follows).
const char* afterKeyword(const char* text, size_t keywordLength) {
    // For example afterKeyword("READ x", 4) gives "x", while afterKeyword("READ", 4) points at the
    // terminating character of text.
    const char* rest = text + keywordLength;
    return *rest ? rest + 1 : rest;
}

// A decimal number; 0 when the word is not one, clamped to int.
int parseDecimal(const char* word) {
    // errno is cleared so an earlier ERANGE is not taken for this call's; "abc" gives 0, and a
    // value beyond int, whether reported by ERANGE or above INT_MAX, clamps to INT_MAX or INT_MIN.
    errno = 0;
    long value = strtol(word, nullptr, 10);
    if (errno == ERANGE || value > INT_MAX)
        return value < 0 ? INT_MIN : INT_MAX;
    return value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// A list is empty when its first word, split without a delimiter, reaches the
// end of the text: nothing after the keyword, or one word without punctuation.
int isEmptyList(const char* rest) {
    char word[256];
    return nextToken(rest, word, nullptr) == nullptr;
}

// A null slot never matches; users are compared over at most 100 characters and ids exactly.
int sameStream(const HB_SKYPESTREAM* stream, const char* user, int id) {
    return stream && strncmp(stream->getUser(), user, 100) == 0 && stream->getStreamId() == id;
}

} // namespace

// Starting in APP_NONE keeps tick20 from polling before the application has been created.
HB_SKYPEAPPLICATION::HB_SKYPEAPPLICATION() : index(0), state(APP_NONE), pollTicks(0) {
    copyText(className, "HB_SKYPEAPPLICATION");
    memset(name, 0, sizeof(name));
    memset(createCommand, 0, sizeof(createCommand));
    memset(peerUser, 0, sizeof(peerUser));
    memset(connectCommand, 0, sizeof(connectCommand));
}

HB_SKYPEAPPLICATION::~HB_SKYPEAPPLICATION() {
    // Streams destroyed here do not pass through endStream, so they get no stop ending and no
    // closeTcpManager call from this class.
    streams.clear();
}

void HB_SKYPEAPPLICATION::addListener(HB_SKYPEAPPLICATIONLISTENER* listener) {
    listeners.push_back(listener);
}

void HB_SKYPEAPPLICATION::setName(const char* applicationName) {
    copyText(name, applicationName);
}

int HB_SKYPEAPPLICATION::sendCommand(const char* command) {
    // The channel's result is returned, though the callers in this class ignore it.
    return HB_SKYPECOM::instance()->sendCommand(command);
}

void HB_SKYPEAPPLICATION::notifyStreamChange() {
    for (HB_SKYPEAPPLICATIONLISTENER* listener : listeners)
        listener->notifyStreamChange();
}

// ---- commands --------------------------------------------------------------

void HB_SKYPEAPPLICATION::createApplication() {
    diagPrintf("HB_A2AMODEL::createApplication() appname=%s\n", name);
    // An unnamed application sends nothing and keeps an empty createCommand, so
    // replyCreateApplication never matches for it.
    if (!name[0])
        return;
    // The command is kept because the client's reply repeats it and replyCreateApplication matches
    // on that text.
    formatCreateApplication(createCommand, sizeof(createCommand), name);
    sendCommand(createCommand);
}

int HB_SKYPEAPPLICATION::replyCreateApplication(const char* line) {
    diagPrintf("HB_SKYPEAPPLICATION::replyCreateApplication(%s)\n", line);
    // Returning 0 leaves the line for the next application in the model's search.
    if (!createCommand[0] || strncmp(line, createCommand, sizeof(createCommand)) != 0)
        return 0;
    diagPrintf("CREATE REPLY OK \n");
    // Being created lets tick20 poll; the first connectable query goes out at once so the user
    // list is filled without waiting for the poll.
    state = APP_CREATED;
    queryConnectable();
    return 1;
}

void HB_SKYPEAPPLICATION::queryConnectable() {
    char command[1024];
    formatGetApplicationConnectable(command, sizeof(command), name);
    sendCommand(command);
}

void HB_SKYPEAPPLICATION::connectUser(const char* user) {
    // Only the latest user is remembered; replyAlterApplication uses it to recognise the client's
    // acknowledgement of this CONNECT.
    copyText(peerUser, user);
    formatConnectUser(connectCommand, sizeof(connectCommand), name, peerUser);
    sendCommand(connectCommand);
}

void HB_SKYPEAPPLICATION::disconnectStream(const char* user, int id) {
    char command[1024];
    formatDisconnectStream(command, sizeof(command), name, user, id);
    sendCommand(command);
}

void HB_SKYPEAPPLICATION::disconnectAll() {
    for (size_t slot = 0; slot < streams.size(); ++slot) {
        if (!streams[slot])
            continue;
        // Each key is recorded once even if disconnectAll runs repeatedly, so when the client
        // later drops the stream endingOfUnlisted reports ENDING_USER.
        std::pair<std::string, int> key(streams[slot]->getUser(), streams[slot]->getStreamId());
        bool known = false;
        for (const auto& closed : closedByUs)
            known = known || closed == key;
        if (!known)
            closedByUs.push_back(key);
        disconnectStream(streams[slot]->getUser(), streams[slot]->getStreamId());
    }
}

// A stream the client stopped listing was closed by us when we asked for it;
// otherwise the link, the messenger or the peer's gate took it away, which
// this side cannot tell apart.
int HB_SKYPEAPPLICATION::endingOfUnlisted(const HB_SKYPESTREAM* stream) const {
    // Entries leave this list in endStream, or all at once on an empty list or a reset.
    for (const auto& closed : closedByUs)
        if (closed.first == stream->getUser() && closed.second == stream->getStreamId())
            return ENDING_USER;
    return ENDING_LINK;
}

void HB_SKYPEAPPLICATION::sendRead(const char* user, int id) {
    char command[1024];
    formatReadStream(command, sizeof(command), name, user, id);
    sendCommand(command);
}

int HB_SKYPEAPPLICATION::hasStreamWith(const char* user) const {
    // Any stream id counts; null slots are skipped.
    for (const auto& stream : streams)
        if (stream && strncmp(stream->getUser(), user, 100) == 0)
            return 1;
    return 0;
}

HB_SKYPESTREAM* HB_SKYPEAPPLICATION::findStream(const char* user, int id) const {
    for (const auto& stream : streams)
        if (sameStream(stream.get(), user, id))
            return stream.get();
    return nullptr;
}

// ---- stream objects --------------------------------------------------------

std::unique_ptr<HB_SKYPESTREAM> HB_SKYPEAPPLICATION::createStream(const char* user, int id) {
    diagPrintf("HB_SKYPEAPPLICATION::createStream(%s, %d)", user, id);
    auto stream = std::make_unique<HB_SKYPESTREAM>();
    stream->setUser(user);
    stream->setStreamId(id);
    stream->setPort(clientPort(index));
    stream->setHost(serverHost(index));
    stream->setServicePort(serverPort(index));
    stream->setAppName(name);
    // The agreement is enabled only when classic-only mode is off; pumpStreams later relies on it
    // through promptSending.
    if (!isClassicOnly())
        stream->enableAgreement();
    stream->setConnectionLimit(connectionLimit());
    stream->ensureTcpManager();
    // Created marked as listed so the sweep in reconcile that follows in the same pass does not
    // end it at once.
    stream->setListed(1);
    // Set here, although the caller is the one that stores the stream in the table.
    state = APP_STREAMING;
    return stream;
}

void HB_SKYPEAPPLICATION::endStream(size_t slot, int ending) {
    // Moving the stream out leaves a null slot in place, so slot indexes stay valid while callers
    // loop over the table; the stream object dies when this function returns.
    std::unique_ptr<HB_SKYPESTREAM> stream = std::move(streams[slot]);
    // The closed-by-us key is dropped so a later stream with the same user and id is not taken for
    // one we closed.
    for (size_t i = 0; i < closedByUs.size(); ++i) {
        if (closedByUs[i].first == stream->getUser() &&
            closedByUs[i].second == stream->getStreamId()) {
            closedByUs.erase(closedByUs.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    stream->setStopEnding(ending);
    stream->closeTcpManager();
}

void HB_SKYPEAPPLICATION::resetApplication() {
    state = APP_NONE;
    // Restarting the count means the first poll after a new creation comes a full period later.
    pollTicks = 0;
    for (size_t slot = 0; slot < streams.size(); ++slot)
        if (streams[slot])
            endStream(slot, ENDING_LINK); // the messenger went away
    // Removes the null slots left by endStream, so mayCreateStream sees an empty table again.
    streams.clear();
    closedByUs.clear();
    notifyStreamChange();
}

// ---- lines from the client -------------------------------------------------

void HB_SKYPEAPPLICATION::replyAlterApplication(const char* text) {
    // A line starting with the connect echo for peerUser acknowledges our CONNECT and is only
    // logged.
    char connectEcho[128];
    formatConnectEcho(connectEcho, sizeof(connectEcho), peerUser);
    if (startsWith(text, connectEcho)) {
        diagPrintf("CONNECT REPLY OK\n");
        return;
    }
    if (!startsWith(text, "READ"))
        return;
    // The text after READ and one separator is offered to every live stream instead of a single
    // addressed one.
    const char* reply = afterKeyword(text, 4);
    for (size_t slot = 0; slot < streams.size(); ++slot)
        if (streams[slot])
            streams[slot]->repRead(reply);
}

void HB_SKYPEAPPLICATION::application(const char* text) {
    // The rest pointers below start right after each keyword, before its separator; any other
    // keyword is only logged.
    if (startsWith(text, "CONNECTABLE"))
        onConnectable(text);
    else if (startsWith(text, "CONNECTING"))
        diagPrintf("APPLICATION appname CONNECTING メッセージを受信しました\n");
    else if (startsWith(text, "STREAMS"))
        onStreams(text, text + 7);
    else if (startsWith(text, "SENDING"))
        onSending(text, text + 7);
    else if (startsWith(text, "RECEIVED"))
        onReceived(text, text + 8);
    else if (startsWith(text, "DATAGRAM"))
        onDatagram(text, text + 8);
    else
        diagPrintf("書式エラー：ここにはこないはず\n");
}

void HB_SKYPEAPPLICATION::onConnectable(const char* text) {
    diagPrintf("APPLICATION xxxx CONNECTABLE メッセージを受信しました\n");
    // The text after CONNECTABLE is handed to the messenger model as this application's user list,
    // keyed by index.
    HB_SKYPEMODEL::instance()->setApplicationUsers(index, afterKeyword(text, 11));
}

// ---- STREAMS -----------------------------------------------------------------

void HB_SKYPEAPPLICATION::onStreams(const char* text, const char* rest) {
    // An empty list ends every stream with its own ending and empties the table; going back to
    // APP_CREATED keeps the connectable poll running.
    if (isEmptyList(rest)) {
        for (size_t slot = 0; slot < streams.size(); ++slot)
            if (streams[slot])
                endStream(slot, endingOfUnlisted(streams[slot].get()));
        streams.clear();
        closedByUs.clear();
        state = APP_CREATED;
        notifyStreamChange();
        diagPrintf("!!STREAM ALL DISCONNECT DETECT!\n");
        return;
    }
    std::vector<StreamEntry> entries;
    // When parsing fails nothing changes, not even the listed marks.
    if (parseStreams(text, rest, entries))
        reconcile(entries);
}

// Entries are 'user:id' separated by blanks or commas. A malformed list changes
// nothing: the entries parsed so far go with the line.
int HB_SKYPEAPPLICATION::parseStreams(const char* text, const char* rest,
                                      std::vector<StreamEntry>& entries) {
    // For example "a:3,b:7" gives the entries a/3 and b/7; a user word with nothing after it means
    // an entry without an id, and the whole list is discarded.
    const char* next = rest;
    while (next) {
        char userWord[256];
        char idWord[256];
        next = nextToken(next, userWord, ":");
        if (!next) {
            diagPrintf("HB_SKYPEAPPLICATION::application(%s)書式エラーユーザ名なし\n", text);
            entries.clear();
            return 0;
        }
        next = nextToken(next, idWord, ",");
        StreamEntry entry{};
        copyText(entry.user, userWord);
        // An id that is not a number becomes 0.
        entry.id = parseDecimal(idWord);
        diagPrintf("CONNECT USERID=%s, ID=%d\n", entry.user, entry.id);
        entries.push_back(entry);
    }
    return 1;
}

void HB_SKYPEAPPLICATION::reconcile(const std::vector<StreamEntry>& entries) {
    // Mark and sweep: every stream is first unmarked, listed ones are marked again, new ones are
    // admitted already marked, and the unmarked rest is ended.
    for (const auto& stream : streams)
        if (stream)
            stream->setListed(0);
    for (const StreamEntry& entry : entries) {
        HB_SKYPESTREAM* known = findStream(entry.user, entry.id);
        if (known)
            known->setListed(1);
        else
            admitOrRefuse(entry);
    }
    int ended = 0;
    // endStream only nulls slots, so looping by index stays valid; admitOrRefuse sends its own
    // change notice, so this one covers endings only.
    for (size_t slot = 0; slot < streams.size(); ++slot) {
        if (streams[slot] && !streams[slot]->getListed()) {
            endStream(slot, endingOfUnlisted(streams[slot].get()));
            ended = 1;
        }
    }
    if (ended)
        notifyStreamChange();
}

int HB_SKYPEAPPLICATION::isAdmitted(const char* user) const {
    // Both the messenger model's user permission and this application's enabled setting must be
    // exactly 1.
    return HB_SKYPEMODEL::instance()->isUserAllowed(user) == 1 && isApplicationEnabled(index) == 1;
}

// One stream at a time unless several are allowed (Server mode only); a null
// slot left by a removed stream still counts until an empty list clears it.
int HB_SKYPEAPPLICATION::mayCreateStream() const {
    return (isMultiStreamAllowed() == 1 && appMode() == APPMODE_SERVER) || streams.empty();
}

void HB_SKYPEAPPLICATION::admitOrRefuse(const StreamEntry& entry) {
    // A refused stream gets a disconnect command but no closedByUs entry, since no stream object
    // exists for it.
    if (!isAdmitted(entry.user) || !mayCreateStream()) {
        disconnectStream(entry.user, entry.id);
        return;
    }
    std::unique_ptr<HB_SKYPESTREAM> stream = createStream(entry.user, entry.id);
    // The first null slot is reused; if none is free the stream is still held here and gets
    // appended.
    for (size_t slot = 0; slot < streams.size(); ++slot) {
        if (!streams[slot]) {
            streams[slot] = std::move(stream);
            break;
        }
    }
    // After a move the local pointer is null, so this appends only when no slot was free.
    if (stream)
        streams.push_back(std::move(stream));
    notifyStreamChange();
}

// ---- SENDING, RECEIVED, DATAGRAM --------------------------------------------

// Parses 'user:id=bytes' entries; the count ends at bytesDelimiter (null: any
// punctuation). Returns LIST_OK, or which part was missing; the caller then
// drops the whole line.
int HB_SKYPEAPPLICATION::parseCountedList(const char* rest, const char* bytesDelimiter,
                                          std::vector<StreamEntry>& entries) {
    // For example "a:3=120 b:4=60" with a blank delimiter gives two entries; an entry without a
    // count leaves bytesWord empty and so its bytes are 0.
    const char* next = rest;
    while (next) {
        char userWord[256], idWord[256], bytesWord[256] = {0};
        next = nextToken(next, userWord, ":");
        if (!next)
            return LIST_NO_USER;
        next = nextToken(next, idWord, "=");
        if (!next)
            return LIST_NO_ID;
        next = nextToken(next, bytesWord, bytesDelimiter);
        StreamEntry entry{};
        copyText(entry.user, userWord);
        entry.id = parseDecimal(idWord);
        entry.bytes = parseDecimal(bytesWord);
        entries.push_back(entry);
    }
    return LIST_OK;
}

void HB_SKYPEAPPLICATION::onSending(const char* text, const char* rest) {
    if (isEmptyList(rest)) {
        // An empty SENDING list marks every stream ready and pumps at once instead of waiting for
        // the next tick.
        for (const auto& stream : streams)
            if (stream)
                stream->setSendReady();
        diagPrintf("!!STREAM SENDING ALL CLEAR DETECT!\n");
        pumpStreams();
        return;
    }
    std::vector<StreamEntry> entries;
    // Counts end at a blank here; RECEIVED lets any punctuation end them.
    int result = parseCountedList(rest, " ", entries);
    if (result == LIST_NO_USER) {
        diagPrintf("HB_SKYPEAPPLICATION::application(%s)書式エラーユーザ名なし\n", text);
        return;
    }
    if (result == LIST_NO_ID) {
        diagPrintf("HB_SKYPEAPPLICATION::application(%s)書式エラー IDなし\n", text);
        return;
    }
    // Only an empty list frees the streams to write again.
    for (const StreamEntry& entry : entries) {
        HB_SKYPESTREAM* stream = findStream(entry.user, entry.id);
        // Entries for unknown streams are skipped.
        if (stream)
            stream->repSending(entry.bytes);
    }
}

// One READ per notification, for the first listed stream; held back while that
// stream's TCP side cannot take another packet, so the client keeps the data.
// The stream sends the held READ itself once there is room (tick20).
void HB_SKYPEAPPLICATION::onReceived(const char* text, const char* rest) {
    if (isEmptyList(rest)) {
        diagPrintf("HB_SKYPEAPPLICATION::application() RECEIVE SEQ COMLETE!\n");
        return;
    }
    std::vector<StreamEntry> entries;
    int result = parseCountedList(rest, nullptr, entries);
    if (result == LIST_NO_USER) {
        diagPrintf("書式エラー:APPLICATION RECEIVED %s\n", text);
        return;
    }
    if (result == LIST_NO_ID) {
        diagPrintf("書式エラー\n");
        return;
    }
    // The list is not empty and parsed without error, so at least one entry exists; only the first
    // is served, and other listed streams wait for later notices.
    const StreamEntry& first = entries.front();
    HB_SKYPESTREAM* stream = findStream(first.user, first.id);
    if (stream && stream->mustHoldRead()) {
        diagPrintf("HB_SKYPEAPPLICATION::application() READ held back user=%s, id=%d\n", first.user,
                   first.id);
        stream->holdRead();
        return;
    }
    // A READ is also sent for an entry that matches no stream.
    sendRead(first.user, first.id);
}

void HB_SKYPEAPPLICATION::onDatagram(const char* text, const char* rest) {
    char word[256];
    // The datagram is only checked for the user:id=data form; nothing from it is kept.
    const char* next = nextToken(rest, word, ":");
    if (next)
        next = nextToken(next, word, "=");
    if (next)
        next = nextToken(next, word, nullptr);
    if (!next)
        diagPrintf("書式エラー:APPLICATION DATAGRAM %s\n", text);
}

// ---- ticks and queries --------------------------------------------------------

void HB_SKYPEAPPLICATION::tick20() {
    for (size_t slot = 0; slot < streams.size(); ++slot) {
        HB_SKYPESTREAM* stream = streams[slot].get();
        if (!stream)
            continue;
        // A READ held back in onReceived goes out once the stream releases it.
        if (stream->takeReleasedRead())
            sendRead(stream->getUser(), stream->getStreamId());
        stream->intervalTimer();
    }
    // The counter runs up to APP_POLL_TICKS and resets on the following tick, so a poll comes
    // every APP_POLL_TICKS+1 ticks of 20 ms.
    if (pollTicks < APP_POLL_TICKS) {
        ++pollTicks;
        return;
    }
    pollTicks = 0;
    // No poll before creation or after a reset.
    if (state != APP_NONE)
        queryConnectable();
}

void HB_SKYPEAPPLICATION::pumpStreams() {
    for (size_t slot = 0; slot < streams.size(); ++slot) {
        HB_SKYPESTREAM* stream = streams[slot].get();
        // Only streams whose agreement asks for prompt sending act on a wake; the rest wait for
        // tick20.
        if (!stream || !stream->getAgreement().promptSending())
            continue;
        if (stream->takeReleasedRead())
            sendRead(stream->getUser(), stream->getStreamId());
        // The READ may have ended the stream's slot (a reply handled inside the send).
        if (streams[slot].get() == stream)
            stream->pump();
    }
}

void HB_SKYPEAPPLICATION::tick1000() {
    // Unnamed applications send no rate report.
    if (!name[0])
        return;
    double sent = 0;
    double received = 0;
    for (const auto& stream : streams) {
        if (!stream)
            continue;
        // The rate is the sum over all live streams of what each hands over per call, taken once
        // per second.
        sent += stream->takeSentBytes();
        received += stream->takeReceivedBytes();
    }
    for (HB_SKYPEAPPLICATIONLISTENER* listener : listeners)
        listener->notifyTransferRate(index, sent, received);
}

int HB_SKYPEAPPLICATION::isAccepting() const {
    // Answers 1 if any single stream is accepting; the next two queries work the same way.
    for (const auto& stream : streams)
        if (stream && stream->isAccepting())
            return 1;
    return 0;
}

int HB_SKYPEAPPLICATION::isTcpConnected() const {
    for (const auto& stream : streams)
        if (stream && stream->isTcpConnected())
            return 1;
    return 0;
}

int HB_SKYPEAPPLICATION::isPeerConnected() const {
    for (const auto& stream : streams)
        if (stream && stream->isPeerConnected())
            return 1;
    return 0;
}
