// The bytes of one segment (or of the byte range the page asked for) as a QIODevice for the
// browser engine's request job, fed by a StreamFetch. The engine reads it on a thread of its
// own; the fetch fills it on another; the window's thread makes, stops and deletes it.
#pragma once

#include "net/StreamFetch.h"

#include <QIODevice>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace flvgrab::app {

class SegmentDevice : public QIODevice {
    Q_OBJECT
  public:
    SegmentDevice(std::string address, std::int64_t first, std::optional<std::int64_t> last,
                  const StreamTuning& tuning);
    // Starts the fetch; connect to headKnown first.
    void Start();
    // Stops the fetch and waits for its thread.
    ~SegmentDevice() override;

    // The window closed: the transfer ends now, and reading fails from here on.
    void Stop();

    // What the engine needs to answer a ranged request itself: the whole file's length, and a
    // "seek" to the first byte this device holds.
    bool isSequential() const override;
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;
    qint64 bytesAvailable() const override;

  signals:
    // Emitted once, from the fetch's thread: true when the answer's length is known and bytes
    // follow, false when the fetch failed or was stopped before that.
    void headKnown(bool ok);

  protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

  private:
    void Take(const char* data, std::size_t size);

    std::string address_;
    std::int64_t first_ = 0;
    std::optional<std::int64_t> last_;
    StreamTuning tuning_;

    // Bytes held before the fetch is paused, and the level at which it goes on.
    static constexpr std::size_t kHighWater = 4 * 1024 * 1024;
    static constexpr std::size_t kLowWater = 1024 * 1024;

    mutable std::mutex mutex_;
    std::deque<std::string> chunks_;
    std::size_t frontTaken_ = 0;  // bytes of chunks_.front() already read
    std::size_t held_ = 0;        // bytes in chunks_ not yet read
    bool headSeen_ = false;
    StreamHead head_;
    bool ended_ = false;
    bool failed_ = false;
    bool paused_ = false;
    std::unique_ptr<StreamFetch> fetch_;  // set under mutex_ before the fetch's first callback
};

}  // namespace flvgrab::app
