#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/loopback.h"

namespace zarnik::net {
namespace {

using namespace std::chrono_literals;

fs::UniqueFd connect_to(unsigned port) {
    fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
    return fd;
}

void send_text(const fs::UniqueFd& fd, std::string_view s) {
    ASSERT_EQ(::send(fd.get(), s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

LoopbackListener listening() {
    auto l = LoopbackListener::bind(16);
    EXPECT_TRUE(l) << l.error();
    EXPECT_TRUE(l->set_nonblocking());
    return std::move(l).value();
}

// Records what the wait told its handlers.
struct Seen {
    std::mutex mu;
    std::vector<std::pair<std::string, bool>> judged;
    std::vector<Dropped> dropped;
    FirstHandlers handlers(Verdict (*rule)(std::string_view, bool)) {
        return {.judge = [this, rule](std::string_view b, bool full) {
                    std::lock_guard lk(mu);
                    judged.emplace_back(std::string(b), full);
                    return rule(b, full);
                },
                .keep_going = {},
                .on_dropped = [this](Dropped d) {
                    std::lock_guard lk(mu);
                    dropped.push_back(d);
                }};
    }
};

Verdict take_at_newline(std::string_view b, bool) {
    return b.find('\n') != std::string_view::npos ? Verdict::take : Verdict::wait;
}

TEST(Loopback, BindsFreshPortsAndTheTakenSocketStillHoldsThePort) {
    auto a = LoopbackListener::bind(1);
    auto b = LoopbackListener::bind(1);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->port(), 0);
    EXPECT_NE(a->port(), b->port());
    const auto port = a->port();
    const fs::UniqueFd held = std::move(*a).take_fd();
    EXPECT_TRUE(held);
    connect_to(port);  // still listening
}

TEST(Loopback, JudgeSeesTheBytesSoFarAndIsToldWhenTheyAreFull) {
    auto l = listening();
    Seen seen;
    const FirstWait limits{400ms, 2s, 10, 4};
    auto waited = std::async(std::launch::async, [&] { return l.accept_first(limits, seen.handlers(take_at_newline)); });
    auto c = connect_to(l.port());
    send_text(c, "abc");
    std::this_thread::sleep_for(100ms);
    send_text(c, "defghijklmnop");
    auto r = waited.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.kind(), ErrorKind::timed_out);
    // Nothing beyond the bound was read; a judge still waiting when the bytes are full drops.
    const std::vector<std::pair<std::string, bool>> want{{"abc", false}, {"abcdefghij", true}};
    EXPECT_EQ(seen.judged, want);
    EXPECT_EQ(seen.dropped, std::vector<Dropped>{Dropped::refused});
}

TEST(Loopback, AConnectionAcceptedInTimeKeepsItsReadWait) {
    auto l = listening();
    Seen seen;
    auto waited = std::async(std::launch::async,
                             [&] { return l.accept_first({200ms, 2s, 100, 4}, seen.handlers(take_at_newline)); });
    auto c = connect_to(l.port());
    std::this_thread::sleep_for(500ms);  // past the accept wait
    send_text(c, "late but in time\nrest");
    auto r = waited.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->bytes, "late but in time\nrest");
}

TEST(Loopback, EachDroppedConnectionIsReported) {
    auto l = listening();
    Seen seen;
    auto waited = std::async(std::launch::async, [&] {
        return l.accept_first({700ms, 300ms, 100, 4},
                              seen.handlers([](std::string_view b, bool) { return b == "no" ? Verdict::drop : Verdict::wait; }));
    });
    auto silent = connect_to(l.port());
    connect_to(l.port());  // closed at once
    auto refused = connect_to(l.port());
    send_text(refused, "no");
    auto r = waited.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.kind(), ErrorKind::timed_out);
    std::vector<Dropped> d = seen.dropped;
    std::sort(d.begin(), d.end());
    EXPECT_EQ(d, (std::vector<Dropped>{Dropped::silent, Dropped::closed, Dropped::refused}));
}

TEST(Loopback, KeepGoingEndsTheWait) {
    auto l = listening();
    std::atomic<bool> going{true};
    auto waited = std::async(std::launch::async, [&] {
        return l.accept_first({10s, 10s, 100, 4}, {.judge = take_at_newline,
                                                   .keep_going = [&] { return going.load(); },
                                                   .on_dropped = {}});
    });
    std::this_thread::sleep_for(50ms);
    going = false;
    ASSERT_EQ(waited.wait_for(2s), std::future_status::ready);
    auto r = waited.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.kind(), ErrorKind::cancelled);
}

TEST(Loopback, SendToAPeerThatDoesNotReadIsBounded) {
    auto l = listening();
    auto waited = std::async(std::launch::async, [&] { return l.accept_first({2s, 2s, 100, 4}, {.judge = take_at_newline}); });
    auto c = connect_to(l.port());
    send_text(c, "x\n");
    auto r = waited.get();
    ASSERT_TRUE(r);
    const std::string big(64 << 20, 'y');
    auto sent = send_all(r->conn.get(), big, 200ms);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.kind(), ErrorKind::timed_out);
    EXPECT_TRUE(send_all(r->conn.get(), "", 0ms));
}

}  // namespace
}  // namespace zarnik::net
