/*
 * Accepts 1 to kMaxAppNameLength bytes, each printable ASCII from '!' to '~' and none a colon.
 */
#include "standin/gate/AppName.h"

bool isValidAppName(const std::string& name) {
    if (name.empty() || name.size() > kMaxAppNameLength) {
        return false;
    }
    for (unsigned char c : name) {
        if (c <= ' ' || c > '~' || c == ':') {
            return false;
        }
    }
    return true;
}
