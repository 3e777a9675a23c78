// Buffered byte input and output for the FLV reader and joiner: fixed buffers, so memory stays
// flat whatever the size of the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace flvgrab::flv {

// An I/O failure (not a format problem): open, read, write or close failed.
class IoError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Bytes of a source seen in place: `data` holds `size` bytes of the source.
struct ByteView {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// Random-access input of known size.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t Size() const = 0;
    // Reads up to `size` bytes at `offset`; fewer only at the end of the input.
    virtual std::size_t ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) = 0;
    // The bytes from `offset` on in place, at least `size` of them unless the input ends first;
    // valid until the next View. Skimming through views copies nothing. An empty view: the
    // source cannot show its bytes in place; use ReadAt.
    virtual ByteView View(std::uint64_t /*offset*/, std::size_t /*size*/) { return {}; }
    // The name used in messages (the path as the user gave it).
    virtual const std::string& Name() const = 0;
};

class MemorySource : public ByteSource {
  public:
    MemorySource(const std::uint8_t* data, std::size_t size, std::string name)
        : data_(data), size_(size), name_(std::move(name)) {}
    std::uint64_t Size() const override { return size_; }
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) override;
    ByteView View(std::uint64_t offset, std::size_t size) override;
    const std::string& Name() const override { return name_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::string name_;
};

class FileSource : public ByteSource {
  public:
    // Throws IoError when the file cannot be opened or is not a regular file.
    FileSource(const std::filesystem::path& path, std::string name);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::uint64_t Size() const override { return size_; }
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) override;
    // Maps a window of the file. A file that shrinks while it is mapped makes a read past its
    // new end raise SIGBUS; flvbind turns that into an error exit (see FlvJoin.h).
    ByteView View(std::uint64_t offset, std::size_t size) override;
    const std::string& Name() const override { return name_; }
    int Descriptor() const { return fd_; }

  private:
    void Unmap();

    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string name_;
    void* window_ = nullptr;  // the mapped window, if any
    std::uint64_t windowOffset_ = 0;
    std::size_t windowSize_ = 0;
};

// Sequential reading over a source through one fixed buffer, or through the source's views.
// Views suit skimming tag headers (nothing is copied, only the headers' pages are touched);
// a buffer suits copying.
class BufferedReader {
  public:
    enum class Mode { Buffer, View };
    // View falls back to a buffer when the source has no views.
    BufferedReader(ByteSource& source, std::size_t bufferSize, Mode mode = Mode::Buffer);

    ByteSource& Source() const { return source_; }
    std::uint64_t Position() const { return base_ + pos_; }
    std::uint64_t Remaining() const { return source_.Size() - Position(); }

    // Makes `count` bytes (at most the buffer size) available at Data(); false when the input
    // ends first.
    bool Ensure(std::size_t count);
    const std::uint8_t* Data() const { return data_ + pos_; }
    std::size_t Buffered() const { return end_ - pos_; }
    void Consume(std::size_t count) { pos_ += count; }

    // Moves on `count` bytes without reading them when they are not buffered.
    void Skip(std::uint64_t count);
    // Hands `count` bytes to `sink(data, size)` in pieces; false when the input ends first.
    template <class Sink>
    bool Stream(std::uint64_t count, Sink&& sink) {
        while (count > 0) {
            if (pos_ == end_ && !Fill()) return false;
            std::size_t piece = end_ - pos_;
            if (piece > count) piece = static_cast<std::size_t>(count);
            sink(Data(), piece);
            pos_ += piece;
            count -= piece;
        }
        return true;
    }

  private:
    bool Fill();  // refills an empty buffer; false at the end of the input
    bool ViewFrom(std::uint64_t offset, std::size_t count);

    ByteSource& source_;
    bool viewing_ = false;
    std::vector<std::uint8_t> buffer_;
    const std::uint8_t* data_ = nullptr;  // buffer_ or the current view
    std::size_t maxEnsure_ = 0;
    std::uint64_t base_ = 0;  // input offset of data_[0]
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// A file being written, through one fixed buffer. Throws IoError on failure.
class FileWriter {
  public:
    FileWriter(int fd, std::string name, std::size_t bufferSize);
    void Write(const std::uint8_t* data, std::size_t size);
    void Flush();
    std::uint64_t Position() const { return written_ + used_; }

  private:
    void WriteOut(const std::uint8_t* data, std::size_t size);

    int fd_;
    std::string name_;
    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;
    std::uint64_t written_ = 0;
};

// Big-endian helpers.
inline std::uint32_t ReadU24(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
inline std::uint32_t ReadU32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
inline void PutU24(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 16);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v);
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    PutU24(p + 1, v);
}

}  // namespace flvgrab::flv
