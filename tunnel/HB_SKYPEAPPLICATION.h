// One application-to-application application of the messenger: a name under
// which two users' programs open streams to each other. It registers the name,
// connects to a peer on request, follows the client's notifications for the
// name, keeps one HB_SKYPESTREAM per stream the client lists, routes sending
// reports and received data to them, polls for the contacts that run the same
// application and reports stream changes and byte rates to its listener.
// User-interface thread only.
#pragma once

#include "tunnel/HB_SKYPEAPPLICATIONLISTENER.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class HB_SKYPESTREAM;

#define APP_NONE 0
#define APP_CREATED 1
#define APP_STREAMING 2

#define APP_POLL_TICKS 300 // CONNECTABLE again on every 301st 20 ms tick

class HB_SKYPEAPPLICATION {
  public:
    // One user:id[=bytes] entry of a STREAMS, SENDING or RECEIVED list.
    struct StreamEntry {
        char user[100];
        int id;
        int bytes;
    };

    HB_SKYPEAPPLICATION();
    ~HB_SKYPEAPPLICATION();
    HB_SKYPEAPPLICATION(const HB_SKYPEAPPLICATION&) = delete;
    HB_SKYPEAPPLICATION& operator=(const HB_SKYPEAPPLICATION&) = delete;

    void addListener(HB_SKYPEAPPLICATIONLISTENER* listener);
    void setName(const char* applicationName);
    void setIndex(int value) { index = value; }
    const char* getName() const { return name; }
    int getIndex() const { return index; }
    int getState() const { return state; }

    void createApplication();
    int replyCreateApplication(const char* line);
    void replyAlterApplication(const char* text);
    void application(const char* text);
    void connectUser(const char* user);
    int hasStreamWith(const char* user) const;
    void disconnectStream(const char* user, int id);
    void disconnectAll();
    void resetApplication();
    void queryConnectable();
    std::unique_ptr<HB_SKYPESTREAM> createStream(const char* user, int id);
    void tick20();
    void tick1000();
    // A TCP worker has news: the streams whose gates agreed on prompt
    // sending write and READ now rather than at the next tick.
    void pumpStreams();

    int isAccepting() const;
    int isTcpConnected() const;
    int isPeerConnected() const;
    int hasStreamSlots() const { return streams.empty() ? 0 : 1; }

    // Slots, present or null (a removed stream leaves a null slot).
    size_t getSlotCount() const { return streams.size(); }
    HB_SKYPESTREAM* getStream(size_t slot) const {
        return slot < streams.size() ? streams[slot].get() : nullptr;
    }

  private:
    char className[20];
    int index;
    char name[100];
    char createCommand[1024];
    char peerUser[100];
    char connectCommand[1024];
    int state;
    int pollTicks;
    std::vector<std::unique_ptr<HB_SKYPESTREAM>> streams;
    std::vector<HB_SKYPEAPPLICATIONLISTENER*> listeners;
    // Streams this side asked the client to close, by user:id, so that their
    // end is recorded as the user's close and not as a lost link.
    std::vector<std::pair<std::string, int>> closedByUs;

    int sendCommand(const char* command);
    void sendRead(const char* user, int id);
    void notifyStreamChange();
    void endStream(size_t slot, int ending);
    int endingOfUnlisted(const HB_SKYPESTREAM* stream) const;
    HB_SKYPESTREAM* findStream(const char* user, int id) const;

    void onConnectable(const char* text);
    void onStreams(const char* text, const char* rest);
    void onSending(const char* text, const char* rest);
    void onReceived(const char* text, const char* rest);
    void onDatagram(const char* text, const char* rest);
    enum { LIST_OK, LIST_NO_USER, LIST_NO_ID };
    int parseCountedList(const char* rest, const char* bytesDelimiter,
                         std::vector<StreamEntry>& entries);
    int parseStreams(const char* text, const char* rest, std::vector<StreamEntry>& entries);
    void reconcile(const std::vector<StreamEntry>& entries);
    void admitOrRefuse(const StreamEntry& entry);
    int isAdmitted(const char* user) const;
    int mayCreateStream() const;
};
