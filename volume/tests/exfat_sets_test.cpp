// exFAT entry sets on a small volume written here byte by byte, checksums computed: what the
// tools do not make (files whose data is only partly written, sets cut short or failing their
// checksum, an up-case table that folds otherwise than the built-in rules, a boot sector that
// lies) and contiguous files whose FAT entries are all zero.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "testing/case_table.h"
#include "volume/exfat.h"
#include "volume/folder_walk.h"
#include "volume/paths.h"
#include "volume/tests/logged_device.h"

namespace {

using mmcvol::BLOCK_BYTES;

// 512-byte sectors, clusters of 4; the FAT at sector 24, the heap of 64 clusters at sector 32.
constexpr std::uint32_t CLUSTER_BYTES = 2048;
// Clusters are numbered from 2, so the 64 of this heap are 2 to 65, and 66 is the first number out
// of range. The expected messages of the cases below spell these bounds out.
constexpr std::uint32_t CLUSTER_COUNT = 64;
constexpr std::uint32_t HEAP_SECTOR = 32;
// 32 sectors before the heap and 64 clusters of 4 make 288, the number the tests on the volume's
// place and on its boot sector expect to read in messages.
constexpr std::uint32_t VOLUME_SECTORS = HEAP_SECTOR + CLUSTER_COUNT * 4;
constexpr std::uint32_t ROOT_CLUSTER = 4;
// The constructor ends this cluster's chain and marks it allocated, so a folder entry of one
// cluster can point here without further setup.
constexpr std::uint32_t FOLDER_CLUSTER = 30;
constexpr std::uint32_t END_OF_CHAIN = 0xFFFFFFFF;

// exFAT stores its numbers little-endian. Bits above the low 16 are dropped, which put32 relies on
// when it passes its whole value for the low half.
void put16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::uint8_t* at, std::uint32_t value) {
    put16(at, value);
    put16(at + 2, value >> 16);
}

void put64(std::uint8_t* at, std::uint64_t value) {
    put32(at, static_cast<std::uint32_t>(value));
    put32(at + 4, static_cast<std::uint32_t>(value >> 32));
}

// What entry_set needs to lay out one file or folder. The fields are written as they are given,
// without checking them against each other, so a test can describe a file that no correct writer
// would produce.
struct file_fields {
    std::u16string name;
    std::uint16_t attributes = 0x20;
    std::uint32_t first_cluster = 0;
    // size is the length the file claims, valid how much of it has been written. A reader gives
    // zeros from valid up to size.
    std::uint64_t size = 0, valid = 0;
    bool contiguous = false;
    // Date in the high half, time in the low one: 41 years after 1980, month 3, day 4, then 5
    // hours, 6 minutes and 4 units of two seconds. It shows as 2021-03-04 05:06.
    std::uint32_t modified = (41u << 9 | 3 << 5 | 4) << 16 | (5 << 11 | 6 << 5 | 4);
    // Edits to the set's entries after its checksum is computed, or before with
    // before_checksum.
    std::function<void(std::vector<std::uint8_t>&)> edit;
    // True: the checksum is computed over the edited set and agrees with it, so the reader gets as
    // far as the fault the edit made. False: the edit itself breaks the checksum.
    bool before_checksum = false;
};

// Leaves the time at its default and edit empty; a test that wants a damaged set assigns edit on
// the result before passing it to add.
file_fields file_of(std::u16string name, std::uint32_t first_cluster, std::uint64_t size,
                    std::uint64_t valid, bool contiguous, std::uint16_t attributes = 0x20) {
    file_fields file;
    file.name = std::move(name);
    file.attributes = attributes;
    file.first_cluster = first_cluster;
    file.size = size;
    file.valid = valid;
    file.contiguous = contiguous;
    return file;
}

// A file entry, its stream extension and its name entries, the set checksum in the first.
std::vector<std::uint8_t> entry_set(const file_fields& file) {
    // Rounds up to whole name entries of 15 units: 15 letters take 1, 16 take 2, and an empty name
    // takes none.
    const std::size_t names = (file.name.size() + 14) / 15;
    std::vector<std::uint8_t> set((2 + names) * 32, 0);
    set[0] = 0x85;
    // Counts the entries after this first one: the stream extension and the names. A name of 19
    // units needs 2 name entries, so the count is 3 and the set takes 4 entries, 128 bytes.
    set[1] = static_cast<std::uint8_t>(1 + names);
    put16(&set[4], file.attributes);
    put32(&set[8], file.modified);
    put32(&set[12], file.modified);
    put32(&set[16], file.modified);
    std::uint8_t* stream = &set[32];
    stream[0] = 0xC0;
    // Bit 0 says that the stream may have clusters, bit 1 that they lie in a row and the FAT is
    // not to be consulted for them.
    stream[1] = static_cast<std::uint8_t>(0x01 | (file.contiguous ? 0x02 : 0));
    // The length in UTF-16 units, not bytes. The last name entry is padded with zeros, so this is
    // what tells where the name ends.
    stream[3] = static_cast<std::uint8_t>(file.name.size());
    put64(stream + 8, file.valid);
    put32(stream + 20, file.first_cluster);
    put64(stream + 24, file.size);
    for (std::size_t i = 0; i < file.name.size(); ++i) {
        // Unit i goes to name entry i / 15, after the two entries in front: unit 17 is the third
        // of the second name entry, at byte 96 + 2 + 4 of the set.
        std::uint8_t* name = &set[(2 + i / 15) * 32];
        name[0] = 0xC1;
        put16(name + 2 + 2 * (i % 15), file.name[i]);
    }
    if (file.edit && file.before_checksum) {
        file.edit(set);
    }
    // Taken from the set's size after the edit, since an edit may append an entry that the
    // checksum has to cover. The checksum's own two bytes lie inside the range handed over.
    put16(&set[2], mmcvol::entry_set_checksum(set.data(), set.size() / 32));
    if (file.edit && !file.before_checksum) {
        file.edit(set);
    }
    return set;
}

