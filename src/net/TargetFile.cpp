/*
 * Opens a download's target in one of four ways, chosen by the streaming and keep flags. It also
 * writes at an offset and reads a range back, both through positional calls that are retried on
 * EINTR. Only the new-file case of known length sizes and reserves the file, and it undoes its own
 * creation when that fails.
 */
#include "net/TargetFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace flvgrab {

int OpenTarget(const std::filesystem::path& path, const TargetOpening& how, std::string& why) {
    const std::string& target = path.native();
    auto fail = [&](std::string what) {
        why = std::move(what);
        return -1;
    };
    int fd = -1;
    // A stream that continues: the file is cut to keptBytes, so the stream resumes right after
    // them. A 7000-byte file with keptBytes 5000 loses its last 2000 bytes.
    if (how.keep && how.streaming) {
        fd = open(target.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return fail("cannot open " + target + ": " + std::strerror(errno));
        if (ftruncate(fd, static_cast<off_t>(how.keptBytes)) != 0) {
            const int error = errno;
            close(fd);
            return fail("cannot cut " + target + " to its kept bytes: " + std::strerror(error));
        }
    } else if (how.streaming) {
        fd = open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return fail("cannot create " + target + ": " + std::strerror(errno));
    } else if (how.keep) {
        fd = open(target.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return fail("cannot open " + target + ": " + std::strerror(errno));
        struct stat info {};
        if (fstat(fd, &info) != 0 || info.st_size != how.length) {
            close(fd);
            return fail(target + " is not " + std::to_string(how.length) + " bytes long");
        }
    } else {
        // Checked before O_TRUNC changes anything, so that undo knows whether to remove the file
        // or only empty it.
        struct stat before {};
        const bool existed = stat(target.c_str(), &before) == 0;
        fd = open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return fail("cannot create " + target + ": " + std::strerror(errno));
        // Failures from here on take back what this start made.
        auto undo = [&](std::string what) {
            if (!existed) {
                unlink(target.c_str());
            } else if (ftruncate(fd, 0) != 0) {
                // Nothing more to do: the start fails either way.
            }
            close(fd);
            return fail(std::move(what));
        };
        // The whole length at once, so blocks can be written in any order; reserving the space
        // now turns a full disk into a failed start rather than a failure half-way.
        if (ftruncate(fd, static_cast<off_t>(how.length)) != 0)
            return undo("cannot make " + target + " " + std::to_string(how.length) +
                        " bytes long: " + std::strerror(errno));
        // posix_fallocate returns its error number instead of setting errno. EOPNOTSUPP and EINVAL
        // are let through, so file systems without reservation, and a length of 0 (which gives
        // EINVAL), still start with the size set by ftruncate.
        const int reserved = posix_fallocate(fd, 0, static_cast<off_t>(how.length));
        if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL)
            return undo("cannot reserve " + std::to_string(how.length) + " bytes for " + target +
                        ": " + std::strerror(reserved));
    }
    return fd;
}

// pwrite may write fewer bytes than asked, so the loop moves data, size and offset forward until
// everything is written. An interrupted call is tried again.
bool WriteAll(int fd, const char* data, std::int64_t size, std::int64_t offset) {
    while (size > 0) {
        const ssize_t written = pwrite(fd, data, static_cast<size_t>(size), offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= written;
        offset += written;
    }
    return true;
}

// A read of 0 bytes at the end of the file stops the loop early. A 100-byte file read from 90 for
// 20 bytes gets only 10, which gives nullopt.
std::optional<std::string> ReadAt(const std::filesystem::path& file, std::int64_t first,
                                  std::int64_t count) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(count), '\0');
    std::int64_t done = 0;
    while (done < count) {
        const ssize_t n = pread(fd, bytes.data() + done, static_cast<size_t>(count - done),
                                static_cast<off_t>(first + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    close(fd);
    if (done != count) return std::nullopt;
    return bytes;
}

}  // namespace flvgrab
