#include "console/card_files.h"

#include <cstring>

#include "card/protocol.h"
#include "card/reads.h"
#include "console/card_messages.h"
#include "console/card_runs.h"
#include "console/console_state.h"

namespace {

// Blocks read through the card's checked reads, as image reads them; a block that got no answer
// at all ends the reading for the rest of the command, since a pulled card would otherwise cost
// every try of every block still wanted.
mmcvol::block_device card_device(card_files& files) {
    mmcvol::block_device device;
    device.block_count = files.card.capacity_blocks;
    device.read = [&files](std::uint64_t first, std::uint32_t count, std::uint8_t* into) {
        std::vector<mmcvol::block_failure> failed;
        std::uint64_t done = 0;
        if (!files.card_silent) {
            done = read_card_blocks(files.card.block_addressing, first, count, into,
                                    [&](std::uint64_t block, const tried_block& got) {
                                        char reason[200];
                                        describe_card_result(got.last, reason, sizeof reason);
                                        failed.push_back({block, "unreadable after " +
                                                                     std::to_string(got.tries) +
                                                                     " tries (" + reason + ")"});
                                        if (got.last.status == card_status::no_response) {
                                            files.card_silent = true;
                                            return false;
                                        }
                                        return true;
                                    });
        }
        for (std::uint64_t block = first + done; block < first + count; ++block) {
            if (failed.empty() || failed.back().block != block) {
                failed.push_back({block, "not read: the card stopped answering"});
            }
        }
        return failed;
    };
    return device;
}

bool same_card(const card_info& a, const card_info& b) {
    return std::memcmp(a.cid, b.cid, REGISTER_BYTES) == 0 &&
           a.capacity_blocks == b.capacity_blocks && a.block_addressing == b.block_addressing;
}

}  // namespace

void card_files::forget() {
    cache.reset();
    table.reset();
    volumes.clear();
    place_set = false;
    partition = 0;
    folder.clear();
}

std::string size_text(std::uint64_t blocks) {
    const double bytes = static_cast<double>(blocks) * mmcvol::BLOCK_BYTES;
    char text[32];
    if (bytes >= 1024.0 * 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
    }
    return text;
}

files_command::files_command(console_state& s) : s_(s) {
    card_files& files = s.files;
    files.card_silent = false;
    if (!s.card_known) {
        if (!identify_card(&s.card, s.out)) {
            return;
        }
        s.card_known = true;
    }
    if (s.card.capacity_blocks == 0) {
        std::fputs("The card does not say its capacity: its files cannot be read.\n", s.out);
        return;
    }
    if (!s.card.block_addressing && s.card.capacity_blocks > BYTE_ADDRESSED_BLOCKS) {
        std::fputs("The card says it is larger than byte addresses reach (4 GiB): its files "
                   "cannot be read.\n",
                   s.out);
        return;
    }
    if (files.cache && !same_card(files.card, s.card)) {
        files.forget();
    }
    if (!files.cache) {
        files.card = s.card;
        files.cache = std::make_unique<mmcvol::block_cache>(card_device(files));
    }
    card_bus bus = fast_bus();
    const card_result on = set_crc_checking(bus, true);
    if (!card_ok(on)) {
        std::fprintf(s.out, "The card refused CRC checking (%s answered 0x%02X): nothing read.\n",
                     command_name(CMD_CRC_ON_OFF), on.r1);
        return;
    }
    crc_on_ = true;
    ok_ = true;
}

files_command::~files_command() {
    if (!crc_on_) {
        return;
    }
    card_bus bus = fast_bus();
    const card_result off = set_crc_checking(bus, false);
    if (!card_ok(off)) {
        std::fprintf(s_.out,
                     "The card did not turn CRC checking off again (%s answered 0x%02X); read "
                     "and file need it off: run init first.\n",
                     command_name(CMD_CRC_ON_OFF), off.r1);
        s_.card_known = false;
    }
}

card_files& files_command::files() {
    return s_.files;
}

const mmcvol::partition_table& files_command::table() {
    card_files& files = s_.files;
    if (!files.table) {
        files.table = mmcvol::read_partition_table(*files.cache);
    }
    return *files.table;
}

mmcvol::volume* files_command::volume_of(int number) {
    card_files& files = s_.files;
    const auto kept = files.volumes.find(number);
    if (kept != files.volumes.end()) {
        return kept->second.get();
    }
    std::string error;
    const mmcvol::partition* chosen = mmcvol::choose_partition(table(), number, error);
    if (chosen == nullptr) {
        std::fprintf(s_.out, "No volume to read: %s.\n", error.c_str());
        return nullptr;
    }
    auto opened = mmcvol::open_volume(*files.cache, chosen->first_block, chosen->block_count);
    if (!opened) {
        if (chosen->number == 0) {
            std::fprintf(s_.out, "The card's volume cannot be read: %s.\n", opened.error().c_str());
        } else {
            std::fprintf(s_.out, "Partition %d cannot be read: %s.\n", chosen->number,
                         opened.error().c_str());
        }
        return nullptr;
    }
    mmcvol::volume* found = opened.value().get();
    files.volumes[number] = std::move(opened.value());
    return found;
}

std::optional<card_place> files_command::find(const std::string& text) {
    card_files& files = s_.files;
    const mmcvol::card_path path = mmcvol::split_partition(text);
    card_place place;
    mmcvol::trail from;
    if (path.partition > 0) {
        place.partition = path.partition;
        if (files.place_set && files.partition == path.partition) {
            from = files.folder;
        }
    } else if (files.place_set) {
        place.partition = files.partition;
        from = files.folder;
    } else {
        std::string error;
        const mmcvol::partition* chosen = mmcvol::choose_partition(table(), 0, error);
        if (chosen == nullptr) {
            std::fprintf(s_.out, "No volume to read: %s.\n", error.c_str());
            return std::nullopt;
        }
        place.partition = chosen->number;
    }
    place.volume = volume_of(place.partition);
    if (place.volume == nullptr) {
        return std::nullopt;
    }
    auto resolved = mmcvol::resolve_path(*place.volume, from, path.path);
    if (!resolved) {
        std::fprintf(s_.out, "Not found: %s.\n", resolved.error().c_str());
        return std::nullopt;
    }
    place.trail = std::move(resolved.value());
    return place;
}
