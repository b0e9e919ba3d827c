#include "quillmere/adapters/redis_cache.hpp"

#include "servers.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quillmere::testing {
namespace {

using adapters::RedisCache;
using adapters::RedisError;
using adapters::RedisOptions;
using namespace std::chrono_literals;

std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(RedisCache, GetAndSetWithExpiry) {
    RedisCache cache("127.0.0.1", Servers::redis().port());
    RedisAdmin admin(Servers::redis().port());
    EXPECT_EQ(cache.get("rc:absent"), std::nullopt);
    const std::string binary("a\0b\xff\r\n", 6);
    cache.set("rc:k", binary, 43200s);
    EXPECT_EQ(cache.get("rc:k"), binary);
    EXPECT_EQ(admin.command({"TTL", "rc:k"}), "43200");
    cache.set("rc:short", "v", 1s);
    EXPECT_EQ(admin.command({"TTL", "rc:short"}), "1");
    admin.command({"SET", "rc:empty", ""});
    EXPECT_EQ(cache.get("rc:empty"), "");
    EXPECT_THROW(cache.set("rc:k", "v", 0s), std::invalid_argument);
    admin.command({"RPUSH", "rc:list", "x"});
    EXPECT_EQ(message_of([&] { cache.get("rc:list"); }),
              "Redis GET failed: WRONGTYPE Operation against a key holding the wrong kind of value");
    EXPECT_EQ(cache.get("rc:k"), binary);  // the connection is still usable after an error reply
}

TEST(RedisCache, ExpiredKeyReadsAsAbsent) {
    RedisCache cache("127.0.0.1", Servers::redis().port());
    RedisAdmin admin(Servers::redis().port());
    admin.command({"SET", "rc:expiring", "v", "PX", "30"});
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(cache.get("rc:expiring"), std::nullopt);
}

TEST(RedisCache, ReconnectsAfterTheServerDroppedTheConnection) {
    RedisCache cache("127.0.0.1", Servers::redis().port());
    RedisAdmin admin(Servers::redis().port());
    cache.set("rc:reconnect", "1", 60s);
    EXPECT_EQ(admin.command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}), "1");
    EXPECT_EQ(cache.get("rc:reconnect"), "1");
    admin.command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
    cache.set("rc:reconnect", "2", 60s);
    EXPECT_EQ(admin.command({"GET", "rc:reconnect"}), "2");
}

TEST(RedisCache, ServerGoneThenBack) {
    auto server = std::make_unique<RedisServer>();
    const int port = server->port();
    RedisCache cache("127.0.0.1", port);
    cache.set("k", "before", 60s);
    server->stop();
    const std::string down = message_of([&] { cache.get("k"); });
    EXPECT_EQ(down.rfind("cannot connect to Redis at 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << down;
    server = std::make_unique<RedisServer>(std::vector<std::string>{}, port);  // a fresh, empty server
    EXPECT_EQ(cache.get("k"), std::nullopt);
    cache.set("k", "after", 60s);
    EXPECT_EQ(cache.get("k"), "after");
}

TEST(RedisCache, CommandTimeOut) {
    // A listener that accepts (through its backlog) and never answers.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    RedisOptions o;
    o.port = port;
    o.command_timeout = 200ms;
    RedisCache cache(o);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(message_of([&] { cache.get("k"); }),
              "Redis GET at 127.0.0.1:" + std::to_string(port) + " timed out after 200 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ::close(fd);
}

TEST(RedisCache, PasswordAndDatabaseFromUrl) {
    RedisServer secured({"--requirepass", "s3cret/pw"});
    RedisAdmin admin(secured.port());
    ASSERT_EQ(admin.command({"AUTH", "s3cret/pw"}), "OK");
    admin.command({"SELECT", "3"});
    admin.command({"SET", "k", "in db 3"});

    const std::string base = "127.0.0.1:" + std::to_string(secured.port());
    RedisCache cache(RedisOptions::from_url("redis://:s3cret%2Fpw@" + base + "/3"));
    EXPECT_EQ(cache.get("k"), "in db 3");

    RedisCache wrong(RedisOptions::from_url("redis://:not-it@" + base));
    const std::string m = message_of([&] { wrong.get("k"); });
    EXPECT_EQ(m.rfind("Redis authentication failed at " + base + ": ", 0), 0u) << m;
    EXPECT_EQ(m.find("not-it"), std::string::npos);

    RedisCache none(RedisOptions::from_url("redis://" + base));
    EXPECT_EQ(message_of([&] { none.get("k"); }), "Redis GET failed: NOAUTH Authentication required.");
}

TEST(RedisCache, UrlForms) {
    RedisOptions o = RedisOptions::from_url("redis://user:p%40ss@cache.internal:6380/2");
    EXPECT_EQ(o.host, "cache.internal");
    EXPECT_EQ(o.port, 6380);
    EXPECT_EQ(o.username, "user");
    EXPECT_EQ(o.password, "p@ss");
    EXPECT_EQ(o.database, 2);
    o = RedisOptions::from_url("redis://[::1]");
    EXPECT_EQ(o.host, "::1");
    EXPECT_EQ(o.port, 6379);
    EXPECT_EQ(o.database, 0);
    for (const char* bad : {"http://h", "rediss://h", "redis://h/x", "redis://user@h", "redis://", "not a url"})
        EXPECT_THROW(RedisOptions::from_url(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace quillmere::testing
