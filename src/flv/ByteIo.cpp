/*
 * Byte sources and sinks for FLV reading and writing, built on POSIX calls. MemorySource and
 * FileSource both offer ReadAt, which copies bytes, and View, which returns a direct pointer;
 * FileSource serves views by mapping a window of the file and replacing it when a request falls
 * outside. BufferedReader sits on a source and either walks its views or fills its own buffer, and
 * it keeps the buffer for good once a view fails. FileWriter gathers output in a fixed buffer and
 * writes only full buffers until Flush.
 */
#include "flv/ByteIo.h"

#include <fcntl.h>
#include <sys/mman.h>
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

// Big enough that mapping costs nothing next to reading, small enough to keep the resident
// size flat.
constexpr std::size_t kViewWindow = std::size_t{2} << 20;

}  // namespace

// Copies fewer bytes near the end and none at or past it.
std::size_t MemorySource::ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    if (offset >= size_) return 0;
    std::size_t count = std::min<std::uint64_t>(size, size_ - offset);
    std::memcpy(out, data_ + offset, count);
    return count;
}

// The size is ignored: the view always runs from offset to the end of the data, and it is empty
// when there is no data or the offset is past the end.
ByteView MemorySource::View(std::uint64_t offset, std::size_t) {
    if (data_ == nullptr || offset >= size_) return {};
    return {data_ + offset, static_cast<std::size_t>(size_ - offset)};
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
    // Only regular files are accepted, because the size taken from fstat bounds every read and
    // mapping.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw IoError(name_ + ": not a regular file");
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

// The window is unmapped before the descriptor is closed.
FileSource::~FileSource() {
    Unmap();
    if (fd_ >= 0) ::close(fd_);
}

void FileSource::Unmap() {
    if (window_ != nullptr) ::munmap(window_, windowSize_);
    window_ = nullptr;
    windowSize_ = 0;
}

ByteView FileSource::View(std::uint64_t offset, std::size_t size) {
    if (offset >= size_) return {};
    // want is the end of the requested range, counted as at least one byte and capped at the file
    // size.
    std::uint64_t want = std::min<std::uint64_t>(size_, offset + std::max<std::size_t>(size, 1));
    // The current window is kept whenever the whole requested range already lies inside it.
    if (window_ == nullptr || offset < windowOffset_ || want > windowOffset_ + windowSize_) {
        Unmap();
        static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        // mmap needs a page-aligned offset: with 4096-byte pages, offset 10000 maps from 8192, at
        // least kViewWindow long and cut at the end of the file.
        std::uint64_t start = offset - offset % page;
        std::uint64_t length = std::min<std::uint64_t>(
            std::max<std::uint64_t>(kViewWindow, want - start), size_ - start);
        void* mapped = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd_,
                              static_cast<off_t>(start));
        // The old window is already gone, so a failed mapping leaves no window and returns an
        // empty view; BufferedReader::ViewFrom takes that as the cue to switch to reading.
        if (mapped == MAP_FAILED) return {};
        window_ = mapped;
        windowOffset_ = start;
        windowSize_ = static_cast<std::size_t>(length);
    }
    std::size_t skip = static_cast<std::size_t>(offset - windowOffset_);
    // The view runs to the end of the window, which can be longer than requested.
    return {static_cast<const std::uint8_t*>(window_) + skip, windowSize_ - skip};
}

// Retries interrupted reads and gathers partial ones; at end of file it returns fewer bytes than
// asked, and any other error throws.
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

// A View(0, 0) probe decides the mode; the buffer of at least 64 bytes is allocated only when
// views are unavailable.
BufferedReader::BufferedReader(ByteSource& source, std::size_t bufferSize, Mode mode)
    : source_(source), maxEnsure_(std::max<std::size_t>(bufferSize, 64)) {
    viewing_ = mode == Mode::View && source_.View(0, 0).data != nullptr;
    if (!viewing_) buffer_.resize(maxEnsure_);
    data_ = buffer_.data();
}

// On failure, the buffer restarts empty at offset and is filled from there.
bool BufferedReader::ViewFrom(std::uint64_t offset, std::size_t count) {
    ByteView view = source_.View(offset, count);
    if (view.data == nullptr) {
        // The source stopped showing its bytes (mapping failed): go on through a buffer.
        viewing_ = false;
        buffer_.resize(maxEnsure_);
        data_ = buffer_.data();
        base_ = offset;
        pos_ = end_ = 0;
        return count == 0 ? Fill() : Ensure(count);
    }
    data_ = view.data;
    base_ = offset;
    pos_ = 0;
    end_ = view.size;
    // True when the view shows at least count bytes, or at least one byte when count is 0.
    return end_ >= std::max<std::size_t>(count, 1);
}

bool BufferedReader::Fill() {
    base_ += end_;
    pos_ = end_ = 0;
    // base_ moves past the whole current range, whether that is a view or a buffer.
    if (viewing_) return base_ < source_.Size() && ViewFrom(base_, 0);
    end_ = source_.ReadAt(base_, buffer_.data(), buffer_.size());
    return end_ > 0;
}

bool BufferedReader::Ensure(std::size_t count) {
    if (end_ - pos_ >= count) return true;
    // A request larger than the buffer can never be met, even in viewing mode.
    if (count > maxEnsure_) return false;
    if (viewing_) {
        if (Position() + count > source_.Size()) return false;
        return ViewFrom(Position(), count);
    }
    // Keep the unread tail, then top the buffer up behind it.
    std::size_t kept = end_ - pos_;
    // Example with a 64-byte buffer: pos 60, end 64 and Ensure(10) move the 4 unread bytes to the
    // front, add 60 to base_, then read until at least 10 bytes are present.
    std::memmove(buffer_.data(), buffer_.data() + pos_, kept);
    base_ += pos_;
    pos_ = 0;
    end_ = kept;
    while (end_ < count) {
        std::size_t n = source_.ReadAt(base_ + end_, buffer_.data() + end_, buffer_.size() - end_);
        // The source has ended; the bytes kept so far stay in the buffer.
        if (n == 0) return false;
        end_ += n;
    }
    return true;
}

void BufferedReader::Skip(std::uint64_t count) {
    // A skip inside the current range only moves pos_; a longer one drops the range, and the next
    // Ensure or Fill loads from the new base_.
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
    // Only whole buffers go out, so every write starts and ends on the same page boundaries:
    // a write that ends inside a page costs the file system a partial-page update.
    while (size > 0) {
        // Copies as much as fits in the free part of the buffer and flushes each time the buffer
        // becomes full.
        std::size_t piece = std::min(size, buffer_.size() - used_);
        std::memcpy(buffer_.data() + used_, data, piece);
        used_ += piece;
        data += piece;
        size -= piece;
        if (used_ == buffer_.size()) Flush();
    }
}

// Sends a partial buffer; it must be called at the end, or the last bytes never reach the
// descriptor.
void FileWriter::Flush() {
    if (used_ == 0) return;
    WriteOut(buffer_.data(), used_);
    used_ = 0;
}

// Retries interrupted writes and continues after partial ones; any other error throws, and
// written_ grows only after the whole block is out.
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
