// MBR and GPT tables written by sfdisk, read by the volume layer and compared with sfdisk --dump;
// the file systems in them compared with blkid; the type names with sfdisk's lists; and the
// tables damaged, each fault named, GPT's backup used for a damaged primary as sfdisk uses it.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "testing/case_table.h"
#include "testing/run_program.h"
#include "volume/crc32.h"
#include "volume/tests/image_fixture.h"

namespace {

// Holds the volume layer's reading of partition tables against what sfdisk and blkid say of the
// same cards. Text recorded beside the images, or printed by a fresh sfdisk run, goes through the
// small parsers below, and the partitions are then matched field by field. The damage tests load
// an image into memory, take the positions of its structures, alter a few bytes and open the card
// from those bytes. The limit on logical partitions is tested on a card built wholly in memory.
struct dumped_partition {
    int number = 0;
    std::uint64_t start = 0, size = 0;
    std::string type, uuid, name;
};

// sfdisk --dump lines: "mbr.img5 : start= 36864, size= 69632, type=c" and, for GPT,
// ", uuid=..., name="..."" with bytes past ASCII as \xNN.
std::vector<dumped_partition> parse_dump(const std::string& text) {
    std::vector<dumped_partition> found;
    // Groups 1 to 4 are number, start, size and type; 6 is the uuid and 8 the name. Groups 5 and 7
    // only wrap the optional parts, and a group that took no part reads as an empty string, as for
    // an MBR. The raw string needs its own delimiter because the pattern contains a parenthesis
    // followed by a quote.
    const std::regex line(
        R"re(^.*\.img([0-9]+) : start= *([0-9]+), size= *([0-9]+), type=([0-9A-Fa-f-]+)(, uuid=([0-9A-F-]+))?(, name="(.*)")?$)re");
    for (const std::string& text_line : voltest::lines_of(text)) {
        std::smatch m;
        // Passes over the header lines of the dump. Should the format change, nothing would match
        // and the list would be empty, so callers check its size before comparing.
        if (!std::regex_match(text_line, m, line)) {
            continue;
        }
        dumped_partition p;
        p.number = std::stoi(m[1]);
        p.start = std::stoull(m[2]);
        p.size = std::stoull(m[3]);
        p.type = m[4];
        p.uuid = m[6];
        const std::string escaped = m[8];
        for (std::size_t i = 0; i < escaped.size(); ++i) {
            // An escape takes four characters: backslash, x and two hex digits. The bounds test
            // makes sure both digits are there; i moves on by three and the loop adds the fourth.
            // So "f\xC3\xBCr" becomes f, the two bytes of ü, and r.
            if (escaped.compare(i, 2, "\\x") == 0 && i + 3 < escaped.size()) {
                p.name += static_cast<char>(std::stoi(escaped.substr(i + 2, 2), nullptr, 16));
                i += 3;
            } else {
                p.name += escaped[i];
            }
        }
        found.push_back(p);
    }
    return found;
}

// sfdisk --list-types: "  c  W95 FAT32 (LBA)" or "C12A...  EFI System".
std::map<std::string, std::string> parse_types(const std::string& text) {
    std::map<std::string, std::string> names;
    // The id is kept exactly as printed and serves as the map's key, so a lookup must use the same
    // spelling: "c", not "0c" or "C".
    const std::regex line(R"(^ *([0-9A-Fa-f-]+)  (.+)$)");
    for (const std::string& text_line : voltest::lines_of(text)) {
        std::smatch m;
        if (std::regex_match(text_line, m, line) && m[1] != "Id") {
            names[m[1]] = m[2];
        }
    }
    return names;
}

// Searches by number, because the position in the list need not follow from it. The pointer leads
// into the table passed in and is valid only while that table lives; nullptr means there is no
// such number.
const mmcvol::partition* numbered(const mmcvol::partition_table& table, int number) {
    for (const mmcvol::partition& p : table.partitions) {
        if (p.number == number) {
            return &p;
        }
    }
    return nullptr;
}

// What blkid calls the file system, in the volume layer's words.
std::string blkid_name(const std::map<std::string, std::string>& blkid) {
    const std::string type = blkid.count("TYPE") ? blkid.at("TYPE") : "";
    if (type == "vfat") {
        // For vfat it is VERSION that tells FAT12, FAT16 and FAT32 apart; a missing VERSION throws
        // and so fails the test.
        return blkid.at("VERSION");
    }
    if (type == "exfat") {
        return "exFAT";
    }
    if (type == "swap") {
        return "Linux swap";
    }
    // Other types, ext4 for example, keep blkid's own word.
    return type;
}

// Compares one partition's file system with a recorded blkid output. A label that blkid does not
// report must be empty here too.
void expect_filesystem_as_blkid(const mmcvol::partition& p, const std::string& blkid_file) {
    const std::map<std::string, std::string> blkid =
        voltest::parse_blkid(voltest::read_text(voltest::images_path(blkid_file)));
    // Names the recorded file in each failure, since this helper runs once for each of several
    // partitions.
    SCOPED_TRACE(blkid_file);
    EXPECT_EQ(p.filesystem.name, blkid_name(blkid));
    EXPECT_EQ(p.filesystem.label, blkid.count("LABEL") ? blkid.at("LABEL") : "");
    // at() throws when there is no TYPE, so an empty or missing record cannot pass as an unknown
    // file system.
    const std::string type = blkid.at("TYPE");
    // Other file systems must be recognised by name but not marked as ones the volume layer can
    // read.
    EXPECT_EQ(p.filesystem.readable, type == "vfat" || type == "exfat");
    EXPECT_TRUE(p.filesystem.problem.empty()) << p.filesystem.problem;
}

TEST(partitions, an_mbr_with_logical_partitions_reads_as_sfdisk_dumps_it) {
    SKIP_WITHOUT_IMAGES();
    voltest::opened_card card("mbr.img");
    // A reference into the card, which therefore has to outlive it.
    const mmcvol::partition_table& table = card.table;
    EXPECT_EQ(table.kind, mmcvol::table_kind::mbr);
    EXPECT_TRUE(table.problems.empty()) << table.problems.front();
    const std::vector<dumped_partition> dump =
        parse_dump(voltest::read_text(voltest::images_path("mbr.sfdisk")));
    // A fixed number, so that a dump the parser could not read does not leave the loop below with
    // nothing to check.
    ASSERT_EQ(dump.size(), 6u);
    ASSERT_EQ(table.partitions.size(), dump.size());
    const std::map<std::string, std::string> names =
        parse_types(voltest::read_text(voltest::images_path("sfdisk-dos.types")));
    for (const dumped_partition& d : dump) {
        SCOPED_TRACE(d.number);
        const mmcvol::partition* p = numbered(table, d.number);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->first_block, d.start);
        EXPECT_EQ(p->block_count, d.size);
        // The dump gives the type in hex without a prefix: "c" is 12.
        EXPECT_EQ(p->mbr_type, std::stoi(d.type, nullptr, 16));
        EXPECT_EQ(p->type_name, names.at(d.type));
        // The MBR itself has four slots, so numbers from 5 on belong to logical partitions.
        EXPECT_EQ(p->logical, d.number >= 5);
        EXPECT_EQ(p->extended, d.number == 2);
        EXPECT_TRUE(p->problem.empty()) << p->problem;
        // The extended partition is just a container for the logical ones, so there is no file
        // system in it to compare.
        if (!p->extended) {
            expect_filesystem_as_blkid(*p, "mbr" + std::to_string(d.number) + ".blkid");
        }
    }
    // The EBRs are table blocks: the first at the extended partition's start.
    EXPECT_EQ(table.table_blocks.front(), (mmcvol::block_run{0, 1}));
    // Searches the runs instead of expecting a fixed position. Partition 2 is known to exist at
    // this point: the loop above would have ended the test with its ASSERT otherwise.
    bool first_ebr = false;
    for (const mmcvol::block_run& run : table.table_blocks) {
        first_ebr |= run.first == numbered(table, 2)->first_block;
    }
    EXPECT_TRUE(first_ebr);
}

