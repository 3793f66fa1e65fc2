#include "nbd/served_card.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "card/protocol.h"
#include "session/reasons.h"

#ifndef MMCREAD_VERSION
#error "MMCREAD_VERSION, the program's version for the map's heading, comes from the build"
#endif

namespace {

// A report of several lines on one line, as nbdkit's log wants it.
std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return text;
}

std::string error_text(const session::serve_result& r, const served_card& served) {
    using session::serve_status;
    const std::string store = "\"" + served.store_name + "\"";
    char text[300];
    switch (r.status) {
    case serve_status::ok:
        break;
    case serve_status::no_card:
        return one_line(session::identify_failure_text(r.identified));
    case serve_status::no_capacity:
        return "the card does not say its capacity: it cannot be served";
    case serve_status::beyond_byte_addresses:
        return "the card says it is larger than byte addresses reach (4 GiB): it cannot be served";
    case serve_status::crc_refused:
        std::snprintf(text, sizeof text, "the card refused CRC checking (%s answered 0x%02X)",
                      command_name(CMD_CRC_ON_OFF), r.card.r1);
        return text;
    case serve_status::store_refused:
        return session::store_refusal_text(r.refusal, served.store_name, served.server->card());
    case serve_status::store_not_saved:
        return "the map of " + store + " could not be saved: " + std::strerror(r.error);
    case serve_status::unreadable: {
        char reason[200];
        describe_card_result(r.tried.last, reason, sizeof reason);
        std::snprintf(text, sizeof text, "block %" PRIu64 " unreadable after %d tries (%s)",
                      r.block, r.tried.tries, reason);
        return text;
    }
    case serve_status::card_gone:
        return "the card does not answer: " +
               one_line(session::identify_failure_text(r.identified));
    case serve_status::other_card:
        return "another card is in the socket (CID " + store::cid_text(r.now.cid) +
               "); the card served is CID " + store::cid_text(served.server->card().cid) +
               ": not read";
    case serve_status::store_unreadable:
        return store + " could not be read: " + std::strerror(r.error);
    case serve_status::store_unwritable:
        return store + " could not be written: " + std::strerror(r.error);
    }
    return std::string();
}

}  // namespace

bool serve_card(served_card& served, std::string* error) {
    served.server = std::make_unique<session::card_server>(served.store_name, MMCREAD_VERSION);
    const session::serve_result started = served.server->start();
    if (!session::serve_ok(started)) {
        *error = error_text(started, served);
        return false;
    }
    return true;
}

std::uint64_t served_bytes(const served_card& served) {
    return served.server ? served.server->card().capacity_blocks * BLOCK_BYTES : 0;
}

int read_served(served_card& served, std::uint8_t* buffer, std::uint32_t count,
                std::uint64_t offset, std::string* error) {
    const session::serve_result got = served.server->read(buffer, count, offset);
    if (!session::serve_ok(got)) {
        *error = error_text(got, served);
        return EIO;
    }
    return 0;
}

bool serve_from_this_process(served_card& served, std::string* error) {
    const int failed = served.server ? served.server->hold_store_here() : 0;
    if (failed != 0) {
        *error = "the lock file \"" + served.server->store()->lock_path() +
                 "\" could not be given this process's id: " + std::strerror(failed);
        return false;
    }
    return true;
}

void stop_serving(served_card& served) {
    if (served.server) {
        served.server->stop();
    }
}
