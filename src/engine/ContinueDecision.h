// Whether a transfer continues the partial work an earlier run left ("NAME.part" and its control
// record) or starts over: the first request that asks only for what is missing, and the
// decision once the server has answered, with a look at the server's bytes when it names no
// validator. The rules are in engine/FileTransfer.h.
#pragma once

#include "net/OpenedFile.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace flvgrab {

// The partial work of one target.
struct PartialWork {
    std::string address;
    ByteWindow window;  // only these bytes of the remote file are the target's
    std::filesystem::path part;
    std::filesystem::path record;
    bool wanted = true;  // false: always start over
    // For the request that compares bytes when the server names no validator.
    RequestLimits probeLimits;
};

struct ContinuePlan {
    bool keep = false;
    std::vector<bool> whole;
    bool stream = false;    // the file was started as a stream and goes on as one
    std::int64_t kept = 0;  // ... from this byte, the bytes before it kept
};

// The first request of a transfer that continues: the first run of missing blocks, with the
// record's validator as If-Range, so nothing on disk comes again. The whole file when there is
// nothing to continue (what is there is then judged by DecideContinue).
FirstRequest ContinueRequest(const PartialWork& work);

// Whether the partial work on disk can be continued against the server's file as it is now.
// `length`: the server's, kUnknownLength when it gives none. Why it cannot goes to `notices`.
ContinuePlan DecideContinue(const PartialWork& work, const RemoteFile& remote, std::int64_t length,
                            std::vector<std::string>& notices);

}  // namespace flvgrab
