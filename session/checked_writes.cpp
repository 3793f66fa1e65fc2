#include "session/checked_writes.h"

#include <algorithm>
#include <cstring>

#include "card/protocol.h"
#include "card/reads.h"
#include "card/writes.h"

namespace session {

namespace {

// A block read in a run that failed has had one try; so has a block written in a run.
constexpr int TRIED_IN_THE_RUN = 1;

bool all_zero(const std::uint8_t* block, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        if (block[i] != 0) {
            return false;
        }
    }
    return true;
}

// The commands of one write in a row that got no answer at all: a card pulled out answers none.
struct silence {
    int in_a_row = 0;
    // Counts r; true once the card is taken as gone.
    bool gone_after(const card_result& r) {
        in_a_row = r.status == card_status::no_response ? in_a_row + 1 : 0;
        return in_a_row >= GONE_AFTER_SILENT_READS;
    }
    bool gone() const { return in_a_row >= GONE_AFTER_SILENT_READS; }
};

struct range_work {
    const write_target& t;
    std::uint64_t first;
    std::uint64_t count;
    const std::uint8_t* data;
    std::vector<bool> zero;  // by block of the range
    range_written out;
    silence silent;

    const std::uint8_t* block_data(std::uint64_t block) const {
        return data + (block - first) * BLOCK_BYTES;
    }
};

// SEND_STATUS after a run or an erase, and the note when anything went wrong.
void note_status(range_work& w, std::uint64_t first, std::uint64_t count, bool erase,
                 const card_result& fault, std::uint32_t landed, bool landed_known) {
    card_bus bus = fast_bus();
    std::uint16_t r2 = 0;
    const card_result status = w.t.writes.send_status(bus, &r2);
    w.silent.gone_after(status);
    const bool status_known = card_ok(status);
    if (card_ok(fault) && status_known && r2 == 0) {
        return;
    }
    w.out.notes.push_back(
        run_note{first, count, erase, fault, status_known, r2, landed_known, landed});
}

// Reads back blocks first to first + count - 1 and compares them with what was written: equal[i]
// for each. A block that fails in the run is read again on its own with the tries it has left.
void read_back(range_work& w, std::uint64_t first, std::uint64_t count, std::vector<bool>& equal,
               std::vector<failed_block>& faults) {
    std::uint8_t buffer[BLOCK_BYTES];
    const bool addressing = w.t.card.block_addressing;
    std::uint64_t i = 0;
    while (i < count && !w.silent.gone()) {
        card_bus bus = fast_bus();
        card_result r = w.t.reads.run_begin(bus, addressing, first + i);
        if (card_ok(r)) {
            while (i < count) {
                r = w.t.reads.run_next(bus, buffer);
                if (!card_ok(r)) {
                    break;
                }
                w.silent.gone_after(r);
                equal[i] = std::memcmp(buffer, w.block_data(first + i), BLOCK_BYTES) == 0;
                if (!equal[i]) {
                    faults[i] = failed_block{first + i, block_fault::differs, r, 0};
                }
                ++i;
            }
            w.t.reads.run_end(bus);
            if (i == count) {
                return;
            }
        }
        if (w.silent.gone_after(r)) {
            return;
        }
        const tried_block got = read_with_retries(w.t.reads.read_block, buffer, first + i,
                                                  addressing, TRIED_IN_THE_RUN);
        w.silent.gone_after(got.last);
        if (got.good) {
            equal[i] = std::memcmp(buffer, w.block_data(first + i), BLOCK_BYTES) == 0;
            if (!equal[i]) {
                faults[i] = failed_block{first + i, block_fault::differs, got.last, 0};
            }
        } else {
            equal[i] = false;
            faults[i] = failed_block{first + i, block_fault::unreadable, got.last, 0};
        }
        ++i;
    }
}

// One block written on its own and read back, up to the tries it has left.
bool write_again(range_work& w, failed_block& fault) {
    const std::uint64_t block = fault.block;
    int tries = TRIED_IN_THE_RUN;
    while (tries < BLOCK_TRIES && !w.silent.gone()) {
        ++tries;
        card_bus bus = fast_bus();
        const card_result r =
            w.t.writes.write_block(bus, w.t.card.block_addressing, block, w.block_data(block));
        w.silent.gone_after(r);
        note_status(w, block, 1, false, r, 0, false);
        std::vector<bool> equal(1, false);
        std::vector<failed_block> faults(1, fault);
        if (!card_ok(r)) {
            faults[0] = failed_block{block, block_fault::refused, r, 0};
        }
        read_back(w, block, 1, equal, faults);
        fault = faults[0];
        fault.tries = tries;
        if (equal[0]) {
            return true;
        }
        if (!card_ok(r)) {
            // Read back equal or not, the card said the write failed: the fault is its refusal.
            fault.fault = block_fault::refused;
            fault.last = r;
        }
    }
    fault.tries = tries;
    return false;
}

// WRITE_MULTIPLE_BLOCK of blocks first to first + count - 1. Where the run fails, it is settled
// up to the block it failed at (on SD: the first block that did not land, as SEND_NUM_WR_BLOCKS
// says); the blocks after it are left to the next run. The blocks settled are read back, and those
// not equal written again on their own. The blocks settled; 0 when the card went silent before.
std::uint64_t write_run(range_work& w, std::uint64_t first, std::uint64_t count) {
    card_bus bus = fast_bus();
    card_result r = w.t.writes.run_begin(bus, w.t.card, first, 0);
    std::uint64_t sent = 0;
    if (card_ok(r)) {
        while (sent < count) {
            r = w.t.writes.run_next(bus, w.block_data(first + sent));
            if (!card_ok(r)) {
                break;
            }
            ++sent;
        }
        const card_result ended = w.t.writes.run_end(bus);
        if (card_ok(r)) {
            r = ended;
        }
    }
    w.silent.gone_after(r);
    std::uint32_t landed = 0;
    bool landed_known = false;
    if (!card_ok(r) && w.t.card.type != card_type::mmc && !w.silent.gone()) {
        card_bus ask = fast_bus();
        landed_known = card_ok(w.t.writes.written_block_count(ask, &landed));
    }
    note_status(w, first, count, false, r, landed, landed_known);
    std::uint64_t taken = sent;
    if (landed_known && landed < taken) {
        taken = landed;
    }
    const std::uint64_t settled = card_ok(r) ? count : std::min(taken + 1, count);

    std::vector<bool> equal(settled, false);
    std::vector<failed_block> faults(settled);
    for (std::uint64_t i = 0; i < settled; ++i) {
        faults[i] = failed_block{first + i, i < taken ? block_fault::differs : block_fault::refused,
                                 r, TRIED_IN_THE_RUN};
    }
    read_back(w, first, settled, equal, faults);
    if (w.silent.gone()) {
        return 0;
    }
    for (std::uint64_t i = 0; i < settled; ++i) {
        if (equal[i]) {
            ++w.out.written;
            continue;
        }
        if (i >= taken) {
            // The card refused it: that is the fault, whatever the old bytes read back as.
            faults[i].fault = block_fault::refused;
            faults[i].last = r;
        }
        if (write_again(w, faults[i])) {
            ++w.out.written;
        } else if (w.silent.gone()) {
            return 0;
        } else {
            w.out.failed.push_back(faults[i]);
        }
    }
    return settled;
}

// The zero blocks from block on, in whole erase units, within the range: their count when there
// are enough to be worth an erase, else 0.
std::uint64_t erasable_from(const range_work& w, std::uint64_t block) {
    const std::uint64_t unit = w.t.erase_unit;
    if (!w.t.erased_reads_zero || unit == 0 || block % unit != 0) {
        return 0;
    }
    const std::uint64_t end = w.first + w.count;
    std::uint64_t zeros = 0;
    while (block + zeros < end && w.zero[block + zeros - w.first]) {
        ++zeros;
    }
    zeros -= zeros % unit;
    const std::uint64_t least = (ERASE_LEAST_BLOCKS + unit - 1) / unit * unit;
    return zeros >= least ? zeros : 0;
}

// Erases blocks first to first + count - 1 and reads back its first and last block and one in
// every ERASE_CHECK_SPACING. False when the erase failed or a block read back is not zeros: the
// blocks are then to be written.
bool erase_run(range_work& w, std::uint64_t first, std::uint64_t count) {
    card_bus bus = fast_bus();
    const card_result r = w.t.writes.erase_blocks(bus, w.t.card, first, first + count - 1);
    w.silent.gone_after(r);
    note_status(w, first, count, true, r, 0, false);
    if (!card_ok(r) || w.silent.gone()) {
        return false;
    }
    std::vector<std::uint64_t> checks;
    for (std::uint64_t b = first; b < first + count; b += ERASE_CHECK_SPACING) {
        checks.push_back(b);
    }
    if (checks.back() != first + count - 1) {
        checks.push_back(first + count - 1);
    }
    for (const std::uint64_t block : checks) {
        std::uint8_t buffer[BLOCK_BYTES];
        const tried_block got =
            read_with_retries(w.t.reads.read_block, buffer, block, w.t.card.block_addressing, 0);
        w.silent.gone_after(got.last);
        if (!got.good || !all_zero(buffer, BLOCK_BYTES)) {
            card_result fault = got.last;
            if (got.good) {
                fault.status = card_status::ok;
            }
            w.out.notes.push_back(run_note{block, 1, true, fault, false, 0, false, 0});
            return false;
        }
    }
    w.out.erased += count;
    w.out.erase_checked += checks.size();
    return true;
}

}  // namespace

