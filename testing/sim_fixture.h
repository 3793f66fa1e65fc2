// A fresh simulated card on the port for each test, with its decoded trace collected.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/port_sim.h"
#include "sim/sim_card.h"
#include "sim/trace.h"
#include "testing/fake_wire.h"
#include "testing/pattern.h"

namespace harness {

constexpr std::uint32_t SIM_BLOCKS = 64;

class sim_card_test : public ::testing::Test {
  protected:
    // The system's host never changes DI together with a rising clock edge.
    ~sim_card_test() override {
        port_sim_attach(nullptr);
        if (port) {
            EXPECT_EQ(port->setup_violations(), 0u) << "DI changed with a rising clock edge";
        }
    }

    // These tests count the bytes on the wire: the card answers at once (NCR 0, the token at once,
    // ready at the first try) unless the options name other timing.
    void insert(const mmcsim::card_options& options = {},
                std::vector<std::uint8_t> bytes = pattern_bytes(SIM_BLOCKS)) {
        content = bytes;
        port = std::make_unique<mmcsim::simulated_port>(
            mmcsim::card_image::from_bytes(std::move(bytes)),
            mmcsim::with_timing(options, mmcsim::IMMEDIATE_TIMING));
        port->set_trace([this](const mmcsim::trace_event& e) { trace.push_back(e); });
        port_sim_attach(port.get());
    }

    // The wire from trace index from on, as fake::wire_text writes it.
    std::string wire(std::size_t from = 0) const {
        std::vector<fake::wire_item> items;
        for (std::size_t i = from; i < trace.size(); ++i) {
            const mmcsim::trace_event& e = trace[i];
            if (e.what == mmcsim::trace_event::kind::chip_select) {
                items.push_back({true, e.level, 0, 0});
            } else if (e.what == mmcsim::trace_event::kind::byte) {
                items.push_back({false, 0, e.mosi, e.miso});
            }
        }
        return fake::wire_text(items);
    }

    std::size_t bytes_since(std::size_t from) const {
        std::size_t n = 0;
        for (std::size_t i = from; i < trace.size(); ++i) {
            n += trace[i].what == mmcsim::trace_event::kind::byte;
        }
        return n;
    }

    // The commands the card decoded, in order, as "CMD17 0x00000200 -> 0x00".
    std::vector<std::string> commands(std::size_t from = 0) const {
        std::vector<std::string> result;
        for (std::size_t i = from; i < trace.size(); ++i) {
            const mmcsim::trace_event& e = trace[i];
            if (e.what == mmcsim::trace_event::kind::command) {
                char buf[64];
                if (e.answer < 0) {
                    std::snprintf(buf, sizeof buf, "CMD%d 0x%08X -> none", e.index, e.argument);
                } else {
                    std::snprintf(buf, sizeof buf, "CMD%d 0x%08X -> 0x%02X", e.index, e.argument,
                                  e.answer);
                }
                result.emplace_back(buf);
            }
        }
        return result;
    }

    // The commands the card decoded, as the trace names them:
    // "CMD17 READ_SINGLE_BLOCK arg 0x00000200 -> R1 0x00".
    std::vector<std::string> named_commands(std::size_t from = 0) const {
        std::vector<std::string> result;
        for (std::size_t i = from; i < trace.size(); ++i) {
            if (trace[i].what == mmcsim::trace_event::kind::command) {
                result.push_back(mmcsim::describe(trace[i]));
            }
        }
        return result;
    }

    std::vector<std::uint8_t> block(std::uint32_t n) const {
        return std::vector<std::uint8_t>(content.begin() + n * 512,
                                         content.begin() + (n + 1) * 512);
    }

    std::unique_ptr<mmcsim::simulated_port> port;
    std::vector<mmcsim::trace_event> trace;
    std::vector<std::uint8_t> content;
};

}  // namespace harness
