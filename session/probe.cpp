#include "session/probe.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "card/writes.h"
#include "platform/os.h"
#include "store/probe_undo.h"

namespace session {

namespace {

using block_bytes = std::array<std::uint8_t, BLOCK_BYTES>;

const char MARK_HEADING[16] = "mmcread probe\n";
// Writes a block is given when it is put back; each is checked by reading it back.
constexpr int RESTORE_TRIES = 2;

void put64(std::uint8_t* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint64_t get64(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | at[i];
    }
    return value;
}

// The rest of a mark: bytes of a generator seeded by key and block, so that a mark is never
// mostly zeros and a mark torn or shifted on its way is no mark.
void fill_mark(std::uint64_t key, std::uint64_t block, std::uint8_t* data) {
    std::uint64_t state = key ^ (block * 0x9E3779B97F4A7C15ULL) ^ 0xD1B54A32D192ED03ULL;
    for (std::size_t i = 32; i < BLOCK_BYTES; i += 8) {
        // xorshift64*
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        put64(data + i, state * 0x2545F4914F6CDD1DULL);
    }
}

class prober {
  public:
    explicit prober(const probe_run& run) : run_(run), card_(run.card) {}
    probe_result run();

  private:
    enum class seen : std::uint8_t { unreadable, data, own_mark, other_mark };

    seen read(std::uint64_t block, block_bytes& into, std::uint64_t* marked);
    bool write_mark(std::uint64_t block);
    void note(const card_result& result);
    bool stopping();
    bool record(const std::map<std::uint64_t, block_bytes>& fresh);
    bool keep_first(std::uint64_t block, std::map<std::uint64_t, block_bytes>& fresh);
    void first_pass();
    enum class verdict : std::uint8_t { good, bad, unusable, stopped };
    verdict test(std::uint64_t block);
    std::uint64_t next_middle(std::uint64_t low_end, std::uint64_t high) const;
    void narrow();
    bool is_back(std::uint64_t block, const block_bytes& original);
    void restore();

