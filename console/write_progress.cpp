#include "console/write_progress.h"

#include "card/protocol.h"
#include "card/registers.h"
#include "console/card_files.h"
#include "console/units.h"
#include "platform/os.h"
#include "store/image_store.h"

namespace {

using steady = std::chrono::steady_clock;

// The progress line on a terminal is rewritten at most this often.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(250);

}  // namespace

void print_card_named(std::FILE* out, const card_info& card) {
    const card_identity id =
        decode_cid(card.type, card.csd, card.cid, card.has_ext_csd ? card.ext_csd : nullptr);
    std::fprintf(out, "Card: %s, %llu blocks (%s), product \"%s\", serial 0x%08X, CID %s\n",
                 card_type_name(card.type), static_cast<unsigned long long>(card.capacity_blocks),
                 size_text(card.capacity_blocks).c_str(), shown(id.product).c_str(), id.serial,
                 store::cid_text(card.cid).c_str());
}

progress_line::progress_line(std::FILE* out, const char* doing, std::uint64_t total)
    : out_(out), doing_(doing), total_(total > 0 ? total : 1), terminal_(stream_is_terminal(out)),
      start_(steady::now()), last_(start_ - PROGRESS_INTERVAL) {}

double progress_line::seconds() const {
    return std::chrono::duration<double>(steady::now() - start_).count();
}

void progress_line::show(std::uint64_t done, std::uint64_t done_in_run, bool force) {
    const int percent = static_cast<int>(done * 100 / total_);
    const auto now = steady::now();
    if (terminal_) {
        if (!force && now - last_ < PROGRESS_INTERVAL) {
            return;
        }
    } else if (percent == last_percent_ && (!force || done == last_done_)) {
        return;
    }
    last_ = now;
    last_percent_ = percent;
    last_done_ = done;
    const double elapsed = seconds();
    const double rate = elapsed > 0 ? static_cast<double>(done_in_run) / elapsed : 0;
    std::fprintf(out_, "%s%3d%% %llu/%llu blocks, %s, %.1f kB/s, ", terminal_ ? "\r" : "", percent,
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                 doing_, rate * BLOCK_BYTES / 1000);
    if (rate > 0) {
        std::fputs(duration_text(static_cast<double>(total_ - done) / rate).c_str(), out_);
        std::fputs(" left", out_);
    } else {
        std::fputs("time left unknown", out_);
    }
    if (terminal_) {
        std::fputs("    ", out_);
        shown_ = true;
    } else {
        std::fputc('\n', out_);
    }
}

void progress_line::end_line() {
    if (shown_) {
        std::fputc('\n', out_);
        shown_ = false;
    }
}
