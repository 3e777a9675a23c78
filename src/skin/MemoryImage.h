// Loads a DLL image of the PE format (PE32 for i386, PE32+ for x86-64) straight from memory,
// without the platform's loader and without writing it to disk. Imports are resolved through a
// table the caller supplies; code runs only when the image's machine is the host's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace flvgrab {

// Stands in for LoadLibraryA, GetProcAddress and FreeLibrary: the host's own table of functions.
// An empty member resolves nothing.
struct ImportResolver {
    // A handle for the named library, or nullptr when there is no such library.
    std::function<void*(std::string_view library)> loadLibrary;
    // An address for the function, or nullptr when it does not resolve.
    std::function<void*(void* library, std::string_view name)> byName;
    std::function<void*(void* library, std::uint16_t ordinal)> byOrdinal;
    // Gives back a handle that loadLibrary answered.
    std::function<void(void* library)> freeLibrary;
};

struct LoadOptions {
    // False: the image's code is never run, not even on a host of its machine.
    bool callEntryPoint = true;
};

// Signature of an x86-64 image's entry point (DllMain): Windows x64 calling convention.
#if defined(__x86_64__)
using ImageEntryPoint = int(__attribute__((ms_abi)) *)(void* base, std::uint32_t reason,
                                                       void* reserved);
#endif

// The record of one loaded image.
class MemoryImage {
  public:
    MemoryImage(const MemoryImage&) = delete;
    MemoryImage& operator=(const MemoryImage&) = delete;

    std::uint8_t* base() const { return base_; }
    std::size_t size() const { return sizeOfImage_; }
    // The NT headers inside the mapped copy of the headers.
    const std::uint8_t* headers() const { return headers_; }
    std::uint16_t machine() const { return machine_; }
    bool isPe32Plus() const { return pe32Plus_; }
    // True when the image's code can run on this host (an x86-64 image on an x86-64 host).
    bool runsOnHost() const;
    // True once the entry point has answered success for process attach.
    bool initialized() const { return initialized_; }
    const std::vector<void*>& libraries() const { return libraries_; }
    // True when [rva, rva + length) lies inside the image on pages that can be read.
    bool readable(std::uint64_t rva, std::uint64_t length) const;

  private:
    MemoryImage() = default;
    friend struct MemoryImageLoader;
    friend void FreeMemoryImage(MemoryImage* image);
    friend void* FindMemoryExport(const MemoryImage* image, std::string_view name);

    std::uint8_t* base_ = nullptr;
    std::size_t mappedSize_ = 0;
    std::size_t sizeOfImage_ = 0;
    std::uint8_t* headers_ = nullptr;
    std::uint16_t machine_ = 0;
    bool pe32Plus_ = false;
    bool initialized_ = false;
    std::uint32_t entryPoint_ = 0;
    std::uint32_t exportRva_ = 0;
    std::uint32_t exportSize_ = 0;
    std::vector<void*> libraries_;
    std::vector<std::uint8_t> pageAccess_;  // per page: readable, executable, written
    // Set once the image's code may have run (its entry point, or an export handed out that the
    // host may call): from then on pages the loader never wrote may hold data.
    mutable bool codeMayHaveRun_ = false;
    ImportResolver resolver_;
};

// The loaded image, or nullptr when the image is not a PE image, its headers do not fit in it,
// the address space cannot be had, an import does not resolve or the entry point answers 0.
// A failed load leaves nothing behind: every library handle is given back, every page unmapped.
MemoryImage* LoadMemoryImage(std::string_view image, const ImportResolver& resolver = {},
                             const LoadOptions& options = {});

// Address of the export of exactly this name (letter case counts), or nullptr.
void* FindMemoryExport(const MemoryImage* image, std::string_view name);

// Runs the entry point for process detach when it ran for attach, gives back every library and
// unmaps the image. Nothing for nullptr.
void FreeMemoryImage(MemoryImage* image);

struct MemoryImageRelease {
    void operator()(MemoryImage* image) const { FreeMemoryImage(image); }
};
using MemoryImageHandle = std::unique_ptr<MemoryImage, MemoryImageRelease>;

}  // namespace flvgrab
