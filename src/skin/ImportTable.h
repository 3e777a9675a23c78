// The host's own table of functions that an image may import, standing in for the libraries
// LoadLibraryA would find. Library names match without regard to ASCII letter case, as on
// Windows; function names match exactly.
#pragma once

#include "skin/MemoryImage.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

namespace flvgrab {

class ImportTable {
  public:
    void Add(std::string_view library, std::string_view name, void* address);
    void Add(std::string_view library, std::uint16_t ordinal, void* address);

    // Any function, whatever its calling convention.
    template <class F>
    requires std::is_function_v<F>
    void Add(std::string_view library, std::string_view name, F* function) {
        Add(library, name, reinterpret_cast<void*>(function));
    }
    template <class F>
    requires std::is_function_v<F>
    void Add(std::string_view library, std::uint16_t ordinal, F* function) {
        Add(library, ordinal, reinterpret_cast<void*>(function));
    }

    // A resolver over this table. The table must outlive every image loaded with it.
    ImportResolver Resolver();

    // Library handles given out and not yet given back.
    int openHandles() const { return openHandles_; }

  private:
    struct Library {
        std::string name;
        std::map<std::string, void*, std::less<>> names;
        std::map<std::uint16_t, void*> ordinals;
    };
    Library& library(std::string_view name);
    Library* find(std::string_view name);

    std::deque<Library> libraries_;  // a deque keeps the addresses that serve as handles
    int openHandles_ = 0;
};

}  // namespace flvgrab