TEST(partitions, a_gpt_reads_as_sfdisk_dumps_it) {
    SKIP_WITHOUT_IMAGES();
    voltest::opened_card card("gpt.img");
    const mmcvol::partition_table& table = card.table;
    EXPECT_EQ(table.kind, mmcvol::table_kind::gpt);
    EXPECT_TRUE(table.problems.empty()) << table.problems.front();
    EXPECT_FALSE(table.backup_gpt_used);
    const std::vector<dumped_partition> dump =
        parse_dump(voltest::read_text(voltest::images_path("gpt.sfdisk")));
    // As for the MBR, a fixed count keeps an unreadable dump from passing unnoticed.
    ASSERT_EQ(dump.size(), 3u);
    ASSERT_EQ(table.partitions.size(), dump.size());
    const std::map<std::string, std::string> names =
        parse_types(voltest::read_text(voltest::images_path("sfdisk-gpt.types")));
    for (const dumped_partition& d : dump) {
        SCOPED_TRACE(d.number);
        const mmcvol::partition* p = numbered(table, d.number);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->first_block, d.start);
        EXPECT_EQ(p->block_count, d.size);
        // Compared as text, so the GUID has to be written in the same letter case as sfdisk writes
        // it.
        EXPECT_EQ(p->type_guid, d.type);
        EXPECT_EQ(p->type_name, names.at(d.type));
        EXPECT_EQ(p->unique_guid, d.uuid);
        // parse_dump has already turned the escapes back into bytes, so this compares UTF-8 with
        // UTF-8.
        EXPECT_EQ(p->gpt_name, d.name);
        EXPECT_TRUE(p->problem.empty()) << p->problem;
        expect_filesystem_as_blkid(*p, "gpt" + std::to_string(d.number) + ".blkid");
    }
    // Both headers and both entry arrays.
    const std::uint64_t last = table.card_blocks - 1;
    // The primary run is 34 blocks: block 0, the header in block 1 and 32 blocks of entries. The
    // backup run is 33, with the entries first and the header in the card's last block, hence the
    // start at last - 32.
    EXPECT_EQ(table.table_blocks, (std::vector<mmcvol::block_run>{{0, 34}, {last - 32, 33}}));
}

