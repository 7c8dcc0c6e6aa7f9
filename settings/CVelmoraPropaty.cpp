#include "settings/CVelmoraPropaty.h"

CVelmoraPropaty* CVelmoraPropaty::instance = nullptr;

CVelmoraPropaty* CVelmoraPropaty::getInstance() {
    return instance;
}

// The pointer outlives nothing in practice: the store lives as long as the main
// dialog, and nobody asks for it after that, so it is deliberately not cleared.
CVelmoraPropaty::CVelmoraPropaty() {
    instance = this;
}

CVelmoraPropaty::~CVelmoraPropaty() = default;
