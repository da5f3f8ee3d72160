// The records of kfile_worker and of the tests that judge its files: key, version, bytes that
// follow from both, and a checksum over all of it, so that a torn record, a mixture of two
// versions or another key's record shows.
#pragma once

#include <cstdint>
#include <string>

inline void worker_put(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline uint32_t worker_get(const std::string& in, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(in[at + static_cast<size_t>(i)]);
    return v;
}

inline uint32_t worker_sum(const std::string& bytes, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(bytes[i]);
        h *= 16777619u;
    }
    return h;
}

inline std::string worker_record(int32_t key, int32_t version, int32_t length) {
    std::string r;
    worker_put(r, static_cast<uint32_t>(key));
    worker_put(r, static_cast<uint32_t>(version));
    for (int32_t i = 0; i < length; ++i) r.push_back(static_cast<char>((key * 31 + version * 7 + i) & 0xFF));
    worker_put(r, worker_sum(r, r.size()));
    return r;
}

inline int32_t worker_record_key(const std::string& r) { return r.size() >= 4 ? static_cast<int32_t>(worker_get(r, 0)) : 0; }
inline int32_t worker_record_version(const std::string& r) { return r.size() >= 8 ? static_cast<int32_t>(worker_get(r, 4)) : 0; }

// Empty for a record as worker_record makes them, else what is wrong with it.
inline std::string worker_record_fault(const std::string& r) {
    if (r.size() < 12) return "too short (" + std::to_string(r.size()) + " bytes)";
    if (worker_get(r, r.size() - 4) != worker_sum(r, r.size() - 4)) return "torn or mixed (its checksum does not hold)";
    const int32_t length = static_cast<int32_t>(r.size()) - 12;
    if (r != worker_record(worker_record_key(r), worker_record_version(r), length)) return "not as written";
    return "";
}
