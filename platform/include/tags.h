// Tag lists: runs of (tag, value) pairs closed by TAG_DONE, the form in which the
// platform's operations take their optional arguments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

using Tag = uint32_t;

// Values are pointer-sized, since a 64-bit pointer does not fit a 32-bit word.
struct TagItem {
    Tag ti_Tag;
    uintptr_t ti_Data;
};

constexpr Tag TAG_DONE = 0;

namespace tags {

template <class T>
constexpr uintptr_t toData(T value) {
    if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
        return reinterpret_cast<uintptr_t>(value);
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<uintptr_t>(value);
    } else {
        static_assert(std::is_integral_v<T>, "a tag value is an integer or a pointer");
        return static_cast<uintptr_t>(value);
    }
}

// Packs (tag, value, tag, value, ..., TAG_DONE) into an array of TagItems.
// The closing TAG_DONE gets the value 0.
template <class... A>
constexpr auto make(A... args) {
    static_assert(sizeof...(A) % 2 == 1, "a tag list is (tag, value) pairs closed by TAG_DONE");
    constexpr std::size_t count = (sizeof...(A) + 1) / 2;
    const uintptr_t flat[sizeof...(A) + 1] = {toData(args)..., 0};
    std::array<TagItem, count> list{};
    for (std::size_t i = 0; i < count; ++i) {
        list[i] = TagItem{static_cast<Tag>(flat[2 * i]), flat[2 * i + 1]};
    }
    // A list that is not closed by TAG_DONE is closed here all the same, so a reader
    // can never run past its end.
    list[count - 1] = TagItem{TAG_DONE, 0};
    return list;
}

// The first item with this tag, or null. A null list holds no tags.
inline const TagItem* find(const TagItem* list, Tag tag) {
    for (const TagItem* item = list; item && item->ti_Tag != TAG_DONE; ++item) {
        if (item->ti_Tag == tag) return item;
    }
    return nullptr;
}

// The value of the first item with this tag; an absent tag means the default.
inline uintptr_t value(const TagItem* list, Tag tag, uintptr_t fallback) {
    const TagItem* item = find(list, tag);
    return item ? item->ti_Data : fallback;
}

// Calls fn(tag, value) for every item, in order.
template <class F>
void forEach(const TagItem* list, F&& fn) {
    for (const TagItem* item = list; item && item->ti_Tag != TAG_DONE; ++item) {
        fn(item->ti_Tag, item->ti_Data);
    }
}

}  // namespace tags
