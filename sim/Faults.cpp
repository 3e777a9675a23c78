/*
 * Turns fault knobs, given as query-string pairs or as a manifest JSON object, into Faults fields.
 * Both ApplyFaults overloads pass each name and value as text to ApplyOne. ApplyOne matches the
 * name, parses the value as an integer, as seconds or as a flag, and stores it. Unknown names are
 * passed over, and a bad value for a known knob throws std::invalid_argument naming the knob.
 */
#include "Faults.h"

#include <charconv>
#include <stdexcept>

namespace flvgrab::sim {

namespace {

template <typename Int>
Int ParseInt(const std::string& name, const std::string& value) {
    Int out{};
    std::string_view v = value;
    // A "+" in a query string arrives as a space.
    if (!v.empty() && (v.front() == '+' || v.front() == ' ')) v.remove_prefix(1);
    // from_chars accepts neither a "+" nor a leading space, hence the strip above; for an unsigned
    // Int a minus is refused too, so rate=-5 throws.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // Rejects trailing text such as "10k", overflow of Int, and a value that was empty or a lone
    // "+".
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) {
        throw std::invalid_argument("bad value for " + name + ": " + value);
    }
    return out;
}

double ParseSeconds(const std::string& name, const std::string& value) {
    try {
        std::size_t used = 0;
        double d = std::stod(value, &used);
        // Keeps stall within one day; this throw and any from stod both land in the catch below,
        // so every failure carries the same message.
        if (used != value.size() || d < 0 || d > 86400) throw std::invalid_argument(name);
        return d;
    } catch (const std::exception&) {
        throw std::invalid_argument("bad value for " + name + ": " + value);
    }
}

bool ParseFlag(const std::string& name, const std::string& value) {
    // An empty value counts as on, so a bare "chunked" in a query enables the knob.
    if (value.empty() || value == "1" || value == "true" || value == "yes") return true;
    if (value == "0" || value == "false" || value == "no") return false;
    throw std::invalid_argument("bad value for " + name + ": " + value);
}

void ApplyOne(Faults& f, const std::string& name, const std::string& value) {
    if (name == "rate") {
        f.rate = ParseInt<std::uint64_t>(name, value);
    } else if (name == "latency_ms") {
        f.latencyMs = ParseInt<std::uint64_t>(name, value);
    } else if (name == "ignore_range") {
        f.ignoreRange = ParseFlag(name, value);
    } else if (name == "cut") {
        f.cutAfter = ParseInt<std::int64_t>(name, value);
        // Any negative value throws, so the default of -1 cannot be given explicitly.
        if (f.cutAfter < 0) throw std::invalid_argument("cut must not be negative");
    } else if (name == "fail_every") {
        f.failEvery = ParseInt<std::uint64_t>(name, value);
    } else if (name == "range_404") {
        f.range404 = ParseFlag(name, value);
    } else if (name == "no_length") {
        f.noLength = ParseFlag(name, value);
    } else if (name == "chunked") {
        f.chunked = ParseFlag(name, value);
    } else if (name == "wrong_length") {
        f.wrongLength = ParseInt<std::int64_t>(name, value);
    } else if (name == "stall") {
        f.stallSeconds = ParseSeconds(name, value);
    } else if (name == "stall_after") {
        f.stallAfter = ParseInt<std::uint64_t>(name, value);
    } else if (name == "cut_half") {
        f.cutHalf = ParseFlag(name, value);
    } else if (name == "slow_start") {
        f.slowStart = ParseInt<std::int64_t>(name, value);
        if (f.slowStart < 0) throw std::invalid_argument("slow_start must not be negative");
    } else if (name == "slow_rate") {
        f.slowRate = ParseInt<std::uint64_t>(name, value);
    } else if (name == "validators") {
        if (value != "both" && value != "etag" && value != "lm" && value != "none")
            throw std::invalid_argument("bad value for validators: " + value +
                                        " (both, etag, lm or none)");
        f.validators = value;
    }
}

}  // namespace

void ApplyFaults(Faults& faults, const std::multimap<std::string, std::string>& params) {
    // A multimap keeps equal keys in insertion order, so a knob given twice ends with its last
    // value.
    for (const auto& [name, value] : params) ApplyOne(faults, name, value);
}

void ApplyFaults(Faults& faults, const nlohmann::json& object) {
    if (!object.is_object()) throw std::invalid_argument("faults must be an object");
    for (const auto& [name, value] : object.items()) {
        if (value.is_boolean()) {
            ApplyOne(faults, name, value.get<bool>() ? "1" : "0");
        } else if (value.is_number_integer()) {
            ApplyOne(faults, name, std::to_string(value.get<std::int64_t>()));
        } else if (value.is_number()) {
            // Produces fixed-point text with six decimals: 1.5 becomes "1.500000", which stall
            // accepts but every integer knob rejects.
            ApplyOne(faults, name, std::to_string(value.get<double>()));
        } else if (value.is_string()) {
            ApplyOne(faults, name, value.get<std::string>());
        } else {
            // Arrays, objects and null throw even under names ApplyOne would ignore.
            throw std::invalid_argument("bad value for " + name);
        }
    }
}

}  // namespace flvgrab::sim
