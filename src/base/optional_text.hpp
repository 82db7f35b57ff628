#pragma once
// An optional text in one pointer: what `std::optional<std::string>` offers
// the code that uses it, at 8 bytes instead of 40.
//
// A memory record carries several texts that are absent for nearly every
// record (source, session, user, event, preview labels). Inline optionals
// spend 40 bytes on each whether set or not, which at hundreds of thousands
// of records is most of the record. Here an absent text is a null pointer
// and a present one owns its own heap string, so reads and writes through
// `*` and `->` see a plain `std::string` as before.
//
// A value type: copies are deep, moves steal. No internal sharing, so one
// object needs outside synchronisation exactly like the optional it stands
// for.
#include <compare>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qvz::optional_text {

class OptionalText {
public:
    OptionalText() noexcept = default;
    OptionalText(std::nullopt_t) noexcept {}
    OptionalText(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {}
    OptionalText(const char* text) : text_(std::make_unique<std::string>(text)) {}
    explicit OptionalText(std::string_view text) : text_(std::make_unique<std::string>(text)) {}
    OptionalText(const std::optional<std::string>& text) {
        if (text) text_ = std::make_unique<std::string>(*text);
    }
    OptionalText(std::optional<std::string>&& text) {
        if (text) text_ = std::make_unique<std::string>(std::move(*text));
    }
    OptionalText(const OptionalText& other) {
        if (other.text_) text_ = std::make_unique<std::string>(*other.text_);
    }
    OptionalText(OptionalText&&) noexcept = default;
    OptionalText& operator=(const OptionalText& other) {
        if (this != &other) {
            if (!other.text_)
                text_.reset();
            else if (text_)
                *text_ = *other.text_;
            else
                text_ = std::make_unique<std::string>(*other.text_);
        }
        return *this;
    }
    OptionalText& operator=(OptionalText&&) noexcept = default;
    ~OptionalText() = default;

    bool has_value() const noexcept { return text_ != nullptr; }
    explicit operator bool() const noexcept { return text_ != nullptr; }

    // Like the optional's: undefined when absent.
    std::string& operator*() & noexcept { return *text_; }
    const std::string& operator*() const& noexcept { return *text_; }
    std::string&& operator*() && noexcept { return std::move(*text_); }
    std::string* operator->() noexcept { return text_.get(); }
    const std::string* operator->() const noexcept { return text_.get(); }

    std::string& value() & { return *checked(); }
    const std::string& value() const& { return *checked(); }
    std::string&& value() && { return std::move(*checked()); }

    template <class U>
    std::string value_or(U&& fallback) const& {
        return text_ ? *text_ : static_cast<std::string>(std::forward<U>(fallback));
    }
    template <class U>
    std::string value_or(U&& fallback) && {
        return text_ ? std::move(*text_) : static_cast<std::string>(std::forward<U>(fallback));
    }

    void reset() noexcept { text_.reset(); }
    template <class... A>
    std::string& emplace(A&&... args) {
        text_ = std::make_unique<std::string>(std::forward<A>(args)...);
        return *text_;
    }
    void swap(OptionalText& other) noexcept { text_.swap(other.text_); }

    // For the functions that take the standard optional.
    operator std::optional<std::string>() const& {
        return text_ ? std::optional<std::string>(*text_) : std::nullopt;
    }
    operator std::optional<std::string>() && {
        return text_ ? std::optional<std::string>(std::move(*text_)) : std::nullopt;
    }

    // The optional's comparisons: absent equals absent and sorts first.
    friend bool operator==(const OptionalText& a, const OptionalText& b) noexcept {
        return a.text_ ? (b.text_ && *a.text_ == *b.text_) : !b.text_;
    }
    friend std::strong_ordering operator<=>(const OptionalText& a, const OptionalText& b) noexcept {
        if (a.text_ && b.text_) return *a.text_ <=> *b.text_;
        return a.has_value() <=> b.has_value();
    }
    friend bool operator==(const OptionalText& a, std::nullopt_t) noexcept { return !a.text_; }
    friend bool operator==(const OptionalText& a, const std::optional<std::string>& b) noexcept {
        return a.text_ ? (b && *a.text_ == *b) : !b;
    }
    friend bool operator==(const OptionalText& a, const std::string& b) noexcept { return a.text_ && *a.text_ == b; }
    friend bool operator==(const OptionalText& a, std::string_view b) noexcept { return a.text_ && *a.text_ == b; }
    friend bool operator==(const OptionalText& a, const char* b) noexcept {
        return a.text_ && *a.text_ == std::string_view(b);
    }

private:
    std::string* checked() const {
        if (!text_) throw std::bad_optional_access();
        return text_.get();
    }

    std::unique_ptr<std::string> text_;
};

}  // namespace qvz::optional_text

namespace qvz {
using optional_text::OptionalText;
}  // namespace qvz