// A card whose file system starts at block 0. A row gives either a blkid record or the expected
// name and label, and leaves the other side null.
struct untabled_case {
    const char* name;        // the card's, NAME.img
    const char* blkid;       // what blkid said of it; nullptr: filesystem and label instead
    const char* filesystem;  // the file system found, and its label
    const char* label;
};

const untabled_case untabled_cases[] = {
    {"fat12", nullptr, "FAT12", "CARD12"},
    {"exfat", "exfat.blkid", nullptr, nullptr},
};

class card_without_a_table : public ::testing::TestWithParam<untabled_case> {};

// Such a card is presented as a single partition numbered 0 that covers every block, so callers
// need no separate path for it.
TEST_P(card_without_a_table, is_one_volume) {
    SKIP_WITHOUT_IMAGES();
    const untabled_case& c = GetParam();
    voltest::opened_card card(std::string(c.name) + ".img");
    EXPECT_EQ(card.table.kind, mmcvol::table_kind::none);
    EXPECT_TRUE(card.table.problems.empty());
    ASSERT_EQ(card.table.partitions.size(), 1u);
    const mmcvol::partition& whole = card.table.partitions[0];
    EXPECT_EQ(whole.number, 0);
    EXPECT_EQ(whole.first_block, 0u);
    EXPECT_EQ(whole.block_count, card.table.card_blocks);
    if (c.blkid != nullptr) {
        expect_filesystem_as_blkid(whole, c.blkid);
    } else {
        EXPECT_EQ(whole.filesystem.name, c.filesystem);
        EXPECT_EQ(whole.filesystem.label, c.label);
    }
    std::string error;
    // The result must be the table's own entry, not a copy, which is why addresses are compared.
    // Number 0 also means that none was asked for; any real number has to fail on this card.
    EXPECT_EQ(mmcvol::choose_partition(card.table, 0, error), &whole);
    EXPECT_EQ(mmcvol::choose_partition(card.table, 1, error), nullptr);
    EXPECT_EQ(error, "the card has no partition table");
}

INSTANTIATE_TEST_SUITE_P(partitions, card_without_a_table, ::testing::ValuesIn(untabled_cases),
                         harness::case_name());

TEST(partitions, without_a_number_the_first_fat_or_exfat_volume_is_chosen) {
    SKIP_WITHOUT_IMAGES();
    voltest::opened_card card("mbr.img");
    std::string error;
    // Number 0 leaves the choice to the function.
    const mmcvol::partition* chosen = mmcvol::choose_partition(card.table, 0, error);
    ASSERT_NE(chosen, nullptr) << error;
    EXPECT_EQ(chosen->number, 1);
    EXPECT_EQ(mmcvol::choose_partition(card.table, 6, error)->number, 6);
    // An extended partition is refused at the choice itself, with its own message, while a number
    // that does not exist gets a different one.
    EXPECT_EQ(mmcvol::choose_partition(card.table, 2, error), nullptr);
    EXPECT_EQ(error, "partition 2 is an extended partition, which holds the logical ones");
    EXPECT_EQ(mmcvol::choose_partition(card.table, 7, error), nullptr);
    EXPECT_EQ(error, "there is no partition 7");
    // An ext4 partition is chosen when named, though there is no volume to open in it.
    ASSERT_NE(mmcvol::choose_partition(card.table, 3, error), nullptr);
    EXPECT_FALSE(card.open(3, error));
    // A search within the text, because the message may say more than this.
    EXPECT_NE(error.find("no FAT or exFAT boot sector"), std::string::npos) << error;
}

