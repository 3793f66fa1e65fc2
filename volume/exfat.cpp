#include "volume/exfat.h"

#include <algorithm>
#include <cstring>

#include "volume/bytes.h"
#include "volume/clusters.h"
#include "volume/names.h"
#include "volume/timestamps.h"

namespace mmcvol {

namespace {

// Boot sector fields.
constexpr int BOOT_VOLUME_LENGTH = 72;  // sectors
// These are byte offsets into the boot sector. The FAT and heap positions stored there count
// sectors, not blocks, so open_exfat multiplies them by the blocks of a sector before they go into
// the layout.
constexpr int BOOT_FAT_OFFSET = 80;
constexpr int BOOT_FAT_LENGTH = 84;
constexpr int BOOT_HEAP_OFFSET = 88;
constexpr int BOOT_CLUSTER_COUNT = 92;
constexpr int BOOT_ROOT_CLUSTER = 96;
constexpr int BOOT_SERIAL = 100;
constexpr int BOOT_FLAGS = 106;  // bit 0: the second FAT and bitmap are the active ones
// Both shifts are powers of two: the first gives the bytes of a sector, the second the sectors of
// a cluster. Shifts of 9 and 3 mean 512-byte sectors and clusters of 8 sectors, 4 KiB.
constexpr int BOOT_SECTOR_SHIFT = 108;
constexpr int BOOT_CLUSTER_SHIFT = 109;
constexpr int BOOT_FAT_COUNT = 110;
// The main and the backup boot region, 12 sectors each.
constexpr std::uint64_t BOOT_REGION_SECTORS = 24;

// Entry types: bit 7 in use, bit 6 secondary, bit 5 benign.
constexpr std::uint8_t TYPE_END = 0x00;
// Clearing this bit alone marks an entry as unused: a file entry 0x85 becomes 0x05, which is not
// the end mark, so the folder is read on past it.
constexpr std::uint8_t TYPE_IN_USE = 0x80;
constexpr std::uint8_t TYPE_SECONDARY = 0x40;
constexpr std::uint8_t TYPE_BENIGN = 0x20;
constexpr std::uint8_t TYPE_BITMAP = 0x81;
constexpr std::uint8_t TYPE_UPCASE = 0x82;
constexpr std::uint8_t TYPE_LABEL = 0x83;
constexpr std::uint8_t TYPE_FILE = 0x85;
constexpr std::uint8_t TYPE_STREAM = 0xC0;
constexpr std::uint8_t TYPE_NAME = 0xC1;
constexpr int ENTRY_BYTES = 32;
// Two bytes of type and flags come before the units: 2 + 15 * 2 fills the 32 bytes exactly.
constexpr int NAME_UNITS = 15;  // per name entry
constexpr int LABEL_UNITS = 11;

// Stream extension flags.
constexpr std::uint8_t STREAM_ALLOCATION_POSSIBLE = 0x01;
// The clusters simply follow the first one and the FAT says nothing about them, so a reader must
// not walk the chain there.
constexpr std::uint8_t STREAM_NO_FAT_CHAIN = 0x02;

// An up-case table maps at most 65536 units; stored with runs of unchanged ones compressed it is
// smaller, uncompressed 128 KiB.
constexpr std::uint64_t UPCASE_MAX_BYTES = 128 * 1024;

// What the root folder holds besides files: the allocation bitmaps, the up-case table, the label.
struct root_facts {
    // Indexed by bit 0 of the bitmap entry's flags, the same numbering as active_fat. The found
    // flags tell a missing entry from one whose extent is empty.
    extent bitmaps[2];
    bool bitmap_found[2] = {false, false};
    extent upcase;
    std::uint32_t upcase_checksum = 0;
    bool upcase_found = false;
    std::string label;
};

// Holds the root's cluster, the serial number and the lazily loaded up-case table; the base class
// does the reading by clusters. Folder contents are not kept here, so each listing, label query or
// block map scans again.
class exfat_volume final : public cluster_volume {
  public:
    exfat_volume(block_cache& cache, const heap_layout& layout, std::uint32_t root_cluster,
                 std::uint32_t serial, std::uint64_t boot_blocks)
        : cluster_volume(cache, layout), root_cluster_(root_cluster), serial_(serial),
          boot_blocks_(boot_blocks) {}

