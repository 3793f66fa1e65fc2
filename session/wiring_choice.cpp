#include "session/wiring_choice.h"

#include "card/identify.h"

wiring_detection detect_wiring() {
    wiring_detection detection;
    const wiring before = link_wiring();
    const std::uint8_t found_lines = data_lines();
    for (const wiring& row : WIRINGS) {
        detection.tried.push_back(row.name);
        set_wiring(row);
        bool identified = false;
        {
            const cable_in_use cable;
            card_info info{};
            identified = card_ok(card_identify(&info).result);
        }
        put_data_lines(found_lines);
        if (identified) {
            detection.found = true;
            detection.row = row;
            return detection;
        }
    }
    set_wiring(before);
    return detection;
}
