// An in-memory output stream for code that prints to a FILE*.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace harness {

class captured_output {
  public:
    captured_output() : stream_(open_memstream(&buffer_, &size_)) {}
    captured_output(const captured_output&) = delete;
    captured_output& operator=(const captured_output&) = delete;
    ~captured_output() {
        std::fclose(stream_);
        std::free(buffer_);
    }

    std::FILE* stream() const { return stream_; }
    std::string text() {
        std::fflush(stream_);
        return std::string(buffer_, size_);
    }

  private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_;
};

}  // namespace harness
