// The nbdkit plugin: the card as a block device, read only unless writable=1. nbdkit calls these
// hooks; the card's own work is in served_card, the port's settings in the variant (the
// hardware's port, or the simulated card's options).
#define NBDKIT_API_VERSION 2
// One card, one bus: every request waits for the one before it.
#define THREAD_MODEL NBDKIT_THREAD_MODEL_SERIALIZE_ALL_REQUESTS
#include <nbdkit-plugin.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nbd/served_card.h"
#include "nbd/variant.h"
#include "nbd/wiring_parameter.h"

namespace {

served_card card;

int config(const char* key, const char* value) {
    const std::string name = key;
    if (name == "writable") {
        const int on = nbdkit_parse_bool(value);
        if (on < 0) {
            return -1;
        }
        card.writable = on != 0;
        variant_writable(card.writable);
        return 0;
    }
    if (name == "verify") {
        const int on = nbdkit_parse_bool(value);
        if (on < 0) {
            return -1;
        }
        if (on == 0) {
            nbdkit_error("verify=0 is not taken: a block counts as written only once it was read "
                         "back equal, so every write is verified");
            return -1;
        }
        return 0;
    }
    if (name == "wiring") {
        std::string error;
        if (!wiring_config(value, &error)) {
            nbdkit_error("%s", error.c_str());
            return -1;
        }
        variant_wiring(wiring_named());
        return 0;
    }
    if (name == "store") {
        if (!card.store_name.empty() || *value == '\0') {
            nbdkit_error("store= names one file, once");
            return -1;
        }
        // nbdkit's server goes on in "/" once it forked into the background: the store is named
        // from where nbdkit was started.
        char* absolute = nbdkit_absolute_path(value);
        if (absolute == nullptr) {
            return -1;
        }
        card.store_name = absolute;
        std::free(absolute);
        return 0;
    }
    std::string error;
    if (!variant_config(key, value, &error)) {
        nbdkit_error("%s", error.c_str());
        return -1;
    }
    return 0;
}

int config_complete() {
    std::string error;
    if (!variant_config_complete(&error)) {
        nbdkit_error("%s", error.c_str());
        return -1;
    }
    return 0;
}

// What the operator should know while the server goes on. nbdkit has errors and debug messages
// (shown only with -v); a notice goes where its messages go before it serves, standard error.
void tell_notice(const std::string& text) {
    std::fprintf(stderr, "nbdkit: %s: notice: %s\n", variant().name, text.c_str());
}

// Before nbdkit takes any connection: a server without a card does not start.
int get_ready() {
    std::string error;
    if (!variant_attach(&error) || !wiring_ready() || !serve_card(card, &error)) {
        nbdkit_error("%s", error.c_str());
        return -1;
    }
    const std::string notice = write_protection_notice(card);
    if (!notice.empty()) {
        tell_notice(notice);
    }
    return 0;
}

// In the process that serves: nbdkit forks after get_ready, into the background or under --run,
// and serves from the child. The store's lock is the child's from here on, and names it.
int after_fork() {
    // The lock holds whatever happens here; only the name in its file would be the parent's.
    std::string error;
    if (!serve_from_this_process(card, &error)) {
        nbdkit_error("%s", error.c_str());
    }
    return 0;
}

void unload() {
    stop_serving(card);
    wiring_done();
    std::string error;
    if (!variant_flush(&error)) {
        nbdkit_error("%s", error.c_str());
    }
    variant_detach();
}

void* open_connection(int) {
    return &card;
}

std::int64_t get_size(void*) {
    return static_cast<std::int64_t>(served_bytes(card));
}

// Without writable=1, read only, whatever the client asks. A card its CSD protects is offered
// writable all the same, so that each write is answered with the card's reason, EROFS.
int can_write(void*) {
    return card.writable ? 1 : 0;
}

// Flush, trim and zero with writable=1. Trim and zero both leave zeros: erased where whole erase
// units fit and the card's erased blocks read as zeros, written elsewhere.
int can_change(void*) {
    return card.writable ? 1 : 0;
}

// A zero is never faster than writing: the card's writes are read back either way.
int can_fast_zero(void*) {
    return 0;
}

int pread(void*, void* buffer, std::uint32_t count, std::uint64_t offset, std::uint32_t) {
    std::string error;
    const int status = read_served(card, static_cast<std::uint8_t*>(buffer), count, offset, &error);
    if (status != 0) {
        nbdkit_error("%s", error.c_str());
        nbdkit_set_error(status);
        return -1;
    }
    return 0;
}

// An errno and the reason in the log, as every write hook reports.
int failed(int status, const std::string& error) {
    nbdkit_error("%s", error.c_str());
    nbdkit_set_error(status);
    return -1;
}

// Forced unit access comes from nbdkit, as a flush after the write.
int pwrite(void*, const void* buffer, std::uint32_t count, std::uint64_t offset, std::uint32_t) {
    std::string error;
    const int status =
        write_served(card, static_cast<const std::uint8_t*>(buffer), count, offset, &error);
    return status != 0 ? failed(status, error) : 0;
}

int zero(void*, std::uint32_t count, std::uint64_t offset, std::uint32_t) {
    std::string error;
    const int status = zero_served(card, count, offset, &error);
    return status != 0 ? failed(status, error) : 0;
}

int trim(void*, std::uint32_t count, std::uint64_t offset, std::uint32_t) {
    std::string error;
    const int status = zero_served(card, count, offset, &error);
    return status != 0 ? failed(status, error) : 0;
}

int flush(void*, std::uint32_t) {
    std::string error;
    int status = flush_served(card, &error);
    if (status == 0 && !variant_flush(&error)) {
        status = EIO;
    }
    return status != 0 ? failed(status, error) : 0;
}

// Filled when nbdkit asks for it, after every static object of the plugin is made.
nbdkit_plugin* plugin_of_this_variant() {
    static nbdkit_plugin p{};
    p.name = variant().name;
    p.longname = variant().longname;
    p.version = MMCREAD_VERSION;
    p.description = variant().description;
    p.config = config;
    p.config_complete = config_complete;
    static const std::string help =
        std::string(variant().config_help) +
        "\nstore=NAME            every block read kept in NAME with NAME.map, as the console's "
        "image keeps them; blocks already there served from NAME; blocks written kept there too"
        "\nwritable=1            writes, zero, trim and flush taken: every block read back equal "
        "before it counts"
        "\nverify=1              the default and the only choice: verify=0 is refused";
    p.config_help = help.c_str();
    p.magic_config_key = variant().magic_config_key;
    p.get_ready = get_ready;
    p.after_fork = after_fork;
    p.unload = unload;
    p.open = open_connection;
    p.get_size = get_size;
    p.can_write = can_write;
    p.can_flush = can_change;
    p.can_trim = can_change;
    p.can_zero = can_change;
    p.can_fast_zero = can_fast_zero;
    p.pread = pread;
    p.pwrite = pwrite;
    p.zero = zero;
    p.trim = trim;
    p.flush = flush;
    return &p;
}

}  // namespace

NBDKIT_REGISTER_PLUGIN(*plugin_of_this_variant())
