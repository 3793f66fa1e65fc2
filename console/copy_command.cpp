#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "console/card_files.h"
#include "console/files_commands.h"
#include "platform/os.h"
#include "volume/folder_walk.h"

namespace {

// Written in pieces of this size: a file's run of clusters arrives as one.
constexpr std::size_t WRITE_BUFFER_BYTES = 64 * 1024;

// Why a name the volume gives is not made here as it is, or nullptr when it is. Linux allows
// every character but '/' in a name, control characters among them; but a name holding ESC or
// CSI acts on the terminal of whoever lists the folder later (ls, a shell's completion), so such a
// name is left out and said so, escaped, here. The characters FAT forbids separate paths on one
// system or the other, or are refused there.
const char* unusable_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") {
        return "is no name a file can have";
    }
    if (holds_controls(name)) {
        return "holds control characters, which would act on the terminal that lists it";
    }
    for (const char c : name) {
        if (std::strchr("\"*/:<>?\\|", c) != nullptr) {
            return "holds one of \" * / : < > ? \\ |, which FAT forbids in a name and which "
                   "separate paths or are refused on one system or another";
        }
    }
    return nullptr;
}

// Errors that belong to one name alone (too long here, there twice, not allowed here): within a
// folder's copy that entry is left out and the copy goes on; never is anything overwritten.
bool refused_name(int error) {
    return error == EEXIST || error == ENAMETOOLONG || error == EILSEQ || error == EINVAL;
}

struct copy_state {
    std::FILE* out;
    mmcvol::volume* volume;
    bool in_a_folder = false;    // a folder's copy, which goes on past an entry it cannot make
    std::uint64_t left_out = 0;  // entries that could not be made here
    std::uint64_t unusable = 0;  // entries whose names are not made here as they are
    std::uint64_t files = 0, bytes = 0, folders = 0;
    std::uint64_t damaged = 0;  // files with zeros for unreadable blocks, or ending early
    bool stopped = false;       // interrupted, or a file could not be written
};

void set_time(copy_state& c, const std::string& target, const mmcvol::timestamp& t) {
    if (!t.valid) {
        return;
    }
    const int error = set_file_time(target.c_str(), t.year, t.month, t.day, t.hour, t.minute,
                                    t.second, t.utc_offset_known ? &t.utc_offset_minutes : nullptr);
    if (error != 0) {
        std::fprintf(c.out, "\"%s\": its time could not be set: %s.\n", shown(target).c_str(),
                     std::strerror(error));
    }
}

void copy_file(copy_state& c, const mmcvol::entry& file, const std::string& target) {
    std::FILE* stream = nullptr;
    const int created = create_new_file(target.c_str(), &stream);
    if (created != 0) {
        if (c.in_a_folder && refused_name(created)) {
            std::fprintf(c.out, "Cannot create \"%s\": %s: left out.\n", shown(target).c_str(),
                         std::strerror(created));
            ++c.left_out;
            return;
        }
        std::fprintf(c.out, "Cannot create \"%s\": %s. The copy stops.\n", shown(target).c_str(),
                     std::strerror(created));
        c.stopped = true;
        return;
    }
    std::vector<char> buffer(WRITE_BUFFER_BYTES);
    std::setvbuf(stream, buffer.data(), _IOFBF, buffer.size());
    int write_error = 0;
    bool interrupted = false;
    std::uint64_t written = 0;  // what the file holds: the chunk the sink stopped at included
    const mmcvol::file_read_report report =
        c.volume->read_file(file, [&](std::uint64_t, const std::uint8_t* bytes, std::size_t count) {
            if (std::fwrite(bytes, 1, count, stream) != count) {
                write_error = errno != 0 ? errno : EIO;
                return false;
            }
            written += count;
            if (interrupt_requested()) {
                interrupted = true;
                return false;
            }
            return true;
        });
    if (std::fclose(stream) != 0 && write_error == 0) {
        write_error = errno != 0 ? errno : EIO;
    }
    c.bytes += written;
    ++c.files;
    if (!report.zeros.empty() || !report.problem.empty()) {
        ++c.damaged;
    }
    for (const mmcvol::file_damage& zeros : report.zeros) {
        std::fprintf(c.out, "\"%s\" is damaged: bytes %" PRIu64 " to %" PRIu64 " are zeros (%s).\n",
                     shown(target).c_str(), zeros.offset, zeros.offset + zeros.length - 1,
                     shown(zeros.reason).c_str());
    }
    if (!report.problem.empty()) {
        std::fprintf(c.out, "\"%s\" ends early, at byte %" PRIu64 " of %" PRIu64 ": %s.\n",
                     shown(target).c_str(), report.bytes, file.size, shown(report.problem).c_str());
    }
    if (write_error != 0) {
        std::fprintf(c.out,
                     "Cannot write \"%s\": %s. It is partial, %" PRIu64 " of %" PRIu64
                     " bytes; the copy stops.\n",
                     shown(target).c_str(), std::strerror(write_error), written, file.size);
        c.stopped = true;
        return;
    }
    if (interrupted) {
        std::fprintf(c.out,
                     "Interrupted: \"%s\" is partial, %" PRIu64 " of %" PRIu64
                     " bytes; what was copied is kept.\n",
                     shown(target).c_str(), written, file.size);
        c.stopped = true;
        return;
    }
    set_time(c, target, file.modified);
}