    volume_kind kind() const override { return volume_kind::exfat; }

    // The root has no file entry of its own, so one is made up from the boot sector's cluster
    // number. The folder flag must be set, as scan refuses anything else, and no size is given
    // because the boot sector states none.
    entry root() const override {
        entry folder;
        folder.name = "/";
        folder.folder = true;
        folder.attributes = ATTR_FOLDER;
        folder.data.first_cluster = root_cluster_;
        return folder;
    }

    // Scans the root on each call with a sink that keeps nothing. The result is empty when there
    // is no label entry, and problems met on the way are dropped here; list_each on the root
    // returns them.
    std::string label() override {
        root_facts facts;
        scan(root(), &facts);
        return facts.label;
    }

    std::vector<std::string> list_each(const entry& folder, const entry_sink& take) override {
        return scan(folder, nullptr, take);
    }

    // The first call may read the root folder and the up-case table from the card; later ones use
    // the table already in memory.
    bool matches(const entry& found, const std::string& name) override {
        return upcase().same(found.name, name);
    }

    const upcase_table& name_folding() override { return upcase(); }

    used_blocks map_blocks() override;

    // The up-case problem appears here only after something has asked for name folding, since the
    // table is not loaded before that.
    std::vector<std::string> problems() const override {
        std::vector<std::string> found = cluster_volume::problems();
        if (!upcase_problem_.empty()) {
            found.push_back(upcase_problem_);
        }
        return found;
    }

  protected:
    std::uint64_t folder_max_bytes() const override { return EXFAT_FOLDER_MAX_BYTES; }
    std::uint32_t serial() const override { return serial_; }

  private:
    // The root's facts are gathered on the way when facts is given.
    std::vector<std::string> scan(
        const entry& folder, root_facts* facts,
        const entry_sink& take = [](entry&&) { return true; });
    // Returns a reference to the member, so it is valid only as long as this volume lives.
    const upcase_table& upcase();

    std::uint32_t root_cluster_;
    std::uint32_t serial_;
    std::uint64_t boot_blocks_;
    bool upcase_loaded_ = false;
    upcase_table upcase_;
    std::string upcase_problem_;
};

// Folder entries one at a time, gathered into entry sets: a file entry, its stream extension,
// its name entries and any others its secondary count includes.
class set_parser {
  public:
    // Keeps references to the heap, the sink and the problem list, so all three must outlive the
    // parser; scan keeps it as a local for that reason. A null facts means that the folder's
    // bitmap, up-case and label entries are ignored.
    set_parser(const cluster_heap& heap, const entry_sink& take, std::vector<std::string>& problems,
               root_facts* facts)
        : heap_(heap), take_(take), problems_(problems), facts_(facts) {}

    // False at the end mark, or once take has said stop.
    bool feed(const std::uint8_t* bytes);
    // Whether take said stop.
    bool stopped() const { return stopped_; }
    // Entries missing: a set in progress cannot be finished.
    void gap() {
        if (wanted_ > 0) {
            cut_short("a block that could not be read");
        }
    }
    // The folder ended, by its end mark or its size.
    void finish() {
        if (wanted_ > 0) {
            cut_short("the end of the folder");
        }
    }

  private:
    void primary(const std::uint8_t* bytes);
    void finish_set();
    void cut_short(const std::string& by);
    std::string set_name() const;

