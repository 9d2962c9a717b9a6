// Which table of loops the entry points forward to: the widest vector width
// the processor runs, or the one QUORVEX_SIMD names.
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "table.hpp"
#include "tuner.hpp"

namespace quorvex::kernels {
namespace {

struct Lanes {
    const char* name;
    const KernelTable& (*table)();
    bool supported;
};

// Narrowest first; the last supported one is the default.
const Lanes* lanes_list(std::size_t& count) {
#if defined(__x86_64__)
    static const Lanes list[] = {
        {"sse", lanes_sse, true},
        {"avx2", lanes_avx2, __builtin_cpu_supports("avx2") != 0},
        {"avx512", lanes_avx512, __builtin_cpu_supports("avx512f") != 0},
    };
#else
    static const Lanes list[] = {{"sse", lanes_sse, true}};
#endif
    count = sizeof list / sizeof list[0];
    return list;
}

const KernelTable& choose_table() {
    std::size_t count = 0;
    const Lanes* list = lanes_list(count);
    const char* wanted = std::getenv("QUORVEX_SIMD");
    if (wanted == nullptr || *wanted == '\0') {
        const Lanes* best = list;
        for (std::size_t i = 0; i < count; ++i)
            if (list[i].supported) best = list + i;
        return best->table();
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(list[i].name, wanted) != 0) continue;
        if (!list[i].supported)
            throw std::runtime_error(std::string("QUORVEX_SIMD=") + wanted +
                                     " is not supported by this processor (supported: " +
                                     supported_lanes() + ")");
        return list[i].table();
    }
    throw std::runtime_error(std::string("QUORVEX_SIMD must be one of sse, avx2, avx512, not '") +
                             wanted + "'");
}

}  // namespace

const char* supported_lanes() {
    static const std::string names = [] {
        std::size_t count = 0;
        const Lanes* list = lanes_list(count);
        std::string out;
        for (std::size_t i = 0; i < count; ++i)
            if (list[i].supported) out += (out.empty() ? "" : ",") + std::string(list[i].name);
        return out;
    }();
    return names.c_str();
}

const KernelTable& kernel_table() {
    // A malformed QUORVEX_WALK fails here too, when the module loads.
    static const KernelTable& table = (tuning::forced_walk(), choose_table());
    return table;
}

}  // namespace quorvex::kernels