TEST(partitions, type_names_are_those_sfdisk_gives) {
    SKIP_WITHOUT_IMAGES();
    const std::map<std::string, std::string> dos =
        parse_types(voltest::read_text(voltest::images_path("sfdisk-dos.types")));
    // Makes sure the recorded list was parsed; without it a broken parser would show up as a
    // failure of the names instead.
    ASSERT_GT(dos.size(), 50u);
    int known = 0;
    for (int id = 1; id < 256; ++id) {
        char hex[3];
        // Written without a leading zero to match the keys of the parsed list: 12 becomes "c". Two
        // digits and the terminator fill the three bytes.
        std::snprintf(hex, sizeof hex, "%x", id);
        const std::string ours = mmcvol::mbr_type_name(static_cast<std::uint8_t>(id));
        // The volume layer may know fewer types than sfdisk, so an empty name is passed over. A
        // name it does give has to agree with sfdisk's.
        if (!ours.empty()) {
            ASSERT_TRUE(dos.count(hex)) << hex << " " << ours;
            EXPECT_EQ(ours, dos.at(hex)) << hex;
            ++known;
        }
    }
    // Keeps the loop from passing with hardly any names known.
    EXPECT_GE(known, 50);
    const std::map<std::string, std::string> gpt =
        parse_types(voltest::read_text(voltest::images_path("sfdisk-gpt.types")));
    // GUIDs cannot be counted through as the MBR ids are, so the loop asks for those in sfdisk's
    // list. A mistyped GUID in the volume layer would simply never be asked for; collecting the
    // names that were matched brings that to light below.
    std::set<std::string> named;
    for (const auto& type : gpt) {
        const std::string ours = mmcvol::gpt_type_name(type.first);
        if (!ours.empty()) {
            EXPECT_EQ(ours, type.second) << type.first;
            named.insert(ours);
        }
    }
    // Each name of the table matched a GUID of sfdisk's list: none holds a wrong digit.
    for (const char* name :
         {"EFI System", "Microsoft basic data", "Microsoft reserved", "Linux filesystem",
          "Linux swap", "Linux LVM", "Linux RAID", "Linux home", "BIOS boot", "Apple HFS/HFS+",
          "Apple APFS", "Windows recovery environment", "Linux root (x86-64)",
          "Linux root (ARM-64)", "Linux extended boot", "FreeBSD data", "ChromeOS kernel"}) {
        EXPECT_TRUE(named.count(name)) << name;
    }
}

// Partition table fields.
void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    // Least significant byte first, as partition tables store numbers: 4096 becomes 00 10 00 00.
    // The four bytes must lie within the vector.
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The counterpart of put32. The top byte is widened to unsigned before its shift, since a value of
// 0x80 or more would otherwise reach the sign bit of an int.
std::uint32_t get32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                      static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// Turns block numbers into byte offsets throughout the damage tables.
constexpr std::size_t B = mmcvol::BLOCK_BYTES;
// Entry k starts at 446 + 16 * k within its block. Inside an entry the boot flag is at 0, the type
// at 4, the first block at 8 and the block count at 12. EBRs use the same layout, with the
// partition in the first slot and the link to the next EBR in the second.
constexpr std::size_t MBR_ENTRY = 446;

// Where a card's structures are, found on the card itself, and the words a problem names them
// with: "{backup}" in a problem stands for the backup GPT's block, "{ebr1}" and "{ebr2}" for the
// blocks of the first two EBRs, "{last}" for the card's last block.
struct card_facts {
    // The extended partition is in the MBR's second slot, so its start is read at 446 + 16 + 8.
    // The link in the first EBR counts from that start, hence the sum. Members are initialized in
    // the order of their declaration, so ebr1 must stay declared before ebr2, which is computed
    // from it.
    explicit card_facts(const std::vector<std::uint8_t>& card)
        : last(card.size() / B - 1), ebr1(get32(card, MBR_ENTRY + 16 + 8)),
          ebr2(ebr1 + get32(card, ebr1 * B + MBR_ENTRY + 16 + 8)) {}