    const cluster_heap& heap_;
    const entry_sink& take_;
    std::vector<std::string>& problems_;
    root_facts* facts_;
    bool stopped_ = false;
    // Holds at least the file entry whenever wanted_ is above 0; cut_short relies on that when it
    // subtracts the file entry from the count.
    std::vector<std::uint8_t> set_;  // the entries gathered, 32 bytes each
    std::size_t wanted_ = 0;         // entries still to come
    std::size_t skip_ = 0;           // secondary entries of an unknown primary to pass over
};

// Takes one 32-byte entry and moves the parser between three states: gathering a set (wanted_
// above 0), passing over secondaries (skip_ above 0) and idle. State lasts between calls, so a set
// may begin in one block and end in the next.
bool set_parser::feed(const std::uint8_t* bytes) {
    const std::uint8_t type = bytes[0];
    if (type == TYPE_END) {
        finish();
        return false;
    }
    const bool in_use = (type & TYPE_IN_USE) != 0;
    const bool secondary = (type & TYPE_SECONDARY) != 0;
    if (wanted_ > 0) {
        if (in_use && secondary) {
            set_.insert(set_.end(), bytes, bytes + ENTRY_BYTES);
            if (--wanted_ == 0) {
                finish_set();
            }
            return !stopped_;
        }
        // Must be taken before cut_short, which sets wanted_ to 0. With 3 entries awaited and an
        // unused one in the first place, 2 are left to pass over. An in-use primary entry instead
        // falls through and is handled as the start of something new.
        const std::size_t rest = wanted_ - 1;
        cut_short(in_use ? "entry type " + hex_text(type, 2) : "an unused entry");
        if (!in_use) {
            // The set's own entries after the unused one, not strays.
            skip_ = rest;
            return true;
        }
    }
    if (skip_ > 0 && in_use && secondary) {
        --skip_;
        return true;
    }
    // Anything but an in-use secondary ends the passing over, so a leftover count cannot swallow
    // the secondaries of a later set.
    skip_ = 0;
    if (!in_use) {
        return true;  // deleted or never used
    }
    if (secondary) {
        problems_.push_back("a secondary entry of type " + hex_text(type, 2) +
                            " without a file entry before it is passed over");
        return true;
    }
    primary(bytes);
    return !stopped_;
}

// Handles an entry that begins something: a file entry starts a set, the root's special entries
// fill in facts_, and others only set how many secondaries to pass over. Only called when no set
// is in progress.
void set_parser::primary(const std::uint8_t* bytes) {
    const std::uint8_t type = bytes[0];
    switch (type) {
    case TYPE_FILE: {
        const std::uint8_t secondaries = bytes[1];
        // Two is the least that finish_set can work on: it reads the stream extension straight
        // after the file entry without checking that the set is long enough.
        if (secondaries < 2) {
            problems_.push_back("a file entry with " + std::to_string(secondaries) +
                                " secondary entries (a stream extension and a name entry "
                                "at least) is passed over");
            return;
        }
        set_.assign(bytes, bytes + ENTRY_BYTES);
        wanted_ = secondaries;
        return;
    }
    case TYPE_BITMAP:
    case TYPE_UPCASE:
    case TYPE_LABEL:
        if (facts_ == nullptr) {
            return;  // found outside the root folder, where they mean nothing
        }
        if (type == TYPE_LABEL) {
            // The stored count is a byte and may say up to 255, so it is cut to 11 to stay within
            // the array and the entry.
            const int count = std::min<int>(bytes[1], LABEL_UNITS);
            std::uint16_t units[LABEL_UNITS];
            for (int i = 0; i < count; ++i) {
                units[i] = le16(bytes + 2 + 2 * i);
            }
            facts_->label = utf16_to_utf8(units, static_cast<std::size_t>(count));
            return;
        }
        {
            // Bitmap and up-case entries keep cluster and size at the same offsets. They have no
            // separate valid length, so the whole size counts as valid.
            extent where;
            where.first_cluster = le32(bytes + 20);
            where.size = le64(bytes + 24);
            where.valid_size = where.size;
            if (type == TYPE_UPCASE) {
                facts_->upcase = where;
                facts_->upcase_checksum = le32(bytes + 4);
                facts_->upcase_found = true;
            } else {
                const int which = bytes[1] & 1;
                facts_->bitmaps[which] = where;
                facts_->bitmap_found[which] = true;
            }
        }
        return;
    default:
        // Other primary entries (volume GUID, TexFAT padding) describe nothing to list. An
        // unknown critical one would make the folder unreadable to a strict reader.
        if ((type & TYPE_BENIGN) == 0 && type != 0xA0 && type != 0xA1 && type != 0xA2) {
            problems_.push_back("an entry of unknown critical type " + hex_text(type, 2) +
                                " is passed over");
        }
        skip_ = bytes[1];
        return;
    }
}

std::string set_parser::set_name() const {
    // As much of the name as the set holds, for messages.
    std::vector<std::uint16_t> units;
    // The name's length lies in the stream extension, byte 35 of the set. If the set was cut
    // before that entry came, the length is 0 and the message says there is no name.
    std::size_t length = set_.size() >= 2 * ENTRY_BYTES ? set_[ENTRY_BYTES + 3] : 0;
    for (std::size_t at = 2 * ENTRY_BYTES; at + ENTRY_BYTES <= set_.size() && units.size() < length;
         at += ENTRY_BYTES) {
        if (set_[at] != TYPE_NAME) {
            break;
        }
        for (int i = 0; i < NAME_UNITS && units.size() < length; ++i) {
            units.push_back(le16(set_.data() + at + 2 + 2 * i));
        }
    }
    return units.empty() ? std::string("(no name)")
                         : "'" + utf16_to_utf8(units.data(), units.size()) + "'";
}

// Drops the set in progress with a message. The counts are worked out before the state is cleared:
// a file entry with 3 secondaries, cut after two of them, holds 96 bytes, so have is 2, wanted_ is
// 1 and the text says 2 of its 3.
void set_parser::cut_short(const std::string& by) {
    const std::size_t have = set_.size() / ENTRY_BYTES - 1;
    problems_.push_back("the entry set of " + set_name() + " is cut short by " + by + ": " +
                        std::to_string(have) + " of its " + std::to_string(have + wanted_) +
                        " secondary entries; it is left out");
    wanted_ = 0;
    set_.clear();
}

void set_parser::finish_set() {
    const std::uint8_t* file = set_.data();
    const std::uint8_t* stream = file + ENTRY_BYTES;
    const std::size_t entries = set_.size() / ENTRY_BYTES;
    const std::uint16_t stored = le16(file + 2);
    const std::uint16_t computed = entry_set_checksum(set_.data(), entries);
    const std::string name_for_messages = set_name();
    const auto reject = [&](const std::string& why) {
        problems_.push_back("the entry set of " + name_for_messages + " " + why +
                            "; it is left out");
        set_.clear();
    };
    if (stored != computed) {
        reject("has the checksum " + hex_text(stored, 4) + ", its entries give " +
               hex_text(computed, 4));
        return;
    }
    if (stream[0] != TYPE_STREAM) {
        reject("has an entry of type " + hex_text(stream[0], 2) +
               " where its stream extension belongs");
        return;
    }
    const std::size_t name_length = stream[3];
    const std::size_t name_entries = (name_length + NAME_UNITS - 1) / NAME_UNITS;
    std::size_t found_names = 0;
    while (2 + found_names < entries && file[(2 + found_names) * ENTRY_BYTES] == TYPE_NAME) {
        ++found_names;
    }
    if (name_length == 0) {
        reject("has a name of no characters");
        return;
    }
    if (found_names < name_entries) {
        reject("has a name of " + std::to_string(name_length) + " characters, which needs " +
               std::to_string(name_entries) + " name entries, but " + std::to_string(found_names) +
               " follow");
        return;
    }
    for (std::size_t k = 2 + found_names; k < entries; ++k) {
        const std::uint8_t type = file[k * ENTRY_BYTES];
        if ((type & TYPE_BENIGN) == 0) {
            reject("holds an entry of unknown critical type " + hex_text(type, 2));
            return;
        }
    }

    entry found;
    std::vector<std::uint16_t> units;
    for (std::size_t k = 0; k < name_entries; ++k) {
        for (int i = 0; i < NAME_UNITS && units.size() < name_length; ++i) {
            units.push_back(le16(file + (2 + k) * ENTRY_BYTES + 2 + 2 * i));
        }
    }
    found.name = utf16_to_utf8(units.data(), units.size());
    found.attributes = le16(file + 4);
    found.folder = (found.attributes & ATTR_FOLDER) != 0;
    found.created = exfat_timestamp(le32(file + 8), file[20], file[22]);
    found.modified = exfat_timestamp(le32(file + 12), file[21], file[23]);

    const std::uint8_t flags = stream[1];
    found.data.valid_size = le64(stream + 8);
    found.data.first_cluster = le32(stream + 20);
    found.data.size = le64(stream + 24);
    found.data.contiguous = (flags & STREAM_NO_FAT_CHAIN) != 0;
    if ((flags & STREAM_ALLOCATION_POSSIBLE) == 0) {
        found.data = extent{};
    }
    if (!found.folder) {
        found.size = found.data.size;
    }
    if (found.data.valid_size > found.data.size) {
        found.problem = "its valid data length of " + bytes_text(found.data.valid_size) +
                        " is more than its size of " + bytes_text(found.data.size);
        found.data.valid_size = found.data.size;
    }
    if (found.folder && found.data.size == 0 && found.data.first_cluster != 0) {
        // A folder's size is that of its clusters: of 0 bytes it owns none, whatever cluster its
        // stream extension names, and it is read as empty, not from a cluster that may be
        // another's.
        found.problem = "its size is 0 bytes but its stream extension names first cluster " +
                        std::to_string(found.data.first_cluster) + ": it is taken as empty";
        found.data = extent{};
    }
    if (found.data.first_cluster != 0 && !heap_.valid_cluster(found.data.first_cluster)) {
        found.problem = "its first cluster " + std::to_string(found.data.first_cluster) +
                        " is out of range (" + heap_.cluster_range() + ")";
    } else if (found.data.first_cluster == 0 && found.data.size != 0) {
        found.problem = "its size is " + bytes_text(found.data.size) + " but it has no clusters";
    }
    set_.clear();
    stopped_ = !take_(std::move(found));
}

std::vector<std::string> exfat_volume::scan(const entry& folder, root_facts* facts,
                                            const entry_sink& take) {
    std::vector<std::string> problems;
    if (!folder.folder) {
        problems.push_back("not a folder");
        return problems;
    }
    if (folder.data.first_cluster == 0 && !folder.problem.empty()) {
        problems.push_back(folder.problem);  // a folder that owns no cluster, and why
        return problems;
    }
    set_parser parser(heap_, take, problems, facts);
    bool ended = false;
    read_folder_blocks(
        folder, EXFAT_FOLDER_MAX_BYTES,
        [&parser, &ended](const std::uint8_t* block) {
            for (std::uint32_t at = 0; at < BLOCK_BYTES; at += ENTRY_BYTES) {
                if (!parser.feed(block + at)) {
                    ended = true;
                    return false;
                }
            }
            return true;
        },
        [&parser] { parser.gap(); }, problems);
    if (!ended) {
        parser.finish();
    }
    // Read to its end mark or its last block, the folder was read whole: its chain is held to
    // its size as a file's is.
    if (!parser.stopped()) {
        const std::string shortfall = folder_chain_shortfall(folder);
        if (!shortfall.empty()) {
            problems.push_back(shortfall);
        }
    }
    return problems;
}

const upcase_table& exfat_volume::upcase() {
    if (upcase_loaded_) {
        return upcase_;
    }
    // Set before the attempt, so a failure is not retried at each name comparison: upcase_ then
    // keeps its initial state and the reason stays in upcase_problem_.
    upcase_loaded_ = true;
    root_facts facts;
    scan(root(), &facts);
    const std::string fallback = ": names are matched by the built-in rules";
    if (!facts.upcase_found) {
        upcase_problem_ = "the root folder has no up-case table" + fallback;
        return upcase_;
    }
    // Checked before reading, since the bytes are gathered in memory and the size comes from the
    // volume.
    if (facts.upcase.size == 0 || facts.upcase.size > UPCASE_MAX_BYTES) {
        upcase_problem_ = "the up-case table's size of " + bytes_text(facts.upcase.size) +
                          " is not that of a table (1 byte to 128 KiB)" + fallback;
        return upcase_;
    }
    entry table;
    table.data = facts.upcase;
    std::vector<std::uint8_t> bytes;
    const file_read_report report =
        read_file(table, [&bytes](std::uint64_t, const std::uint8_t* data, std::size_t count) {
            bytes.insert(bytes.end(), data, data + count);
            return true;
        });
    if (!report.problem.empty()) {
        upcase_problem_ = "up-case table: " + report.problem + fallback;
        return upcase_;
    }
    // One unreadable stretch is enough to give up the whole table, and the read fault is a more
    // useful message than the checksum mismatch it would lead to.
    if (!report.zeros.empty()) {
        upcase_problem_ = "up-case table: " + report.zeros.front().reason + fallback;
        return upcase_;
    }
    const std::uint32_t sum = upcase_table_checksum(bytes.data(), bytes.size());
    if (sum != facts.upcase_checksum) {
        upcase_problem_ = "the up-case table's checksum is " + hex_text(facts.upcase_checksum, 8) +
                          ", its bytes give " + hex_text(sum, 8) + fallback;
        return upcase_;
    }
    result<upcase_table> loaded = upcase_table::from_exfat(bytes.data(), bytes.size());
    if (!loaded.ok()) {
        upcase_problem_ = loaded.error() + fallback;
        return upcase_;
    }
    upcase_ = std::move(loaded.value());
    return upcase_;
}

// Splits the volume's used blocks into metadata (boot regions, FATs, bitmaps, up-case table,
// folders) and data. Where the bitmap is missing or unreadable, clusters count as allocated, so
// the map errs towards too many blocks and not towards leaving out a file's.
used_blocks exfat_volume::map_blocks() {
    used_blocks used;
    const heap_layout& layout = heap_.layout();
    add_volume_run(used.metadata, 0, boot_blocks_);
    // The FAT copies lie one straight after the other, so a single run covers them all.
    add_volume_run(used.metadata, layout.fat_block,
                   static_cast<std::uint64_t>(layout.fat_copies) * layout.fat_blocks);
    root_facts facts;
    scan(root(), &facts);
    const auto add_system_file = [&](const extent& where, const char* what) {
        entry file;
        file.data = where;
        const result<std::vector<block_run>> blocks = blocks_of(file);
        if (!blocks.ok()) {
            used.problems.push_back(std::string(what) + ": " + blocks.error());
            return;
        }
        used.metadata.insert(used.metadata.end(), blocks.value().begin(), blocks.value().end());
    };
    for (int which = 0; which < 2; ++which) {
        if (facts.bitmap_found[which]) {
            add_system_file(facts.bitmaps[which], "allocation bitmap");
        }
    }
    if (facts.upcase_found) {
        add_system_file(facts.upcase, "up-case table");
    }
    add_folder_blocks(used.metadata, used.problems);

    // The active allocation bitmap: one bit a cluster, from cluster 2.
    std::vector<block_run> data;
    // Prefers the bitmap that goes with the active FAT, then whichever exists. If neither was
    // found this gives 1, whose found flag is false, and the branch for a missing bitmap is taken.
    const int which = facts.bitmap_found[layout.active_fat] ? static_cast<int>(layout.active_fat)
                      : facts.bitmap_found[0]               ? 0
                                                            : 1;
    const auto add_cluster = [&](std::uint64_t index) {
        append_run(data,
                   layout.first_block + heap_.cluster_block(static_cast<std::uint32_t>(index + 2)),
                   layout.cluster_blocks);
    };
    std::uint64_t covered = 0;
    if (facts.bitmap_found[which]) {
        entry bitmap;
        bitmap.data = facts.bitmaps[which];
        // One bit a cluster, rounded up to bytes: 10 clusters need 17 / 8 = 2 bytes. Bytes beyond
        // that describe no cluster and are not read.
        const std::uint64_t needed = (static_cast<std::uint64_t>(layout.cluster_count) + 7) / 8;
        bitmap.data.size = bitmap.data.valid_size = std::min(bitmap.data.size, needed);
        const file_read_report report = read_file(
            bitmap, [&](std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
                for (std::size_t i = 0; i < count; ++i) {
                    for (int bit = 0; bit < 8; ++bit) {
                        // The lowest bit comes first: bit 3 of byte 1 is index 11, which is
                        // cluster 13. The comparison with the cluster count drops the padding bits
                        // of the last byte.
                        const std::uint64_t index = (offset + i) * 8 + bit;
                        if (index < layout.cluster_count && ((bytes[i] >> bit) & 1)) {
                            add_cluster(index);
                        }
                    }
                }
                covered = offset + count;
                return true;
            });
        if (!report.problem.empty()) {
            used.problems.push_back("allocation bitmap: " + report.problem);
        }
        for (const file_damage& damage : report.zeros) {
            used.problems.push_back("allocation bitmap bytes " + std::to_string(damage.offset) +
                                    " to " + std::to_string(damage.offset + damage.length - 1) +
                                    " could not be read (" + damage.reason +
                                    "): their clusters are counted as allocated");
            // Damage of 512 bytes at offset 512 covers indexes 4096 to 8191. These clusters are
            // appended after the readable ones, so data can be out of order until it is normalized
            // below.
            for (std::uint64_t index = damage.offset * 8;
                 index < (damage.offset + damage.length) * 8 && index < layout.cluster_count;
                 ++index) {
                add_cluster(index);
            }
        }
    } else {
        used.problems.push_back("no allocation bitmap in the root folder");
    }
    // Covers a bitmap too short for the heap or a read that stopped early. With no bitmap covered
    // is still 0, so all clusters are added.
    if (covered * 8 < layout.cluster_count) {
        if (facts.bitmap_found[which]) {
            used.problems.push_back("the allocation bitmap covers " + clusters_text(covered * 8) +
                                    " of " + clusters_text(layout.cluster_count) +
                                    ": the rest are counted as allocated");
        }
        for (std::uint64_t index = covered * 8; index < layout.cluster_count; ++index) {
            add_cluster(index);
        }
    }
    normalize_runs(used.metadata);
    normalize_runs(data);
    // Folders, bitmaps and the up-case table occupy clusters that the bitmap marks as well; taking
    // them out keeps a block from being listed under both kinds.
    used.data = subtract_runs(data, used.metadata);
    return used;
}

}  // namespace

// Rotates the 16-bit sum right by one and adds each byte. After a first byte of 0x85 and a second
// of 0x02 it is 0x8000 + 0x42 + 0x02 = 0x8044. Bytes 2 and 3 are left out because the checksum
// itself is stored there. The caller must supply count whole entries.
std::uint16_t entry_set_checksum(const std::uint8_t* entries, std::size_t count) {
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < count * ENTRY_BYTES; ++i) {
        if (i == 2 || i == 3) {
            continue;
        }
        sum = static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + entries[i]);
    }
    return sum;
}

