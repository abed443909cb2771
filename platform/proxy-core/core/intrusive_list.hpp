// A doubly linked list threaded through links that its elements carry, so that adding and removing an
// element allocate nothing. The list does not own its elements; an element is on at most one list per link.
#pragma once

namespace tolm::proxycore {

template <class T>
struct ListLink {
    T* prev = nullptr;
    T* next = nullptr;
};

template <class T, ListLink<T> T::*Link>
class IntrusiveList {
  public:
    T* front() const { return head_; }
    static T* next(const T& e) { return (e.*Link).next; }
    bool empty() const { return head_ == nullptr; }

    void push_back(T& e) {
        ListLink<T>& l = e.*Link;
        l.prev = tail_;
        l.next = nullptr;
        (tail_ != nullptr ? (tail_->*Link).next : head_) = &e;
        tail_ = &e;
    }
    // `e` must be on this list.
    void erase(T& e) {
        ListLink<T>& l = e.*Link;
        (l.prev != nullptr ? (l.prev->*Link).next : head_) = l.next;
        (l.next != nullptr ? (l.next->*Link).prev : tail_) = l.prev;
        l.prev = l.next = nullptr;
    }

  private:
    T* head_ = nullptr;
    T* tail_ = nullptr;
};

}  // namespace tolm::proxycore
