#include "QXVellServices/UdpAnswer.h"

#include <cstring>

namespace qxvell::services {

namespace {

void answerFrom(int fd, const msghdr& request, ByteView reply, sockaddr_storage& to, socklen_t toSize) {
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr answer{};
    iovec io{const_cast<uint8_t*>(reply.data()), reply.size()};
    answer.msg_name = &to;
    answer.msg_namelen = toSize;
    answer.msg_iov = &io;
    answer.msg_iovlen = 1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&request); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&request), c)) {
        answer.msg_control = control;
        cmsghdr* out = reinterpret_cast<cmsghdr*>(control);
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo asked{};
            std::memcpy(&asked, CMSG_DATA(c), sizeof asked);
            in_pktinfo info{};
            info.ipi_spec_dst = asked.ipi_addr;
            out->cmsg_level = IPPROTO_IP;
            out->cmsg_type = IP_PKTINFO;
            out->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(out), &info, sizeof info);
            answer.msg_controllen = CMSG_SPACE(sizeof info);
            break;
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            out->cmsg_level = IPPROTO_IPV6;
            out->cmsg_type = IPV6_PKTINFO;
            out->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(out), &info, sizeof info);
            answer.msg_controllen = CMSG_SPACE(sizeof info);
            break;
        }
    }
    if (answer.msg_controllen == 0) answer.msg_control = nullptr;
    ::sendmsg(fd, &answer, MSG_DONTWAIT);
}

}  // namespace

ssize_t UdpReceived::receive(int fd, uint8_t* buffer, size_t capacity) {
    from = {};
    io = {buffer, capacity};
    message = {};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    return ::recvmsg(fd, &message, 0);
}

void UdpReceived::answer(int fd, ByteView reply) { answerFrom(fd, message, reply, from, message.msg_namelen); }

void UdpReceived::answer(int fd, ByteView reply, const sockaddr_in& to) {
    sockaddr_storage target{};
    std::memcpy(&target, &to, sizeof to);
    answerFrom(fd, message, reply, target, sizeof to);
}

}  // namespace qxvell::services
