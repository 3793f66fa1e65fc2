// rm PATH, rm -r PATH: files and folders off the card's volume.
#include <cinttypes>
#include <string>
#include <vector>

#include "console/file_writes.h"
#include "console/question.h"
#include "volume/names.h"

namespace {

// "file" or "files", as a count says.
const char* plural(std::uint64_t count) {
    return count == 1 ? "" : "s";
}

struct tree_count {
    std::uint64_t files = 0, bytes = 0, folders = 0;
};

void count_tree(mmcvol::volume& volume, const mmcvol::entry& folder, tree_count& c, int depth) {
    if (depth > 64) {
        return;
    }
    for (const mmcvol::entry& e : volume.list(folder).entries) {
        if (e.dot) {
            continue;
        }
        if (e.folder) {
            ++c.folders;
            count_tree(volume, e, c, depth + 1);
        } else {
            ++c.files;
            c.bytes += e.size;
        }
    }
}

}  // namespace

void command_rm(console_state& s, const char* argument) {
    std::vector<std::string> words;
    if (!split_words(argument, words) || words.empty() || words.size() > 2 ||
        (words.size() == 2 && words[0] != "-r")) {
        std::fprintf(s.out, "Usage: rm PATH, or rm -r PATH for a folder and all in it.\n");
        return;
    }
    const bool recursive = words[0] == "-r";
    const std::string& text = words.back();
    card_command command(s, session::card_purpose::write, "nothing removed");
    if (!command.ok()) {
        return;
    }
    std::string above, last;
    split_last(text, above, last);
    std::vector<card_place> targets;
    if (mmcvol::is_pattern(last)) {
        std::optional<card_matches> matches = command.find_matches(text);
        if (!matches) {
            return;
        }
        for (const mmcvol::entry& e : matches->entries) {
            if (!e.dot) {
                targets.push_back({matches->partition, matches->volume, matches->folder});
                targets.back().trail.push_back(e);
            }
        }
        if (targets.empty()) {
            std::fprintf(s.out, "Nothing matches \"%s\". Nothing removed.\n", shown(text).c_str());
            return;
        }
    } else {
        std::optional<card_place> place = command.find(text);
        if (!place) {
            return;
        }
        if (place->trail.empty()) {
            std::fprintf(s.out, "The root folder is not removed. Nothing removed.\n");
            return;
        }
        targets.push_back(*place);
    }
    tree_count count;
    for (const card_place& target : targets) {
        const mmcvol::entry& e = target.trail.back();
        if (!e.folder) {
            ++count.files;
            count.bytes += e.size;
            continue;
        }
        tree_count inner;
        count_tree(*target.volume, e, inner, 0);
        if (!recursive && inner.files + inner.folders > 0) {
            std::fprintf(s.out,
                         "\"%s\" is a folder that holds %" PRIu64 " file%s and %" PRIu64
                         " folder%s: rm -r removes it with all in it. Nothing removed.\n",
                         shown(card_path_text(target)).c_str(), inner.files, plural(inner.files),
                         inner.folders, plural(inner.folders));
            return;
        }
        count.files += inner.files;
        count.bytes += inner.bytes;
        count.folders += inner.folders + 1;
    }
    if (recursive) {
        std::fprintf(
            s.out,
            "Remove %s with %" PRIu64 " file%s (%" PRIu64 " bytes) and %" PRIu64
            " folder%s? (yes/no) ",
            targets.size() == 1 ? ("\"" + shown(card_path_text(targets.front())) + "\"").c_str()
                                : (std::to_string(targets.size()) + " entries").c_str(),
            count.files, plural(count.files), count.bytes, count.folders, plural(count.folders));
        if (read_answer(s.in, s.out) != answer::yes) {
            std::fprintf(s.out, "Nothing removed.\n");
            return;
        }
    }
    const card_place& first = targets.front();
    std::optional<volume_writing> writing =
        writer_for(s.out, command, first, folder_above(*first.volume, first.trail));
    if (!writing) {
        return;
    }
    mmcvol::volume_writer* writer = writing->writer.get();
    for (const card_place& target : targets) {
        const std::string path = card_path_text(target);
        const mmcvol::result<bool> planned =
            writer->remove(folder_above(*target.volume, target.trail), target.trail.back(), path);
        if (!planned) {
            std::fprintf(s.out, "Cannot remove \"%s\": %s. Nothing removed.\n", shown(path).c_str(),
                         shown(planned.error()).c_str());
            return;
        }
    }
    mmcvol::commit_report report;
    if (!write_planned(s.out, *writing, 0, report)) {
        return;
    }
    for (const card_place& target : targets) {
        forget_place_within(s, target.trail.back());
    }
    std::fprintf(s.out,
                 "Removed %" PRIu64 " file%s (%" PRIu64 " bytes) and %" PRIu64 " folder%s: %" PRIu64
                 " blocks written.\n",
                 count.files, plural(count.files), count.bytes, count.folders,
                 plural(count.folders), report.blocks_written);
}
