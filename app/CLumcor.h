// The controller the main dialog holds: the gateway controller as it is, under
// the name the dialog knows it by.
#pragma once

#include "app/CVelmoraForTcpCom.h"

class CLumcor : public CVelmoraForTcpCom {
  public:
    CLumcor() = default;
    ~CLumcor() override = default;
};
