#pragma once

#include <utility>

namespace tavrel::platform {

// The one owner of a system handle (a descriptor, a socket, a HANDLE, a registry key, memory the
// system handed out). Which value means "nothing owned" and how a handle is given back differ
// between kinds of handle, so both belong to the type:
//
//   struct Traits {
//       using value_type = ...;                 // the handle as the system gives it
//       static value_type invalid() noexcept;   // the value that owns nothing
//       static void close(value_type) noexcept; // called once for every valid value
//   };
//
// A handle closes exactly once: when its owner goes away, is reset, or is overwritten by a move.
template <class Traits>
class UniqueHandle {
  public:
    using value_type = typename Traits::value_type;
    using Native = value_type;

    UniqueHandle() noexcept = default;
    explicit UniqueHandle(value_type value) noexcept : value_(value) {}
    UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    [[nodiscard]] bool valid() const noexcept { return value_ != Traits::invalid(); }
    [[nodiscard]] value_type get() const noexcept { return value_; }
    [[nodiscard]] value_type native() const noexcept { return value_; }

    // Hands the handle to the caller, who must close it; this owner is empty afterwards.
    [[nodiscard]] value_type release() noexcept { return std::exchange(value_, Traits::invalid()); }

    // Closes the handle owned so far (if any) and owns `value` instead.
    void reset(value_type value = Traits::invalid()) noexcept {
        const value_type previous = std::exchange(value_, value);
        if (previous != Traits::invalid() && previous != value) {
            Traits::close(previous);
        }
    }
    void close() noexcept { reset(); }

    // For calls that hand a new handle back through a pointer (RegCreateKeyExW and the like):
    // closes what is owned, then lets the call fill in the new handle.
    [[nodiscard]] value_type* replace() noexcept {
        reset();
        return &value_;
    }

  private:
    value_type value_ = Traits::invalid();
};

}  // namespace tavrel::platform
