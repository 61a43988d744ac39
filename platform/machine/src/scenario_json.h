// Reading a scenario's JSON: numbers as JSON or text, objects read key by key that refuse the keys nobody
// asked for, every refusal with its JSON pointer. Shared by the scenario's section parsers.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "nrvmachine/scenario.h"

namespace nrvmachine::scenario_json {

using json = Json;

[[noreturn]] inline void fail(const std::string& path, const std::string& message) { throw ScenarioError(path, message); }

// Integers are JSON numbers or text ("0x1AED" or decimal), so masks and ids can be written as hardware
// documents write them.
inline uint64_t to_number(const json& v, const std::string& path, uint64_t min, uint64_t max) {
    uint64_t n = 0;
    if (v.is_number_unsigned()) {
        n = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        if (v.get<int64_t>() < 0) fail(path, "must not be negative");
        n = (uint64_t)v.get<int64_t>();
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        const std::string digits = hex ? s.substr(2) : s;
        if (digits.empty() || digits.size() > 20) fail(path, "is not a number: \"" + s + "\"");
        for (char c : digits) {
            if (!(hex ? std::isxdigit((unsigned char)c) : std::isdigit((unsigned char)c))) {
                fail(path, "is not a number: \"" + s + "\"");
            }
        }
        errno = 0;
        n = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
        if (errno == ERANGE) fail(path, "is out of range");
    } else {
        fail(path, "must be a number");
    }
    if (n < min || n > max) {
        fail(path, "must be between " + std::to_string(min) + " and " + std::to_string(max) + ", not " +
                       std::to_string(n));
    }
    return n;
}

// One JSON object read key by key; finish() refuses the keys nobody asked for.
class Obj {
public:
    Obj(const json& j, std::string path) : j_(j), path_(std::move(path)) {
        if (!j_.is_object()) fail(path_.empty() ? "/" : path_, "must be an object");
    }
    std::string at(const std::string& key) const { return path_ + "/" + key; }
    const json* get(const std::string& key) {
        seen_.insert(key);
        auto it = j_.find(key);
        return it == j_.end() ? nullptr : &*it;
    }
    const json& need(const std::string& key) {
        const json* v = get(key);
        if (!v) fail(at(key), "is required");
        return *v;
    }
    template <class T>
    bool num(const std::string& key, T* out, uint64_t min = 0, uint64_t max = UINT64_MAX) {
        const json* v = get(key);
        if (!v) return false;
        *out = (T)to_number(*v, at(key), min, std::min<uint64_t>(max, (uint64_t)std::numeric_limits<T>::max()));
        return true;
    }
    bool flag(const std::string& key, bool* out) {
        const json* v = get(key);
        if (!v) return false;
        if (!v->is_boolean()) fail(at(key), "must be true or false");
        *out = v->get<bool>();
        return true;
    }
    bool text(const std::string& key, std::string* out) {
        const json* v = get(key);
        if (!v) return false;
        if (!v->is_string()) fail(at(key), "must be text");
        *out = v->get<std::string>();
        return true;
    }
    // A key kept as given for a later part of the machine.
    void keep(const std::string& key, std::vector<std::pair<std::string, json>>* kept) {
        if (const json* v = get(key)) kept->emplace_back(at(key), *v);
    }
    void finish() const {
        for (auto it = j_.begin(); it != j_.end(); ++it) {
            if (!seen_.count(it.key())) fail(at(it.key()), "unknown key");
        }
    }

private:
    const json& j_;
    std::string path_;
    std::set<std::string> seen_;
};

inline const json& array_at(const json& v, const std::string& path) {
    if (!v.is_array()) fail(path, "must be an array");
    return v;
}

}  // namespace nrvmachine::scenario_json
