// put LOCAL [DEST]: files and folders of this computer onto the card's volume.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/file_writes.h"
#include "console/question.h"
#include "platform/os.h"
#include "volume/names.h"
#include "volume/short_names.h"

namespace {

// Folders of this computer nested deeper than this are not gone into: a link that loops.
constexpr int MAX_LOCAL_DEPTH = 64;

struct local_item {
    std::string local;  // the name here
    std::string rel;    // its place below DEST: "photo.jpg", "holiday/day 1/photo.jpg"
    bool folder = false;
    std::uint64_t size = 0;
    std::time_t modified = 0;
};

const char* kind_words(file_kind kind) {
    switch (kind) {
    case file_kind::fifo:
        return "a FIFO";
    case file_kind::block_device:
    case file_kind::character_device:
        return "a device";
    case file_kind::socket:
        return "a socket";
    default:
        return "neither a file nor a folder";
    }
}

// Whether name fits pattern: '*' any run of characters, '?' any one, as the shell matches them.
bool fits_pattern(const char* pattern, const char* name) {
    if (*pattern == '\0') {
        return *name == '\0';
    }
    if (*pattern == '*') {
        return fits_pattern(pattern + 1, name) ||
               (*name != '\0' && fits_pattern(pattern, name + 1));
    }
    return *name != '\0' && (*pattern == '?' || *pattern == *name) &&
           fits_pattern(pattern + 1, name + 1);
}

// What LOCAL stands for: the files and folders its last part's pattern names, sorted; or itself.
bool expand_local(std::FILE* out, const std::string& local, std::vector<std::string>& names) {
    const std::size_t slash = local.find_last_of("/\\");
    const std::string last = slash == std::string::npos ? local : local.substr(slash + 1);
    if (!mmcvol::is_pattern(last)) {
        names.push_back(local);
        return true;
    }
    const std::string folder = slash == std::string::npos ? "." : local.substr(0, slash + 1);
    std::vector<std::string> found;
    const int error = list_folder(folder.c_str(), &found);
    if (error != 0) {
        std::fprintf(out, "Cannot read folder \"%s\": %s. Nothing written.\n", folder.c_str(),
                     std::strerror(error));
        return false;
    }
    std::sort(found.begin(), found.end());
    const std::string prefix = slash == std::string::npos ? "" : local.substr(0, slash + 1);
    for (const std::string& name : found) {
        if (fits_pattern(last.c_str(), name.c_str())) {
            names.push_back(prefix + name);
        }
    }
    if (names.empty()) {
        std::fprintf(out, "Nothing here matches \"%s\". Nothing written.\n", local.c_str());
        return false;
    }
    return true;
}

// The last part of a local name, the name it gets on the card.
std::string base_name(const std::string& local) {
    std::string trimmed = local;
    while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) {
        trimmed.pop_back();
    }
    const std::size_t slash = trimmed.find_last_of("/\\");
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

struct gathering {
    std::FILE* out;
    std::vector<local_item> items;
    std::uint64_t left_out = 0;
};

// A file or a folder with everything in it, each looked at before anything is written: a name
// that is missing, unreadable, a FIFO or a device is refused (LOCAL itself: the whole put), never
// opened for more than a look.
bool gather(gathering& g, const std::string& local, const std::string& rel, int depth, bool top) {
    const auto refuse = [&](const std::string& why) {
        if (top) {
            std::fprintf(g.out, "Cannot put \"%s\": %s. Nothing written.\n", local.c_str(),
                         why.c_str());
            return false;
        }
        std::fprintf(g.out, "\"%s\": %s: left out.\n", local.c_str(), why.c_str());
        ++g.left_out;
        return true;
    };
    opened_file f = open_named_file(local.c_str(), "rb", files_taken::images);
    if (f.kind == file_kind::folder) {
        if (depth >= MAX_LOCAL_DEPTH) {
            return refuse("deeper than " + std::to_string(MAX_LOCAL_DEPTH) + " folders");
        }
        std::vector<std::string> names;
        const int error = list_folder(local.c_str(), &names);
        if (error != 0) {
            return refuse(std::strerror(error));
        }
        std::sort(names.begin(), names.end());
        local_item item;
        item.local = local;
        item.rel = rel;
        item.folder = true;
        g.items.push_back(item);
        for (const std::string& name : names) {
            if (!gather(g, local + "/" + name, rel + "/" + name, depth + 1, false)) {
                return false;
            }
        }
        return true;
    }
    if (f.stream == nullptr) {
        return refuse(f.kind == file_kind::none || f.error != 0
                          ? std::strerror(f.error != 0 ? f.error : ENOENT)
                          : kind_words(f.kind));
    }
    local_item item;
    item.local = local;
    item.rel = rel;
    std::int64_t nanoseconds = 0;
    const int sized = stream_size(f.stream, &item.size);
    const int timed = stream_modified(f.stream, &nanoseconds);
    std::fclose(f.stream);
    if (f.kind != file_kind::regular) {
        return refuse(kind_words(f.kind));
    }
    if (sized != 0 || timed != 0) {
        return refuse(std::strerror(sized != 0 ? sized : timed));
    }
    if (item.size > 0xFFFFFFFFull) {
        return refuse("larger than the 4 GiB less a byte a FAT file can hold");
    }
    item.modified = static_cast<std::time_t>(nanoseconds / 1000000000);
    g.items.push_back(item);
    return true;
}

// The file's bytes as the writer asks for them, opened at the first ask and closed at the last.
mmcvol::put_source source_of(const local_item& item) {
    struct reading {
        std::string path;
        std::FILE* stream = nullptr;
        ~reading() {
            if (stream != nullptr) {
                std::fclose(stream);
            }
        }
    };
    auto state = std::make_shared<reading>();
    state->path = item.local;
    mmcvol::put_source source;
    source.size = item.size;
    source.modified = item.modified;
    source.read = [state](std::uint64_t offset, std::uint8_t* into, std::size_t count,
                          std::string& why) {
        if (state->stream == nullptr) {
            opened_file f = open_named_file(state->path.c_str(), "rb", files_taken::images);
            if (f.stream == nullptr || f.kind != file_kind::regular) {
                if (f.stream != nullptr) {
                    std::fclose(f.stream);
                }
                why = "\"" + state->path +
                      "\" could not be read: " + std::strerror(not_opened_error(f));
                return false;
            }
            state->stream = f.stream;
        }
        if (seek_to(state->stream, offset) != 0 ||
            std::fread(into, 1, count, state->stream) != count) {
            why = "\"" + state->path + "\" could not be read whole (it changed, or: " +
                  std::strerror(errno != 0 ? errno : EIO) + ")";
            return false;
        }
        return true;
    };
    return source;
}

// Where the put goes: a card folder and, for one file, the name it gets there.
struct destination {
    card_place folder;
    std::string name;  // empty: the local name
};

std::optional<destination> find_destination(card_command& command, const std::string* dest,
                                            bool one_file) {
    destination d;
    if (dest == nullptr) {
        std::optional<card_place> here = command.find(".");
        if (!here) {
            return std::nullopt;
        }
        d.folder = *here;
        return d;
    }
    std::string above, name;
    split_last(*dest, above, name);
    std::optional<card_place> parent = command.find(above.empty() ? "." : above);
    if (!parent) {
        return std::nullopt;
    }
    const mmcvol::entry folder = mmcvol::trail_entry(*parent->volume, parent->trail);
    if (name.empty() || name == "." || name == "..") {
        std::optional<card_place> whole = command.find(*dest);
        if (!whole) {
            return std::nullopt;
        }
        d.folder = *whole;
        return d;
    }
    for (const mmcvol::entry& e : parent->volume->list(folder).entries) {
        if (!e.dot && parent->volume->matches(e, name)) {
            if (e.folder) {
                d.folder = *parent;
                d.folder.trail.push_back(e);
                return d;
            }
            break;
        }
    }
    d.folder = *parent;
    if (one_file) {
        d.name = name;
        return d;
    }
    d.name = "\n";  // no folder of that name: said by the caller
    return d;
}

struct put_plan {
    std::uint64_t files = 0, bytes = 0, folders = 0, kept = 0, left_out = 0;
};

// Asks before a file on the card is replaced; anything but yes keeps it.
bool replace_asked(console_state& s, const std::string& path, const mmcvol::entry& there) {
    std::fprintf(s.out,
                 "\"%s\" is on the card already: %" PRIu64 " bytes, %s. Replace it? (yes/no) ",
                 shown(path).c_str(), there.size, mmcvol::format_timestamp(there.modified).c_str());
    return read_answer(s.in, s.out) == answer::yes;
}

}  // namespace

