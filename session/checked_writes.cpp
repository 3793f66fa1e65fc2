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

// read_with_retries with each try counted as a command: no try is sent once the card is taken as
// gone, so a pulled card gets no more unanswered commands than the count that gives it up.
tried_block read_counted(silence& silent, block_reader read, std::uint8_t* buffer,
                         std::uint64_t block, bool block_addressing, int tries_made) {
    tried_block got{false, tries_made, card_result{}};
    while (got.tries < BLOCK_TRIES && !silent.gone()) {
        ++got.tries;
        got.last = read(buffer, block, block_addressing);
        silent.gone_after(got.last);
        if (card_ok(got.last)) {
            got.good = true;
            return got;
        }
    }
    if (got.tries == tries_made) {
        got.last.status = card_status::no_response;
    }
    std::memset(buffer, 0, BLOCK_BYTES);
    return got;
}

// A block written before, read again with its tries into buffer (got says how it went); the stop
// that ends a loop of such reads, when one came before or with it.
std::optional<write_stop> read_again(const write_target& t, silence& silent, std::uint64_t block,
                                     std::uint8_t* buffer, tried_block& got) {
    if (t.stop_asked != nullptr && t.stop_asked()) {
        return write_stop::interrupted;
    }
    got = read_counted(silent, t.reads.read_block, buffer, block, t.card.block_addressing, 0);
    if (silent.gone()) {
        return write_stop::card_gone;
    }
    return std::nullopt;
}

struct range_work {
    const write_target& t;
    std::uint64_t first;
    std::uint64_t count;
    const std::uint8_t* data;
    std::vector<bool> zero;  // by block of the range
    range_written out;
    silence silent;
    // Set once a busy wait did not see the card ready: the write stops after the run.
    std::optional<write_stop> busy_stop;
    // False once the card still held DO low when selected again: nothing more is sent to it.
    bool answering = true;

    const std::uint8_t* block_data(std::uint64_t block) const {
        return data + (block - first) * BLOCK_BYTES;
    }
};

// A bus whose busy waits give up on a stop request.
card_bus bus_of(const range_work& w) {
    card_bus bus = fast_bus();
    bus.stop_asked = w.t.stop_asked;
    return bus;
}

bool busy_not_over(const card_result& r) {
    return r.status == card_status::busy_timeout || r.status == card_status::stopped;
}

// After r: when its busy wait did not see the card ready (still busy past the allowance, or a
// stop request), the write stops after this run, and the card is asked whether it let DO go when
// deselected. False when it did not: a card holding DO low takes no command, and its 0x00 bytes
// would read as answers of "no error".
bool answering_after(range_work& w, const card_result& r) {
    if (!busy_not_over(r)) {
        return w.answering;
    }
    w.busy_stop =
        r.status == card_status::stopped ? write_stop::interrupted : write_stop::card_stuck;
    card_bus bus = fast_bus();
    w.answering = card_ok(w.t.writes.ready_again(bus));
    return w.answering;
}

// SEND_STATUS after a run or an erase, and the note when anything went wrong. True when the
// commands went through and the card's status has no bit set.
bool note_status(range_work& w, std::uint64_t first, std::uint64_t count, bool erase,
                 const card_result& fault, std::uint32_t landed, bool landed_known) {
    if (!w.answering || w.silent.gone()) {
        return false;
    }
    card_bus bus = fast_bus();
    std::uint16_t r2 = 0;
    const card_result status = w.t.writes.send_status(bus, &r2);
    w.silent.gone_after(status);
    const bool status_known = card_ok(status);
    if (card_ok(fault) && status_known && r2 == 0) {
        return true;
    }
    w.out.notes.push_back(
        run_note{first, count, erase, fault, status_known, r2, landed_known, landed});
    return false;
}