// A folder and everything below it, as the one walk over the volume's folders goes: a folder met
// before on another path, or one that contains itself, is copied once.
class folder_copy final : public mmcvol::folder_walker {
  public:
    folder_copy(copy_state& c, std::string target) : c_(c), target_(std::move(target)) {}

    mmcvol::go_on enter(const mmcvol::entry& folder, const std::string& path) override {
        // The walk's start is made whatever comes: an interrupt is seen at its first entry.
        if (!path.empty() && !going_on()) {
            return mmcvol::go_on::stop;
        }
        if (!path.empty() && unusable_name(folder.name) != nullptr) {
            skip_name(folder);
            return mmcvol::go_on::past;
        }
        const std::string target = place(path);
        const int created = create_named_folder(target.c_str());
        if (created != 0) {
            if (!path.empty() && refused_name(created)) {
                std::fprintf(c_.out, "Cannot create folder \"%s\": %s: left out.\n",
                             shown(target).c_str(), std::strerror(created));
                ++c_.left_out;
                return mmcvol::go_on::past;
            }
            std::fprintf(c_.out, "Cannot create folder \"%s\": %s. The copy stops.\n",
                         shown(target).c_str(), std::strerror(created));
            c_.stopped = true;
            return mmcvol::go_on::stop;
        }
        ++c_.folders;
        open_.push_back(target);
        return mmcvol::go_on::into;
    }

    bool listed(const mmcvol::entry&, const std::string& path,
                const std::vector<std::string>& problems) override {
        for (const std::string& problem : problems) {
            std::fprintf(c_.out, "Folder \"%s\" damaged: %s.\n", shown(place(path)).c_str(),
                         shown(problem).c_str());
        }
        return true;
    }

    bool file(const mmcvol::entry& found, const std::string& path) override {
        if (!going_on()) {
            return false;
        }
        if (unusable_name(found.name) != nullptr) {
            skip_name(found);
            return true;
        }
        copy_file(c_, found, place(path));
        return !c_.stopped;
    }

    void passed(const mmcvol::entry&, const std::string& path, mmcvol::passed_by why) override {
        if (why == mmcvol::passed_by::too_deep) {
            std::fprintf(c_.out, "\"%s\" lies deeper than %d folders: skipped.\n",
                         shown(place(path)).c_str(), mmcvol::MAX_FOLDER_DEPTH);
            return;
        }
        std::fprintf(c_.out,
                     "\"%s\" is a folder copied already on another path, or one that contains "
                     "itself: skipped.\n",
                     shown(place(path)).c_str());
    }

    bool left(const mmcvol::entry& folder, const std::string&) override {
        if (!going_on()) {
            return false;
        }
        set_time(c_, open_.back(), folder.modified);
        open_.pop_back();
        return true;
    }

  private:
    std::string place(const std::string& path) const {
        return path.empty() ? target_ : target_ + "/" + path;
    }

    // After an interrupt the folder being copied is named once, as partial.
    bool going_on() {
        watch_output(c_.out);
        if (!c_.stopped && interrupt_requested()) {
            std::fprintf(c_.out,
                         "Interrupted: folder \"%s\" is partial; what was copied is kept.\n",
                         shown(open_.back()).c_str());
            c_.stopped = true;
        }
        return !c_.stopped;
    }

    void skip_name(const mmcvol::entry& found) {
        std::fprintf(c_.out, "In \"%s\": the name \"%s\" %s: left out.\n",
                     shown(open_.back()).c_str(), shown(found.name).c_str(),
                     unusable_name(found.name));
        ++c_.unusable;
    }

    copy_state& c_;
    std::string target_;
    std::vector<std::string> open_;  // the folders made that the walk is in, innermost last
};

