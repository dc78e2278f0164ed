#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <system_error>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/version.hpp>

// A wait for readiness through the library's public call re-registers the
// socket with epoll every time (one epoll_ctl per wait), although the events
// it listens for never change. On the epoll reactor of the library version
// this was written against, the wait below queues its operation the way a
// read does instead: no system call, the registration made when the socket
// was opened stays as it is (edge-triggered readable; writable is added once,
// on the first wait for it). Other versions and reactors use the public call.
// Edge-triggered, the reactor reports a socket once for everything that came
// before it looked: a client's last requests and its end of stream (a
// half-close) together. So that a read which takes the requests and comes
// short is not mistaken for an empty socket with the end still queued, the
// registration also asks for EPOLLRDHUP, and each report says whether the
// client had closed its side by then.
#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT) && !defined(ASIO_HAS_IOCP) && \
    ASIO_VERSION / 100 == 1022
#define QUORVEL_QUIET_READINESS_WAIT 1
#include <sys/epoll.h>

#include <cstdint>

#include <asio/detail/bind_handler.hpp>
#include <asio/detail/fenced_block.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_cont_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#endif

namespace quorvel::server {

// Work a wait may do itself each time the socket reports ready, without
// completing: `serve(context, peerClosed)` returns true when it has dealt with
// all there was and the wait goes on, false when the wait is to complete. It
// runs inside the reactor: it must not close the socket or start an operation
// on it. peerClosed is false only when the client had not yet closed its side
// as the socket was reported: a read that then comes short has emptied the
// socket, and anything arriving later is reported again. When it is true, the
// end of the stream may wait behind the bytes read, with no report to come.
struct ServeWhileWaiting {
  bool (*serve)(void* context, bool peerClosed) = nullptr;
  void* context = nullptr;
};

#ifdef QUORVEL_QUIET_READINESS_WAIT
namespace ready_detail {

using DescriptorState = asio::detail::epoll_reactor::descriptor_state;

// Members the reactor keeps to itself, reached in ready_socket.cpp.
int EpollFdOf(asio::detail::epoll_reactor& reactor);
uint32_t& RegisteredEventsOf(DescriptorState& state);
// A descriptor's events from the reactor's last epoll_wait, kept until its
// operations have been performed.
uint32_t ReportedEventsOf(DescriptorState& state);

// The operation being queued by this thread. The reactor tries an operation
// at once when it is queued; a wait must not complete then, since the caller
// has just found the socket not ready. Any later attempt is the reactor
// reporting an event for the socket, which is what the wait is for.
inline thread_local const asio::detail::reactor_op* startingOp = nullptr;

template <typename Handler, typename IoExecutor>
class ReadinessOp : public asio::detail::reactor_op {
 public:
  ASIO_DEFINE_HANDLER_PTR(ReadinessOp);

  // With a null state, no report can rule out that the client has closed.
  ReadinessOp(Handler& handler, const IoExecutor& ioExecutor, ServeWhileWaiting serve, DescriptorState* watchedState)
      : asio::detail::reactor_op(asio::error_code(), &ReadinessOp::Perform, &ReadinessOp::Complete),
        handler_(std::move(handler)),
        work_(handler_, ioExecutor),
        serve_(serve),
        watchedState_(watchedState) {}

  // Run by the reactor with the socket's events of this report (its loop's
  // thread alone runs the reactor, so they stay as they were reported).
  static status Perform(asio::detail::reactor_op* base) {
    if (base == startingOp) return not_done;
    auto* op = static_cast<ReadinessOp*>(base);
    const ServeWhileWaiting& serve = op->serve_;
    if (serve.serve == nullptr) return done;
    const bool peerClosed = op->watchedState_ == nullptr || (ReportedEventsOf(*op->watchedState_) & EPOLLRDHUP) != 0;
    return serve.serve(serve.context, peerClosed) ? not_done : done;
  }