    // Works on its own copy and replaces each placeholder wherever it occurs. On a card whose last
    // block is 99, "the backup GPT at {backup} is used" becomes "the backup GPT at block 99 is
    // used". The inner loop ends because no replacement contains a placeholder.
    std::string filled(std::string text) const {
        const std::pair<const char*, std::string> words[] = {
            {"{backup}", "block " + std::to_string(last)},
            {"{ebr1}", std::to_string(ebr1)},
            {"{ebr2}", std::to_string(ebr2)},
            {"{last}", std::to_string(last)},
        };
        for (const auto& [word, value] : words) {
            for (std::size_t at; (at = text.find(word)) != std::string::npos;) {
                text.replace(at, std::strlen(word), value);
            }
        }
        return text;
    }

    std::size_t last;  // block
    // The extended partition's first EBR, and the second as its link gives it; an MBR's alone.
    std::size_t ebr1, ebr2;
};

// One way to damage a GPT card and what must be reported. The damage is a plain function pointer,
// so its lambdas cannot capture; what they need to know of the card comes in through card_facts.
struct gpt_damage_case {
    const char* name;
    void (*damage)(std::vector<std::uint8_t>&, const card_facts&);
    // Only the beginnings, as some messages go on with details such as the CRC32 values. Order and
    // number have to match exactly.
    std::vector<std::string> problems;  // the beginning of each
    bool backup_used;
    bool partitions_known;
};

// Flipping a bit with XOR changes the byte whatever it held. Offset 16 of a header is its stored
// CRC32. Offset 56 of block 2 lies in the name of the first entry, so there the header stays
// intact and the entries no longer match the CRC32 it records for them. Damage to the backup alone
// is reported, but the primary stays in use.
const gpt_damage_case gpt_damage_cases[] = {
    {"primary_header_crc",
     [](std::vector<std::uint8_t>& b, const card_facts&) { b[B + 16] ^= 0x01; },
     {"primary GPT header at block 1: its CRC32 is", "the backup GPT at {backup} is used instead"},
     true,
     true},
    {"primary_entries",
     [](std::vector<std::uint8_t>& b, const card_facts&) { b[2 * B + 56] ^= 0x01; },
     {"primary GPT partition entries at block 2: their CRC32 is",
      "the backup GPT at {backup} is used instead"},
     true,
     true},
    {"primary_signature",
     [](std::vector<std::uint8_t>& b, const card_facts&) { b[B] = 'X'; },
     {"primary GPT header at block 1 has no \"EFI PART\" signature",
      "the backup GPT at {backup} is used instead"},
     true,
     true},
    {"backup_header",
     [](std::vector<std::uint8_t>& b, const card_facts& f) { b[f.last * B + 16] ^= 0x01; },
     {"backup GPT header at {backup}: its CRC32 is"},
     false,
     true},
    {"both",
     [](std::vector<std::uint8_t>& b, const card_facts& f) {
         b[B + 16] ^= 0x01;
         b[f.last * B + 16] ^= 0x01;
     },
     {"primary GPT header at block 1: its CRC32 is", "backup GPT header at {backup}",
      "neither GPT can be used: no partitions are known"},
     false,
     false},
};

class damaged_gpt : public ::testing::TestWithParam<gpt_damage_case> {};

// A damaged copy of gpt.img: what the table must say, and whether the partitions are still known.
TEST_P(damaged_gpt, is_named_and_its_backup_stands_in) {
    SKIP_WITHOUT_IMAGES();
    const gpt_damage_case& c = GetParam();
    std::vector<std::uint8_t> bytes = voltest::read_bytes(voltest::images_path("gpt.img"));
    // Taken before the damage, so that altered bytes cannot shift the blocks the expected messages
    // name.
    const card_facts facts(bytes);
    c.damage(bytes, facts);
    voltest::opened_card card("gpt.img", &bytes);
    // An ASSERT, because the loop indexes both lists.
    ASSERT_EQ(card.table.problems.size(), c.problems.size());
    for (std::size_t i = 0; i < c.problems.size(); ++i) {
        // rfind with position 0 looks at the start of the text alone, which makes this a test for
        // a prefix.
        EXPECT_EQ(card.table.problems[i].rfind(facts.filled(c.problems[i]), 0), 0u)
            << card.table.problems[i];
    }
    EXPECT_EQ(card.table.backup_gpt_used, c.backup_used);
    EXPECT_EQ(card.table.partitions.size(), c.partitions_known ? 3u : 0u);
    // Name and label are checked as well as the count, so entries taken from the backup must be
    // complete and point at the right blocks.
    if (c.partitions_known) {
        EXPECT_EQ(card.table.kind, mmcvol::table_kind::gpt);
        EXPECT_EQ(card.table.partitions[1].gpt_name, "Daten für später");
        EXPECT_EQ(card.table.partitions[1].filesystem.label, "GPT4K");
    } else {
        // The kind is unknown, not none: a card with two unusable GPTs must not be taken for one
        // that is a single volume.
        EXPECT_EQ(card.table.kind, mmcvol::table_kind::unknown);
    }
}