// One place on the card copied to DEST (a folder here receives it under its own name; a name not
// there yet is the copy's), or without one under its own name here. False when the copy stopped
// (Ctrl-C, a disk that is full).
bool copy_place(console_state& s, const card_place& place, const std::string* dest) {
    const mmcvol::entry source = mmcvol::trail_entry(*place.volume, place.trail);
    std::string name = place.trail.empty() ? place.volume->label() : source.name;
    if (place.trail.empty() && name.empty()) {
        name = "volume";
    }
    const char* unusable = unusable_name(name);
    std::string target = dest != nullptr ? *dest : name;
    const bool into_folder = dest != nullptr && kind_of_path(target.c_str()) == path_kind::folder;
    if (unusable != nullptr && (dest == nullptr || into_folder)) {
        std::fprintf(s.out, "The name \"%s\" %s: give copy a DEST to name the copy.\n",
                     shown(name).c_str(), unusable);
        return true;
    }
    if (into_folder) {
        target += "/" + name;
    }
    if (kind_of_path(target.c_str()) != path_kind::none) {
        std::fprintf(s.out, "\"%s\" is there already: it is not overwritten. Nothing copied.\n",
                     shown(target).c_str());
        return true;
    }
    copy_state c;
    c.out = s.out;
    c.volume = place.volume;
    const std::string from =
        std::to_string(place.partition) + ":" + mmcvol::trail_text(place.trail);
    interrupt_catch_begin();
    if (source.folder) {
        c.in_a_folder = true;
        folder_copy copy(c, target);
        mmcvol::walk_folders(*place.volume, place.trail, copy);
    } else {
        copy_file(c, source, target);
    }
    interrupt_catch_end();
    if (source.folder) {
        std::fprintf(
            s.out,
            "%s %s to \"%s\": %" PRIu64 " file%s, %" PRIu64 " bytes, %" PRIu64 " folder%s.\n",
            c.stopped ? "Stopped copying" : "Copied", shown(from).c_str(), shown(target).c_str(),
            c.files, c.files == 1 ? "" : "s", c.bytes, c.folders, c.folders == 1 ? "" : "s");
    } else if (!c.stopped) {
        std::fprintf(s.out, "Copied %s to \"%s\": %" PRIu64 " bytes.\n", shown(from).c_str(),
                     shown(target).c_str(), c.bytes);
    }
    if (c.damaged > 0) {
        std::fprintf(s.out, "Damaged: %" PRIu64 " file%s, named above.\n", c.damaged,
                     c.damaged == 1 ? "" : "s");
    }
    if (c.unusable > 0) {
        std::fprintf(s.out,
                     "Left out: %" PRIu64 " entr%s whose name is not made here, named above.\n",
                     c.unusable, c.unusable == 1 ? "y" : "ies");
    }
    if (c.left_out > 0) {
        std::fprintf(s.out, "Left out: %" PRIu64 " entr%s that cannot be made here, named above.\n",
                     c.left_out, c.left_out == 1 ? "y" : "ies");
    }
    return !c.stopped;
}

}  // namespace

void command_copy(console_state& s, const char* argument) {
    if (*argument != '\0' && *argument != ' ') {
        return;  // another word that begins with these letters: no command
    }
    std::vector<std::string> words;
    if (!split_words(argument, words)) {
        std::fputs("copy: a double quote is not closed. Nothing copied.\n", s.out);
        return;
    }
    if (words.empty() || words.size() > 2) {
        std::fputs("copy needs a source and at most one destination: copy SOURCE [DEST], a word "
                   "holding blanks in double quotes.\n",
                   s.out);
        return;
    }
    // An empty word is what an unset shell variable gives: taken as the current folder, it would
    // start a copy of the whole volume.
    if (words[0].empty()) {
        refuse_empty_path(s.out, "copy", "SOURCE", " Nothing copied.");
        return;
    }
    if (words.size() == 2 && words[1].empty()) {
        refuse_empty_path(s.out, "copy", "DEST", " Nothing copied.");
        return;
    }
    card_command command(s);
    if (!command.ok()) {
        return;
    }
    const std::string* dest = words.size() == 2 ? &words[1] : nullptr;
    if (!mmcvol::is_pattern(words[0])) {
        const std::optional<card_place> place = command.find(words[0]);
        if (place) {
            copy_place(s, *place, dest);
        }
        return;
    }
    const std::optional<card_matches> found = command.find_matches(words[0]);
    if (!found) {
        return;
    }
    if (found->entries.empty()) {
        std::fprintf(s.out, "No match for %s: nothing copied.\n", shown(words[0]).c_str());
        print_folder_damage(s.out, found->problems);
        return;
    }
    // A pattern's matches go into one folder, made when it is not there yet, however many there
    // are: the next pattern into the same DEST finds a folder, not a file of the one match.
    if (dest != nullptr) {
        if (kind_of_path(dest->c_str()) == path_kind::none) {
            const int created = create_named_folder(dest->c_str());
            if (created != 0) {
                std::fprintf(s.out, "Cannot create folder \"%s\": %s. Nothing copied.\n",
                             shown(*dest).c_str(), std::strerror(created));
                return;
            }
        }
        if (kind_of_path(dest->c_str()) != path_kind::folder) {
            std::fprintf(s.out,
                         "\"%s\" is there and is no folder, where the matches of a pattern go. "
                         "Nothing copied.\n",
                         shown(*dest).c_str());
            return;
        }
    }
    for (const mmcvol::entry& match : found->entries) {
        card_place place{found->partition, found->volume, found->folder};
        place.trail.push_back(match);
        if (!copy_place(s, place, dest)) {
            break;
        }
    }
    // Matches in what could not be read are missing from the copy.
    print_folder_damage(s.out, found->problems);
}