// The same rotate and add in 32 bits, over all bytes: this checksum is stored in the root folder's
// up-case entry, outside the table, so nothing has to be skipped.
std::uint32_t upcase_table_checksum(const std::uint8_t* bytes, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) {
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + bytes[i];
    }
    return sum;
}

// Checks the boot sector and builds the volume, or fails with the first figure that does not fit.
// The order matters, as later arithmetic relies on ranges checked earlier. boot must hold at least
// 512 bytes.
result<std::unique_ptr<volume>> open_exfat(block_cache& cache, std::uint64_t first_block,
                                           std::uint64_t block_count, const std::uint8_t* boot) {
    using opened = result<std::unique_ptr<volume>>;
    const auto lie = [](const std::string& what) {
        return opened::failure("exFAT boot sector: " + what);
    };
    if (boot[510] != 0x55 || boot[511] != 0xAA) {
        return lie("its signature 0x55AA is missing");
    }
    const int sector_shift = boot[BOOT_SECTOR_SHIFT];
    const int cluster_shift = boot[BOOT_CLUSTER_SHIFT];
    if (sector_shift < 9 || sector_shift > 12) {
        return lie("sectors of 2^" + std::to_string(sector_shift) +
                   " bytes (512 to 4096 bytes are valid)");
    }
    if (sector_shift + cluster_shift > 25) {
        return lie("clusters of 2^" + std::to_string(sector_shift + cluster_shift) +
                   " bytes, more than 32 MiB");
    }
    const std::uint32_t fats = boot[BOOT_FAT_COUNT];
    if (fats != 1 && fats != 2) {
        return lie(std::to_string(fats) + " FATs (1 or 2 are valid)");
    }
    const std::uint64_t sector_blocks = 1ull << (sector_shift - 9);
    const std::uint64_t volume_sectors = le64(boot + BOOT_VOLUME_LENGTH);
    // A volume longer than its place is read as far as its place goes.
    if (volume_sectors > UINT64_MAX / sector_blocks) {
        return lie("a volume of " + std::to_string(volume_sectors) + " sectors of " +
                   bytes_text(sector_blocks * BLOCK_BYTES) + ", more than any card holds");
    }
    const std::uint64_t fat_offset = le32(boot + BOOT_FAT_OFFSET);
    const std::uint64_t fat_length = le32(boot + BOOT_FAT_LENGTH);
    const std::uint64_t heap_offset = le32(boot + BOOT_HEAP_OFFSET);
    const std::uint64_t clusters = le32(boot + BOOT_CLUSTER_COUNT);
    const std::uint32_t root_cluster = le32(boot + BOOT_ROOT_CLUSTER);
    if (fat_offset < BOOT_REGION_SECTORS) {
        return lie("its FAT at sector " + std::to_string(fat_offset) +
                   ", inside the boot regions' 24 sectors");
    }
    if (clusters == 0 || clusters > 0xFFFFFFF5) {
        return lie(clusters_text(clusters) + " (1 to 4294967285 are valid)");
    }
    // A FAT entry takes 4 bytes and the first two belong to no cluster: one 512-byte sector has
    // 128 entries and serves at most 126 clusters.
    if (fat_length * (sector_blocks * BLOCK_BYTES) / 4 < clusters + 2) {
        return lie("a FAT of " + count_text(fat_length, "sector") + ", too small for " +
                   clusters_text(clusters));
    }
    if (fat_offset + fat_length * fats > heap_offset) {
        return lie("its FATs run into the cluster heap at sector " + std::to_string(heap_offset));
    }
    // Cannot overflow: the count fits 32 bits, and the cluster size check above leaves a shift of
    // at most 16.
    const std::uint64_t heap_end = heap_offset + (clusters << cluster_shift);
    if (heap_end > volume_sectors) {
        return lie("a cluster heap ending at sector " + std::to_string(heap_end) +
                   ", past the volume's " + std::to_string(volume_sectors) + " sectors");
    }
    // The test against 2 comes first because the subtraction is unsigned and would wrap for 0 or
    // 1.
    if (root_cluster < 2 || root_cluster - 2 >= clusters) {
        return lie("its root folder's cluster " + std::to_string(root_cluster) +
                   " is out of range (clusters are 2 to " + std::to_string(clusters + 1) + ")");
    }

    heap_layout layout;
    layout.first_block = first_block;
    layout.block_count = volume_sectors * sector_blocks;
    layout.present_blocks = std::min(layout.block_count, block_count);
    layout.fat_block = fat_offset * sector_blocks;
    layout.fat_blocks = fat_length * sector_blocks;
    layout.fat_copies = fats;
    // Stays 0 with a single FAT whatever the flag says. map_blocks uses the value as an index into
    // two bitmaps, so it must be 0 or 1.
    layout.active_fat = (fats == 2 && (le16(boot + BOOT_FLAGS) & 1)) ? 1 : 0;
    layout.entry_bits = 32;
    layout.data_block = heap_offset * sector_blocks;
    // With 4096-byte sectors (8 blocks) and a cluster shift of 3 this is 64 blocks, 32 KiB.
    layout.cluster_blocks = static_cast<std::uint32_t>(sector_blocks << cluster_shift);
    layout.cluster_count = static_cast<std::uint32_t>(clusters);
    return std::unique_ptr<volume>(
        std::make_unique<exfat_volume>(cache, layout, root_cluster, le32(boot + BOOT_SERIAL),
                                       BOOT_REGION_SECTORS * sector_blocks));
}

}  // namespace mmcvol