void command_put(console_state& s, const char* argument) {
    std::vector<std::string> words;
    if (!split_words(argument, words) || words.empty() || words.size() > 2) {
        std::fprintf(s.out, "Usage: put LOCAL [DEST] (quote a name that holds blanks).\n");
        return;
    }
    std::vector<std::string> locals;
    if (!expand_local(s.out, words[0], locals)) {
        return;
    }
    gathering g{s.out, {}, 0};
    for (const std::string& local : locals) {
        if (!gather(g, local, base_name(local), 0, locals.size() == 1)) {
            return;
        }
    }
    if (g.items.empty()) {
        std::fprintf(s.out, "Nothing to put. Nothing written.\n");
        return;
    }
    card_command command(s, session::card_purpose::write, "nothing written");
    if (!command.ok()) {
        return;
    }
    const bool one_file = locals.size() == 1 && !g.items.front().folder;
    const std::optional<destination> dest =
        find_destination(command, words.size() == 2 ? &words[1] : nullptr, one_file);
    if (!dest) {
        return;
    }
    if (dest->name == "\n") {
        std::fprintf(s.out,
                     "No folder \"%s\" on the card: put takes a folder there as DEST. "
                     "Nothing written.\n",
                     shown(words[1]).c_str());
        return;
    }
    mmcvol::volume& volume = *dest->folder.volume;
    const mmcvol::entry top = mmcvol::trail_entry(volume, dest->folder.trail);
    if (!top.folder) {
        std::fprintf(s.out, "\"%s\" is no folder. Nothing written.\n",
                     card_path_text(dest->folder).c_str());
        return;
    }
    std::optional<volume_writing> writing = writer_for(s.out, command, dest->folder, top);
    if (!writing) {
        return;
    }
    mmcvol::volume_writer* writer = writing->writer.get();
    if (!dest->name.empty()) {
        g.items.front().rel = dest->name;
    }

    // Room first, for everything at once.
    std::uint64_t needed = 0;
    for (const local_item& item : g.items) {
        needed += item.folder ? writer->cluster_bytes() : writer->bytes_taken(item.size);
    }
    const mmcvol::result<std::uint64_t> free = writer->free_bytes();
    if (!free) {
        std::fprintf(s.out, "The free space could not be found: %s. Nothing written.\n",
                     shown(free.error()).c_str());
        return;
    }
    if (writer->free_counted()) {
        std::fprintf(s.out,
                     "The free space was counted from the FAT: %" PRIu64
                     " bytes (FSInfo did not vouch for its count).\n",
                     free.value());
    }
    if (needed > free.value()) {
        std::fprintf(
            s.out, "Not enough room: needs %" PRIu64 " bytes, %" PRIu64 " free. Nothing written.\n",
            needed, free.value());
        return;
    }

    struct card_folder {
        mmcvol::entry entry;
        bool existing;
        std::string path;
        std::vector<std::string> names;  // given in this put
    };
    const std::string top_path = card_path_text(dest->folder);
    std::map<std::string, card_folder> folders;
    folders[""] = {top, true, top_path == "/" ? "" : top_path, {}};
    put_plan plan;
    plan.left_out = g.left_out;
    std::uint64_t data_bytes = 0;
    const mmcvol::upcase_table& folding = volume.name_folding();
    for (const local_item& item : g.items) {
        const std::size_t slash = item.rel.rfind('/');
        const std::string parent_rel = slash == std::string::npos ? "" : item.rel.substr(0, slash);
        const std::string name = slash == std::string::npos ? item.rel : item.rel.substr(slash + 1);
        const auto parent = folders.find(parent_rel);
        if (parent == folders.end()) {
            continue;  // its folder was left out, and named
        }
        card_folder& into = parent->second;
        const std::string path = into.path + "/" + name;
        const std::string fault = mmcvol::name_fault(name);
        const bool twice = std::any_of(into.names.begin(), into.names.end(),
                                       [&](const std::string& n) { return folding.same(n, name); });
        if (!fault.empty() || twice) {
            std::fprintf(s.out, "\"%s\": %s: left out.\n", shown(item.local).c_str(),
                         twice ? "a name there twice, as FAT compares names" : fault.c_str());
            ++plan.left_out;
            continue;
        }
        into.names.push_back(name);
        std::optional<mmcvol::entry> there;
        if (into.existing) {
            for (const mmcvol::entry& e : volume.list(into.entry).entries) {
                if (!e.dot && volume.matches(e, name)) {
                    there = e;
                    break;
                }
            }
        }
        if (item.folder) {
            if (there && there->folder) {
                const mmcvol::result<bool> checked = writer->check_folder(*there);
                if (!checked) {
                    std::fprintf(s.out, "The volume is damaged: %s. Nothing written.\n",
                                 shown(checked.error()).c_str());
                    return;
                }
                folders[item.rel] = {*there, true, path, {}};
                continue;
            }
            if (there) {
                std::fprintf(s.out, "\"%s\" is a file on the card: folder \"%s\" left out.\n",
                             shown(path).c_str(), shown(item.local).c_str());
                ++plan.left_out;
                continue;
            }
            const mmcvol::result<mmcvol::entry> made = writer->add_folder(into.entry, name, path);
            if (!made) {
                std::fprintf(s.out, "Cannot make folder \"%s\": %s. Nothing written.\n",
                             shown(path).c_str(), shown(made.error()).c_str());
                return;
            }
            folders[item.rel] = {made.value(), false, path, {}};
            ++plan.folders;
            continue;
        }
        if (there && there->folder) {
            std::fprintf(s.out, "\"%s\" is a folder on the card: \"%s\" left out.\n",
                         shown(path).c_str(), shown(item.local).c_str());
            ++plan.left_out;
            continue;
        }
        mmcvol::result<bool> planned = true;
        if (there) {
            if (!replace_asked(s, path, *there)) {
                std::fprintf(s.out, "\"%s\" kept as it is.\n", shown(path).c_str());
                ++plan.kept;
                continue;
            }
            planned = writer->replace_file(into.entry, *there, source_of(item), path);
        } else {
            const mmcvol::result<mmcvol::entry> added =
                writer->add_file(into.entry, name, source_of(item), path);
            if (!added) {
                planned = mmcvol::result<bool>::failure(added.error());
            }
        }
        if (!planned) {
            std::fprintf(s.out, "Cannot put \"%s\": %s. Nothing written.\n", shown(path).c_str(),
                         shown(planned.error()).c_str());
            return;
        }
        ++plan.files;
        plan.bytes += item.size;
        data_bytes += item.size;
    }
    if (plan.files == 0 && plan.folders == 0) {
        std::fprintf(s.out, "Nothing written.\n");
        return;
    }
    mmcvol::commit_report report;
    if (!write_planned(s.out, *writing, data_bytes, report)) {
        return;
    }
    std::fprintf(s.out,
                 "Put %" PRIu64 " file%s (%" PRIu64 " bytes) and %" PRIu64
                 " folder%s on the card: %" PRIu64 " blocks written, each read back equal.",
                 plan.files, plan.files == 1 ? "" : "s", plan.bytes, plan.folders,
                 plan.folders == 1 ? "" : "s", report.blocks_written);
    if (plan.left_out > 0) {
        std::fprintf(s.out, " %" PRIu64 " left out.", plan.left_out);
    }
    if (plan.kept > 0) {
        std::fprintf(s.out, " %" PRIu64 " kept as they were.", plan.kept);
    }
    std::fprintf(s.out, "\n");
}
