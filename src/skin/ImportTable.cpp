/*
 * Keeps host functions grouped by library and hands them to the image loader as an ImportResolver.
 * Add files each entry under the Library that library() finds or creates; find() matches library
 * names with ASCII case folding. Resolver() gives out Library addresses as handles, the name and
 * ordinal lookups cast them back, and openHandles_ counts handles given out minus those returned.
 */
#include "skin/ImportTable.h"

namespace flvgrab {
namespace {

// Only A–Z are folded to lower case, so "KERNEL32.DLL" matches "kernel32.dll", while other bytes
// must be equal.
bool SameLibrary(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

ImportTable::Library* ImportTable::find(std::string_view name) {
    for (Library& l : libraries_)
        if (SameLibrary(l.name, name)) return &l;
    return nullptr;
}

ImportTable::Library& ImportTable::library(std::string_view name) {
    if (Library* l = find(name)) return *l;
    // A new library starts with empty maps; pushing onto the deque leaves the addresses of earlier
    // Library records, which are the handles, where they were.
    libraries_.push_back(Library{std::string(name), {}, {}});
    return libraries_.back();
}

void ImportTable::Add(std::string_view library, std::string_view name, void* address) {
    // insert_or_assign lets a later Add replace the address given earlier for the same name.
    this->library(library).names.insert_or_assign(std::string(name), address);
}

void ImportTable::Add(std::string_view library, std::uint16_t ordinal, void* address) {
    this->library(library).ordinals.insert_or_assign(ordinal, address);
}

ImportResolver ImportTable::Resolver() {
    ImportResolver r;
    // An unknown library gives null, which the loader treats as a failed load, and no handle is
    // counted.
    r.loadLibrary = [this](std::string_view name) -> void* {
        Library* l = find(name);
        if (l) ++openHandles_;
        return l;
    };
    r.byName = [](void* handle, std::string_view name) -> void* {
        auto& names = static_cast<Library*>(handle)->names;
        auto it = names.find(name);
        return it == names.end() ? nullptr : it->second;
    };
    r.byOrdinal = [](void* handle, std::uint16_t ordinal) -> void* {
        auto& ordinals = static_cast<Library*>(handle)->ordinals;
        auto it = ordinals.find(ordinal);
        return it == ordinals.end() ? nullptr : it->second;
    };
    // The handle itself is ignored; each successful loadLibrary is balanced by one freeLibrary
    // call.
    r.freeLibrary = [this](void*) { --openHandles_; };
    return r;
}

}  // namespace flvgrab