// The volume as one array of bytes. The constructor writes the boot sector, the up-case table's
// data and the chains of the system clusters; system_entries then puts the entries that lead to
// them into the root, and add appends files behind those. A test may still change bytes through
// boot, cluster and fat, up to the moment it opens the volume.
class built_volume {
  public:
    built_volume() : bytes_(VOLUME_SECTORS * BLOCK_BYTES, 0) {
        std::uint8_t* boot = bytes_.data();
        boot[0] = 0xEB;
        boot[1] = 0x76;
        boot[2] = 0x90;
        std::memcpy(boot + 3, "EXFAT   ", 8);
        put64(boot + 72, VOLUME_SECTORS);
        // The FAT takes sectors 24 to 31 and so ends exactly where the heap begins. Some of the
        // boot sector cases below break this by a single sector.
        put32(boot + 80, 24);
        put32(boot + 84, 8);
        put32(boot + 88, HEAP_SECTOR);
        put32(boot + 92, CLUSTER_COUNT);
        put32(boot + 96, ROOT_CLUSTER);
        put32(boot + 100, 0x12345678);
        put16(boot + 104, 0x0100);
        // Sector and cluster size are powers of two: 2^9 bytes a sector, 2^2 sectors a cluster,
        // which must agree with BLOCK_BYTES and CLUSTER_BYTES.
        boot[108] = 9;
        boot[109] = 2;
        boot[110] = 1;
        boot[510] = 0x55;
        boot[511] = 0xAA;
        fat(0, 0xFFFFFFF8);
        fat(1, END_OF_CHAIN);

        // The up-case table: units below 'a' as they are, a to z as capitals, then é as plain
        // E (unlike the built-in rules), the rest as they are.
        std::vector<std::uint8_t> table;
        const auto unit = [&table](std::uint32_t value) {
            table.push_back(static_cast<std::uint8_t>(value));
            table.push_back(static_cast<std::uint8_t>(value >> 8));
        };
        // In the table's compressed form 0xFFFF is followed by a count of units that stay as they
        // are: here 97 of them, 0 to 0x60, so the next value written belongs to 'a'.
        unit(0xFFFF);
        unit('a');
        for (char c = 'A'; c <= 'Z'; ++c) {
            unit(static_cast<std::uint8_t>(c));
        }
        unit(0xFFFF);
        // After z the table stands at '{', 0x7B. Skipping 0xE9 - 0x7B = 110 units brings it to é,
        // whose value is the E that follows.
        unit(0xE9 - '{');
        unit('E');
        unit(0xFFFF);
        // The units from 0xEA to 0xFFFF, 65302 of them. With the 97, 26, 110 and 1 before, the
        // table covers exactly 65536 units in 66 bytes.
        unit(0x10000 - 0xEA);
        std::memcpy(cluster(3), table.data(), table.size());
        // Length and checksum are kept for system_entries, which states them in the table's entry
        // in the root.
        upcase_length_ = table.size();
        upcase_checksum_ = mmcvol::upcase_table_checksum(table.data(), table.size());
        // The bitmap, the up-case table, the root and the folder take one cluster each, so each
        // chain ends at once.
        for (std::uint32_t c : {2u, 3u, ROOT_CLUSTER, FOLDER_CLUSTER}) {
            fat(c, END_OF_CHAIN);
            mark(c);
        }
    }

    std::uint8_t* boot() { return bytes_.data(); }
    // The number must be from 2 to 65: it is not checked, and a smaller or larger one gives a
    // pointer outside the heap.
    std::uint8_t* cluster(std::uint32_t number) {
        return bytes_.data() + (HEAP_SECTOR * BLOCK_BYTES) + (number - 2) * CLUSTER_BYTES;
    }
    // Sets one entry of four bytes and nothing else; allocation in the bitmap is a separate
    // matter, left to mark. A cluster whose entry is not set here keeps zero, the value of a free
    // one.
    void fat(std::uint32_t number, std::uint32_t value) {
        put32(bytes_.data() + 24 * BLOCK_BYTES + number * 4, value);
    }
    std::uint8_t* root_entry(std::size_t index) { return cluster(ROOT_CLUSTER) + index * 32; }

    // The root's system entries: label, bitmap, up-case table.
    void system_entries(std::uint32_t upcase_checksum_change = 0) {
        std::uint8_t* label = root_entry(0);
        label[0] = 0x83;
        const std::u16string text = u"BUILT";
        label[1] = static_cast<std::uint8_t>(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            put16(label + 2 + 2 * i, text[i]);
        }
        std::uint8_t* bitmap = root_entry(1);
        bitmap[0] = 0x81;
        put32(bitmap + 20, 2);
        // One bit a cluster: 64 clusters, 8 bytes.
        put64(bitmap + 24, CLUSTER_COUNT / 8);
        std::uint8_t* upcase = root_entry(2);
        upcase[0] = 0x82;
        // A change other than zero makes the stated checksum differ from the table's data, which
        // stays intact.
        put32(upcase + 4, upcase_checksum_ + upcase_checksum_change);
        put32(upcase + 20, 3);
        put64(upcase + 24, upcase_length_);
        // Files start behind the three system entries. A second call therefore also sends add back
        // to the first file's place, where it would write over the sets already there: a test that
        // calls this again must not add to the root afterwards.
        next_root_ = 3 * 32;
    }

    // Appends the file's set to a folder and marks its first cluster. Further clusters, chains and
    // contents are the caller's to set. The set must fit into what is left of the folder's one
    // cluster, which is not checked.
    void add(std::uint32_t folder, const file_fields& file) {
        // There are two write positions, one for the root and one shared by whatever else is
        // passed, so FOLDER_CLUSTER is the one other folder this can fill. Sets for further
        // folders are copied into their clusters by hand.
        std::size_t& at = folder == ROOT_CLUSTER ? next_root_ : next_folder_;
        const std::vector<std::uint8_t> set = entry_set(file);
        std::memcpy(cluster(folder) + at, set.data(), set.size());
        at += set.size();
        mark(file.first_cluster);
    }
    void raw(std::uint32_t folder, const std::vector<std::uint8_t>& entries) {
        std::size_t& at = folder == ROOT_CLUSTER ? next_root_ : next_folder_;
        std::memcpy(cluster(folder) + at, entries.data(), entries.size());
        at += entries.size();
    }
    void mark(std::uint32_t number) {
        // An empty file has first cluster 0, which has no bit. A number past the heap sets a bit
        // behind the bitmap's 8 bytes but still inside cluster 2: 66 sets bit 0 of byte 8.
        if (number >= 2) {
            cluster(2)[(number - 2) / 8] |= static_cast<std::uint8_t>(1 << ((number - 2) % 8));
        }
    }
    // Fills a cluster with one byte value.
    void fill(std::uint32_t number, std::uint8_t value) {
        std::memset(cluster(number), value, CLUSTER_BYTES);
    }

    mmcvol::block_device device() const { return mmcvol::memory_device(bytes_); }

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t upcase_length_ = 0;
    std::uint32_t upcase_checksum_ = 0;
    // Byte offsets of the next free entry in the root and in the folder's cluster.
    std::size_t next_root_ = 0, next_folder_ = 0;
};