INSTANTIATE_TEST_SUITE_P(partitions, damaged_gpt, ::testing::ValuesIn(gpt_damage_cases),
                         harness::case_name());

// sfdisk too takes the backup for a primary header whose CRC is wrong, and finds the same
// partitions there.
TEST(partitions, sfdisk_agrees_on_the_backup_gpt) {
    SKIP_WITHOUT_IMAGES();
    const harness::scratch_folder scratch;
    std::vector<std::uint8_t> bytes = voltest::read_bytes(voltest::images_path("gpt.img"));
    bytes[B + 16] ^= 0x01;
    // sfdisk needs a real file. The name has to end in .img, because parse_dump looks for that
    // before the partition number.
    const std::string damaged = scratch.write("damaged.img", bytes);
    const harness::program_run run = harness::run_program({SFDISK, "--dump", damaged}, "");
    // The warning comes on the error stream, the dump itself on standard output.
    EXPECT_NE(run.err.find("The primary GPT table is corrupt, but the backup appears OK"),
              std::string::npos)
        << run.err;
    const std::vector<dumped_partition> dump = parse_dump(run.out);
    voltest::opened_card card("gpt.img", &bytes);
    ASSERT_TRUE(card.table.backup_gpt_used);
    ASSERT_EQ(dump.size(), card.table.partitions.size());
    // Compared by position, so both lists have to be in the same order. Starts, sizes and GUIDs
    // together show that the same backup entries were read.
    for (std::size_t i = 0; i < dump.size(); ++i) {
        EXPECT_EQ(card.table.partitions[i].first_block, dump[i].start);
        EXPECT_EQ(card.table.partitions[i].block_count, dump[i].size);
        EXPECT_EQ(card.table.partitions[i].unique_guid, dump[i].uuid);
    }
}

// One way to damage an MBR card. The fault is reported either for the table as a whole or for a
// single partition; the unused side is left empty or 0.
struct mbr_damage_case {
    const char* name;
    void (*damage)(std::vector<std::uint8_t>&, const card_facts&);
    std::string table_problem;  // its beginning; empty: none
    int partition;              // whose problem follows, 0: none
    std::string partition_problem;
    // Counts the extended partition too, so the undamaged card has 6.
    std::size_t partitions;
};

