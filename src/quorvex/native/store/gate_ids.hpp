// The 56-entry gate-id vocabulary: a record stores the position of its id in
// this table; code 0 means a custom id spelled out in the store's strings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvex::packed {

// The one list of gate ids, in code order from code 1: X(id, op) names the
// id (spelled as written, made a string by the macro) and what the dispatch
// runs for it (an enumerator of its Op). The name table, the codes below and
// the dispatch's table are all expanded from it, so they cannot fall out of
// step; stored records carry the codes, so an entry is only ever appended.
#define QUORVEX_GATE_IDS(X)                                                                                  \
    X(i, identity) X(x, x) X(y, y) X(z, z) X(h, h) X(s, s) X(s_dag, sdag) X(t, t) X(t_dag, tdag)             \
    X(sqrtx, sqrtx) X(sqrtx_dag, sqrtxdag) X(sqrty, sqrty) X(sqrty_dag, sqrtydag) X(p, phase)               \
    X(gp, gphase) X(gphase, gphase) X(global_phase, gphase) X(rx, rx) X(ry, ry) X(rz, rz) X(u, u)           \
    X(unitary, none) X(swap, swap) X(cx, x) X(cnot, x) X(cy, y) X(cz, z) X(ch, h) X(cs, s) X(ct, t)         \
    X(cp, phase) X(crx, rx) X(cry, ry) X(crz, rz) X(mcx, x) X(mcy, y) X(mcz, z) X(mch, h) X(mcs, s)         \
    X(mct, t) X(mcp, phase) X(mcrx, rx) X(mcry, ry) X(mcrz, rz) X(measure, measure) X(barrier, ordering)    \
    X(block, none) X(rxy, none) X(xyarb, none) X(x2p, none) X(x2m, none) X(y2p, none) X(y2m, none)          \
    X(b, ordering) X(rzz, rzz)

// gate_codes::cx and the like: the code of each id of the list.
namespace gate_codes {
enum : std::uint16_t {
    custom = 0,
#define QUORVEX_GATE_CODE(id, op) id,
    QUORVEX_GATE_IDS(QUORVEX_GATE_CODE)
#undef QUORVEX_GATE_CODE
    count
};
}  // namespace gate_codes

constexpr std::size_t kGateIdCount = gate_codes::count;

// Names by code; code 0, a custom id, has none of its own.
inline constexpr std::array<std::string_view, kGateIdCount> kGateNames = {
    "",
#define QUORVEX_GATE_NAME(id, op) #id,
    QUORVEX_GATE_IDS(QUORVEX_GATE_NAME)
#undef QUORVEX_GATE_NAME
};

constexpr bool gate_names_distinct_and_nonempty() {
    for (std::size_t a = 1; a < kGateIdCount; ++a) {
        if (kGateNames[a].empty()) return false;
        for (std::size_t b = a + 1; b < kGateIdCount; ++b) {
            if (kGateNames[a] == kGateNames[b]) return false;
        }
    }
    return true;
}

static_assert(kGateIdCount == 56, "a new id is appended at the end, and this count raised with it");
static_assert(gate_names_distinct_and_nonempty(), "every gate id has one code");
static_assert(kGateNames[gate_codes::unitary] == "unitary" && kGateNames[gate_codes::measure] == "measure" &&
                  kGateNames[gate_codes::rzz] == "rzz",
              "codes and names are expanded from the same list");
static_assert(gate_codes::i == 1 && gate_codes::unitary == 22 && gate_codes::measure == 45 && gate_codes::rzz == 55,
              "stored records carry these codes: an entry is never moved");

const std::array<std::string_view, kGateIdCount>& gate_name_table();
const std::unordered_map<std::string_view, std::uint16_t>& gate_id_map();

// Code of an id, byte for byte and case-sensitive; 0 when not in the table.
std::uint16_t gate_code(std::string_view id);

// "U" for "unitary", otherwise the id with a-z upper-cased.
std::string default_display_name(std::string_view id);

// ASCII-only case mapping; other bytes are left as they are so that UTF-8
// text is never damaged.
void ascii_upper_in_place(std::string& text);
void ascii_lower_in_place(std::string& text);

// Whether text is well-formed UTF-8 (what Python can decode back into str).
bool is_valid_utf8(std::string_view text);

}  // namespace quorvex::packed