// The volume most tests use: a contiguous file whose FAT entries are zero, a chained one out of
// order, one written only in part, a folder with a file of a long name.
built_volume usual_volume() {
    built_volume v;
    v.system_entries();
    // Each cluster is filled with its own number, so a byte read back tells which cluster it came
    // from. The FAT entries of 10 to 12 are left at zero.
    for (std::uint32_t c = 10; c <= 12; ++c) {
        v.fill(c, static_cast<std::uint8_t>(c));
        v.mark(c);
    }
    // 5000 bytes are two whole clusters and 904 bytes of a third.
    v.add(ROOT_CLUSTER, file_of(u"Contiguous file.bin", 10, 5000, 5000, true));
    v.fill(20, 20);
    v.fill(25, 25);
    v.fill(21, 21);
    // The chain goes forward and then back, 20, 25, 21: a reader that took the clusters in a row
    // or in ascending order would return the wrong bytes.
    v.fat(20, 25);
    v.fat(25, 21);
    v.fat(21, END_OF_CHAIN);
    // Cluster 20, the first, is marked by add.
    v.mark(25);
    v.mark(21);
    v.add(ROOT_CLUSTER, file_of(u"chained.txt", 20, 5000, 5000, false));
    for (std::uint32_t c = 40; c <= 42; ++c) {
        // The fill covers the part past the 1000 valid bytes as well, so a reader that returned
        // the clusters' bytes there would give 0x77 where zeros are due.
        v.fill(c, 0x77);
        v.mark(c);
    }
    v.add(ROOT_CLUSTER, file_of(u"Partly written.bin", 40, 6000, 1000, true));
    // An empty file has no cluster. Its é is the letter on which the volume's up-case table and
    // the built-in rules differ.
    v.add(ROOT_CLUSTER, file_of(u"Café", 0, 0, 0, false));
    v.add(ROOT_CLUSTER,
          file_of(u"Folder", FOLDER_CLUSTER, CLUSTER_BYTES, CLUSTER_BYTES, false, 0x10));
    // Many tests below point further small files at this cluster too, for their entries' sake.
    v.fill(31, 'x');
    v.fat(31, END_OF_CHAIN);
    // 30 units fill two name entries to the last place, so the set takes 4 entries, the folder's
    // first 128 bytes.
    v.add(FOLDER_CLUSTER, file_of(u"a name longer than fifteen.txt", 31, 10, 10, false));
    return v;
}

// Opens a built volume and holds what reading it needs. The constructor does not assert: a test
// checks result first, then uses get, contents and find.
struct opened {
    explicit opened(const built_volume& v) : cache(v.device()) {
        result = mmcvol::open_volume(cache, 0, VOLUME_SECTORS);
    }
    // Requires that result is ok.
    mmcvol::volume& get() { return *result.value(); }
    // Collects the file's bytes through read_file's callback, zeros for unwritten or unreadable
    // parts included. The callback also checks that each piece starts where the one before ended,
    // so a gap, a repetition or a wrong order fails the test even if the total size is right.
    std::vector<std::uint8_t> contents(const mmcvol::entry& file,
                                       mmcvol::file_read_report* report = nullptr) {
        std::vector<std::uint8_t> bytes;
        const mmcvol::file_read_report got = get().read_file(
            file, [&bytes](std::uint64_t offset, const std::uint8_t* data, std::size_t count) {
                EXPECT_EQ(offset, bytes.size());
                bytes.insert(bytes.end(), data, data + count);
                return true;
            });
        if (report != nullptr) {
            *report = got;
        }
        return bytes;
    }
    // Compares names exactly, without folding case. The pointer leads into the listing, so the
    // listing must be kept in a variable for as long as the entry is used; nullptr if the name is
    // not there.
    const mmcvol::entry* find(const mmcvol::folder_listing& listing, const std::string& name) {
        for (const mmcvol::entry& e : listing.entries) {
            if (e.name == name) {
                return &e;
            }
        }
        return nullptr;
    }

    // Declared before result, so that the volume is destroyed first and the cache it was opened on
    // after it.
    mmcvol::block_cache cache;
    mmcvol::result<std::unique_ptr<mmcvol::volume>> result =
        mmcvol::result<std::unique_ptr<mmcvol::volume>>::failure("not opened");
};

TEST(exfat_sets, a_built_volume_lists_reads_and_matches_names) {
    const built_volume v = usual_volume();
    opened vol(v);
    ASSERT_TRUE(vol.result.ok()) << vol.result.error();
    EXPECT_EQ(vol.get().kind(), mmcvol::volume_kind::exfat);
    EXPECT_EQ(vol.get().label(), "BUILT");
    const mmcvol::folder_listing root = vol.get().list(vol.get().root());
    // The message is put together when the expectation fails, so front() is not reached on an
    // empty list.
    EXPECT_TRUE(root.problems.empty()) << root.problems.front();
    ASSERT_EQ(root.entries.size(), 5u);
    EXPECT_EQ(root.entries[0].name, "Contiguous file.bin");
    EXPECT_TRUE(root.entries[0].data.contiguous);
    EXPECT_EQ(mmcvol::format_timestamp(root.entries[0].modified), "2021-03-04 05:06");
    EXPECT_TRUE(root.entries[4].folder);

    // Contiguous: clusters 10 to 12 read though their FAT entries are free.
    std::vector<std::uint8_t> bytes = vol.contents(root.entries[0]);
    ASSERT_EQ(bytes.size(), 5000u);
    EXPECT_EQ(bytes[0], 10);
    // Offsets 0, 2048 and 4999 lie in the first, second and third cluster, so these three bytes
    // show the order in which the clusters were read.
    EXPECT_EQ(bytes[2048], 11);
    EXPECT_EQ(bytes[4999], 12);
    // Chained in the order of the FAT: 20, 25, 21.
    bytes = vol.contents(root.entries[1]);
    ASSERT_EQ(bytes.size(), 5000u);
    EXPECT_EQ(bytes[0], 20);
    EXPECT_EQ(bytes[2048], 25);
    EXPECT_EQ(bytes[4096], 21);
    // Past the valid data length: zeros, not the cluster's bytes, and no damage.
    mmcvol::file_read_report report;
    bytes = vol.contents(root.entries[2], &report);
    ASSERT_EQ(bytes.size(), 6000u);
    EXPECT_EQ(bytes[999], 0x77);
    EXPECT_EQ(bytes[1000], 0);
    EXPECT_EQ(bytes[5999], 0);
    EXPECT_TRUE(report.zeros.empty());
    EXPECT_TRUE(report.problem.empty());

    // The volume's table folds é to E, where the built-in rules give É.
    EXPECT_TRUE(vol.get().matches(root.entries[3], "CAFE"));
    EXPECT_FALSE(vol.get().matches(root.entries[3], "CAFÉ"));
    // Checked after the matching, so that a complaint about the volume's table would have shown by
    // now.
    EXPECT_TRUE(vol.get().problems().empty());
    // The path is given in capitals at both levels and comes back with the names as they are
    // stored, the long one joined from its two name entries.
    const mmcvol::result<mmcvol::trail> deep =
        mmcvol::resolve_path(vol.get(), {}, "/FOLDER/A NAME LONGER THAN FIFTEEN.TXT");
    ASSERT_TRUE(deep.ok()) << deep.error();
    EXPECT_EQ(mmcvol::trail_text(deep.value()), "/Folder/a name longer than fifteen.txt");
    EXPECT_EQ(vol.contents(deep->back()), std::vector<std::uint8_t>(10, 'x'));
}