// Reads back blocks first to first + count - 1 and compares them with what was written: equal[i]
// for each. A block that fails in the run is read again on its own with the tries it has left.
void read_back(range_work& w, std::uint64_t first, std::uint64_t count, std::vector<bool>& equal,
               std::vector<failed_block>& faults) {
    std::uint8_t buffer[BLOCK_BYTES];
    const bool addressing = w.t.card.block_addressing;
    std::uint64_t i = 0;
    while (i < count && !w.silent.gone() && w.answering) {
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
        const tried_block got = read_counted(w.silent, w.t.reads.read_block, buffer, first + i,
                                             addressing, TRIED_IN_THE_RUN);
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
        card_bus bus = bus_of(w);
        const card_result r =
            w.t.writes.write_block(bus, w.t.card.block_addressing, block, w.block_data(block));
        w.silent.gone_after(r);
        if (!answering_after(w, r)) {
            w.out.notes.push_back(run_note{block, 1, false, r, false, 0, false, 0});
            fault = failed_block{block, block_fault::refused, r, tries};
            return false;
        }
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
        if (w.busy_stop) {
            break;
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
    card_bus bus = bus_of(w);
    card_result r = w.t.writes.run_begin(bus, w.t.card, first, 0);
    std::uint64_t sent = 0;
    bool counted = false;
    if (card_ok(r)) {
        while (sent < count) {
            r = w.t.writes.run_next(bus, w.block_data(first + sent));
            if (!card_ok(r)) {
                break;
            }
            ++sent;
        }
        // A card still busy takes no stop token: the run ends by deselecting it (ready_again).
        if (!busy_not_over(r)) {
            const card_result ended = w.t.writes.run_end(bus);
            if (card_ok(r)) {
                r = ended;
            } else {
                // Two commands: the block that failed, then the stop token.
                w.silent.gone_after(r);
                w.silent.gone_after(ended);
                counted = true;
            }
        }
    }
    if (!counted) {
        w.silent.gone_after(r);
    }
    if (!answering_after(w, r)) {
        // What the run wrote cannot be read back: it is written again when the write goes on.
        w.out.notes.push_back(run_note{first, count, false, r, false, 0, false, 0});
        return 0;
    }
    std::uint32_t landed = 0;
    bool landed_known = false;
    if (!card_ok(r) && w.t.card.type != card_type::mmc && !w.silent.gone()) {
        card_bus ask = fast_bus();
        const card_result asked = w.t.writes.written_block_count(ask, &landed);
        w.silent.gone_after(asked);
        landed_known = card_ok(asked);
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
        if (w.busy_stop) {
            // Another try would wait out the whole allowance again.
            faults[i].tries = TRIED_IN_THE_RUN;
            w.out.failed.push_back(faults[i]);
            continue;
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

// Erases blocks first to first + count - 1 and reads every one of them back: the blocks from the
// first on that read back as zeros. 0 when the erase failed or the card's status after it has any
// bit set (an erase skipped over write-protected groups, an erase reset by a command out of the
// sequence, a wrong erase parameter): the card may not have erased what it was asked, so every
// block is written instead. The blocks after the count returned are to be written.
std::uint64_t erase_run(range_work& w, std::uint64_t first, std::uint64_t count) {
    card_bus bus = bus_of(w);
    const card_result r = w.t.writes.erase_blocks(bus, w.t.card, first, first + count - 1);
    w.silent.gone_after(r);
    if (!answering_after(w, r)) {
        w.out.notes.push_back(run_note{first, count, true, r, false, 0, false, 0});
        return 0;
    }
    const bool clean = note_status(w, first, count, true, r, 0, false);
    if (!card_ok(r) || !clean || w.silent.gone()) {
        return 0;
    }
    std::vector<bool> equal(count, false);
    std::vector<failed_block> faults(count);
    read_back(w, first, count, equal, faults);
    std::uint64_t zeros = 0;
    while (zeros < count && equal[zeros]) {
        ++zeros;
    }
    if (zeros < count && !w.silent.gone()) {
        card_result fault = faults[zeros].last;
        if (faults[zeros].fault == block_fault::differs) {
            fault.status = card_status::ok;
        }
        w.out.notes.push_back(run_note{first + zeros, 1, true, fault, false, 0, false, 0});
    }
    w.out.erased += zeros;
    w.out.erase_checked += zeros;
    return zeros;
}

}  // namespace

write_refusal write_protection_of(const card_info& card, const card_writes& writes) {
    const write_protection protection = writes.protection(card.csd);
    if (protection.permanent) {
        return write_refusal::permanent_protection;
    }
    if (protection.temporary) {
        return write_refusal::temporary_protection;
    }
    return write_refusal::none;
}

write_target prepare_writes(const card_info& card, const card_writes& writes,
                            const card_reads& reads) {
    write_target t;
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
    return t;
}

write_start start_writes(const card_info& card, const card_writes& writes,
                         const card_reads& reads) {
    write_start start;
    start.refused = write_protection_of(card, writes);
    if (start.refused == write_refusal::none) {
        start.target = prepare_writes(card, writes, reads);
    }
    return start;
}

range_written write_range(const write_target& target, std::uint64_t first, std::uint64_t count,
                          const std::uint8_t* data,
                          const std::function<void(std::uint64_t done)>& progress) {
    range_work w{target, first, count, data, std::vector<bool>(count), {}, {}, {}, true};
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
            const std::uint64_t erased = erase_run(w, block, zeros);
            if (erased == zeros) {
                block += zeros;
                w.out.done = block - first;
                if (progress) {
                    progress(w.out.done);
                }
                continue;
            }
            if (w.silent.gone() || w.busy_stop) {
                w.out.stop = w.busy_stop ? *w.busy_stop : write_stop::card_gone;
                break;
            }
            write_until = block + zeros;
            block += erased;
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
            w.out.stop = w.busy_stop ? *w.busy_stop : write_stop::card_gone;
            break;
        }
        block += settled;
        w.out.done = block - first;
        if (progress) {
            progress(w.out.done);
        }
        if (w.busy_stop) {
            w.out.stop = *w.busy_stop;
            break;
        }
    }
    return w.out;
}

pieces_written write_pieces(const write_target& t, piece_book& book) {
    const std::uint64_t unit = t.erase_unit > 0 ? t.erase_unit : 1;
    const std::uint64_t piece = std::max<std::uint64_t>(WRITE_PIECE_BLOCKS / unit, 2) * unit;
    std::vector<std::uint8_t> data;
    pieces_written out;
    std::uint64_t from = 0;
    while (!out.stop) {
        const std::optional<mmcvol::block_run> todo = book.next(from);
        if (!todo) {
            break;
        }
        const std::uint64_t first = todo->first;
        const std::uint64_t piece_end = (first / piece + 1) * piece;
        const std::uint64_t count = std::min(todo->first + todo->count, piece_end) - first;
        data.resize(static_cast<std::size_t>(count * BLOCK_BYTES));
        const piece_blocks made = book.fill(first, count, data.data());
        if (made.error != 0) {
            out.stop = pieces_stop::book;
            break;
        }
        range_written done{};
        if (made.count > 0) {
            if (!book.before(first, made.count)) {
                out.stop = pieces_stop::book;
                break;
            }
            done = write_range(t, first, made.count, data.data(),
                               [&](std::uint64_t settled) { book.progress(first, settled); });
        }
        out.written += done.written;
        out.erased += done.erased;
        out.erase_checked += done.erase_checked;
        out.failed += done.failed.size();
        const bool kept = book.after(first, data.data(), done);
        if (done.stop) {
            out.stop = *done.stop == write_stop::interrupted  ? pieces_stop::interrupted
                       : *done.stop == write_stop::card_stuck ? pieces_stop::card_stuck
                                                              : pieces_stop::card_gone;
        }
        if (!kept) {
            out.stop = pieces_stop::book;
        }
        // Blocks past the piece's made count the book settled itself.
        from = done.stop ? first + done.done : first + count;
    }
    return out;
}

namespace {

// FNV-1a over a block: what a sampled block must read back as, kept in 8 bytes, not 512.
std::uint64_t block_hash(const std::uint8_t* data) {
    std::uint64_t h = 14695981039346656037ULL;
    for (std::size_t i = 0; i < BLOCK_BYTES; ++i) {
        h = (h ^ data[i]) * 1099511628211ULL;
    }
    return h;
}

}  // namespace

void written_sample::add(std::uint64_t first, std::uint64_t count, const std::uint8_t* data) {
    const auto hash_of = [&](std::uint64_t block) {
        return block_hash(data + (block - first) * BLOCK_BYTES);
    };
    std::uint64_t i = 0;
    while (i < count) {
        if (groups_.empty() || in_group_ == SAMPLE_GROUP_BLOCKS) {
            groups_.emplace_back();
            in_group_ = 0;
        }
        const std::size_t g = groups_.size() - 1;
        const std::uint64_t n = std::min(count - i, SAMPLE_GROUP_BLOCKS - in_group_);
        const std::uint64_t b = first + i;
        // Sampled blocks written again are checked for what they hold now.
        for (auto it = sampled_.lower_bound(b); it != sampled_.end() && it->first < b + n; ++it) {
            it->second = sampled{hash_of(it->first), g};
        }
        if (in_group_ == 0) {
            group_first_ = b;
            sampled_[b] = sampled{hash_of(b), g};
        } else if (group_last_ != group_first_ && group_last_ != 0) {
            // The group goes on: its last block so far is no longer its last.
            const auto it = sampled_.find(group_last_);
            if (it != sampled_.end() && it->second.group == g) {
                sampled_.erase(it);
            }
        }
        mmcvol::append_run(groups_[g], b, n);
        in_group_ += n;
        group_last_ = b + n - 1;
        sampled_[group_last_] = sampled{hash_of(group_last_), g};
        if (b == 0) {
            sampled_[0] = sampled{hash_of(0), g};
        }
        i += n;
    }
}

void written_sample::add_earlier_block_0(const std::uint8_t* data, std::uint64_t written_up_to) {
    if (sampled_.count(0) == 0) {
        sampled_[0] = sampled{block_hash(data), EARLIER};
        earlier_up_to_ = written_up_to;
    }
}

void written_sample::clear() {
    sampled_.clear();
    groups_.clear();
    in_group_ = 0;
    group_first_ = 0;
    group_last_ = 0;
    earlier_up_to_ = 0;
}

sample_check check_sample(const write_target& t, const written_sample& sample) {
    sample_check out;
    const auto& groups = sample.groups();
    // The lowest and highest block written from each group on.
    std::vector<std::uint64_t> low(groups.size() + 1, UINT64_MAX);
    std::vector<std::uint64_t> high(groups.size() + 1, 0);
    for (std::size_t g = groups.size(); g-- > 0;) {
        low[g] = low[g + 1];
        high[g] = high[g + 1];
        for (const mmcvol::block_run& r : groups[g]) {
            low[g] = std::min(low[g], r.first);
            high[g] = std::max(high[g], r.first + r.count - 1);
        }
    }
    silence silent;
    std::uint8_t buffer[BLOCK_BYTES];
    std::vector<std::size_t> fault_groups;
    bool earlier_fault = false;
    for (const auto& [block, s] : sample.blocks()) {
        tried_block got{};
        out.stop = read_again(t, silent, block, buffer, got);
        if (out.stop) {
            return out;
        }
        ++out.sampled;
        const bool changed = got.good && block_hash(buffer) != s.hash;
        if (!got.good) {
            out.unreadable.push_back(block);
        } else if (changed) {
            out.changed.push_back(block);
            // What landed on it was written after it, somewhere from lo to hi.
            const bool earlier = s.group == written_sample::EARLIER;
            const std::uint64_t lo = earlier ? 0 : low[s.group];
            const std::uint64_t hi =
                earlier ? std::max(sample.earlier_up_to(), high[0]) : high[s.group];
            const std::uint64_t bound =
                std::max(hi > block ? hi - block : 0, block > lo ? block - lo : 0);
            out.holds_at_most =
                out.changed.size() == 1 ? bound : std::min(out.holds_at_most, bound);
        }
        if (!got.good || changed) {
            if (s.group == written_sample::EARLIER) {
                earlier_fault = true;
            } else {
                fault_groups.push_back(s.group);
            }
        }
    }
    if (earlier_fault) {
        out.not_written.push_back(
            mmcvol::block_run{0, std::min(WRITE_PIECE_BLOCKS, sample.earlier_up_to() + 1)});
    }
    for (const std::size_t g : fault_groups) {
        out.not_written.insert(out.not_written.end(), groups[g].begin(), groups[g].end());
    }
    mmcvol::normalize_runs(out.not_written);
    return out;
}

namespace {

// The console's write: the image of a write store, its map the book.
class image_book final : public piece_book {
  public:
    explicit image_book(image_write& job) : job_(job), s_(*job.store), t_(*job.target) {}

    std::optional<mmcvol::block_run> next(std::uint64_t from) override {
        // Blocks not tried yet and blocks an earlier run failed: both are written now.
        const auto untried = s_.areas().find(store::area_status::untried, from);
        const auto bad = s_.areas().find(store::area_status::bad, from);
        if (untried && bad) {
            return untried->first < bad->first ? untried : bad;
        }
        return untried ? untried : bad;
    }

    piece_blocks fill(std::uint64_t first, std::uint64_t count, std::uint8_t* data) override {
        const store::rescue_map& m = s_.areas();
        base_ = m.blocks_with(store::area_status::copied) + m.blocks_with(store::area_status::bad);
        if (m.block_status(first) == store::area_status::bad) {
            base_ -= count;
        }
        job_.image_error = s_.read_image(first, count, data);
        if (job_.image_error != 0) {
            return piece_blocks{job_.image_error, 0};
        }
        const std::uint64_t last = first + count - 1;
        const std::uint64_t tail = s_.map().image.bytes % BLOCK_BYTES;
        if (tail == 0 || last != s_.image_blocks() - 1) {
            return piece_blocks{0, count};
        }
        // The image ends inside this block: the rest of it stays as the card has it.
        std::uint8_t card_block[BLOCK_BYTES];
        const tried_block got =
            read_with_retries(t_.reads.read_block, card_block, last, t_.card.block_addressing, 0);
        if (got.good) {
            std::memcpy(data + (count - 1) * BLOCK_BYTES + tail, card_block + tail,
                        BLOCK_BYTES - tail);
            return piece_blocks{0, count};
        }
        const failed_block failed{last, block_fault::unreadable, got.last, 0};
        job_.failed.push_back(failed);
        job_.listener->block_failed(failed);
        s_.set_blocks(last, 1, store::area_status::bad);
        return piece_blocks{0, count - 1};
    }

    bool before(std::uint64_t, std::uint64_t) override {
        // The write map vouches for no block it is about to write: those are not yet or failed.
        return true;
    }

    bool after(std::uint64_t first, const std::uint8_t* data, const range_written& done) override {
        for (const run_note& note : done.notes) {
            job_.listener->noted(note);
        }
        if (done.done > 0) {
            s_.set_blocks(first, done.done, store::area_status::copied);
        }
        std::vector<bool> failed(static_cast<std::size_t>(done.done), false);
        for (const failed_block& f : done.failed) {
            s_.set_blocks(f.block, 1, store::area_status::bad);
            failed[static_cast<std::size_t>(f.block - first)] = true;
            job_.failed.push_back(f);
            job_.listener->block_failed(f);
        }
        std::uint64_t i = 0;
        while (i < done.done) {
            std::uint64_t j = i;
            while (j < done.done && !failed[static_cast<std::size_t>(j)]) {
                ++j;
            }
            if (j > i) {
                sample.add(first + i, j - i, data + i * BLOCK_BYTES);
            }
            i = j + 1;
        }
        job_.written += done.written;
        job_.erased += done.erased;
        job_.erase_checked += done.erase_checked;
        s_.set_position(first + done.done);
        if (!done.stop && !next(first + done.done)) {
            // The last piece: the map says the write is done only once the sample passed.
            return true;
        }
        return save();
    }

    void progress(std::uint64_t, std::uint64_t settled) override {
        job_.listener->progress(base_ + settled);
    }

    bool save() {
        const store::save_result saved = s_.save();
        if (saved.status != store::save_status::saved) {
            job_.save_failure = saved;
            return false;
        }
        return true;
    }

    written_sample sample;

  private:
    image_write& job_;
    store::write_store& s_;
    const write_target& t_;
    std::uint64_t base_ = 0;
};

}  // namespace

std::optional<image_write_stop> write_image(image_write& job) {
    store::write_store& s = *job.store;
    image_book book(job);
    const pieces_written done = write_pieces(*job.target, book);
    if (done.stop) {
        switch (*done.stop) {
        case pieces_stop::interrupted:
            return image_write_stop::interrupted;
        case pieces_stop::card_gone:
            return image_write_stop::card_gone;
        case pieces_stop::card_stuck:
            return image_write_stop::card_stuck;
        case pieces_stop::book:
            return job.image_error != 0 ? image_write_stop::image_unreadable
                                        : image_write_stop::map_failed;
        }
    }
    if (s.areas().block_status(0) == store::area_status::copied) {
        // Written in an earlier run, block 0 is where a later block of a card that wraps lands.
        std::uint8_t block_0[BLOCK_BYTES];
        if (s.read_image(0, 1, block_0) == 0) {
            book.sample.add_earlier_block_0(block_0, s.image_blocks() - 1);
        }
    }
    if (!book.sample.empty()) {
        job.sample = check_sample(*job.target, book.sample);
        if (job.sample.stop) {
            // The map as last saved: the last piece is written again, and checked, on a resume.
            return *job.sample.stop == write_stop::interrupted  ? image_write_stop::interrupted
                   : *job.sample.stop == write_stop::card_stuck ? image_write_stop::card_stuck
                                                                : image_write_stop::card_gone;
        }
        for (const mmcvol::block_run& r : job.sample.not_written) {
            s.set_blocks(r.first, r.count, store::area_status::untried);
        }
        if (!job.sample.not_written.empty()) {
            s.set_position(job.sample.not_written.front().first);
        }
    }
    if (!book.save()) {
        return image_write_stop::map_failed;
    }
    return sample_passed(job.sample)
               ? std::nullopt
               : std::optional<image_write_stop>(image_write_stop::stores_less);
}

resume_check check_resume(const write_target& t, store::write_store& s) {
    resume_check out;
    const store::rescue_map& m = s.areas();
    const std::uint64_t blocks = s.image_blocks();
    std::vector<std::uint64_t> sample;
    const auto copied = [&](std::uint64_t b) {
        return b < blocks && m.block_status(b) == store::area_status::copied;
    };
    if (copied(0)) {
        sample.push_back(0);
    }
    const std::uint64_t stopped = std::min(m.current_block, blocks);
    for (std::uint64_t b = stopped > WRITE_RUN_BLOCKS ? stopped - WRITE_RUN_BLOCKS : 0; b < stopped;
         ++b) {
        if (copied(b)) {
            sample.push_back(b);
        }
    }
    std::uint64_t from = 0;
    while (const auto run = m.find(store::area_status::copied, from)) {
        // The first copied block of every stretch of RESUME_SAMPLE_SPACING the run reaches.
        std::uint64_t b = run->first;
        while (b < run->first + run->count) {
            sample.push_back(b);
            b = (b / RESUME_SAMPLE_SPACING + 1) * RESUME_SAMPLE_SPACING;
        }
        from = run->first + run->count;
    }
    std::sort(sample.begin(), sample.end());
    sample.erase(std::unique(sample.begin(), sample.end()), sample.end());

    const std::uint64_t tail = s.map().image.bytes % BLOCK_BYTES;
    std::vector<std::uint64_t> differing;
    silence silent;
    for (const std::uint64_t b : sample) {
        std::uint8_t image[BLOCK_BYTES];
        std::uint8_t card[BLOCK_BYTES];
        tried_block got{};
        out.stop = read_again(t, silent, b, card, got);
        if (out.stop) {
            return out;
        }
        out.image_error = s.read_image(b, 1, image);
        if (out.image_error != 0) {
            return out;
        }
        ++out.sampled;
        const std::size_t bytes = b == blocks - 1 && tail != 0 ? tail : BLOCK_BYTES;
        if (!got.good) {
            ++out.unreadable;
        } else if (std::memcmp(image, card, bytes) != 0) {
            ++out.differ;
        } else {
            continue;
        }
        if (!out.first_differing) {
            out.first_differing = b;
        }
        differing.push_back(b);
    }
    std::uint64_t taken_until = 0;
    for (const std::uint64_t b : differing) {
        const std::uint64_t first =
            std::max(b / RESUME_SAMPLE_SPACING * RESUME_SAMPLE_SPACING, taken_until);
        const std::uint64_t end =
            std::min((b / RESUME_SAMPLE_SPACING + 1) * RESUME_SAMPLE_SPACING, blocks);
        for (std::uint64_t k = first; k < end;) {
            const auto run = m.find(store::area_status::copied, k);
            if (!run || run->first >= end) {
                break;
            }
            const std::uint64_t n = std::min(run->first + run->count, end) - run->first;
            s.set_blocks(run->first, n, store::area_status::untried);
            out.rewritten += n;
            k = run->first + n;
        }
        taken_until = std::max(taken_until, end);
    }
    if (!differing.empty()) {
        const auto todo = m.find(store::area_status::untried, 0);
        s.set_position(todo ? todo->first : 0);
    }
    return out;
}

request_book::request_book(std::uint64_t offset, std::uint64_t count, const std::uint8_t* buffer,
                           const std::uint8_t* head, const std::uint8_t* tail,
                           store::image_store* store, written_sample* sample)
    : offset_(offset), end_(offset + count), buffer_(buffer), head_(head), tail_(tail),
      store_(store), sample_(sample) {}

std::optional<mmcvol::block_run> request_book::next(std::uint64_t from) {
    const std::uint64_t first = std::max(from, offset_ / BLOCK_BYTES);
    const std::uint64_t end = (end_ - 1) / BLOCK_BYTES + 1;
    if (offset_ >= end_ || first >= end) {
        return std::nullopt;
    }
    return mmcvol::block_run{first, end - first};
}

piece_blocks request_book::fill(std::uint64_t first, std::uint64_t count, std::uint8_t* data) {
    const std::uint64_t first_block = offset_ / BLOCK_BYTES;
    const std::uint64_t last_block = (end_ - 1) / BLOCK_BYTES;
    if (head_ != nullptr && first == first_block) {
        std::memcpy(data, head_, BLOCK_BYTES);
    }
    if (tail_ != nullptr && first <= last_block && last_block < first + count) {
        std::memcpy(data + (last_block - first) * BLOCK_BYTES, tail_, BLOCK_BYTES);
    }
    const std::uint64_t piece_start = first * BLOCK_BYTES;
    const std::uint64_t from = std::max(offset_, piece_start);
    const std::uint64_t to = std::min(end_, (first + count) * BLOCK_BYTES);
    if (buffer_ != nullptr) {
        std::memcpy(data + (from - piece_start), buffer_ + (from - offset_), to - from);
    } else {
        std::memset(data + (from - piece_start), 0, to - from);
    }
    return piece_blocks{0, count};
}

bool request_book::before(std::uint64_t first, std::uint64_t count) {
    if (store_ == nullptr) {
        return true;
    }
    const auto stored = store_->map().find(store::area_status::copied, first);
    if (!stored || stored->first >= first + count) {
        // The map vouches for none of them: on disk neither, since every block it stops vouching
        // for is saved so at once.
        return true;
    }
    store_->mark_blocks(first, count, store::area_status::untried);
    const store::save_result saved = store_->save();
    store_saved = true;
    if (saved.status != store::save_status::saved) {
        save_failure = saved;
        return false;
    }
    return true;
}

bool request_book::after(std::uint64_t first, const std::uint8_t* data, const range_written& done) {
    std::vector<bool> failed_here(static_cast<std::size_t>(done.done), false);
    for (const failed_block& f : done.failed) {
        failed_here[static_cast<std::size_t>(f.block - first)] = true;
        if (!failed) {
            failed = f;
            // The last write of the block that went wrong or left status bits: the card's reason.
            for (const run_note& note : done.notes) {
                const bool covers = note.first <= f.block && f.block < note.first + note.count;
                if (covers && (!card_ok(note.fault) || (note.status_known && note.r2 != 0))) {
                    failed_note = note;
                }
            }
        }
    }
    failures += done.failed.size();
    if (done.stop) {
        stopped_at = first + done.done;
    }
    std::uint64_t i = 0;
    while (i < done.done) {
        if (failed_here[static_cast<std::size_t>(i)]) {
            if (store_ != nullptr) {
                store_->mark_blocks(first + i, 1, store::area_status::untried);
            }
            ++i;
            continue;
        }
        std::uint64_t j = i;
        while (j < done.done && !failed_here[static_cast<std::size_t>(j)]) {
            ++j;
        }
        if (sample_ != nullptr) {
            sample_->add(first + i, j - i, data + i * BLOCK_BYTES);
        }
        if (store_ != nullptr) {
            store_error = store_->write_blocks(first + i, j - i, data + i * BLOCK_BYTES,
                                               store::area_status::copied);
            if (store_error != 0) {
                store_->mark_blocks(first + i, j - i, store::area_status::untried);
                return false;
            }
        }
        i = j;
    }
    return true;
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