write_start start_writes(const card_info& card, const card_writes& writes,
                         const card_reads& reads) {
    write_start start;
    const write_protection protection = writes.protection(card.csd);
    if (protection.permanent) {
        start.refused = write_refusal::permanent_protection;
        return start;
    }
    if (protection.temporary) {
        start.refused = write_refusal::temporary_protection;
        return start;
    }
    write_target& t = start.target;
    t.card = card;
    t.writes = writes;
    t.reads = reads;
    t.erase_unit = writes.erase_unit(card);
    if (card.type == card_type::mmc) {
        t.erased_reads_zero = true;
    } else {
        std::uint8_t scr[8] = {};
        card_bus bus = fast_bus();
        t.scr = writes.read_scr(bus, scr);
        t.erased_reads_zero = card_ok(t.scr) && !writes.erased_reads_ones(scr);
    }
    return start;
}

range_written write_range(const write_target& target, std::uint64_t first, std::uint64_t count,
                          const std::uint8_t* data,
                          const std::function<void(std::uint64_t done)>& progress) {
    range_work w{target, first, count, data, std::vector<bool>(count), {}, {}};
    for (std::uint64_t i = 0; i < count; ++i) {
        w.zero[i] = all_zero(data + i * BLOCK_BYTES, BLOCK_BYTES);
    }
    const std::uint64_t end = first + count;
    std::uint64_t block = first;
    // Blocks before this one are not erased again: an erase of them failed.
    std::uint64_t write_until = first;
    while (block < end) {
        if (target.stop_asked != nullptr && target.stop_asked()) {
            w.out.stop = write_stop::interrupted;
            break;
        }
        const std::uint64_t zeros = block >= write_until ? erasable_from(w, block) : 0;
        if (zeros > 0) {
            if (erase_run(w, block, zeros)) {
                block += zeros;
                w.out.done = block - first;
                if (progress) {
                    progress(w.out.done);
                }
                continue;
            }
            if (w.silent.gone()) {
                w.out.stop = write_stop::card_gone;
                break;
            }
            write_until = block + zeros;
        }
        std::uint64_t run = std::min<std::uint64_t>(WRITE_RUN_BLOCKS, end - block);
        // A run ends where zeros worth an erase begin.
        for (std::uint64_t k = 1; k < run; ++k) {
            if (block + k >= write_until && erasable_from(w, block + k) > 0) {
                run = k;
                break;
            }
        }
        const std::size_t failed_before = w.out.failed.size();
        const std::uint64_t written_before = w.out.written;
        const std::uint64_t settled = write_run(w, block, run);
        if (settled == 0) {
            // The run is not settled: what it wrote is written again when the write goes on.
            w.out.failed.resize(failed_before);
            w.out.written = written_before;
            w.out.stop = write_stop::card_gone;
            break;
        }
        block += settled;
        w.out.done = block - first;
        if (progress) {
            progress(w.out.done);
        }
    }
    return w.out;
}