TEST(exfat_sets, a_damaged_up_case_table_is_named_and_the_built_in_rules_match) {
    built_volume v = usual_volume();
    // Rewrites the three system entries with a checksum that is off by one. The volume must still
    // open, and é must now match É and no longer E, the reverse of the test before.
    v.system_entries(1);
    opened vol(v);
    ASSERT_TRUE(vol.result.ok());
    const mmcvol::folder_listing root = vol.get().list(vol.get().root());
    const mmcvol::entry* cafe = vol.find(root, "Café");
    ASSERT_NE(cafe, nullptr);
    EXPECT_TRUE(vol.get().matches(*cafe, "CAFÉ"));
    EXPECT_FALSE(vol.get().matches(*cafe, "CAFE"));
    ASSERT_EQ(vol.get().problems().size(), 1u);
    EXPECT_NE(vol.get().problems()[0].find("up-case table's checksum"), std::string::npos)
        << vol.get().problems()[0];
}

// damage adds the bad set to the root of a usual volume; problem is a part of the message that the
// root's listing must then give.
struct damaged_set_case {
    const char* name;
    std::function<void(built_volume&)> damage;
    const char* problem;
};

const damaged_set_case damaged_set_cases[] = {
    {"checksum",
     [](built_volume& v) {
         file_fields bad = file_of(u"bad checksum.txt", 31, 10, 10, false);
         // Byte 12 belongs to the time of modification, so the set keeps its structure and name,
         // and the checksum is the one thing that disagrees.
         bad.edit = [](std::vector<std::uint8_t>& set) { set[12] ^= 0x01; };
         v.add(ROOT_CLUSTER, bad);
     },
     "the entry set of 'bad checksum.txt' has the checksum"},
    {"cut_short_by_the_next_file",
     [](built_volume& v) {
         file_fields shorter = file_of(u"short.txt", 31, 10, 10, false);
         shorter.before_checksum = true;
         // The set has 2 entries after its first but claims 3. The test adds after.txt directly
         // behind it, so a file entry, 0x85, stands where the third should be.
         shorter.edit = [](std::vector<std::uint8_t>& set) { set[1] = 3; };
         v.add(ROOT_CLUSTER, shorter);
     },
     "the entry set of 'short.txt' is cut short by entry type 0x85: 2 of its 3"},
    {"cut_short_by_a_deleted_entry",
     [](built_volume& v) {
         file_fields deleted = file_of(u"deleted name.txt", 31, 10, 10, false);
         // Clears the in-use bit of the first of two name entries, 0xC1 to 0x41. Just the stream
         // extension is found before it, hence 1 of 3. The second name entry stays behind without
         // a set of its own and must not raise a second problem.
         deleted.edit = [](std::vector<std::uint8_t>& set) { set[64] = 0x41; };
         v.add(ROOT_CLUSTER, deleted);
     },
     "is cut short by an unused entry: 1 of its 3"},
    {"name_longer_than_its_entries",
     [](built_volume& v) {
         file_fields longer = file_of(u"fifteen letters", 31, 10, 10, false);
         longer.before_checksum = true;
         // Byte 3 of the stream extension is the name's length. 20 units need two name entries,
         // while the 15 letters written take one.
         longer.edit = [](std::vector<std::uint8_t>& set) { set[32 + 3] = 20; };
         v.add(ROOT_CLUSTER, longer);
     },
     "has a name of 20 characters, which needs 2 name entries, but 1 follow"},
    {"no_stream_extension",
     [](built_volume& v) {
         file_fields streamless = file_of(u"streamless", 31, 10, 10, false);
         streamless.before_checksum = true;
         // Turns the stream extension into the type of a name entry. The count and the checksum
         // remain right, so the complaint has to be about the order of types.
         streamless.edit = [](std::vector<std::uint8_t>& set) { set[32] = 0xC1; };
         v.add(ROOT_CLUSTER, streamless);
     },
     "has an entry of type 0xC1 where its stream extension belongs"},
    {"unknown_critical_secondary",
     [](built_volume& v) {
         file_fields odd = file_of(u"odd.txt", 31, 10, 10, false);
         odd.before_checksum = true;
         odd.edit = [](std::vector<std::uint8_t>& set) {
             set[1] = 3;
             // The set grows from 96 to 128 bytes, with the count in byte 1 raised to match. In
             // type 0xC5 the bit for benign, 0x20, is clear: a reader that does not know the type
             // may not ignore it and has to leave out the whole file.
             set.insert(set.end(), 32, 0);
             set[96] = 0xC5;
         };
         v.add(ROOT_CLUSTER, odd);
     },
     "holds an entry of unknown critical type 0xC5"},
};

class damaged_entry_set : public ::testing::TestWithParam<damaged_set_case> {};

