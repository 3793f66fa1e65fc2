#include "session/card_session.h"

#include <cstring>

#include "card/protocol.h"

namespace session {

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

}  // namespace session
