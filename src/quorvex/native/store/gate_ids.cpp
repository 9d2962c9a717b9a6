/*
 * Gives each gate-id string its numeric code through a map built once from the shared name table.
 * It also holds the small text helpers the store uses for ids: ASCII-only case mapping, the
 * default display name, and a UTF-8 well-formedness check.
 */
#include "gate_ids.hpp"

namespace quorvex::packed {

const std::array<std::string_view, kGateIdCount>& gate_name_table() { return kGateNames; }

const std::unordered_map<std::string_view, std::uint16_t>& gate_id_map() {
    // Built on the first call only, as a function-local static; the loop starts at code 1, so the
    // empty name of code 0 is never a key.
    static const std::unordered_map<std::string_view, std::uint16_t> map = [] {
        std::unordered_map<std::string_view, std::uint16_t> m;
        const auto& table = gate_name_table();
        for (std::uint16_t code = 1; code < kGateIdCount; ++code) m.emplace(table[code], code);
        return m;
    }();
    return map;
}

std::uint16_t gate_code(std::string_view id) {
    const auto& map = gate_id_map();
    auto it = map.find(id);
    // An id missing from the table maps to 0, the custom code.
    return it == map.end() ? 0 : it->second;
}

void ascii_upper_in_place(std::string& text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
}

void ascii_lower_in_place(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

std::string default_display_name(std::string_view id) {
    // Any other id is only upper-cased, for example "cx" becomes "CX".
    if (id == "unitary") return "U";
    std::string name(id);
    ascii_upper_in_place(name);
    return name;
}

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // These bounds apply to the second byte only; narrowing them for E0, F0 and F4 refuses
        // overlong forms and code points above U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // A sequence cut short by the end of the text is refused; for example, "\xE2\x82" has i +
        // 3 > 2.
        if (i + len > n) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

}  // namespace quorvex::packed