std::optional<image_write_stop> write_image(image_write& job) {
    store::write_store& s = *job.store;
    const write_target& t = *job.target;
    const std::uint64_t unit = t.erase_unit > 0 ? t.erase_unit : 1;
    // Pieces start at multiples of their size, so that the erase units within them are aligned.
    const std::uint64_t piece = std::max<std::uint64_t>(WRITE_PIECE_BLOCKS / unit, 2) * unit;
    const std::uint64_t image_bytes = s.map().image.bytes;
    std::vector<std::uint8_t> data;
    std::optional<image_write_stop> stop;
    std::uint64_t from = 0;
    while (!stop) {
        const std::optional<mmcvol::block_run> todo =
            s.areas().find(store::area_status::untried, from);
        if (!todo) {
            break;
        }
        const std::uint64_t first = todo->first;
        const std::uint64_t piece_end = (first / piece + 1) * piece;
        const std::uint64_t count = std::min(todo->first + todo->count, piece_end) - first;
        data.resize(static_cast<std::size_t>(count * BLOCK_BYTES));
        job.image_error = s.read_image(first, count, data.data());
        if (job.image_error != 0) {
            stop = image_write_stop::image_unreadable;
            break;
        }
        std::uint64_t settle = count;
        const std::uint64_t last = first + count - 1;
        const std::uint64_t tail = image_bytes % BLOCK_BYTES;
        if (tail != 0 && last == s.image_blocks() - 1) {
            // The image ends inside this block: the rest of it stays as the card has it.
            std::uint8_t card_block[BLOCK_BYTES];
            const tried_block got =
                read_with_retries(t.reads.read_block, card_block, last, t.card.block_addressing, 0);
            if (got.good) {
                std::memcpy(data.data() + (count - 1) * BLOCK_BYTES + tail, card_block + tail,
                            BLOCK_BYTES - tail);
            } else {
                const failed_block failed{last, block_fault::unreadable, got.last, 0};
                job.failed.push_back(failed);
                job.listener->block_failed(failed);
                s.set_blocks(last, 1, store::area_status::bad);
                settle = count - 1;
            }
        }
        range_written done{};
        if (settle > 0) {
            done = write_range(t, first, settle, data.data(),
                               [&](std::uint64_t settled) { job.listener->progress(settled); });
        }
        for (const run_note& note : done.notes) {
            job.listener->noted(note);
        }
        if (done.done > 0) {
            s.set_blocks(first, done.done, store::area_status::copied);
        }
        for (const failed_block& failed : done.failed) {
            s.set_blocks(failed.block, 1, store::area_status::bad);
            job.failed.push_back(failed);
            job.listener->block_failed(failed);
        }
        job.written += done.written;
        job.erased += done.erased;
        job.erase_checked += done.erase_checked;
        s.set_position(first + done.done);
        if (done.stop) {
            stop = *done.stop == write_stop::interrupted ? image_write_stop::interrupted
                                                         : image_write_stop::card_gone;
        }
        const store::save_result saved = s.save();
        if (saved.status != store::save_status::saved) {
            job.save_failure = saved;
            stop = image_write_stop::map_failed;
        }
        from = first + done.done;
    }
    return stop;
}