// A damaged set: what the listing must say, and the next file still shows.
TEST_P(damaged_entry_set, is_named_and_left_out) {
    const damaged_set_case& c = GetParam();
    built_volume v = usual_volume();
    c.damage(v);
    v.add(ROOT_CLUSTER, file_of(u"after.txt", 31, 10, 10, false));
    opened vol(v);
    ASSERT_TRUE(vol.result.ok());
    const mmcvol::folder_listing root = vol.get().list(vol.get().root());
    // Exactly one problem: the reader must not stumble a second time over the remains of the
    // damaged set.
    ASSERT_EQ(root.problems.size(), 1u);
    EXPECT_NE(root.problems[0].find(c.problem), std::string::npos) << root.problems[0];
    // The usual five and after.txt, without the damaged one.
    EXPECT_EQ(root.entries.size(), 6u);
    EXPECT_NE(vol.find(root, "after.txt"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(exfat_sets, damaged_entry_set, ::testing::ValuesIn(damaged_set_cases),
                         harness::case_name());

TEST(exfat_sets, a_benign_secondary_entry_is_passed_over) {
    built_volume v = usual_volume();
    file_fields vendor = file_of(u"vendor.txt", 31, 10, 10, false);
    vendor.before_checksum = true;
    vendor.edit = [](std::vector<std::uint8_t>& set) {
        set[1] = 3;
        // Differs from the case of the unknown critical entry in the type alone: 0xE0 has the
        // benign bit, 0x20, so the entry may be skipped and the file still lists. The set is
        // complete and its checksum covers the added entry.
        set.insert(set.end(), 32, 0);
        set[96] = 0xE0;  // vendor extension
    };
    v.add(ROOT_CLUSTER, vendor);
    opened vol(v);
    ASSERT_TRUE(vol.result.ok());
    const mmcvol::folder_listing root = vol.get().list(vol.get().root());
    EXPECT_TRUE(root.problems.empty());
    EXPECT_NE(vol.find(root, "vendor.txt"), nullptr);
}

// Without AllocationPossible a stream's cluster and length mean nothing: the file is empty.
TEST(exfat_sets, a_stream_that_allocates_nothing_is_an_empty_file) {
    built_volume v = usual_volume();
    file_fields nothing = file_of(u"unallocated.txt", 10, 5000, 5000, true);
    nothing.before_checksum = true;
    // Clears both flags, while first cluster 10 and the size of 5000 stay in the entry. A reader
    // that went by those fields would return the bytes of the first file.
    nothing.edit = [](std::vector<std::uint8_t>& set) { set[32 + 1] = 0x00; };
    v.add(ROOT_CLUSTER, nothing);
    opened vol(v);
    ASSERT_TRUE(vol.result.ok());
    const mmcvol::folder_listing root = vol.get().list(vol.get().root());
    const mmcvol::entry* file = vol.find(root, "unallocated.txt");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->size, 0u);
    EXPECT_EQ(file->data.first_cluster, 0u);
    EXPECT_TRUE(file->problem.empty()) << file->problem;
    EXPECT_TRUE(vol.contents(*file).empty());
}

// A folder whose stream extension contradicts its clusters: what its entry in the root says, and
// what a listing of it gives and says.
struct folder_stream_case {
    const char* name;
    std::uint64_t size;  // the folder's DataLength
    bool end_mark;       // false: its cluster is filled with deleted entries after its file
    const char* entry_problem;
    std::size_t listed;  // entries a listing of it gives
    std::vector<std::string> problems;
};

const folder_stream_case folder_stream_cases[] = {
    {"stated_size_is_its_chain", CLUSTER_BYTES, true, "", 1, {}},
    // exfat-fuse refuses such a folder: it owns no cluster, and the one it names may be another's.
    {"size_0_with_a_first_cluster",
     0,
     true,
     "its size is 0 bytes but its stream extension names first cluster 30: it is taken as empty",
     0,
     {"its size is 0 bytes but its stream extension names first cluster 30: it is taken as "
      "empty"}},
    {"size_four_times_its_chain_before_an_end_mark",
     4 * CLUSTER_BYTES,
     true,
     "",
     1,
     {"the folder's size of 8192 bytes is more than its chain of 1 cluster holds (2048 bytes)"}},
    {"size_four_times_its_chain_without_an_end_mark",
     4 * CLUSTER_BYTES,
     false,
     "",
     1,
     {"the folder's size of 8192 bytes is more than its chain of 1 cluster holds (2048 bytes)"}},
};

class folder_stream : public ::testing::TestWithParam<folder_stream_case> {};

TEST_P(folder_stream, is_read_as_far_as_it_is_the_folder_s_and_the_rest_named) {
    const folder_stream_case& c = GetParam();
    built_volume v;
    v.system_entries();
    v.add(ROOT_CLUSTER, file_of(u"Folder", FOLDER_CLUSTER, c.size, c.size, false, 0x10));
    v.fill(31, 'x');
    v.fat(31, END_OF_CHAIN);
    v.add(FOLDER_CLUSTER, file_of(u"a name longer than fifteen.txt", 31, 10, 10, false));
    if (!c.end_mark) {
        for (std::uint32_t at = 4 * 32; at < CLUSTER_BYTES; at += 32) {
            v.cluster(FOLDER_CLUSTER)[at] = 0x05;
        }
    }
    opened vol(v);
    ASSERT_TRUE(vol.result.ok()) << vol.result.error();
    const mmcvol::folder_listing root = vol.get().list(vol.get().root());
    EXPECT_TRUE(root.problems.empty()) << root.problems.front();
    const mmcvol::entry* folder = vol.find(root, "Folder");
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->problem, c.entry_problem);
    const mmcvol::folder_listing inside = vol.get().list(*folder);
    EXPECT_EQ(inside.entries.size(), c.listed);
    EXPECT_EQ(inside.problems, c.problems);
}

INSTANTIATE_TEST_SUITE_P(exfat_sets, folder_stream, ::testing::ValuesIn(folder_stream_cases),
                         harness::case_name());

TEST(exfat_sets, a_set_cut_short_by_the_folder_end_is_named) {
    built_volume v = usual_volume();
    // Deleted entries up to the folder's end, where a set of four entries has room for three:
    // no end mark after them.
    for (std::uint32_t at = 4 * 32; at < CLUSTER_BYTES - 96; at += 32) {
        // 0x05 is a file entry without its in-use bit. A zero byte would mean the end of the
        // folder, and the set at its end would not be looked at.
        v.cluster(FOLDER_CLUSTER)[at] = 0x05;
    }
    const std::vector<std::uint8_t> set =
        entry_set(file_of(u"at the end of it.txt", 31, 10, 10, false));
    // 96 of the set's 128 bytes are copied: the file entry, the stream extension and the first
    // name entry. That is 2 of the 3 it announces, and the first 15 letters are what the message
    // can show of the name.
    std::memcpy(v.cluster(FOLDER_CLUSTER) + CLUSTER_BYTES - 96, set.data(), 96);
    opened vol(v);
    ASSERT_TRUE(vol.result.ok());
    const mmcvol::folder_listing root = vol.get().list(vol.get().root());
    const mmcvol::entry* folder = vol.find(root, "Folder");
    ASSERT_NE(folder, nullptr);
    const mmcvol::folder_listing inside = vol.get().list(*folder);
    ASSERT_EQ(inside.problems.size(), 1u);
    EXPECT_NE(inside.problems[0].find(
                  "'at the end of i' is cut short by the end of the folder: 2 of its 3"),
              std::string::npos)
        << inside.problems[0];
    // The file at the folder's start is still listed.
    EXPECT_EQ(inside.entries.size(), 1u);
}

// Four files whose clusters leave the heap, each its own way.
built_volume volume_with_files_leaving_the_heap() {
    built_volume v = usual_volume();
    v.add(ROOT_CLUSTER,
          file_of(u"past the end.bin", 64, 3 * CLUSTER_BYTES, 3 * CLUSTER_BYTES, true));
    // Cluster 66 is the first past the heap, so not a byte can be read, and the listing itself can
    // already tell.
    v.add(ROOT_CLUSTER, file_of(u"out of range.bin", 66, 100, 100, false));
    // Cluster 50 is valid, so the first cluster of the file reads. Its link leads to 1, a number
    // that no cluster has.
    v.fat(50, 1);
    v.add(ROOT_CLUSTER, file_of(u"reserved link.bin", 50, 5000, 5000, false));
    // In a row from cluster 50, so the link set above plays no part: the 16 clusters up to 65 can
    // be read before the heap ends.
    v.add(ROOT_CLUSTER, file_of(u"huge.bin", 50, 1ull << 40, 1ull << 40, true));
    return v;
}

// One file of volume_with_files_leaving_the_heap: how much of it reads and what is said where it
// stops.
struct leaving_file_case {
    const char* name;
    const char* file;
    std::uint64_t bytes;  // read before the problem
    const char* problem;
    const char* entry_problem;  // what the listing says of the entry; nullptr: not looked at
};

// The byte counts follow from the last cluster, 65. From 64 there are 2 clusters in a row; from 50
// there are 64 - 48 = 16, or 32768 bytes. The volume's 131072 bytes are its 64 clusters of 2048.
const leaving_file_case leaving_file_cases[] = {
    {"past_the_end", "past the end.bin", 2 * CLUSTER_BYTES,
     "the 3 clusters from cluster 64 run past the last cluster 65", nullptr},
    {"out_of_range", "out of range.bin", 0,
     "its first cluster 66 is out of range (clusters are 2 to 65)", "out of range"},
    {"reserved_link", "reserved link.bin", CLUSTER_BYTES,
     "cluster 50 (after 1 cluster) links to the reserved cluster 1", nullptr},
    {"huge", "huge.bin", (CLUSTER_COUNT - 48) * CLUSTER_BYTES,
     "its size of 1099511627776 bytes is more than the volume's 131072 bytes of clusters", nullptr},
};

class file_leaving_the_heap : public ::testing::TestWithParam<leaving_file_case> {};

TEST_P(file_leaving_the_heap, ends_with_its_problem) {
    const leaving_file_case& c = GetParam();
    const built_volume v = volume_with_files_leaving_the_heap();
    opened vol(v);
    ASSERT_TRUE(vol.result.ok());
    const mmcvol::folder_listing root = vol.get().list(vol.get().root());
    const mmcvol::entry* file = vol.find(root, c.file);
    ASSERT_NE(file, nullptr);
    mmcvol::file_read_report report;
    const std::vector<std::uint8_t> bytes = vol.contents(*file, &report);
    // What was read before the problem is handed out, and the report counts the same bytes: no
    // zeros are added to reach the stated size.
    EXPECT_EQ(bytes.size(), c.bytes);
    EXPECT_EQ(report.bytes, c.bytes);
    EXPECT_NE(report.problem.find(c.problem), std::string::npos) << report.problem;
    if (c.entry_problem != nullptr) {
        EXPECT_NE(file->problem.find(c.entry_problem), std::string::npos) << file->problem;
    }
}

INSTANTIATE_TEST_SUITE_P(exfat_sets, file_leaving_the_heap, ::testing::ValuesIn(leaving_file_cases),
                         harness::case_name());

// exFAT folders whose clusters lie in a row may overlap: Top holds Inner, which starts one cluster
// into Top, and Inner holds Deeper, one cluster further. Top is walked; Inner, whose clusters are
// Top's, is named and not walked, and nothing below it is reached.
TEST(exfat_sets, overlapping_folders_in_a_row_are_walked_once) {
    built_volume v = usual_volume();
    // Top has clusters 50 to 53, Inner 51 to 53 and Deeper 52 and 53, so each lies wholly inside
    // the one before.
    v.add(ROOT_CLUSTER, file_of(u"Top", 50, 4 * CLUSTER_BYTES, 4 * CLUSTER_BYTES, true, 0x10));
    for (std::uint32_t c = 50; c < 54; ++c) {
        std::memset(v.cluster(c), 0, CLUSTER_BYTES);
        v.mark(c);
    }
    const std::vector<std::uint8_t> inner =
        entry_set(file_of(u"Inner", 51, 3 * CLUSTER_BYTES, 3 * CLUSTER_BYTES, true, 0x10));
    // The sets are copied in by hand, as add cannot write to these clusters. Zeros follow Inner's
    // set and end Top's listing there, so Deeper, in cluster 51, can be reached through Inner
    // alone.
    std::memcpy(v.cluster(50), inner.data(), inner.size());
    const std::vector<std::uint8_t> deeper =
        entry_set(file_of(u"Deeper", 52, 2 * CLUSTER_BYTES, 2 * CLUSTER_BYTES, true, 0x10));
    std::memcpy(v.cluster(51), deeper.data(), deeper.size());
    opened vol(v);
    ASSERT_TRUE(vol.result.ok()) << vol.result.error();
    // Notes the folders the walk goes into and those it passes over as met before; other reasons
    // for passing one over are not recorded.
    struct recorder final : mmcvol::folder_walker {
        std::vector<std::string> entered, met_before;
        mmcvol::go_on enter(const mmcvol::entry&, const std::string& path) override {
            entered.push_back(path);
            return mmcvol::go_on::into;
        }
        void passed(const mmcvol::entry&, const std::string& path, mmcvol::passed_by why) override {
            if (why == mmcvol::passed_by::met_before) {
                met_before.push_back(path);
            }
        }
    } walk;
    ASSERT_TRUE(mmcvol::walk_folders(vol.get(), {}, walk));
    // The root comes first, with an empty path. Neither Top/Inner nor anything below it may appear
    // here.
    EXPECT_EQ(walk.entered, (std::vector<std::string>{"", "Folder", "Top"}));
    EXPECT_EQ(walk.met_before, std::vector<std::string>{"Top/Inner"});
}

// A boot sector that states more sectors than the volume's place holds (a card whose CSD rounds
// its size down, a table made for a larger card): the volume is read, the claim named once, and
// whatever lies past the place is unreadable, never read as the volume's.
TEST(exfat_sets, a_volume_longer_than_its_place_is_read_as_far_as_it_goes) {
    built_volume v = usual_volume();
    // Twice the sectors, and clusters up to the claimed end; a file in a row past the place.
    put64(v.boot() + 72, VOLUME_SECTORS * 2);
    // 64 + 288 / 4 = 136 clusters, which end at sector 32 + 136 * 4 = 576, just the claimed
    // length, so the boot sector agrees with itself. The FAT's 8 sectors have room for that many.
    put32(v.boot() + 92, CLUSTER_COUNT + VOLUME_SECTORS / 4);
    // Cluster 84 is valid by the claimed count, but it starts at sector 32 + 82 * 4 = 360, past
    // the 288 blocks the volume was opened with.
    v.add(ROOT_CLUSTER, file_of(u"past the end.bin", CLUSTER_COUNT + 20, 100, 100, true));
    opened vol(v);
    ASSERT_TRUE(vol.result.ok()) << vol.result.error();
    EXPECT_EQ(
        vol.get().problems(),
        std::vector<std::string>{"its boot sector states 576 blocks, more than the 288 blocks "
                                 "it lies in: what lies past them is unreadable"});
    const mmcvol::folder_listing root = vol.get().list(vol.get().root());
    const mmcvol::entry* within = vol.find(root, "Contiguous file.bin");
    ASSERT_NE(within, nullptr);
    mmcvol::file_read_report report;
    EXPECT_EQ(vol.contents(*within, &report).size(), 5000u);
    EXPECT_TRUE(report.zeros.empty());
    const mmcvol::entry* past = vol.find(root, "past the end.bin");
    ASSERT_NE(past, nullptr);
    // The file keeps its full size, with zeros for what could not be read. Unlike zeros past the
    // valid data length, these are reported, with the reason.
    EXPECT_EQ(vol.contents(*past, &report), std::vector<std::uint8_t>(100, 0));
    ASSERT_EQ(report.zeros.size(), 1u);
    EXPECT_EQ(report.zeros[0].why, "past the end of the volume's place (288 blocks; its boot "
                                   "sector states 576)");
}

// lie changes the boot sector of a usual volume; error is a part of the reason for which opening
// must fail.
struct boot_lie_case {
    const char* name;
    std::function<void(std::uint8_t*)> lie;
    const char* error;
};

// Most values sit just past a limit: a FAT of 9 sectors from 24 ends at 33, inside the heap; 65
// clusters end at 32 + 260 = 292; root cluster 66 follows the last one. Shift 17 on sectors of 2^9
// bytes makes clusters of 2^26 bytes, 64 MiB.
const boot_lie_case boot_lie_cases[] = {
    {"sector_size", [](std::uint8_t* b) { b[108] = 13; },
     "sectors of 2^13 bytes (512 to 4096 bytes are valid)"},
    {"cluster_size", [](std::uint8_t* b) { b[109] = 17; }, "more than 32 MiB"},
    {"fat_count", [](std::uint8_t* b) { b[110] = 3; }, "3 FATs (1 or 2 are valid)"},
    {"fat_in_the_boot_region", [](std::uint8_t* b) { put32(b + 80, 12); },
     "its FAT at sector 12, inside the boot regions' 24 sectors"},
    {"fat_too_small",
     [](std::uint8_t* b) {
         // 1000 clusters need 1002 FAT entries, 4008 bytes, which is 8 sectors. The heap would
         // then run past the volume as well, but the FAT's size is what must be named.
         put32(b + 92, 1000);
         put32(b + 84, 1);
     },
     "a FAT of 1 sector, too small for 1000 clusters"},
    {"fat_into_the_heap", [](std::uint8_t* b) { put32(b + 84, 9); },
     "its FATs run into the cluster heap at sector 32"},
    {"heap_past_the_volume", [](std::uint8_t* b) { put32(b + 92, 65); },
     "a cluster heap ending at sector 292, past the volume's 288 sectors"},
    {"no_clusters", [](std::uint8_t* b) { put32(b + 92, 0); }, "0 clusters"},
    {"root_cluster", [](std::uint8_t* b) { put32(b + 96, 66); },
     "its root folder's cluster 66 is out of range (clusters are 2 to 65)"},
};

class lying_boot_sector : public ::testing::TestWithParam<boot_lie_case> {};

TEST_P(lying_boot_sector, is_refused) {
    const boot_lie_case& c = GetParam();
    built_volume v = usual_volume();
    c.lie(v.boot());
    opened vol(v);
    ASSERT_FALSE(vol.result.ok());
    EXPECT_NE(vol.result.error().find(c.error), std::string::npos) << vol.result.error();
    // rfind from position 0 tests for a prefix: each refusal has to begin by saying that it comes
    // from the exFAT boot sector.
    EXPECT_EQ(vol.result.error().rfind("exFAT boot sector: ", 0), 0u) << vol.result.error();
}

INSTANTIATE_TEST_SUITE_P(exfat_sets, lying_boot_sector, ::testing::ValuesIn(boot_lie_cases),
                         harness::case_name());

TEST(exfat_sets, the_map_takes_the_system_files_and_folders_and_the_bitmap_the_rest) {
    built_volume v = usual_volume();
    opened vol(v);
    ASSERT_TRUE(vol.result.ok());
    const mmcvol::used_blocks used = vol.get().map_blocks();
    EXPECT_TRUE(used.problems.empty()) << used.problems.front();
    // First block of a cluster: 2 gives 32, 30 gives 144.
    const auto block = [](std::uint32_t cluster) {
        return static_cast<std::uint64_t>(HEAP_SECTOR) + (cluster - 2) * 4;
    };
    // Boot regions, the FAT; clusters 2 (bitmap), 3 (up-case), 4 (root); the folder at 30.
    const std::vector<mmcvol::block_run> metadata{
        {0, 24}, {24, 8}, {block(2), 12}, {block(FOLDER_CLUSTER), 4}};
    // The list above has a run for each structure, some of which touch; normalize_runs brings it
    // into the form expected of the map.
    std::vector<mmcvol::block_run> expected_metadata = metadata;
    mmcvol::normalize_runs(expected_metadata);
    EXPECT_EQ(used.metadata, expected_metadata);
    // Allocated in the bitmap besides: 10-12, 20, 21, 25, 31, 40-42.
    const std::vector<mmcvol::block_run> data{
        {block(10), 12}, {block(20), 8}, {block(25), 4}, {block(31), 4}, {block(40), 12}};
    // The folder's cluster 30 and the system clusters are marked in the bitmap too, yet must not
    // show up here: what counts as metadata is not data as well. Cluster 31 follows the folder
    // directly and still starts a run of its own.
    EXPECT_EQ(used.data, data);
}

}  // namespace

