#include "flv/ByteIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace flvgrab::flv {

namespace {

std::string SystemMessage(int error) {
    return std::strerror(error);
}

}  // namespace

std::size_t MemorySource::ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    if (offset >= size_) return 0;
    std::size_t count = std::min<std::uint64_t>(size, size_ - offset);
    std::memcpy(out, data_ + offset, count);
    return count;
}

FileSource::FileSource(const std::filesystem::path& path, std::string name)
    : name_(std::move(name)) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw IoError(name_ + ": cannot open: " + SystemMessage(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        int error = errno;
        ::close(fd_);
        throw IoError(name_ + ": cannot read: " + SystemMessage(error));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw IoError(name_ + ": not a regular file");
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t FileSource::ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError(name_ + ": read error at byte " + std::to_string(offset + done) + ": " +
                          SystemMessage(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

BufferedReader::BufferedReader(ByteSource& source, std::size_t bufferSize)
    : source_(source), buffer_(std::max<std::size_t>(bufferSize, 64)) {}

bool BufferedReader::Fill() {
    base_ += end_;
    pos_ = end_ = 0;
    end_ = source_.ReadAt(base_, buffer_.data(), buffer_.size());
    return end_ > 0;
}

bool BufferedReader::Ensure(std::size_t count) {
    if (end_ - pos_ >= count) return true;
    if (count > buffer_.size()) return false;
    // Keep the unread tail, then top the buffer up behind it.
    std::size_t kept = end_ - pos_;
    std::memmove(buffer_.data(), buffer_.data() + pos_, kept);
    base_ += pos_;
    pos_ = 0;
    end_ = kept;
    while (end_ < count) {
        std::size_t n = source_.ReadAt(base_ + end_, buffer_.data() + end_, buffer_.size() - end_);
        if (n == 0) return false;
        end_ += n;
    }
    return true;
}

void BufferedReader::Skip(std::uint64_t count) {
    if (count <= end_ - pos_) {
        pos_ += static_cast<std::size_t>(count);
        return;
    }
    base_ = Position() + count;
    pos_ = end_ = 0;
}

FileWriter::FileWriter(int fd, std::string name, std::size_t bufferSize)
    : fd_(fd), name_(std::move(name)), buffer_(std::max<std::size_t>(bufferSize, 64)) {}

void FileWriter::Write(const std::uint8_t* data, std::size_t size) {
    if (used_ + size <= buffer_.size()) {
        std::memcpy(buffer_.data() + used_, data, size);
        used_ += size;
        return;
    }
    Flush();
    if (size >= buffer_.size()) {
        WriteOut(data, size);
    } else {
        std::memcpy(buffer_.data(), data, size);
        used_ = size;
    }
}

void FileWriter::Flush() {
    if (used_ == 0) return;
    WriteOut(buffer_.data(), used_);
    used_ = 0;
}

void FileWriter::WriteOut(const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd_, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError(name_ + ": write error: " + SystemMessage(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    written_ += size;
}

}  // namespace flvgrab::flv
