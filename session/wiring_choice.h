// The wiring the card is driven on, chosen once at start-up: given by the operator, or found by
// trying every known cable in turn. The cable's own needs (power, enables) are met while the card
// is in use and put back after.
#pragma once

#include <vector>

#include "link/lines.h"
#include "link/wiring.h"

// While it lives, the link's wiring has its power and enable bits and its control bits as the
// cable needs them; at the end they are as they were found.
class cable_in_use {
  public:
    cable_in_use() : before_(cable_on()) {}
    ~cable_in_use() { cable_off(before_); }
    cable_in_use(const cable_in_use&) = delete;
    cable_in_use& operator=(const cable_in_use&) = delete;

  private:
    cable_state before_;
};

struct wiring_detection {
    bool found = false;
    wiring row{};                    // found: the wiring the card answered on
    std::vector<const char*> tried;  // the names of the wirings tried, in order
};

// Tries each row of WIRINGS in turn with the card's whole identification; the first that
// identifies a card is chosen for the link. After each try the data register, and the control
// register of a cable that needs it, are put back as they were found. Nothing found: the link's
// wiring is left as it was.
wiring_detection detect_wiring();
