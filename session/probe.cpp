#include "session/probe.h"

#include <algorithm>
#include <cerrno>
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
    void first_pass();
    enum class verdict : std::uint8_t { good, bad, unusable, stopped };
    verdict test(std::uint64_t block);
    void bad_at(std::uint64_t block, std::uint64_t other);
    bool is_back(std::uint64_t block, const block_bytes& original);
    void restore();

    const probe_run& run_;
    const probe_card& card_;
    probe_result result_;
    std::map<std::uint64_t, block_bytes> originals_;  // every block before its first write
    std::set<std::uint64_t> bad_;
    std::set<std::uint64_t> good_;
    std::set<std::uint64_t> written_;  // every block a mark was sent to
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

prober::seen prober::read(std::uint64_t block, block_bytes& into, std::uint64_t* marked) {
    const tried_block got =
        read_with_retries(card_.read, into.data(), block, card_.block_addressing, 0);
    note(got.last);
    if (!got.good) {
        return seen::unreadable;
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
    const card_result written = card_.write(mark, block, card_.block_addressing);
    note(written);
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
    std::map<std::uint64_t, block_bytes> all = originals_;
    all.insert(fresh.begin(), fresh.end());
    store::probe_undo undo{};
    std::memcpy(undo.cid, card_.cid, sizeof undo.cid);
    undo.capacity_blocks = card_.capacity_blocks;
    undo.key = run_.key;
    for (const auto& [block, bytes] : all) {
        undo.blocks.push_back({block, bytes});
    }
    result_.undo_error = store::save_probe_undo(run_.undo_path, undo);
    if (result_.undo_error != 0) {
        if (result_.end == probe_end::finished) {
            result_.end = probe_end::undo_not_saved;
        }
        return false;
    }
    originals_ = std::move(all);
    return true;
}

// Two blocks found sharing their storage: the higher one is past the card's end.
void prober::bad_at(std::uint64_t block, std::uint64_t other) {
    bad_.insert(std::max(block, other));
}

void prober::first_pass() {
    std::map<std::uint64_t, block_bytes> fresh;
    for (std::uint64_t block : probe_plan(card_.capacity_blocks)) {
        block_bytes bytes{};
        std::uint64_t marked = 0;
        if (read(block, bytes, &marked) == seen::unreadable) {
            result_.passed_over.push_back(block);
        } else {
            fresh.emplace(block, bytes);
        }
        if (result_.end != probe_end::finished) {
            return;
        }
    }
    if (!record(fresh)) {
        return;
    }
    // Highest first: a lower block that shares its storage with a higher one is written last and
    // keeps its mark, so the mark a block does not keep is that of a block below it.
    for (auto at = originals_.rbegin(); at != originals_.rend(); ++at) {
        if (!write_mark(at->first) && stopping()) {
            return;
        }
    }
    for (const auto& [block, original] : originals_) {
        if (bad_.count(block) != 0) {
            continue;
        }
        block_bytes bytes{};
        std::uint64_t marked = 0;
        const seen got = read(block, bytes, &marked);
        if (result_.end != probe_end::finished) {
            return;
        }
        if (got == seen::own_mark) {
            good_.insert(block);
        } else if (got == seen::other_mark) {
            bad_at(block, marked);
        } else {
            bad_.insert(block);
        }
    }
}

// Whether block keeps its own mark. A block that shows the mark of a lower block before it is
// written shares that block's storage, and is past the card's end.
prober::verdict prober::test(std::uint64_t block) {
    if (originals_.size() >= PROBE_MAX_BLOCKS) {
        return verdict::stopped;
    }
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
    // The mark of a higher block: its storage is shared with that block, and what this block held
    // before is not at hand to be kept. Another block stands in for it.
    if (before == seen::other_mark) {
        return verdict::unusable;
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

// A block is back once a read gives its bytes from before the probe: one a write never reached,
// or whose storage another block's restore put back, is not written again.
bool prober::is_back(std::uint64_t block, const block_bytes& original) {
    block_bytes bytes{};
    std::uint64_t marked = 0;
    return read(block, bytes, &marked) != seen::unreadable && bytes == original;
}

void prober::restore() {
    for (const auto& [block, original] : originals_) {
        bool back = is_back(block, original);
        for (int i = 0; i < RESTORE_TRIES && !back && result_.end != probe_end::card_gone; ++i) {
            const card_result written = card_.write(original.data(), block, card_.block_addressing);
            note(written);
            back = card_ok(written) && is_back(block, original);
        }
        if (!back) {
            result_.not_restored.push_back(block);
        }
    }
    if (result_.not_restored.empty() && !originals_.empty()) {
        result_.undo_removed = std::remove(run_.undo_path.c_str()) == 0;
        if (!result_.undo_removed) {
            result_.undo_error = errno;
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
        // The lowest block that does not keep its own data, and the highest good one below it.
        std::uint64_t high = bad_.empty() ? card_.capacity_blocks : *bad_.begin();
        auto below = std::find_if(good_.rbegin(), good_.rend(),
                                  [high](std::uint64_t b) { return b < high; });
        std::uint64_t low_end = below == good_.rend() ? 0 : *below + 1;  // blocks proven
        while (high > low_end && !bad_.empty()) {
            std::uint64_t middle = low_end + (high - low_end) / 2;
            verdict v = verdict::unusable;
            for (int i = 0; i < PROBE_STAND_INS && v == verdict::unusable && middle < high; ++i) {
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
        result_.good_blocks = low_end;
        if (bad_.empty()) {
            result_.good_blocks = card_.capacity_blocks;
        }
    }
    result_.touched.assign(written_.begin(), written_.end());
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

std::vector<std::uint64_t> probe_plan(std::uint64_t capacity_blocks) {
    std::set<std::uint64_t> blocks;
    auto add = [&](std::uint64_t b) {
        if (b < capacity_blocks) {
            blocks.insert(b);
        }
    };
    add(0);
    for (std::uint64_t p = 1; p < capacity_blocks; p <<= 1) {
        for (std::uint64_t point : {p, 3 * p, 5 * p, 7 * p}) {
            add(point - 1);
            add(point);
            add(point + 1);
        }
    }
    if (capacity_blocks >= 2) {
        add(capacity_blocks - 2);
    }
    if (capacity_blocks >= 1) {
        add(capacity_blocks - 1);
    }
    return std::vector<std::uint64_t>(blocks.begin(), blocks.end());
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

probe_result probe_capacity(const probe_run& run) {
    return prober(run).run();
}

undo_restore restore_probe_undo(const probe_card& card, const std::string& path) {
    undo_restore out;
    const store::undo_loaded loaded = store::load_probe_undo(path);
    out.error = loaded.error;
    switch (loaded.status) {
    case store::undo_status::missing:
        return out;
    case store::undo_status::unreadable:
        out.outcome = undo_outcome::unreadable;
        return out;
    case store::undo_status::damaged:
        out.outcome = undo_outcome::damaged;
        return out;
    case store::undo_status::loaded:
        break;
    }
    const store::probe_undo& undo = loaded.undo;
    out.blocks = undo.blocks.size();
    if (std::memcmp(undo.cid, card.cid, sizeof undo.cid) != 0 ||
        undo.capacity_blocks != card.capacity_blocks) {
        out.outcome = undo_outcome::other_card;
        return out;
    }
    int silent = 0;
    auto is_back = [&](const store::undo_block& b) {
        block_bytes bytes{};
        const tried_block got =
            read_with_retries(card.read, bytes.data(), b.block, card.block_addressing, 0);
        silent = got.last.status == card_status::no_response ? silent + 1 : 0;
        return got.good && bytes == b.data;
    };
    for (const store::undo_block& b : undo.blocks) {
        bool back = is_back(b);
        for (int i = 0; i < RESTORE_TRIES && !back && silent < GONE_AFTER_SILENT_READS; ++i) {
            const card_result written = card.write(b.data.data(), b.block, card.block_addressing);
            silent = written.status == card_status::no_response ? silent + 1 : 0;
            back = card_ok(written) && is_back(b);
        }
        if (!back) {
            out.not_restored.push_back(b.block);
        }
    }
    if (!out.not_restored.empty()) {
        out.outcome = undo_outcome::not_restored;
        return out;
    }
    out.outcome = undo_outcome::restored;
    if (std::remove(path.c_str()) != 0) {
        out.error = errno;
    }
    return out;
}

}  // namespace session
