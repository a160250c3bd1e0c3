// Reads a URDF file whole, as UTF-8 text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "robot/errors.hpp"

namespace morvek::urdf {

// Asked when a signal interrupts a system call of the read (EINTR), and after every MiB read: true goes on
// (retrying an interrupted call), false gives the read up. It runs the caller's own signal handling; an
// empty one always goes on.
using SignalCheck = std::function<bool()>;

// A file's bytes in one block of memory of their own (an anonymous mapping). It grows by moving its pages to a
// larger mapping, never by copying them, so a stream read for long is not copied again and again while read.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&&) = delete;
    ~FileBytes();

    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }

    // Room for at least `capacity` bytes in all. Throws std::bad_alloc when there is no memory for it.
    void reserve(std::size_t capacity);
    // Where the next bytes go, and how many fit there.
    char* end() { return data_ + size_; }
    std::size_t room() const { return capacity_ - size_; }
    // Counts `count` bytes written at end().
    void grow(std::size_t count) { size_ += count; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The file's bytes, read at once and closed again. Fails with `Urdf`: the operating system's error text when
// the file cannot be opened or read (a directory included; "Interrupted system call" when `go_on` gave the
// read up), "stream did not contain valid UTF-8" when the bytes are not UTF-8. A regular file is read into one
// block of its size; a FIFO or pipe is read to its end into a block that doubles as it fills. A FIFO's open
// blocks until a writer appears. Running out of memory throws std::bad_alloc.
Result<FileBytes> read_urdf_file(const std::filesystem::path& path, const SignalCheck& go_on = {});

}  // namespace morvek::urdf
