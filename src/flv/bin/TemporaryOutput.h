// flvbind writes its output under a temporary name beside the final one and renames it when the
// file is complete, so the final name appears only for a whole file (the merge window polls for
// it). A signal that ends flvbind removes the temporary file first.
#pragma once

#include <filesystem>
#include <string>

namespace flvgrab::flvbind {

class TemporaryOutput {
  public:
    // Creates ".NAME.flvbind-PID-N.part" in the output's folder. Throws flv::IoError.
    explicit TemporaryOutput(const std::filesystem::path& output);
    // Removes the temporary file unless it was committed.
    ~TemporaryOutput();
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;

    int Descriptor() const { return fd_; }
    // Closes the file and renames it to the output, replacing an existing file then. Throws
    // flv::IoError; the temporary file is still removed by the destructor.
    void Commit();

  private:
    std::filesystem::path output_;
    std::string temporary_;
    int fd_ = -1;
    bool committed_ = false;
};

// Makes SIGINT, SIGTERM and SIGHUP remove a temporary output that is being written before the
// process ends, and turns SIGBUS — an input file cut short while it is mapped for reading —
// into a message and exit status 1.
void RemoveTemporaryOutputOnSignals();

}  // namespace flvgrab::flvbind
