// What write and verify show alike: the card named as the operator knows it, and a progress line
// with the time left, as image shows it (rewritten in place on a terminal, a line a percent to a
// file or a pipe).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "card/card_info.h"

// "Card: SD v2, 1000 blocks (0.5 MiB), product "SD01G", serial 0x12345678, CID 0353...".
void print_card_named(std::FILE* out, const card_info& card);

class progress_line {
  public:
    progress_line(std::FILE* out, const char* doing, std::uint64_t total);
    // done of total blocks, done_in_run of them in this run (for the rate).
    void show(std::uint64_t done, std::uint64_t done_in_run, bool force = false);
    // Ends a progress line that waits for its line end, before any other line.
    void end_line();
    double seconds() const;

  private:
    std::FILE* out_;
    const char* doing_;
    std::uint64_t total_;
    bool terminal_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
    int last_percent_ = -1;
    std::uint64_t last_done_ = UINT64_MAX;
    bool shown_ = false;
};
