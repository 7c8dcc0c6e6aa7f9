// What a link needs to know of the configuration: its own handle and each
// contact's link key. The configuration implements it; the link never reads it.
#pragma once

#include <string>

#include "standin/link/SecretBytes.h"

class ContactBook {
  public:
    virtual ~ContactBook() = default;
    virtual const std::string& ownHandle() const = 0;
    // The contact's stretched link key, or nullptr for a handle we do not know.
    virtual const SecretBytes* linkKeyOf(const std::string& handle) const = 0;
};
