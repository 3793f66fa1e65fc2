#include "card/crc_option.h"

#include "card/command.h"
#include "card/frame.h"
#include "link/lines.h"
#include "link/spi.h"

std::uint8_t card_crc_checking(bool on) {
    line_watch watch;
    set_cs(0);
    send_frame(CMD_CRC_ON_OFF, on ? 1 : 0, watch);
    const std::uint8_t r1 = poll_r1(watch);
    set_cs(1);
    spi_exchange(FILLER);
    return r1;
}
