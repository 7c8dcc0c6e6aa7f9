/*
 * Keeps the most recent connection facts in a bounded deque and turns them into tab-separated
 * text. add drops the front entry once kCapacity are held, so the deque stays oldest first and
 * holds only the newest entries, while added counts every one. text writes the header, then one
 * line per kept entry. line formats both times with timeText, cleans the two name fields with
 * field and maps the ending code through endingName.
 */
#include "app/CConnectionRecord.h"

#include <cstdio>
#include <ctime>

namespace {

// A field never holds the separators: a stray tab or line end in a name
// would shift every column after it.
std::string field(const char* text, size_t capacity) {
    std::string out;
    // Stops at the first NUL or after capacity bytes, so a name that fills its whole array without
    // a terminator is still read within bounds.
    for (size_t i = 0; i < capacity && text[i]; ++i) {
        char c = text[i];
        out += (c == '\t' || c == '\r' || c == '\n') ? ' ' : c;
    }
    return out;
}

} // namespace

void CConnectionRecord::add(const ConnectionFacts& facts) {
    // With 100 kept, the 101st add drops the oldest first: size stays 100 while total becomes 101.
    if (entries.size() >= kCapacity)
        entries.pop_front();
    entries.push_back(facts);
    ++added;
}

std::string CConnectionRecord::header() {
    return "start\tend\tcontact\tlocal\tsent\treceived\tending\n";
}

const char* CConnectionRecord::endingName(int ending) {
    switch (ending) {
    case ENDING_LOCAL:
        return "local-closed";
    case ENDING_SERVICE:
        return "service-closed";
    case ENDING_PEER:
        return "peer-closed";
    case ENDING_LINK:
        return "link-lost";
    case ENDING_REFUSED:
        return "refused";
    case ENDING_USER:
        return "gate-closed";
    default:
        return "unknown";
    }
}

std::string CConnectionRecord::timeText(long long secondsSince1970) {
    time_t t = static_cast<time_t>(secondsSince1970);
    const tm* local = localtime(&t);
    char text[32] = "";
    // When localtime fails or the text does not fit, the raw count of seconds is written instead.
    if (!local || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local) == 0)
        snprintf(text, sizeof text, "%lld", secondsSince1970);
    return text;
}

std::string CConnectionRecord::line(const ConnectionFacts& facts) {
    char counts[64];
    snprintf(counts, sizeof counts, "%llu\t%llu", facts.sent, facts.received);
    return timeText(facts.started) + "\t" + timeText(facts.ended) + "\t" +
           field(facts.contact, sizeof facts.contact) + "\t" +
           field(facts.localEnd, sizeof facts.localEnd) + "\t" + counts + "\t" +
           endingName(facts.ending) + "\n";
}

std::string CConnectionRecord::text() const {
    std::string out = header();
    for (const ConnectionFacts& facts : entries)
        out += line(facts);
    return out;
}