// A fault in the chain keeps whatever was read before it: a bad link in the second EBR still
// leaves 6 partitions, while a second EBR without its signature loses partition 6 and leaves 5. A
// fault in one entry leaves that entry listed. Without the signature in block 0 there is no table,
// so nothing is listed.
const mbr_damage_case mbr_damage_cases[] = {
    {"logical_chain_loops",
     [](std::vector<std::uint8_t>& b, const card_facts& f) {
         // Links count from the start of the extended partition, so 0 points back at the first
         // EBR. The second EBR ends the chain and its link slot is unused; a type and a block
         // count are written as well to make it a link.
         put32(b, f.ebr2 * B + MBR_ENTRY + 16 + 8, 0);
         b[f.ebr2 * B + MBR_ENTRY + 16 + 4] = 0x05;
         put32(b, f.ebr2 * B + MBR_ENTRY + 16 + 12, 1);
     },
     "the chain of logical partitions comes back to the EBR at block {ebr1}: it loops", 0, "", 6},
    {"logical_chain_leaves_the_extended_partition",
     [](std::vector<std::uint8_t>& b, const card_facts& f) {
         b[f.ebr2 * B + MBR_ENTRY + 16 + 4] = 0x05;
         // 0x100000 is 1048576 blocks from the start of the extended partition, beyond its end.
         put32(b, f.ebr2 * B + MBR_ENTRY + 16 + 8, 0x100000);
         put32(b, f.ebr2 * B + MBR_ENTRY + 16 + 12, 1);
     },
     "the chain of logical partitions leaves extended partition 2 for block", 0, "", 6},
    {"ebr_without_signature",
     [](std::vector<std::uint8_t>& b, const card_facts& f) { b[f.ebr2 * B + 510] = 0; },
     "the EBR at block {ebr2} has no 0x55AA signature", 0, "", 5},
    {"past_the_card_s_end",
     [](std::vector<std::uint8_t>& b, const card_facts&) {
         // Makes partition 4 16777216 blocks long. From its start at block 133120 the last block
         // is 133120 + 16777216 - 1 = 16910335, the number in the message.
         put32(b, MBR_ENTRY + 3 * 16 + 12, 0x01000000);
     },
     "", 4, "it ends at block 16910335, past the card's last block {last}", 6},
    {"boot_flag",
     [](std::vector<std::uint8_t>& b, const card_facts&) { b[MBR_ENTRY + 2 * 16] = 0x12; }, "", 3,
     "its boot flag is 0x12 (0x00 or 0x80 are valid)", 6},
    {"overlap",
     [](std::vector<std::uint8_t>& b, const card_facts&) {
         // Moves the start of partition 3 into partition 1. The fault concerns two partitions, so
         // it is reported for the table and not for either of them.
         put32(b, MBR_ENTRY + 2 * 16 + 8, 4096);
     },
     "partitions 1 and 3 overlap", 0, "", 6},
    {"no_signature", [](std::vector<std::uint8_t>& b, const card_facts&) { b[511] = 0; },
     "block 0 holds neither a partition table nor a FAT or exFAT boot sector", 0, "", 0},
};

class damaged_mbr : public ::testing::TestWithParam<mbr_damage_case> {};

TEST_P(damaged_mbr, is_named) {
    SKIP_WITHOUT_IMAGES();
    const mbr_damage_case& c = GetParam();
    std::vector<std::uint8_t> bytes = voltest::read_bytes(voltest::images_path("mbr.img"));
    const card_facts facts(bytes);
    c.damage(bytes, facts);
    voltest::opened_card card("mbr.img", &bytes);
    // A fault in one partition must not show up among the table's problems as well.
    if (c.table_problem.empty()) {
        EXPECT_TRUE(card.table.problems.empty()) << card.table.problems.front();
    } else {
        ASSERT_EQ(card.table.problems.size(), 1u);
        EXPECT_EQ(card.table.problems[0].rfind(facts.filled(c.table_problem), 0), 0u)
            << card.table.problems[0];
    }
    if (c.partition != 0) {
        const mmcvol::partition* p = numbered(card.table, c.partition);
        ASSERT_NE(p, nullptr);
        // Compared whole, unlike the table's problem, of which just the beginning is given.
        EXPECT_EQ(p->problem, facts.filled(c.partition_problem));
    }
    EXPECT_EQ(card.table.partitions.size(), c.partitions);
}

INSTANTIATE_TEST_SUITE_P(partitions, damaged_mbr, ::testing::ValuesIn(mbr_damage_cases),
                         harness::case_name());

}  // namespace