    const probe_run& run_;
    const probe_card& card_;
    probe_result result_;
    std::map<std::uint64_t, block_bytes> originals_;  // every block before its first write
    std::set<std::uint64_t> bad_;
    std::set<std::uint64_t> good_;
    std::set<std::uint64_t> written_;  // every block a mark was sent to
    std::set<std::uint64_t> tried_;    // tested in the narrowing
    std::set<std::uint64_t> failed_;   // a mark was sent to and not taken
    // The lowest bad block showed the mark of a lower one: a wrapping card's storage ends at the
    // difference. 0: no such sign.
    std::uint64_t wrap_at_ = 0;
    std::uint64_t writes_ = 0;  // writes sent so far
    // Blocks last read equal to their bytes before the probe, with writes_ at that read: one read
    // after the last write needs no write to be back.
    std::map<std::uint64_t, std::uint64_t> read_back_at_;
    int silent_ = 0;
    bool stopped_ = false;
};

void prober::note(const card_result& result) {
    silent_ = result.status == card_status::no_response ? silent_ + 1 : 0;
    if (silent_ >= GONE_AFTER_SILENT_READS && result_.end == probe_end::finished) {
        result_.end = probe_end::card_gone;
    }
}

bool prober::stopping() {
    if (result_.end != probe_end::finished) {
        return true;
    }
    if (!stopped_ && run_.stop && run_.stop()) {
        stopped_ = true;
        result_.end = probe_end::interrupted;
    }
    return stopped_;
}

// Each try is an operation of its own: a card taken as gone is sent no more of them.
prober::seen prober::read(std::uint64_t block, block_bytes& into, std::uint64_t* marked) {
    bool good = false;
    for (int tries = 0; tries < BLOCK_TRIES && !good && silent_ < GONE_AFTER_SILENT_READS;
         ++tries) {
        const card_result got = card_.read(into.data(), block, card_.block_addressing);
        note(got);
        good = card_ok(got);
    }
    if (!good) {
        into.fill(0);
        return seen::unreadable;
    }
    const auto original = originals_.find(block);
    if (original != originals_.end() && original->second == into) {
        read_back_at_[block] = writes_;
    }
    if (!read_probe_mark(run_.key, into.data(), marked)) {
        return seen::data;
    }
    return *marked == block ? seen::own_mark : seen::other_mark;
}

bool prober::write_mark(std::uint64_t block) {
    if (stopping()) {
        return false;
    }
    std::uint8_t mark[BLOCK_BYTES];
    make_probe_mark(run_.key, block, mark);
    written_.insert(block);
    ++writes_;
    const card_result written = card_.write(mark, block, card_.block_addressing);
    note(written);
    if (!card_ok(written)) {
        failed_.insert(block);
    }
    // No answer at all is a card gone, once there are enough of them; an answer that refuses is
    // the card's own word.
    if (!card_ok(written) && written.status != card_status::no_response &&
        result_.end == probe_end::finished) {
        result_.end = probe_end::write_refused;
        result_.refused_block = block;
        result_.refused = written;
    }
    return card_ok(written);
}

// The blocks in fresh, with their bytes before the probe, into the undo file beside those already
// there, before any of them is written.
bool prober::record(const std::map<std::uint64_t, block_bytes>& fresh) {
    if (fresh.empty()) {
        return true;
    }
    store::probe_undo undo{};
    std::memcpy(undo.cid, card_.cid, sizeof undo.cid);
    undo.capacity_blocks = card_.capacity_blocks;
    undo.key = run_.key;
    undo.blocks.reserve(originals_.size() + fresh.size());
    auto kept = originals_.begin();
    for (const auto& [block, bytes] : fresh) {
        for (; kept != originals_.end() && kept->first < block; ++kept) {
            undo.blocks.push_back({kept->first, kept->second});
        }
        if (kept == originals_.end() || kept->first != block) {
            undo.blocks.push_back({block, bytes});
        }
    }
    for (; kept != originals_.end(); ++kept) {
        undo.blocks.push_back({kept->first, kept->second});
    }
    result_.undo_error = store::save_probe_undo(run_.undo_path, undo);
    if (result_.undo_error != 0) {
        if (result_.end == probe_end::finished) {
            result_.end = probe_end::undo_not_saved;
        }
        return false;
    }
    originals_.insert(fresh.begin(), fresh.end());
    return true;
}

// Reads block's bytes before the probe into fresh; false when it cannot be read.
bool prober::keep_first(std::uint64_t block, std::map<std::uint64_t, block_bytes>& fresh) {
    block_bytes bytes{};
    std::uint64_t marked = 0;
    if (read(block, bytes, &marked) == seen::unreadable) {
        result_.passed_over.push_back(block);
        return false;
    }
    if (is_any_probe_mark(bytes.data())) {
        result_.earlier_marks.push_back(block);
    }
    fresh.emplace(block, bytes);
    return true;
}

void prober::first_pass() {
    std::map<std::uint64_t, block_bytes> fresh;
    const std::uint64_t stride = probe_stride(card_.capacity_blocks);
    const std::vector<std::uint64_t> plan = probe_plan(card_.capacity_blocks);
    const std::set<std::uint64_t> planned(plan.begin(), plan.end());
    for (std::uint64_t block : plan) {
        // A stride block that cannot be read leaves a gap a storage end could hide in: the
        // nearest readable block on either side stands in for it.
        if (!keep_first(block, fresh) && block >= stride) {
            for (std::uint64_t d = 1; d <= PROBE_STAND_INS; ++d) {
                const std::uint64_t above = block + d;
                if (above >= card_.capacity_blocks || planned.count(above) != 0 ||
                    keep_first(above, fresh)) {
                    break;
                }
            }
            for (std::uint64_t d = 1; d <= PROBE_STAND_INS; ++d) {
                const std::uint64_t below = block - d;
                if (below < stride || planned.count(below) != 0 || keep_first(below, fresh)) {
                    break;
                }
            }
        }
        if (result_.end != probe_end::finished || stopping()) {
            return;
        }
    }
    if (!record(fresh)) {
        return;
    }
    // Highest first: of the blocks that share a storage, the lowest is written last and keeps
    // its mark, so the mark a block does not keep is that of a block below it.
    for (auto at = originals_.rbegin(); at != originals_.rend(); ++at) {
        if (!write_mark(at->first) && stopping()) {
            return;
        }
    }
    for (const auto& [block, original] : originals_) {
        block_bytes bytes{};
        std::uint64_t marked = 0;
        const seen got = read(block, bytes, &marked);
        if (result_.end != probe_end::finished) {
            return;
        }
        if (got == seen::own_mark) {
            good_.insert(block);
            continue;
        }
        if (bad_.empty() && got == seen::other_mark && marked < block) {
            wrap_at_ = block - marked;
        }
        bad_.insert(got == seen::other_mark ? std::max(block, marked) : block);
    }
}

// Whether block keeps its own mark. A block that shows the mark of a lower block before it is
// written shares that block's storage, and is past the card's end.
prober::verdict prober::test(std::uint64_t block) {
    tried_.insert(block);
    block_bytes bytes{};
    std::uint64_t marked = 0;
    const seen before = read(block, bytes, &marked);
    if (result_.end != probe_end::finished) {
        return verdict::stopped;
    }
    if (before == seen::unreadable) {
        result_.passed_over.push_back(block);
        return verdict::unusable;
    }
    if (before == seen::other_mark && marked < block) {
        return verdict::bad;
    }
    // The mark of a higher block: its storage is that block's, whose bytes before the probe are
    // kept. When they are not, another block stands in for it.
    if (before == seen::other_mark) {
        const auto shared = originals_.find(marked);
        if (shared == originals_.end()) {
            return verdict::unusable;
        }
        bytes = shared->second;
    }
    if (originals_.count(block) == 0 && !record({{block, bytes}})) {
        return verdict::stopped;
    }
    const bool written = write_mark(block);
    if (stopping()) {
        return verdict::stopped;
    }
    const seen after = read(block, bytes, &marked);
    if (result_.end != probe_end::finished) {
        return verdict::stopped;
    }
    return written && after == seen::own_mark ? verdict::good : verdict::bad;
}

// The block to test between the proven blocks [0, low_end) and the bad block high: on a wrapping
// card the last block before its end and the first past it, so that two tests confirm it; else
// the middle.
std::uint64_t prober::next_middle(std::uint64_t low_end, std::uint64_t high) const {
    if (wrap_at_ != 0) {
        for (std::uint64_t candidate : {wrap_at_ - 1, wrap_at_}) {
            if (candidate >= low_end && candidate < high && tried_.count(candidate) == 0) {
                return candidate;
            }
        }
    }
    return low_end + (high - low_end) / 2;
}

void prober::narrow() {
    // The lowest block that does not keep its own data, and the highest good one below it.
    std::uint64_t high = bad_.empty() ? card_.capacity_blocks : *bad_.begin();
    auto below =
        std::find_if(good_.rbegin(), good_.rend(), [high](std::uint64_t b) { return b < high; });
    std::uint64_t low_end = below == good_.rend() ? 0 : *below + 1;  // blocks proven
    std::size_t tests = 0;
    while (high > low_end && !bad_.empty() && tests < PROBE_MAX_NARROWING) {
        std::uint64_t middle = next_middle(low_end, high);
        verdict v = verdict::unusable;
        for (int i = 0; i < PROBE_STAND_INS && v == verdict::unusable && middle < high &&
                        tests < PROBE_MAX_NARROWING;
             ++i) {
            ++tests;
            v = test(middle);
            if (v == verdict::unusable) {
                ++middle;
            }
        }
        if (v == verdict::good) {
            low_end = middle + 1;
        } else if (v == verdict::bad) {
            high = middle;
        } else {
            break;
        }
    }
    result_.holds_stated = bad_.empty();
    result_.real_blocks = high;
    result_.good_blocks = bad_.empty() ? card_.capacity_blocks : low_end;
}

// A block is back once a read gives its bytes from before the probe.
bool prober::is_back(std::uint64_t block, const block_bytes& original) {
    block_bytes bytes{};
    std::uint64_t marked = 0;
    return read(block, bytes, &marked) != seen::unreadable && bytes == original;
}

// Every block the probe kept goes back. One last read equal to its old bytes after the last
// write is back already; any other is written and read back (a write that never reached a block,
// or a block whose storage another block's restore put back, reads equal at once). Only this
// run's marks or the blocks' own bytes can be there, so writing the old bytes over either is
// sound.
void prober::restore() {
    for (const auto& [block, original] : originals_) {
        const auto seen_back = read_back_at_.find(block);
        bool back = seen_back != read_back_at_.end() && seen_back->second == writes_;
        // Never written itself, or its write failed: it may hold its bytes still.
        if (!back && (written_.count(block) == 0 || failed_.count(block) != 0)) {
            back = is_back(block, original);
        }
        for (int i = 0; i < RESTORE_TRIES && !back && result_.end != probe_end::card_gone; ++i) {
            ++writes_;
            const card_result written = card_.write(original.data(), block, card_.block_addressing);
            note(written);
            back = card_ok(written) && is_back(block, original);
        }
        if (!back) {
            result_.not_restored.push_back(block);
        }
    }
    if (result_.not_restored.empty() && !originals_.empty()) {
        const int error = remove_named_file(run_.undo_path.c_str());
        result_.undo_removed = error == 0;
        if (!result_.undo_removed) {
            result_.undo_error = error;
        }
    }
}

probe_result prober::run() {
    result_.real_blocks = card_.capacity_blocks;
    if (kind_of_path(run_.undo_path.c_str()) != path_kind::none) {
        result_.end = probe_end::undo_pending;
        return result_;
    }
    first_pass();
    if (result_.end == probe_end::finished) {
        narrow();
    }
    result_.touched.assign(written_.begin(), written_.end());
    std::sort(result_.earlier_marks.begin(), result_.earlier_marks.end());
    std::sort(result_.passed_over.begin(), result_.passed_over.end());
    result_.passed_over.erase(std::unique(result_.passed_over.begin(), result_.passed_over.end()),
                              result_.passed_over.end());
    restore();
    return result_;
}

}  // namespace

card_result write_block_fast(const std::uint8_t* data, std::uint64_t block, bool block_addressing) {
    card_bus bus = fast_bus();
    return write_single_block(bus, block_addressing, block, data);
}

std::uint64_t probe_stride(std::uint64_t capacity_blocks) {
    auto stride = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(capacity_blocks)));
    while (stride > 1 && (stride - 1) * (stride - 1) >= capacity_blocks) {
        --stride;
    }
    while (stride * stride < capacity_blocks) {
        ++stride;
    }
    return std::max<std::uint64_t>(stride, 1);
}

