// IntrusiveList: a doubly linked list through a member of its elements
// (ListLinks), so that putting an element in allocates nothing. It owns
// nothing and is not synchronised: its user keeps elements alive while
// listed and guards list and links with one lock.
//
//   struct Item { ListLinks<Item> links; };
//   IntrusiveList<Item, &Item::links> list;
//   list.push_back(item); list.erase(item); Item* first = list.front();
#pragma once

namespace corvane::core {

template <class T>
struct ListLinks {
  T* prev = nullptr;
  T* next = nullptr;
  bool linked = false;
};

template <class T, ListLinks<T> T::*kLinks>
class IntrusiveList {
 public:
  T* front() const { return head_; }
  bool empty() const { return head_ == nullptr; }

  // REQUIRES: `item` is in no list.
  void push_back(T& item) {
    ListLinks<T>& l = item.*kLinks;
    l.prev = tail_;
    l.next = nullptr;
    l.linked = true;
    (tail_ != nullptr ? (tail_->*kLinks).next : head_) = &item;
    tail_ = &item;
  }

  // Takes `item` out of this list; nothing when it is in none.
  void erase(T& item) {
    ListLinks<T>& l = item.*kLinks;
    if (!l.linked) return;
    (l.prev != nullptr ? (l.prev->*kLinks).next : head_) = l.next;
    (l.next != nullptr ? (l.next->*kLinks).prev : tail_) = l.prev;
    l = ListLinks<T>{};
  }

 private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
};

}  // namespace corvane::core