namespace {

// A volume of clusters of 32 MiB whose root holds Big, a folder of 256 MiB in a row (the most an
// exFAT folder may hold) full of entry sets, two million of them: made block by block as they are
// read, from the usual volume's boot sector, bitmap, up-case table and root.
mmcvol::block_device big_folder_volume() {
    // Returns a device of about 2 GiB that takes up little memory. The small volume supplies the
    // system structures, enlarged by changing two fields of the boot sector, and the read function
    // makes the other blocks up on request.
    built_volume v = usual_volume();
    constexpr std::uint64_t CLUSTER_SHIFT = 16;  // sectors per cluster, as a power of two
    constexpr std::uint64_t BIG_CLUSTERS = 8;
    constexpr std::uint64_t SECTORS = std::uint64_t{1} << CLUSTER_SHIFT;
    constexpr std::uint64_t BIG_BYTES = BIG_CLUSTERS * SECTORS * BLOCK_BYTES;
    // Clusters 10 to 17 in a row, so no chain has to be written. They overlap the first usual
    // file, which does not matter as no file's contents are read in the walk.
    v.add(ROOT_CLUSTER, file_of(u"Big", 10, BIG_BYTES, BIG_BYTES, true, 0x10));
    const std::vector<std::uint8_t> small(v.boot(), v.boot() + VOLUME_SECTORS * BLOCK_BYTES);
    // The first 32 sectors, FAT included. The FAT's and the heap's places are counted in sectors
    // and the number of clusters stays 64, so all of these remain right when the clusters grow.
    std::vector<std::uint8_t> boot(small.begin(), small.begin() + HEAP_SECTOR * BLOCK_BYTES);
    // Length and cluster size must change together, or the heap would not end where the volume
    // does.
    put64(&boot[72], HEAP_SECTOR + CLUSTER_COUNT * SECTORS);
    boot[109] = static_cast<std::uint8_t>(CLUSTER_SHIFT);
    // Clusters 2, 3 and 4 begin as the small volume's do; the rest of them is zeros.
    std::vector<std::vector<std::uint8_t>> first_blocks;
    for (std::uint32_t c = 2; c <= ROOT_CLUSTER; ++c) {
        const std::uint8_t* at = small.data() + HEAP_SECTOR * BLOCK_BYTES + (c - 2) * CLUSTER_BYTES;
        first_blocks.emplace_back(at, at + CLUSTER_BYTES);
    }
    // Four sets a block: a file entry, its stream extension, two name entries.
    const std::vector<std::uint8_t> set =
        entry_set(file_of(u"one of very many.txt", 0, 0, 0, false));
    std::vector<std::uint8_t> pattern(BLOCK_BYTES);
    // 128 bytes a set, so four fill the block exactly and no zero entry is left that would end the
    // folder early.
    for (std::size_t at = 0; at + set.size() <= BLOCK_BYTES; at += set.size()) {
        std::memcpy(&pattern[at], set.data(), set.size());
    }
    mmcvol::block_device device;
    device.block_count = HEAP_SECTOR + CLUSTER_COUNT * SECTORS;
    // The captures are copies: the vectors here are gone by the time the device is read.
    device.read = [boot, first_blocks, pattern](std::uint64_t first, std::uint32_t count,
                                                std::uint8_t* into) {
        for (std::uint64_t b = first; b < first + count; ++b) {
            std::uint8_t* block = into + (b - first) * BLOCK_BYTES;
            // Blocks that none of the cases below fills read as zeros. The usual Folder at cluster
            // 30 is such a place, so it lists as empty.
            std::memset(block, 0, BLOCK_BYTES);
            if (b < HEAP_SECTOR) {
                std::memcpy(block, &boot[b * BLOCK_BYTES], BLOCK_BYTES);
                continue;
            }
            const std::uint64_t cluster = 2 + (b - HEAP_SECTOR) / SECTORS;
            const std::uint64_t within = (b - HEAP_SECTOR) % SECTORS;
            // The small volume's clusters are 4 blocks long, and these are the first 4 of the
            // large ones.
            if (cluster <= ROOT_CLUSTER && within < CLUSTER_BYTES / BLOCK_BYTES) {
                std::memcpy(block, &first_blocks[cluster - 2][within * BLOCK_BYTES], BLOCK_BYTES);
            } else if (cluster >= 10 && cluster < 10 + BIG_CLUSTERS) {
                std::memcpy(block, pattern.data(), BLOCK_BYTES);
            }
        }
        // An empty list of failures: every block asked for was delivered.
        return std::vector<mmcvol::block_failure>{};
    };
    return device;
}

// The whole walk over a folder of two million entries in an address space of 64 MiB more than the
// process has: folders are listed as they are read, whatever their size. In a child process of its
// own, where the limit cannot touch the test program.
TEST(exfat_sets, a_folder_of_two_million_entries_is_walked_in_bounded_memory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory takes any address space limit";
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    // Asked in a nested #if, since a preprocessor without __has_feature could not parse the call
    // even behind a defined() test on the same line.
    GTEST_SKIP() << "the address sanitizer's shadow memory takes any address space limit";
#endif
#endif
    // Made before the fork, so that its memory is part of the size measured in the child and does
    // not use up the 64 MiB.
    mmcvol::block_cache cache(big_folder_volume());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The first field of statm is the process's whole address space in pages, the quantity
        // that RLIMIT_AS limits. Zero stands for a failure to read it and ends the child with
        // status 3.
        long pages = 0;
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) {
                pages = 0;
            }
            std::fclose(statm);
        }
        // 64 MiB more than now: Big's 256 MiB cannot be held in that, so a walk that loaded the
        // folder whole would run out.
        const rlim_t limit =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
            (rlim_t{64} << 20);
        const rlimit bound{limit, limit};
        if (pages == 0 || setrlimit(RLIMIT_AS, &bound) != 0) {
            // The child leaves by _exit, so that it neither runs the test program's exit handlers
            // nor goes on with the tests. Status 3 means that the limit could not be set, 4 that
            // opening or walking failed, 5 that the count was wrong.
            _exit(3);
        }
        // Goes into the folders offered to it and counts files without keeping anything of them,
        // so the memory used is the walk's own.
        struct counter final : mmcvol::folder_walker {
            std::uint64_t files = 0;
            mmcvol::go_on enter(const mmcvol::entry&, const std::string&) override {
                return mmcvol::go_on::into;
            }
            bool file(const mmcvol::entry&, const std::string&) override {
                ++files;
                return true;
            }
        } walk;
        mmcvol::result<std::unique_ptr<mmcvol::volume>> opened =
            mmcvol::open_volume(cache, 0, cache.block_count());
        if (!opened.ok() || !mmcvol::walk_folders(*opened.value(), {}, walk)) {
            _exit(4);
        }
        // The usual volume's files besides Big's.
        _exit(walk.files == (std::uint64_t{256} << 20) / 128 + 4 ? 0 : 5);
    }
    int status = 0;
    // Waits for this very child, so none is left behind and the status is its own.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status, so this has to hold before the status is
    // looked at.
    ASSERT_TRUE(WIFEXITED(status)) << "the walk ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
