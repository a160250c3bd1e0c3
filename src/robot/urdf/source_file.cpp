#include "robot/urdf/source_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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

}  // namespace

Result<std::string> read_urdf_file(const std::filesystem::path& path, const SignalCheck& go_on) {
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

    std::string bytes;
    struct stat status {};
    if (::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(status.st_size));
    }
    char chunk[65536];
    // A stream that never ends (/dev/zero, a pipe fed faster than it is read) is read without a pause for a
    // signal to interrupt: the caller's signal handling is asked every few MiB as well, so that it can give
    // such a read up.
    constexpr std::size_t kBytesBetweenChecks = std::size_t{4} << 20;
    std::size_t next_check = kBytesBetweenChecks;
    for (;;) {
        const ssize_t count = ::read(file.get(), chunk, sizeof chunk);
        if (count < 0) {
            if (retry()) continue;
            return os_error(error);
        }
        if (count == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(count));
        if (bytes.size() >= next_check && go_on) {
            if (!go_on()) return os_error(EINTR);
            next_check = bytes.size() + kBytesBetweenChecks;
        }
    }
    if (!is_valid_utf8(bytes)) return errors::Urdf{"stream did not contain valid UTF-8"};
    return bytes;
}

}  // namespace morvek::urdf
