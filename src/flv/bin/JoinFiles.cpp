/*
 * Joins files into one output, FLV or MP4 depending on the output's extension. It rejects an empty
 * input list, a missing output name, an output that is a folder, and an output that is the same
 * file as an input. The chosen Joiner then plans all inputs before the temporary output is
 * created, writes, and flushes, and only then is the file committed. Any exception becomes the
 * result's message, and NotForMp4Error also sets notForMp4.
 */
#include "JoinFiles.h"

#include "TemporaryOutput.h"
#include "flv/FlvJoin.h"
#include "flv/JoinPlan.h"
#include "flv/Mp4Join.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace flvgrab::flvbind {

OutputFormat FormatOf(const std::filesystem::path& output) {
    // The comparison ignores case: "Clip.MP4" gives ".mp4" and so MP4, while "clip.mp4.flv" or a
    // name with no extension gives FLV.
    std::string extension = output.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".mp4" ? OutputFormat::kMp4 : OutputFormat::kFlv;
}

JoinResult JoinFiles(const std::filesystem::path& output,
                     const std::vector<std::filesystem::path>& inputs,
                     const std::vector<std::string>& inputNames) {
    JoinResult result;
    // Falls back to the path when fewer names than inputs are given.
    auto nameOf = [&](std::size_t i) {
        return i < inputNames.size() ? inputNames[i] : inputs[i].string();
    };
    if (inputs.empty()) {
        result.message = "no input files";
        return result;
    }
    if (output.empty() || output.filename().empty()) {
        result.message = "no output file name";
        return result;
    }

    // Never write over an input, whatever name it goes by.
    struct stat outStat {};
    // If the output cannot be stat'ed (for example when it does not exist yet), these checks are
    // skipped. Comparing device and inode also catches a hard link or a different spelling of the
    // same path.
    if (::stat(output.c_str(), &outStat) == 0) {
        if (S_ISDIR(outStat.st_mode)) {
            result.message = output.string() + ": is a folder";
            return result;
        }
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            struct stat inStat {};
            if (::stat(inputs[i].c_str(), &inStat) == 0 && inStat.st_dev == outStat.st_dev &&
                inStat.st_ino == outStat.st_ino) {
                result.message = output.string() + ": the output is also input " + nameOf(i) +
                                 "; it would be overwritten";
                return result;
            }
        }
    }

    // Captures by reference, so `inputs` and `nameOf` must outlive the joiner, which they do
    // within this call.
    flv::SourceOpener open = [&](std::size_t i) {
        return std::make_unique<flv::FileSource>(inputs[i], nameOf(i));
    };
    std::unique_ptr<flv::Joiner> joiner;
    if (FormatOf(output) == OutputFormat::kMp4) {
        joiner = std::make_unique<flv::Mp4Joiner>(inputs.size(), open);
    } else {
        joiner = std::make_unique<flv::FlvJoiner>(inputs.size(), open);
    }
    try {
        // Every input is checked before anything is created.
        joiner->Plan();
        // The temporary output exists only after Plan has succeeded. Flush precedes Commit so that
        // buffered bytes are written first, and any throw skips Commit.
        TemporaryOutput file(output);
        flv::FileWriter out(file.Descriptor(), output.string(), flv::join::kCopyBufferSize);
        joiner->Write(out);
        out.Flush();
        file.Commit();
        result.ok = true;
    } catch (const flv::NotForMp4Error& e) {
        result.notForMp4 = true;
        result.message = e.what();
    } catch (const std::exception& e) {
        result.message = e.what();
    }
    return result;
}

}  // namespace flvgrab::flvbind