std::vector<std::uint64_t> probe_plan(std::uint64_t capacity_blocks) {
    const std::uint64_t stride = probe_stride(capacity_blocks);
    std::vector<std::uint64_t> blocks;
    for (std::uint64_t b = 0; b < stride && b < capacity_blocks; ++b) {
        blocks.push_back(b);
    }
    const std::size_t stretch = blocks.size();
    // Down from the last block while at or above the stretch's end: every run of stride blocks
    // past the stretch holds one of them.
    for (std::uint64_t b = capacity_blocks - 1; capacity_blocks > stride && b >= stride;
         b -= stride) {
        blocks.push_back(b);
        if (b < 2 * stride) {
            break;
        }
    }
    std::reverse(blocks.begin() + static_cast<std::ptrdiff_t>(stretch), blocks.end());
    return blocks;
}

std::size_t probe_max_blocks(std::uint64_t capacity_blocks) {
    return probe_plan(capacity_blocks).size() + PROBE_MAX_NARROWING;
}

void make_probe_mark(std::uint64_t key, std::uint64_t block, std::uint8_t* data) {
    std::memset(data, 0, BLOCK_BYTES);
    std::memcpy(data, MARK_HEADING, sizeof MARK_HEADING);
    put64(data + 16, key);
    put64(data + 24, block);
    fill_mark(key, block, data);
}

