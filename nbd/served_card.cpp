#include "nbd/served_card.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "card/protocol.h"
#include "card/writes.h"
#include "session/reasons.h"

#ifndef MMCREAD_VERSION
#error "MMCREAD_VERSION, the program's version for the map's heading, comes from the build"
#endif

namespace {

// A report of several lines on one line, as nbdkit's log wants it.
std::string one_line(std::string text) {
    // One space for each newline, so "a\nb" becomes "a b" and the length stays the same.
    for (char& c : text) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return text;
}

std::string protection_words(session::write_refusal refusal) {
    switch (refusal) {
    case session::write_refusal::none:
        break;
    case session::write_refusal::temporary_protection:
        return "the card is write-protected (TMP_WRITE_PROTECT in its CSD)";
    case session::write_refusal::permanent_protection:
        return "the card is write-protected for good (PERM_WRITE_PROTECT in its CSD)";
    }
    // Reached with none: the card itself protects nothing, so the refusal comes from the missing
    // writable=1.
    return "the card is served read only (writable=1 not given)";
}

// "block 7 not written after 4 tries: refused by the card (write error) (card status R1 ...)".
std::string failed_text(const session::serve_result& r) {
    char why[200];
    describe_card_result(r.failed.last, why, sizeof why);
    char text[400];
    std::snprintf(text, sizeof text, "block %" PRIu64 " not written after %d tries: %s",
                  r.failed.block, r.failed.tries, session::fault_words(r.failed.fault));
    std::string out = text;
    // A block read back different was read whole: the read has nothing to say.
    if (r.failed.fault != session::block_fault::differs) {
        out += std::string(" (") + why + ")";
    }
    // The note holds what the write itself met, as opposed to r.failed.last. Its result is added
    // only if it failed with another status than the last one, so the same reason is not given
    // twice; card status bits are added only if they were read and at least one is set.
    if (r.noted) {
        if (!card_ok(r.note.fault) && r.note.fault.status != r.failed.last.status) {
            describe_card_result(r.note.fault, why, sizeof why);
            out += std::string("; the write: ") + why;
        }
        if (r.note.status_known && r.note.r2 != 0) {
            out += "; card status " + session::status_words(r.note.r2);
        }
    }
    // The count includes the block named above: 3 failures add "2 more blocks", and a single one
    // adds nothing.
    if (r.failures > 1) {
        out += "; " + std::to_string(r.failures - 1) + " more blocks of the request not written";
    }
    return out;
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
    case serve_status::write_protected:
        return protection_words(r.protection) + ": nothing written";
    case serve_status::write_failed:
        return failed_text(r);
    case serve_status::write_stopped:
        std::snprintf(text, sizeof text,
                      "the card stopped answering while it was written: blocks from %" PRIu64
                      " on may hold the old bytes or the new",
                      r.block);
        return text;
    case serve_status::status_error:
        if (!card_ok(r.card)) {
            char reason[200];
            describe_card_result(r.card, reason, sizeof reason);
            return std::string("the card's status could not be read: ") + reason;
        }
        return "the card's status after writing: " + session::status_words(r.r2);
    case serve_status::sample_failed:
        return session::sample_check_text(r.sample, served.server->card().capacity_blocks);
    case serve_status::still_busy:
        std::snprintf(text, sizeof text, "the card stayed busy longer than %lld ms",
                      static_cast<long long>(WRITE_BUSY_WAIT.min_time.count()));
        return text;
    }
    return std::string();
}

}  // namespace

bool serve_card(served_card& served, std::string* error) {
    // The server is stored before it starts because error_text reads the card from served.server
    // when the store is refused. After a failed start it stays there.
    served.server =
        std::make_unique<session::card_server>(served.store_name, MMCREAD_VERSION, served.writable);
    const session::serve_result started = served.server->start();
    if (!session::serve_ok(started)) {
        *error = error_text(started, served);
        return false;
    }
    return true;
}

std::uint64_t served_bytes(const served_card& served) {
    // 0 until serve_card has made a server.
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

std::string write_protection_notice(const served_card& served) {
    // Without writable=1 there is no notice, even for a protected card, since no writes are
    // offered then.
    if (!served.writable || !served.server ||
        served.server->write_refused() == session::write_refusal::none) {
        return std::string();
    }
    return protection_words(served.server->write_refused()) +
           ": served all the same, every write refused (EROFS)";
}

namespace {

// Only a protection refusal is EROFS; every other failed write or zero is EIO.
int write_errno(const session::serve_result& r) {
    return r.status == session::serve_status::write_protected ? EROFS : EIO;
}

}  // namespace

int write_served(served_card& served, const std::uint8_t* buffer, std::uint32_t count,
                 std::uint64_t offset, std::string* error) {
    const session::serve_result wrote = served.server->write(buffer, count, offset);
    if (!session::serve_ok(wrote)) {
        *error = error_text(wrote, served);
        return write_errno(wrote);
    }
    return 0;
}

// Serves both the zero and the trim hook, so a trimmed range goes through the same server call as
// a zeroed one.
int zero_served(served_card& served, std::uint32_t count, std::uint64_t offset,
                std::string* error) {
    const session::serve_result wrote = served.server->zero(count, offset);
    if (!session::serve_ok(wrote)) {
        *error = error_text(wrote, served);
        return write_errno(wrote);
    }
    return 0;
}

int flush_served(served_card& served, std::string* error) {
    const session::serve_result flushed = served.server->flush();
    if (!session::serve_ok(flushed)) {
        *error = error_text(flushed, served);
        // A failed flush is EIO whatever its status, unlike a write or a zero.
        return EIO;
    }
    return 0;
}

bool serve_from_this_process(served_card& served, std::string* error) {
    // hold_store_here returns 0 or an errno. No server counts as success, and the store's lock
    // path is asked for only after a failure.
    const int failed = served.server ? served.server->hold_store_here() : 0;
    if (failed != 0) {
        *error = "the lock file \"" + served.server->store()->lock_path() +
                 "\" could not be given this process's id: " + std::strerror(failed);
        return false;
    }
    return true;
}

void stop_serving(served_card& served) {
    // unload may come without a server, and then there is nothing to stop. The stopped server is
    // kept, not destroyed here.
    if (served.server) {
        served.server->stop();
    }
}
