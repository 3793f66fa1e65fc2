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

// The errno each kind of fault gives a request: EROFS where nothing was written because the card
// (or the server) takes no writes; EIO for every other, as a disk that fails a request answers.
struct fault_errno_row {
    session::fault_kind kind;
    int error;
};
constexpr fault_errno_row FAULT_ERRNOS[] = {
    {session::fault_kind::write_protected, EROFS},
};

}  // namespace

int fault_errno(const session::card_fault& fault) {
    if (session::fault_none(fault)) {
        return 0;
    }
    for (const fault_errno_row& row : FAULT_ERRNOS) {
        if (row.kind == fault.kind) {
            return row.error;
        }
    }
    return EIO;
}

namespace {

std::string error_text(const session::card_fault& fault, const served_card& served) {
    session::fault_context context;
    context.store_name = served.store_name;
    context.card = served.server ? &served.server->card() : nullptr;
    std::string text = session::one_line(session::fault_text(fault, context));
    switch (fault.kind) {
    case session::fault_kind::no_capacity:
    case session::fault_kind::beyond_byte_addresses:
        return text + ": it cannot be served";
    case session::fault_kind::other_card:
        return text + ": not read";
    case session::fault_kind::write_protected:
        return text + ": nothing written";
    default:
        return text;
    }
}

int failed(const session::card_fault& fault, const served_card& served, std::string* error) {
    if (session::fault_none(fault)) {
        return 0;
    }
    *error = error_text(fault, served);
    return fault_errno(fault);
}

}  // namespace

bool serve_card(served_card& served, std::string* error) {
    served.server =
        std::make_unique<session::card_server>(served.store_name, MMCREAD_VERSION, served.writable);
    return failed(served.server->start(), served, error) == 0;
}

std::uint64_t served_bytes(const served_card& served) {
    return served.server ? served.server->card().capacity_blocks * BLOCK_BYTES : 0;
}

int read_served(served_card& served, std::uint8_t* buffer, std::uint32_t count,
                std::uint64_t offset, std::string* error) {
    return failed(served.server->read(buffer, count, offset), served, error);
}

std::string write_protection_notice(const served_card& served) {
    if (!served.writable || !served.server ||
        served.server->write_refused() == session::write_refusal::none) {
        return std::string();
    }
    return session::protection_text(served.server->write_refused()) +
           ": served all the same, every write refused (EROFS)";
}

int write_served(served_card& served, const std::uint8_t* buffer, std::uint32_t count,
                 std::uint64_t offset, std::string* error) {
    return failed(served.server->write(buffer, count, offset), served, error);
}

int zero_served(served_card& served, std::uint32_t count, std::uint64_t offset,
                std::string* error) {
    return failed(served.server->zero(count, offset), served, error);
}

int flush_served(served_card& served, std::string* error) {
    return failed(served.server->flush(), served, error);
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