bool read_probe_mark(std::uint64_t key, const std::uint8_t* data, std::uint64_t* block) {
    if (std::memcmp(data, MARK_HEADING, sizeof MARK_HEADING) != 0 || get64(data + 16) != key) {
        return false;
    }
    std::uint8_t expected[BLOCK_BYTES];
    make_probe_mark(key, get64(data + 24), expected);
    if (std::memcmp(data, expected, BLOCK_BYTES) != 0) {
        return false;
    }
    *block = get64(data + 24);
    return true;
}

bool is_any_probe_mark(const std::uint8_t* data) {
    if (std::memcmp(data, MARK_HEADING, sizeof MARK_HEADING) != 0) {
        return false;
    }
    std::uint64_t block = 0;
    return read_probe_mark(get64(data + 16), data, &block);
}

probe_result probe_capacity(const probe_run& run) {
    return prober(run).run();
}

namespace {

// An undo file taken against the card, or the reason it cannot be.
struct undo_taken {
    undo_outcome outcome = undo_outcome::none;
    int error = 0;
    store::probe_undo undo{};
};

undo_taken take_undo(const probe_card& card, const std::string& path) {
    undo_taken taken;
    store::undo_loaded loaded = store::load_probe_undo(path);
    taken.error = loaded.error;
    switch (loaded.status) {
    case store::undo_status::missing:
        return taken;
    case store::undo_status::unreadable:
        taken.outcome = undo_outcome::unreadable;
        return taken;
    case store::undo_status::damaged:
        taken.outcome = undo_outcome::damaged;
        return taken;
    case store::undo_status::loaded:
        break;
    }
    taken.undo = std::move(loaded.undo);
    taken.outcome = std::memcmp(taken.undo.cid, card.cid, sizeof card.cid) != 0 ||
                            taken.undo.capacity_blocks != card.capacity_blocks
                        ? undo_outcome::other_card
                        : undo_outcome::pending;
    return taken;
}

enum class now_holds : std::uint8_t { unreadable, its_bytes, run_mark, other };

// Reads of the card counting the operations in a row without an answer.
struct undo_reader {
    const probe_card& card;
    std::uint64_t key;
    int silent = 0;

