/*
 * Looks up a parameter id's name by binary search in a table generated from the header's id list,
 * its order checked at compile time.
 */
#include "params/IdName.h"

#include <algorithm>
#include <iterator>

namespace {

struct IdNameEntry {
    int id;
    const char* name;
};

constexpr IdNameEntry kNames[] = {
#define SONMARIX_PARAM_ID_ENTRY(name, value) {value, #name},
    SONMARIX_REGISTERED_PARAM_IDS(SONMARIX_PARAM_ID_ENTRY)
#undef SONMARIX_PARAM_ID_ENTRY
    {ID_IDCOUNT, "ID_IDCOUNT"},
};

constexpr bool ascending() {
    for (size_t i = 1; i < std::size(kNames); ++i) {
        // Equal neighbours fail too, so no id can appear twice.
        if (kNames[i - 1].id >= kNames[i].id) {
            return false;
        }
    }
    return true;
}
static_assert(ascending(), "the id name table is searched by halves and must stay in ascending order");

}  // namespace

const char* IdName(int id) {
    if (id == ID_NONE) {
        return "ID_NONE";
    }
    const auto* end = std::end(kNames);
    const auto* it = std::lower_bound(std::begin(kNames), end, id,
                                      [](const IdNameEntry& e, int value) { return e.id < value; });
    // An id of 463 lands on the entry for 524 and fails the comparison; 13937 gives end, which
    // must not be dereferenced.
    if (it != end && it->id == id) {
        return it->name;
    }
    return "Unknown ID";
}