verify_result verify_card(const write_target& target, std::uint64_t image_bytes,
                          const std::function<int(std::uint64_t first, std::uint64_t count,
                                                  std::uint8_t* data)>& read_image,
                          const std::function<void(std::uint64_t done)>& progress) {
    verify_result out;
    const std::uint64_t blocks = store::image_blocks(image_bytes);
    const auto add = [](std::vector<compared_range>& list, std::uint64_t block) {
        if (!list.empty() && list.back().first + list.back().count == block) {
            ++list.back().count;
        } else {
            list.push_back(compared_range{block, 1});
        }
    };
    std::vector<std::uint8_t> image(static_cast<std::size_t>(WRITE_RUN_BLOCKS * BLOCK_BYTES));
    std::vector<std::uint8_t> card(image.size());
    silence silent;
    std::uint64_t block = 0;
    while (block < blocks) {
        if (target.stop_asked != nullptr && target.stop_asked()) {
            out.stop = write_stop::interrupted;
            break;
        }
        const std::uint64_t count = std::min<std::uint64_t>(WRITE_RUN_BLOCKS, blocks - block);
        out.image_error = read_image(block, count, image.data());
        if (out.image_error != 0) {
            break;
        }
        std::vector<bool> good(count, false);
        std::uint64_t i = 0;
        while (i < count && !silent.gone()) {
            card_bus bus = fast_bus();
            card_result r = target.reads.run_begin(bus, target.card.block_addressing, block + i);
            if (card_ok(r)) {
                while (i < count) {
                    r = target.reads.run_next(bus, card.data() + i * BLOCK_BYTES);
                    if (!card_ok(r)) {
                        break;
                    }
                    silent.gone_after(r);
                    good[i++] = true;
                }
                target.reads.run_end(bus);
                if (i == count) {
                    break;
                }
            }
            if (silent.gone_after(r)) {
                break;
            }
            const tried_block got =
                read_with_retries(target.reads.read_block, card.data() + i * BLOCK_BYTES, block + i,
                                  target.card.block_addressing, TRIED_IN_THE_RUN);
            silent.gone_after(got.last);
            good[i++] = got.good;
        }
        if (silent.gone()) {
            out.stop = write_stop::card_gone;
            break;
        }
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::uint64_t b = block + k;
            const std::uint64_t bytes = b == blocks - 1 && image_bytes % BLOCK_BYTES != 0
                                            ? image_bytes % BLOCK_BYTES
                                            : BLOCK_BYTES;
            if (!good[k]) {
                add(out.unreadable, b);
            } else if (std::memcmp(card.data() + k * BLOCK_BYTES, image.data() + k * BLOCK_BYTES,
                                   static_cast<std::size_t>(bytes)) != 0) {
                add(out.differ, b);
            } else {
                ++out.equal;
            }
        }
        block += count;
        out.done = block;
        if (progress) {
            progress(block);
        }
    }
    return out;
}

}  // namespace session
