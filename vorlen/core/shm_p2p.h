// Point-to-point transfers through shared memory between neighbouring members of a group
// that runs on one host: the ring of a pipeline, where member r talks to r - 1 and r + 1.
// Far cheaper than TCP over loopback for the activations and gradients between stages.
//
// Each direction of a neighbour pair is a byte ring in the segment, written by the sender
// and read by the receiver. A message travels as one or more records (tag, total bytes,
// offset, record bytes, then the bytes). A send that finds room copies its message in and is
// complete at once; what does not fit is written by a background thread of the sender as the
// receiver frees room, so a send never needs its caller to come back. The receiver reads the
// records in order whenever it posts or waits for a receive: a message for a posted receive
// (same tag; the first posted first) goes into its tensor, any other is kept aside until its
// receive is posted, so messages of different tags are taken in any order, as over Gloo.
//
// Waits spin briefly, then sleep on futex words in the segment, looking at the peer's process
// between sleeps: a peer that has exited fails the wait at once, one that does not answer
// fails it after the timeout (ShmPeerError, naming the peer by group rank).
#pragma once

#include <ATen/core/Tensor.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorlen/core/shm_segment.h"

namespace vorlen::core {

class ShmP2P {
 public:
  /// Maps the segment `name` in shm_directory() (created by group rank 0 with `create`,
  /// opened by the others), with rings of `ring_bytes` (a multiple of 4 KB) per direction.
  ShmP2P(const std::string& name, bool create, int rank, int size, size_t ring_bytes,
         std::chrono::milliseconds timeout);
  ~ShmP2P();
  ShmP2P(const ShmP2P&) = delete;
  ShmP2P& operator=(const ShmP2P&) = delete;

  /// Removes the name (the mapping stays valid); done once every member has opened it.
  void unlink();

  /// True when this member has rings to and from group rank `peer` (its ring neighbours).
  bool connects(int peer) const;

  /// A send or receive in progress.
  struct Request;
  /// Starts sending the bytes of a contiguous CPU tensor to group rank `peer` (connects()).
  /// The request keeps the tensor alive until the bytes are in the ring.
  std::shared_ptr<Request> isend(const at::Tensor& tensor, int peer, int tag);
  /// Posts a receive into a contiguous CPU tensor of exactly the message's byte size.
  std::shared_ptr<Request> irecv(const at::Tensor& tensor, int peer, int tag);
  /// Blocks until the request is done. Throws ShmPeerError when the peer died or the timeout
  /// passed, ValueError when the message does not fit the receive.
  void wait(const std::shared_ptr<Request>& request);

  size_t ring_bytes() const { return ring_; }
  static size_t segment_bytes(int size, size_t ring_bytes);
  static constexpr int kMaxMembers = 64;

 private:
  struct Ring;
  struct Outgoing;
  struct Incoming;

  int channel(int src, int dst) const;
  Ring& ring(int index) const;
  char* ring_data(int index) const;
  // Writes records of the front of `out` while they fit; true when the message is complete.
  bool push(Outgoing& out, Request& request);
  void progress_loop();
  void fail_outgoing(Outgoing& out, std::exception_ptr error);
  // Reads every complete record of `in`; returns whether any was read.
  bool drain(Incoming& in);
  void take_kept(Incoming& in, Request& request);
  void wait_send(Request& request);
  void wait_recv(Request& request);

  std::unique_ptr<ShmSegment> segment_;
  int rank_, size_;
  size_t ring_ = 0;
  std::chrono::milliseconds timeout_;
  void* base_ = nullptr;

  // Sends: the queues of the rings this member writes, served by the caller while they are
  // empty and by the progress thread otherwise.
  std::mutex send_mu_;
  std::condition_variable send_cv_;  // new queued sends, completed sends, stopping
  std::vector<std::unique_ptr<Outgoing>> outgoing_;
  std::thread progress_;
  std::atomic<bool> stopping_{false};

  // Receives: the rings this member reads.
  std::mutex recv_mu_;
  std::vector<std::unique_ptr<Incoming>> incoming_;
};

}  // namespace vorlen::core
