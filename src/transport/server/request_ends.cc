#include "transport/server/request_ends.h"

#include <memory>

#include <asio/post.hpp>

namespace corvane::transport::server {

RequestEnds::~RequestEnds() {
  for (Ended* e = ended_.exchange(nullptr, std::memory_order_acquire); e != nullptr;) {
    Ended* next = e->next_ended;
    e->drop();
    e = next;
  }
}

void RequestEnds::end_request(Ended* e, bool urgent) {
  if (std::this_thread::get_id() == loop_thread_) {
    e->end_on_loop(conn_);
    return;
  }
  Ended* head = ended_.load(std::memory_order_relaxed);
  do {
    e->next_ended = head;
  } while (!ended_.compare_exchange_weak(head, e, std::memory_order_seq_cst, std::memory_order_relaxed));
  // Sequentially consistent with await(): either the teardown sees this end
  // in its reap, or this thread sees that it waits and posts.
  if (!urgent && !ends_awaited_.load(std::memory_order_seq_cst)) return;
  if (reap_posted_.exchange(true, std::memory_order_acq_rel)) return;  // a posted reap takes it along
  asio::post(loop_, [this, keep = owner_.keep_alive()] { reap(); });
}

void RequestEnds::await() {
  ends_awaited_.store(true, std::memory_order_seq_cst);
  reap();
}

void RequestEnds::reap() {
  // Cleared first: an end queued after the exchange below posts again.
  reap_posted_.store(false, std::memory_order_release);
  Ended* e = ended_.exchange(nullptr, std::memory_order_seq_cst);
  while (e != nullptr) {
    Ended* next = e->next_ended;
    e->end_on_loop(conn_);
    e = next;
  }
}

}  // namespace corvane::transport::server
