#include "session/card_session.h"

#include <cstring>

#include "card/bus.h"
#include "card/protocol.h"
#include "card/reads.h"

namespace session {

namespace {

card_bus bus_for(exchange over) {
    return over == exchange::lines ? line_bus() : fast_bus();
}

}  // namespace

store::card_identity identity_of(const card_info& card) {
    store::card_identity identity{};
    identity.type = card_type_name(card.type);
    std::memcpy(identity.cid, card.cid, sizeof identity.cid);
    identity.capacity_blocks = card.capacity_blocks;
    identity.block_addressing = card.block_addressing;
    return identity;
}

bool same_card(const card_info& a, const card_info& b) {
    const store::card_identity first = identity_of(a);
    const store::card_identity second = identity_of(b);
    return store::same_card(first, second);
}

blocks_refused block_reads_refused(const card_info& card) {
    if (card.capacity_blocks == 0) {
        return blocks_refused::no_capacity;
    }
    if (!card.block_addressing && card.capacity_blocks > BYTE_ADDRESSED_BLOCKS) {
        return blocks_refused::beyond_byte_addresses;
    }
    return blocks_refused::none;
}

crc_checking::crc_checking(exchange over) : over_(over) {
    card_bus bus = bus_for(over_);
    on_ = set_crc_checking(bus, true);
}

crc_checking::~crc_checking() {
    turn_off();
}

card_result crc_checking::turn_off() {
    if (!on()) {
        return card_result{};
    }
    off_sent_ = true;
    card_bus bus = bus_for(over_);
    return set_crc_checking(bus, false);
}

}  // namespace session
