// A last-in first-out list whose top is the front of its items: push inserts at the front, pop
// takes from there. A missing object (a null pointer) is not pushed. Not thread-safe.
#pragma once

#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

namespace ravaviza::calix {

template <typename T>
class Stack {
  public:
    static Stack stack() { return Stack(); }

    void push(T object) {
        if constexpr (std::is_pointer_v<T>) {
            if (object == nullptr) return;
        }
        items_.push_front(std::move(object));
    }
    // The front object, removed; nothing when the stack is empty.
    std::optional<T> pop() {
        if (items_.empty()) return std::nullopt;
        T front = std::move(items_.front());
        items_.pop_front();
        return front;
    }
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    const std::deque<T>& items() const { return items_; }

    // The items, front first, as "(a, b)".
    std::string description() const requires requires(std::ostream& os, const T& t) { os << t; }
    {
        std::ostringstream out;
        out << '(';
        for (size_t i = 0; i < items_.size(); ++i) out << (i ? ", " : "") << items_[i];
        out << ')';
        return out.str();
    }

  private:
    std::deque<T> items_;
};

}  // namespace ravaviza::calix