namespace {

// An MBR whose extended partition (blocks 1 to the end) holds a chain of logical partitions, one
// EBR a block each: logical partition k is the block after EBR k.
std::vector<std::uint8_t> mbr_with_logical(int logical) {
    // Block 0, two blocks for each logical partition, and one spare block at the end: 258 blocks
    // for 128 partitions.
    const std::size_t blocks = 2 + 2 * static_cast<std::size_t>(logical);
    // Zeroed, so entry slots that are not written count as unused.
    std::vector<std::uint8_t> card(blocks * B, 0);
    const auto entry = [&card](std::size_t block, int index, std::uint8_t type, std::uint32_t first,
                               std::uint32_t count) {
        const std::size_t at = block * B + MBR_ENTRY + 16 * static_cast<std::size_t>(index);
        card[at + 4] = type;
        put32(card, at + 8, first);
        put32(card, at + 12, count);
    };
    const auto signature = [&card](std::size_t block) {
        card[block * B + 510] = 0x55;
        card[block * B + 511] = 0xAA;
    };
    // The extended partition starts at block 1 and takes the rest of the card.
    entry(0, 0, 0x05, 1, static_cast<std::uint32_t>(blocks - 1));
    signature(0);
    for (int k = 0; k < logical; ++k) {
        // EBRs are at blocks 1, 3, 5 and so on, each followed by its partition.
        const std::size_t ebr = 1 + 2 * static_cast<std::size_t>(k);
        entry(ebr, 0, 0x83, 1, 1);  // relative to this EBR
        if (k + 1 < logical) {
            // The two entries of an EBR count from different places: the partition from this EBR,
            // the link from the extended partition's start at block 1. For k = 0 the next EBR is
            // block 3, so the link holds 1 + 2 - 1 = 2. Its count of 2 covers that EBR and its
            // partition. The last EBR gets no link, which ends the chain.
            entry(ebr, 1, 0x05, static_cast<std::uint32_t>(ebr + 2 - 1), 2);  // to the extended's
        }
        signature(ebr);
    }
    return card;
}

struct logical_chain_case {
    const char* name;
    int in_the_chain;
    std::size_t listed;
    bool named;  // the rest named as not read
};

// The two sides of the limit: 128 must pass without a word, and 129 must list the first 128 and
// report the rest.
const logical_chain_case logical_chain_cases[] = {
    {"as_many_as_may_be", 128, 128, false},
    {"one_more", 129, 128, true},
};

class logical_chain : public ::testing::TestWithParam<logical_chain_case> {};

// The chain of logical partitions is read up to its limit of 128; one more is named, not read.
TEST_P(logical_chain, is_read_up_to_its_limit) {
    const logical_chain_case& c = GetParam();
    // The card exists in memory alone, so this test needs no images and has no skip check.
    mmcvol::block_cache cache(mmcvol::memory_device(mbr_with_logical(c.in_the_chain)));
    const mmcvol::partition_table table = mmcvol::read_partition_table(cache);
    std::size_t logical = 0;
    for (const mmcvol::partition& p : table.partitions) {
        // The extended partition is in the list too, so the list's size would be one too many.
        logical += p.logical ? 1 : 0;
    }
    EXPECT_EQ(logical, c.listed);
    const std::vector<std::string> named = {
        "more than 128 logical partitions: the rest are not read"};
    // Compares the complete list, so any other complaint about the generated card fails the test
    // as well.
    EXPECT_EQ(table.problems, c.named ? named : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(partitions, logical_chain, ::testing::ValuesIn(logical_chain_cases),
                         harness::case_name());

}  // namespace

namespace {

struct blank_case {
    const char* name;
    std::uint8_t fill;
    int odd_byte;  // -1: none; else this byte of block 0 is 0x01
    bool blank;
};

const blank_case blank_cases[] = {
    {"all_zeros", 0x00, -1, true},
    {"all_ones", 0xFF, -1, true},
    {"zeros_but_one_byte", 0x00, 300, false},
    {"ones_but_the_last_byte", 0xFF, 511, false},
    {"all_one_other_byte", 0x5A, -1, false},
};

class blank_card : public ::testing::TestWithParam<blank_case> {};

// Block 0 all zeros or all ones is a blank card, not a damaged table; one byte otherwise, or
// another fill, is damage as before.
TEST_P(blank_card, is_said_blank_and_not_damaged) {
    const blank_case& c = GetParam();
    std::vector<std::uint8_t> bytes(64 * 512, c.fill);
    if (c.odd_byte >= 0) {
        bytes[static_cast<std::size_t>(c.odd_byte)] = 0x01;
    }
    mmcvol::block_cache cache(mmcvol::memory_device(bytes));
    const mmcvol::partition_table table = mmcvol::read_partition_table(cache);
    std::string error;
    EXPECT_EQ(mmcvol::choose_partition(table, 0, error), nullptr);
    EXPECT_EQ(table.blank.has_value(), c.blank);
    if (c.blank) {
        EXPECT_EQ(*table.blank, c.fill);
        EXPECT_TRUE(table.problems.empty());
        EXPECT_EQ(error.rfind(std::string("the card is blank: block 0 is all ") +
                                  (c.fill == 0 ? "zeros (0x00)" : "ones (0xFF)"),
                              0),
                  0U)
            << error;
        EXPECT_EQ(mmcvol::choose_partition(table, 1, error), nullptr);
        EXPECT_EQ(error.rfind("the card is blank", 0), 0U) << error;
    } else {
        ASSERT_EQ(table.problems.size(), 1U);
        EXPECT_EQ(table.problems[0].rfind("block 0 holds neither a partition table", 0), 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(partitions, blank_card, ::testing::ValuesIn(blank_cases),
                         harness::case_name());

}  // namespace
