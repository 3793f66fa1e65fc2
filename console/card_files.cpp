#include "console/card_files.h"

#include <cstring>

#include "console/card_messages.h"
#include "console/console_state.h"

// Destroys the volumes, so a volume pointer held in a card_place or card_matches dangles after
// this call.
void card_files::forget() {
    // What reads through something goes before it.
    volumes.clear();
    table.reset();
    cache.reset();
    card.reset();
    place_set = false;
    partition = 0;
    folder.clear();
}

// Quotes toggle a state and are dropped, so touching parts join: a" b"c is the one word a bc.
// Words are appended without clearing the vector, and with an open quote those found so far are in
// it although the result is false.
bool split_words(const char* text, std::vector<std::string>& words) {
    std::string word;
    bool in_word = false, quoted = false;
    for (; *text != '\0'; ++text) {
        const char c = *text;
        if (c == '"') {
            quoted = !quoted;
            // Set at the quote itself, so that "" still yields a word, an empty one.
            in_word = true;
        } else if (c == ' ' && !quoted) {
            if (in_word) {
                words.push_back(word);
                word.clear();
                in_word = false;
            }
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) {
        words.push_back(word);
    }
    return !quoted;
}

std::optional<std::string> path_argument(std::FILE* out, const char* command, const char* text) {
    // A path that does not start with a quote keeps its blanks, as a name may hold them.
    if (*text != '"') {
        return std::string(text);
    }
    std::vector<std::string> words;
    if (!split_words(text, words)) {
        std::fprintf(out, "%s: a double quote is not closed.\n", command);
        return std::nullopt;
    }
    if (words.size() != 1) {
        std::fprintf(out, "%s takes one path: a path holding blanks in double quotes.\n", command);
        return std::nullopt;
    }
    if (words.front().empty()) {
        refuse_empty_path(out, command, "path",
                          std::strcmp(command, "ls") == 0 ? " ls alone lists the current folder."
                                                          : "");
        return std::nullopt;
    }
    return words.front();
}

void refuse_empty_path(std::FILE* out, const char* command, const char* what, const char* after) {
    std::fprintf(out, "%s: an empty %s (\"\") names nothing.%s\n", command, what, after);
}

void print_folder_damage(std::FILE* out, const std::vector<std::string>& problems) {
    for (const std::string& problem : problems) {
        std::fprintf(out, "Folder damaged: %s.\n", shown(problem).c_str());
    }
}

namespace {

// The length of the control character at text[at], 0 when there is none: a C0 control or DEL
// (one byte), or a C1 control in UTF-8 (0xC2 then 0x80 to 0x9F).
std::size_t control_at(const std::string& text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7F) {
        return 1;
    }
    if (byte == 0xC2 && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if (next >= 0x80 && next <= 0x9F) {
            return 2;
        }
    }
    return 0;
}

}  // namespace

std::string shown(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t control = control_at(text, at);
        if (control == 0) {
            out += text[at++];
            continue;
        }
        // The code of the control: the byte itself, or a C1 control's second byte.
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X",
                      static_cast<unsigned char>(text[at + control - 1]));
        out += escaped;
        at += control;
    }
    return out;
}

bool holds_controls(const std::string& text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (control_at(text, at) != 0) {
            return true;
        }
    }
    return false;
}

card_command::card_command(console_state& s, session::card_purpose purpose, const char* consequence,
                           void (*named)(std::FILE* out, const card_info& card))
    : s_(s) {
    session::door_options options;
    options.known = s.card_known ? &s.card : nullptr;
    session::opening door = session::open_card_for(purpose, options);
    if (door.refused.found_known) {
        s.card = door.refused.found;
        s.card_known = true;
    }
    if (named != nullptr && (door || door.refused.found_known)) {
        named(s.out, door ? door.card->card() : door.refused.found);
    }
    if (!door) {
        print_fault(s.out, door.refused, consequence);
        refused_ = std::move(door.refused);
        return;
    }
    s.card = door.card->card();
    s.card_known = true;
    card_files& files = s.files;
    if (files.card && !session::same_card(files.card->card(), s.card)) {
        files.forget();
    }
    if (!files.card) {
        files.card = std::make_unique<session::card_blocks>(s.card);
        files.cache = std::make_unique<mmcvol::block_cache>(files.card->device());
    }
    files.card->listen_again();
    open_.emplace(std::move(*door.card));
}

card_command::~card_command() {
    if (open_ && !closed_cleanly(s_.out, *open_)) {
        s_.card_known = false;
    }
}

card_files& card_command::files() {
    return s_.files;
}

const mmcvol::partition_table& card_command::table() {
    card_files& files = s_.files;
    if (!files.table) {
        files.table = mmcvol::read_partition_table(*files.cache);
    }
    return *files.table;
}

mmcvol::volume* card_command::volume_of(int number) {
    card_files& files = s_.files;
    const auto kept = files.volumes.find(number);
    if (kept != files.volumes.end()) {
        return kept->second.get();
    }
    std::string error;
    const mmcvol::partition* chosen = mmcvol::choose_partition(table(), number, error);
    if (chosen == nullptr) {
        std::fprintf(s_.out, "No volume to read: %s.\n", shown(error).c_str());
        return nullptr;
    }
    auto opened = mmcvol::open_volume(*files.cache, chosen->first_block, chosen->block_count);
    if (!opened) {
        if (chosen->number == 0) {
            std::fprintf(s_.out, "The card's volume cannot be read: %s.\n",
                         shown(opened.error()).c_str());
        } else {
            std::fprintf(s_.out, "Partition %d cannot be read: %s.\n", chosen->number,
                         shown(opened.error()).c_str());
        }
        return nullptr;
    }
    mmcvol::volume* found = opened.value().get();
    files.volumes[number] = std::move(opened.value());
    return found;
}

std::optional<card_place> card_command::find(const std::string& text) {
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
            std::fprintf(s_.out, "No volume to read: %s.\n", shown(error).c_str());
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
        std::fprintf(s_.out, "Not found: %s.\n", shown(resolved.error()).c_str());
        return std::nullopt;
    }
    place.trail = std::move(resolved.value());
    return place;
}

std::optional<card_matches> card_command::find_matches(const std::string& text) {
    const std::size_t slash = text.rfind('/');
    // The folder: everything up to the last '/', or the partition's prefix alone ("2:").
    const std::string pattern =
        slash == std::string::npos ? mmcvol::split_partition(text).path : text.substr(slash + 1);
    const std::string folder_text = text.substr(0, text.size() - pattern.size());
    const std::optional<card_place> place = find(folder_text);
    if (!place) {
        return std::nullopt;
    }
    const mmcvol::entry folder = mmcvol::trail_entry(*place->volume, place->trail);
    if (!folder.folder) {
        std::fprintf(s_.out, "Not a folder: %s.\n",
                     shown(mmcvol::trail_text(place->trail)).c_str());
        return std::nullopt;
    }
    card_matches found;
    found.partition = place->partition;
    found.volume = place->volume;
    found.folder = place->trail;
    found.problems = place->volume->list_each(folder, [&](mmcvol::entry&& e) {
        if (!e.dot && place->volume->fits(e, pattern)) {
            found.entries.push_back(std::move(e));
        }
        return true;
    });
    return found;
}
