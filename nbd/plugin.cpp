// The nbdkit plugin: the card as a read-only block device. nbdkit calls these hooks; the card's
// own work is in served_card, the port's settings in the variant (the hardware's port, or the
// simulated card's options).
#define NBDKIT_API_VERSION 2
// One card, one bus: every request waits for the one before it.
#define THREAD_MODEL NBDKIT_THREAD_MODEL_SERIALIZE_ALL_REQUESTS
#include <nbdkit-plugin.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "nbd/served_card.h"
#include "nbd/variant.h"

namespace {

served_card card;

int config(const char* key, const char* value) {
    if (std::string(key) == "store") {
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

// Before nbdkit takes any connection: a server without a card does not start.
int get_ready() {
    std::string error;
    if (!variant_attach(&error) || !serve_card(card, &error)) {
        nbdkit_error("%s", error.c_str());
        return -1;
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
    variant_detach();
}

void* open_connection(int) {
    return &card;
}

std::int64_t get_size(void*) {
    return static_cast<std::int64_t>(served_bytes(card));
}

// Read only, whatever the client asks.
int can_write(void*) {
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
        "image keeps them; blocks already there served from NAME";
    p.config_help = help.c_str();
    p.magic_config_key = variant().magic_config_key;
    p.get_ready = get_ready;
    p.after_fork = after_fork;
    p.unload = unload;
    p.open = open_connection;
    p.get_size = get_size;
    p.can_write = can_write;
    p.pread = pread;
    return &p;
}

}  // namespace

NBDKIT_REGISTER_PLUGIN(*plugin_of_this_variant())
