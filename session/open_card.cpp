#include "session/open_card.h"

#include <utility>

#include "card/bus.h"
#include "card/protocol.h"
#include "card/reads.h"

namespace session {

namespace {

card_bus bus_for(exchange over) {
    return over == exchange::lines ? line_bus() : fast_bus();
}

bool writes(card_purpose purpose) {
    return purpose == card_purpose::write || purpose == card_purpose::probe ||
           purpose == card_purpose::serve_writable;
}

// Whether the card found before may stand for the one in the socket now: a write must know the
// card it writes, so it identifies afresh.
bool takes_known(card_purpose purpose) {
    return purpose == card_purpose::block_dump || purpose == card_purpose::file_reads;
}

card_fault refused_by(fault_kind kind, const card_info& found) {
    card_fault fault = fault_of(kind);
    fault.found = found;
    fault.found_known = true;
    return fault;
}

}  // namespace

open_card::open_card(card_purpose purpose, const card_info& card, exchange over)
    : purpose_(purpose), card_(card), over_(over) {}

open_card::open_card(open_card&& other) noexcept
    : purpose_(other.purpose_), card_(other.card_), over_(other.over_), crc_on_(other.crc_on_),
      target_(other.target_), protection_(other.protection_) {
    other.crc_on_ = false;
}

open_card::~open_card() {
    close();
}

card_fault open_card::close() {
    if (!crc_on_) {
        return card_fault{};
    }
    crc_on_ = false;
    card_bus bus = bus_for(over_);
    const card_result off = set_crc_checking(bus, false);
    if (card_ok(off)) {
        return card_fault{};
    }
    card_fault fault = fault_of(fault_kind::crc_not_off);
    fault.card = off;
    return fault;
}

void open_card::card_gone() {
    crc_on_ = false;
}

opening open_card_for(card_purpose purpose, const door_options& options) {
    opening result;
    card_info card{};
    if (options.known != nullptr && takes_known(purpose)) {
        card = *options.known;
    } else {
        const identify_result identified = card_identify(&card);
        if (!card_ok(identified.result)) {
            result.refused =
                fault_of(options.same_as != nullptr ? fault_kind::card_gone : fault_kind::no_card);
            result.refused.identified = identified;
            return result;
        }
    }
    if (options.same_as != nullptr && !same_card(card, *options.same_as)) {
        result.refused = refused_by(fault_kind::other_card, card);
        result.refused.now = card;
        return result;
    }
    if (purpose == card_purpose::identify) {
        result.card.emplace(open_card(purpose, card, exchange::fast));
        return result;
    }
    if (purpose != card_purpose::block_dump) {
        switch (block_reads_refused(card)) {
        case blocks_refused::none:
            break;
        case blocks_refused::no_capacity:
            result.refused = refused_by(fault_kind::no_capacity, card);
            return result;
        case blocks_refused::beyond_byte_addresses:
            result.refused = refused_by(fault_kind::beyond_byte_addresses, card);
            return result;
        }
    }
    const write_refusal protection =
        writes(purpose) ? write_protection_of(card, card_layer_writes()) : write_refusal::none;
    if (protection != write_refusal::none && purpose != card_purpose::serve_writable) {
        // Nothing is sent to a card that says it keeps no writes.
        result.refused = refused_by(fault_kind::write_protected, card);
        result.refused.protection = protection;
        return result;
    }

    const exchange over = purpose == card_purpose::block_dump ? exchange::lines : exchange::fast;
    open_card opened(purpose, card, over);
    card_bus bus = bus_for(over);
    const card_result on = set_crc_checking(bus, true);
    if (!card_ok(on)) {
        result.refused = refused_by(fault_kind::crc_refused, card);
        result.refused.card = on;
        return result;
    }
    opened.crc_on_ = true;
    opened.protection_ = protection;
    if (protection == write_refusal::none &&
        (purpose == card_purpose::write || purpose == card_purpose::serve_writable)) {
        // The SCR is read with CRC checking on, as every block is.
        opened.target_ = prepare_writes(card, card_layer_writes(), card_layer_reads());
    } else {
        opened.target_.card = card;
        opened.target_.reads = card_layer_reads();
        opened.target_.writes = card_layer_writes();
    }
    result.card.emplace(std::move(opened));
    return result;
}

}  // namespace session
