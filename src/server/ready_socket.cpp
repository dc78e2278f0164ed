#include "server/ready_socket.h"

#ifdef QUORVEL_QUIET_READINESS_WAIT
namespace quorvel::server::ready_detail {
namespace {

// An explicit instantiation may name private members; the pointers to them
// it is given come out through a friend function found by its tag. It may
// appear once in a program, hence here and not in the header.
template <typename Tag, typename Tag::Type kMember>
struct Expose {
  friend typename Tag::Type MemberOf(Tag) { return kMember; }
};
struct EpollFd {
  using Type = int asio::detail::epoll_reactor::*;
  friend Type MemberOf(EpollFd);
};
struct RegisteredEvents {
  using Type = uint32_t DescriptorState::*;
  friend Type MemberOf(RegisteredEvents);
};
struct ReportedEvents {
  using Type = unsigned int asio::detail::scheduler_operation::*;
  friend Type MemberOf(ReportedEvents);
};

template struct Expose<EpollFd, &asio::detail::epoll_reactor::epoll_fd_>;
template struct Expose<RegisteredEvents, &DescriptorState::registered_events_>;
template struct Expose<ReportedEvents, &asio::detail::scheduler_operation::task_result_>;

}  // namespace

int EpollFdOf(asio::detail::epoll_reactor& reactor) { return reactor.*MemberOf(EpollFd{}); }

uint32_t& RegisteredEventsOf(DescriptorState& state) { return state.*MemberOf(RegisteredEvents{}); }

uint32_t ReportedEventsOf(DescriptorState& state) {
  // The state's operation base is private: only a C-style cast may name it.
  return ((asio::detail::scheduler_operation&)state).*MemberOf(ReportedEvents{});
}

}  // namespace quorvel::server::ready_detail
#endif