  // Mirrors the library's own wait operation: free the operation before the
  // upcall, and make the upcall only when the scheduler is not being torn down.
  static void Complete(void* owner, asio::detail::operation* base, const asio::error_code& /*ec*/,
                       std::size_t /*bytes*/) {
    auto* o = static_cast<ReadinessOp*>(base);
    ptr p = {asio::detail::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> work(std::move(o->work_));
    asio::detail::binder1<Handler, asio::error_code> handler(o->handler_, o->ec_);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block block(asio::detail::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
  ServeWhileWaiting serve_;
  DescriptorState* watchedState_;
};

}  // namespace ready_detail
#endif

// A TCP socket of one event loop, with a wait for readiness that costs no
// system call. Its executor is the loop's own type, not the type-erased
// default, so the handlers of its waits copy a pointer, not a wrapper. The
// caller must have just seen the socket not ready (a read or write that would
// block) with no run of the event loop since: the wait then relies on the
// edge the kernel reports for whatever arrives (or drains) after that.
using LoopSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

class ReadySocket : public LoopSocket {
 public:
  // Where waits cost no system call, the socket's registration is widened
  // here (one epoll_ctl); no operation may have been started on it yet.
  explicit ReadySocket(LoopSocket&& socket) : LoopSocket(std::move(socket)) {
#ifdef QUORVEL_QUIET_READINESS_WAIT
    reactor_ = &asio::use_service<asio::detail::reactor>(asio::query(get_executor(), asio::execution::context));
    WatchPeerClose();
#endif
  }

  // Whether a wait for readable sees a client's end of stream that was
  // already queued when it began. The public call re-registers the socket,
  // and the kernel then reports what is queued; the quiet wait relies on an
  // edge still to come, which the end of the stream may already have spent.
#ifdef QUORVEL_QUIET_READINESS_WAIT
  static constexpr bool kWaitSeesQueuedEnd = false;
#else
  static constexpr bool kWaitSeesQueuedEnd = true;
#endif

  // Completes with an error_code: success, or the failure a wait reports
  // (operation_aborted once the socket is closed, bad_descriptor after).
  // Where the wait costs no system call, `serve` is run each time the socket
  // reports ready, and the wait completes only once it returns false; the
  // public call never runs it.
  template <typename Token>
  auto AsyncWaitReady(wait_type what, ServeWhileWaiting serve, Token&& token) {
#ifdef QUORVEL_QUIET_READINESS_WAIT
    return asio::async_initiate<Token, void(asio::error_code)>(
        [this, what, serve](auto handler) { this->StartWait(what, serve, std::move(handler)); }, token);
#else
    (void)serve;
    return async_wait(what, std::forward<Token>(token));
#endif
  }

  template <typename Token>
  auto AsyncWaitReady(wait_type what, Token&& token) {
    return AsyncWaitReady(what, ServeWhileWaiting{}, std::forward<Token>(token));
  }

  // What read_some and write_some do on a non-blocking socket, in one system
  // call and nothing around it: the bytes moved, else 0 with `ec` set
  // (would_block when the socket is not ready, eof once the peer has closed).
  size_t ReceiveNow(void* data, size_t size, std::error_code& ec) {
    const ssize_t n = ::recv(native_handle(), data, size, 0);
    if (n == 0 && size > 0) ec = asio::error::eof;
    return Moved(n, ec);
  }
  size_t SendNow(const void* data, size_t size, std::error_code& ec) {
    return Moved(::send(native_handle(), data, size, MSG_NOSIGNAL), ec);
  }

 private:
  static size_t Moved(ssize_t n, std::error_code& ec) {
    if (n >= 0) return static_cast<size_t>(n);
    ec.assign(errno, asio::error::get_system_category());
    return 0;
  }

#ifdef QUORVEL_QUIET_READINESS_WAIT
  template <typename Handler>
  void StartWait(wait_type what, ServeWhileWaiting serve, Handler handler) {
    using Reactor = asio::detail::reactor;
    using Op = ready_detail::ReadinessOp<Handler, executor_type>;
    auto& impl = impl_.get_implementation();
    const bool continuation = asio_handler_cont_helpers::is_continuation(handler);
    typename Op::ptr p = {asio::detail::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(handler, get_executor(), serve, watchedState_);
    const int opType = what == wait_write ? Reactor::write_op : Reactor::read_op;
    ready_detail::startingOp = p.p;
    reactor_->start_op(opType, impl.socket_, impl.reactor_data_, p.p, continuation, true);
    ready_detail::startingOp = nullptr;
    p.v = p.p = nullptr;
  }

  // Adds EPOLLRDHUP to the socket's registration, and to the reactor's record
  // of it, which the reactor reuses when it adds EPOLLOUT. Without it, every
  // report leaves open whether the client has closed.
  void WatchPeerClose() {
    ready_detail::DescriptorState* state = impl_.get_implementation().reactor_data_;
    if (state == nullptr) return;
    uint32_t& registered = ready_detail::RegisteredEventsOf(*state);
    if (registered == 0) return;
    epoll_event ev{};
    ev.events = registered | EPOLLRDHUP;
    ev.data.ptr = state;
    if (::epoll_ctl(ready_detail::EpollFdOf(*reactor_), EPOLL_CTL_MOD, native_handle(), &ev) != 0) return;
    registered = ev.events;
    watchedState_ = state;
  }

  asio::detail::reactor* reactor_;  // the socket's own, looked up once
  // The socket's reactor state once its reports tell a client's close.
  ready_detail::DescriptorState* watchedState_ = nullptr;
#endif
};

}  // namespace quorvel::server
