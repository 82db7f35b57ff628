#pragma once
// A list that is usually empty, in one pointer: what `std::vector<T>` offers
// the code that uses it, at 8 bytes instead of 24.
//
// A memory record carries lists that are empty for nearly every record
// (source ids, entities, version history). An empty list is a null pointer;
// a filled one owns a vector on the heap. Emptiness is all that is
// observable of an empty list, so a list emptied by its user may keep its
// vector or drop it alike. Iterators are plain pointers into the elements,
// valid as long as a vector's would be.
//
// A value type: copies are deep, moves steal. One object needs outside
// synchronisation exactly like the vector it stands for.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace qvz::compact_list {

template <class T>
class CompactList {
public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;
    using size_type = size_t;

    CompactList() noexcept = default;
    CompactList(std::vector<T> items) {
        if (!items.empty()) items_ = std::make_unique<std::vector<T>>(std::move(items));
    }
    CompactList(std::initializer_list<T> items) : CompactList(std::vector<T>(items)) {}
    CompactList(const CompactList& other) {
        if (other.items_ && !other.items_->empty()) items_ = std::make_unique<std::vector<T>>(*other.items_);
    }
    CompactList(CompactList&&) noexcept = default;
    CompactList& operator=(const CompactList& other) {
        if (this != &other) *this = CompactList(other);
        return *this;
    }
    CompactList& operator=(CompactList&&) noexcept = default;
    ~CompactList() = default;

    size_t size() const noexcept { return items_ ? items_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }

    T* data() noexcept { return items_ ? items_->data() : nullptr; }
    const T* data() const noexcept { return items_ ? items_->data() : nullptr; }
    T* begin() noexcept { return data(); }
    T* end() noexcept { return data() + size(); }
    const T* begin() const noexcept { return data(); }
    const T* end() const noexcept { return data() + size(); }
    const T* cbegin() const noexcept { return begin(); }
    const T* cend() const noexcept { return end(); }

    T& operator[](size_t i) noexcept { return (*items_)[i]; }
    const T& operator[](size_t i) const noexcept { return (*items_)[i]; }
    T& front() noexcept { return items_->front(); }
    const T& front() const noexcept { return items_->front(); }
    T& back() noexcept { return items_->back(); }
    const T& back() const noexcept { return items_->back(); }

    void push_back(const T& item) { edit().push_back(item); }
    void push_back(T&& item) { edit().push_back(std::move(item)); }
    template <class... A>
    T& emplace_back(A&&... args) {
        return edit().emplace_back(std::forward<A>(args)...);
    }
    // Removes the element at `pos` (a pointer of this list).
    T* erase(const T* pos) {
        const auto at = pos - data();
        auto& v = *items_;
        v.erase(v.begin() + at);
        return data() + at;
    }
    void clear() noexcept { items_.reset(); }

    // The vector itself, for the functions that change a list in place.
    std::vector<T>& edit() {
        if (!items_) items_ = std::make_unique<std::vector<T>>();
        return *items_;
    }
    // For the functions that take the standard vector.
    const std::vector<T>& vector() const noexcept { return items_ ? *items_ : empty_vector(); }
    operator const std::vector<T>&() const noexcept { return vector(); }

    friend bool operator==(const CompactList& a, const CompactList& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator==(const CompactList& a, const std::vector<T>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    static const std::vector<T>& empty_vector() noexcept {
        static const std::vector<T> none;
        return none;
    }

    std::unique_ptr<std::vector<T>> items_;
};

}  // namespace qvz::compact_list

namespace qvz {
using compact_list::CompactList;
}  // namespace qvz
