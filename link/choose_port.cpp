#include "link/choose_port.h"

#include "link/lines.h"

port_choice choose_port(const std::string& name) {
    port_choice choice = find_port(name);
    if (choice.ok) {
        set_lpt_base(choice.data_register);
    }
    return choice;
}
