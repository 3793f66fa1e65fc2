// The port the adapter is on, chosen by the operator's name for it before the first port access.
#pragma once

#include <string>

#include "platform/port_choice.h"

// The port that name gives, for the access method (find_port) and for the lines alike: its data
// register becomes lpt_base. When the name gives none, the choice says what is valid and nothing
// changes.
port_choice choose_port(const std::string& name);