    void note(const card_result& r) {
        silent = r.status == card_status::no_response ? silent + 1 : 0;
    }
    bool gone() const { return silent >= GONE_AFTER_SILENT_READS; }
    now_holds holds(const store::undo_block& b) {
        if (gone()) {
            return now_holds::unreadable;
        }
        block_bytes bytes{};
        bool good = false;
        // Each try an operation of its own, as the probe's.
        for (int tries = 0; tries < BLOCK_TRIES && !good && !gone(); ++tries) {
            const card_result got = card.read(bytes.data(), b.block, card.block_addressing);
            note(got);
            good = card_ok(got);
        }
        std::uint64_t marked = 0;
        if (!good) {
            return now_holds::unreadable;
        }
        if (bytes == b.data) {
            return now_holds::its_bytes;
        }
        return read_probe_mark(key, bytes.data(), &marked) ? now_holds::run_mark : now_holds::other;
    }
};

}  // namespace

undo_check check_probe_undo(const probe_card& card, const std::string& path) {
    undo_check out;
    const undo_taken taken = take_undo(card, path);
    out.outcome = taken.outcome;
    out.error = taken.error;
    if (taken.outcome != undo_outcome::pending) {
        return out;
    }
    out.blocks = taken.undo.blocks.size();
    undo_reader reader{card, taken.undo.key};
    for (const store::undo_block& b : taken.undo.blocks) {
        switch (reader.holds(b)) {
        case now_holds::unreadable:
            out.unreadable.push_back(b.block);
            break;
        case now_holds::its_bytes:
            out.back.push_back(b.block);
            break;
        case now_holds::run_mark:
            out.marked.push_back(b.block);
            break;
        case now_holds::other:
            out.changed.push_back(b.block);
            break;
        }
    }
    return out;
}

undo_restore restore_probe_undo(const probe_card& card, const std::string& path) {
    undo_restore out;
    const undo_taken taken = take_undo(card, path);
    out.outcome = taken.outcome;
    out.error = taken.error;
    if (taken.outcome != undo_outcome::pending) {
        return out;
    }
    undo_reader reader{card, taken.undo.key};
    for (const store::undo_block& b : taken.undo.blocks) {
        now_holds now = reader.holds(b);
        if (now == now_holds::run_mark) {
            for (int i = 0; i < RESTORE_TRIES && now == now_holds::run_mark && !reader.gone();
                 ++i) {
                const card_result written =
                    card.write(b.data.data(), b.block, card.block_addressing);
                reader.note(written);
                now = card_ok(written) ? reader.holds(b) : now_holds::run_mark;
            }
            if (now == now_holds::its_bytes) {
                out.put_back.push_back(b.block);
            }
        }
        // A block that now holds anything but the run's mark or its bytes was written since:
        // it is left as it is.
        if (now == now_holds::unreadable || now == now_holds::run_mark) {
            out.not_restored.push_back(b.block);
        }
    }
    if (!out.not_restored.empty()) {
        out.outcome = undo_outcome::not_restored;
        return out;
    }
    out.outcome = undo_outcome::restored;
    out.error = remove_named_file(path.c_str());
    return out;
}

std::vector<std::uint64_t> find_probe_marks(const probe_card& card,
                                            const std::function<bool()>& stop) {
    std::vector<std::uint64_t> marked;
    int silent = 0;
    for (std::uint64_t block : probe_plan(card.capacity_blocks)) {
        if (silent >= GONE_AFTER_SILENT_READS || (stop && stop())) {
            break;
        }
        block_bytes bytes{};
        const tried_block got =
            read_with_retries(card.read, bytes.data(), block, card.block_addressing, 0);
        silent = got.last.status == card_status::no_response ? silent + 1 : 0;
        if (got.good && is_any_probe_mark(bytes.data())) {
            marked.push_back(block);
        }
    }
    return marked;
}

}  // namespace session
