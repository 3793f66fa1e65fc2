// A value or the words for why there is none. The volume layer reports every fault this way and
// never throws.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace mmcvol {

template <typename T> class result {
  public:
    result(T value) : value_(std::move(value)) {}  // a value converts to a success
    static result failure(std::string error) {
        result failed;
        failed.error_ = std::move(error);
        return failed;
    }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    // Empty on success.
    const std::string& error() const { return error_; }

  private:
    result() = default;
    std::optional<T> value_;
    std::string error_;
};

}  // namespace mmcvol
