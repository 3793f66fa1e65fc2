// What put, mkdir, rm and mv share: the card opened for writing through the door, the writer of
// the volume a path lies on (refused, with the reason, on a volume the reader does not vouch for),
// and the words for how a command's writes ended.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "console/card_files.h"
#include "console/console_state.h"
#include "session/card_volume_writes.h"
#include "volume/volume_writer.h"

void command_put(console_state& s, const char* argument);
void command_mkdir(console_state& s, const char* argument);
void command_rm(console_state& s, const char* argument);
void command_mv(console_state& s, const char* argument);

// "a/b/c": "a/b/" and "c"; "2:c": "2:" and "c"; "c": "" and "c"; "/c": "/" and "c".
void split_last(const std::string& text, std::string& folder, std::string& name);

// The folder a trail leads to, and the one above its last entry.
mmcvol::entry folder_above(const mmcvol::volume& found, const mmcvol::trail& place);

// A path of the card as the summary names it: "/DCIM/IMG_0001.JPG", with "N:" on a card with a
// partition table.
std::string card_path_text(const card_place& place);

// The current folder back to the root when gone (a folder removed or moved) is on its trail.
void forget_place_within(console_state& s, const mmcvol::entry& gone);

// A volume opened for writing on the card: its writer, and the card's writes it goes through.
struct volume_writing {
    std::unique_ptr<session::card_volume_writes> card;
    std::unique_ptr<mmcvol::volume_writer> writer;
    std::uint64_t stated_blocks = 0;
    const char* checker = "fsck.fat";  // the volume's checker, named when a write stops
};

// The writer of the volume place lies on, its folder checked; prints why not.
std::optional<volume_writing> writer_for(std::FILE* out, card_command& command,
                                         const card_place& place, const mmcvol::entry& folder);

// Writes what the writer has planned, progress shown for data_bytes of file data, then reads a
// sample of what it wrote again; says how it ended: false when it stopped, or the card does not
// keep what it was given, what is and is not on the card named.
bool write_planned(std::FILE* out, volume_writing& writing, std::uint64_t data_bytes,
                   mmcvol::commit_report& report);
