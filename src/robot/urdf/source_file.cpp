#include "robot/urdf/source_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "robot/urdf/utf8.hpp"

namespace morvek::urdf {
namespace {

EngineError os_error(int code) { return errors::Urdf{std::system_category().message(code)}; }

// Closes the descriptor on every path out of the read.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// A stream's first block; each one after it is twice as large as the one before.
constexpr std::size_t kFirstStreamBlock = std::size_t{1} << 20;
// The most one read() asks for, so that a signal's handler runs between reads.
constexpr std::size_t kMaxRead = std::size_t{1} << 20;
// A stream that never ends (/dev/zero, a pipe fed faster than it is read) is read without a pause for a
// signal to interrupt: the caller's signal handling is asked this often as well, so that it can give such a
// read up.
constexpr std::size_t kBytesBetweenChecks = std::size_t{1} << 20;
// A block this large is unmapped on a thread of its own (~FileBytes).
constexpr std::size_t kLargeBlock = std::size_t{256} << 20;

}  // namespace

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

FileBytes::~FileBytes() {
    if (data_ == nullptr) return;
    // Unmapping small pages takes about a tenth of a second a gigabyte: a block of 256 MiB or more (the one
    // that a stream given up by Ctrl-C leaves behind, say) is unmapped on a thread of its own, so that the
    // caller is not kept waiting for it.
    if (capacity_ >= kLargeBlock) {
        try {
            std::thread([data = data_, capacity = capacity_] { ::munmap(data, capacity); }).detach();
            return;
        } catch (...) {
            // No thread to be had: unmapped here instead.
        }
    }
    ::munmap(data_, capacity_);
}

void FileBytes::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    const std::size_t page = page_size();
    if (capacity > SIZE_MAX - page) throw std::bad_alloc();
    capacity = (capacity + page - 1) / page * page;
    void* block = data_ == nullptr
                      ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      // The kernel moves the pages to the larger mapping: nothing is copied.
                      : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (block == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(block);
    capacity_ = capacity;
}

Result<FileBytes> read_urdf_file(const std::filesystem::path& path, const SignalCheck& go_on) {
    // open() ends a path at its first NUL, so such a path would name another file than the one given.
    if (path.native().find('\0') != std::string::npos) return errors::Urdf{"the path contains a NUL character"};
    // A call that a signal interrupted is retried only when the caller's signal handling says so. `error`
    // keeps the call's errno, which that handling may overwrite.
    int error = 0;
    auto retry = [&] {
        error = errno;
        return error == EINTR && (!go_on || go_on());
    };
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && retry());
    if (fd < 0) return os_error(error);
    const Descriptor file(fd);

    // A regular file fits in one block of its size, with a byte to spare for the read that finds its end.
    std::size_t first_block = kFirstStreamBlock;
    struct stat status {};
    if (::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        first_block = static_cast<std::size_t>(status.st_size) + 1;
    }
    FileBytes bytes;
    std::size_t next_check = kBytesBetweenChecks;
    for (;;) {
        if (bytes.room() == 0) bytes.reserve(bytes.size() == 0 ? first_block : bytes.size() * 2);
        const ssize_t count = ::read(file.get(), bytes.end(), std::min(bytes.room(), kMaxRead));
        if (count < 0) {
            if (retry()) continue;
            return os_error(error);
        }
        if (count == 0) break;
        bytes.grow(static_cast<std::size_t>(count));
        if (bytes.size() >= next_check && go_on) {
            if (!go_on()) return os_error(EINTR);
            next_check = bytes.size() + kBytesBetweenChecks;
        }
    }
    if (!is_valid_utf8(bytes.view())) return errors::Urdf{"stream did not contain valid UTF-8"};
    return bytes;
}

}  // namespace morvek::urdf
