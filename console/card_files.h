// What the file commands (parts, ls, cd, copy) keep of a card between commands: the blocks read
// (a bounded cache, so that each block comes off the card once while the card is unchanged), its
// partition table, the volumes opened, and the current folder. All of it belongs to one card,
// known by its CID; init and info forget it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card/card_info.h"
#include "console/units.h"
#include "session/card_device.h"
#include "session/card_session.h"
#include "session/open_card.h"
#include "volume/block_cache.h"
#include "volume/partitions.h"
#include "volume/paths.h"
#include "volume/volume.h"

struct console_state;

struct card_files {
    std::unique_ptr<session::card_blocks> card;  // the card the blocks were read from
    std::unique_ptr<mmcvol::block_cache> cache;
    std::optional<mmcvol::partition_table> table;
    std::map<int, std::unique_ptr<mmcvol::volume>> volumes;  // by partition number
    bool place_set = false;                                  // cd has chosen a place
    int partition = 0;                                       // the current folder's
    mmcvol::trail folder;

    void forget();
};

// A folder or file that a path names, on its volume.
struct card_place {
    int partition = 0;
    mmcvol::volume* volume = nullptr;
    mmcvol::trail trail;
};

// The entries of one folder that a pattern names, in the folder's order.
struct card_matches {
    int partition = 0;
    mmcvol::volume* volume = nullptr;
    mmcvol::trail folder;  // where they are
    std::vector<mmcvol::entry> entries;
    // The folder's faults met while it was searched: matches in what could not be read are
    // missing, which a listing, a copy and a no-match all say.
    std::vector<std::string> problems;
};

// For the length of one command on the card: the card opened for purpose through the door (the
// one known taken as still there, where the purpose allows), its blocks kept for the file
// commands only while it is the same card; at the end CRC checking off again, as the specified
// commands need it. ok() false: the reason is printed, consequence after it, and nothing more is to be done.
class card_command {
  public:
    // named, when given, is told the card as soon as it is identified, refused after or not.
    explicit card_command(console_state& s,
                          session::card_purpose purpose = session::card_purpose::file_reads,
                          const char* consequence = "its files cannot be read",
                          void (*named)(std::FILE* out, const card_info& card) = nullptr);
    ~card_command();
    card_command(const card_command&) = delete;
    card_command& operator=(const card_command&) = delete;

    bool ok() const { return open_.has_value(); }
    card_files& files();
    // The card as the door opened it; only while ok().
    session::open_card& card() { return *open_; }
    // The fault that refused the card, when !ok().
    const session::card_fault& refused() const { return refused_; }

    // The table, read on first use; its own problems are the caller's to print.
    const mmcvol::partition_table& table();

    // The place that text names: "N:" first for partition N, a path from the root with '/',
    // else from the current folder. Prints why when there is none.
    std::optional<card_place> find(const std::string& text);

    // The entries that text names when its last part is a pattern of '*' and '?' (matched as the
    // volume matches names: its long or short name, case ignored), the folder before it found as
    // find finds a place. Prints why when there is no such folder.
    std::optional<card_matches> find_matches(const std::string& text);

    // The volume of a partition number (0 with no table: the whole card); prints why not.
    mmcvol::volume* volume_of(int number);

  private:
    console_state& s_;
    std::optional<session::open_card> open_;
    session::card_fault refused_;
};

// The words of a line: separated by blanks, a double-quoted part may hold blanks. False when a
// quote is not closed.
bool split_words(const char* text, std::vector<std::string>& words);

// The one path after ls or cd (text: the rest of the line after a blank): the whole text, blanks
// and all, or the one double-quoted word it is. Nothing, with the reason printed, for a quote left
// open, more than one word, or a quoted word that is empty (as an unset shell variable gives it:
// taken as the current folder it would make a copy of the whole volume out of a slip).
std::optional<std::string> path_argument(std::FILE* out, const char* command, const char* text);

// The refusal of an empty word given to command as what ("path", "SOURCE"), then after.
void refuse_empty_path(std::FILE* out, const char* command, const char* what, const char* after);

// A folder's faults, a line each, as a listing of it ends.
void print_folder_damage(std::FILE* out, const std::vector<std::string>& problems);

// Text from the card as the console shows it: its control characters as \xNN, everything else as
// it is. An escape sequence in a name would change the operator's terminal: the C0 controls and
// DEL are escaped, and so are the C1 controls U+0080 to U+009F (as their code, \x9B for CSI),
// which many terminals act on as they do on ESC and a letter.
std::string shown(const std::string& text);

// Whether text holds a character that shown escapes.
bool holds_controls(const std::string& text);
