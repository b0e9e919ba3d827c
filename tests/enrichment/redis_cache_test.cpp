#include "quillmere/adapters/redis_cache.hpp"

#include "resp_stub.hpp"
#include "support/servers.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quillmere::testing {
namespace {

using adapters::RedisCache;
using adapters::RedisError;
using adapters::RedisOptions;
using namespace std::chrono_literals;

RedisOptions local(int port, std::chrono::milliseconds command_timeout = 2000ms) {
    RedisOptions o;
    o.port = port;
    o.command_timeout = command_timeout;
    return o;
}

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

TEST(RedisCache, GetManyInOneRoundTrip) {
    RedisCache cache("127.0.0.1", Servers::redis().port());
    RedisAdmin admin(Servers::redis().port());
    admin.command({"DEL", "rc:m1", "rc:m2", "rc:mlist"});
    admin.command({"SET", "rc:m1", "one"});
    admin.command({"SET", "rc:m2", ""});
    EXPECT_EQ(cache.get_many({"rc:m1", "rc:absent", "rc:m2", "rc:m1"}),
              (std::vector<std::optional<std::string>>{"one", std::nullopt, "", "one"}));
    EXPECT_TRUE(cache.get_many({}).empty());
    // A key of another type is an error, not a miss (MGET would give nil for it).
    admin.command({"RPUSH", "rc:mlist", "x"});
    EXPECT_EQ(message_of([&] {
                  cache.get_many({"rc:m1", "rc:mlist"});
              }),
              "Redis GET failed: WRONGTYPE Operation against a key holding the wrong kind of value");
    EXPECT_EQ(cache.get_many({"rc:m1"}).at(0), "one");

    // One round trip: the stub answers only once all keys have arrived, in their order.
    RespStub stub(RespStubScript::commands_pending(3));
    RedisCache stubbed("127.0.0.1", stub.port());
    EXPECT_EQ(stubbed.get_many({"k1", "k2", "k3"}), (std::vector<std::optional<std::string>>{"k1", "k2", "k3"}));
}

TEST(RedisCache, ThreadsRunOnConnectionsOfTheirOwn) {
    // The stub answers only when four connections are waiting at once: four threads get
    // their answers only if none waits for another's connection.
    RespStub stub(RespStubScript::connections_waiting(4));
    RedisCache cache(local(stub.port(), 5000ms), 4);
    std::vector<std::optional<std::string>> got(4);
    std::vector<std::string> errors(4);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < 4; ++i)
            threads.emplace_back([&, i] {
                try {
                    got[i] = cache.get("key" + std::to_string(i));
                } catch (const std::exception& e) {
                    errors[i] = e.what();
                }
            });
    }
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(errors[i], "") << i;
        EXPECT_EQ(got[i], "key" + std::to_string(i));
    }
    EXPECT_EQ(stub.connections_accepted(), 4u);
}

TEST(RedisCache, ConnectionsStayWithinTheBound) {
    RespStub stub(RespStubScript::connections_waiting(2));
    RedisCache cache(local(stub.port(), 5000ms), 2);
    std::atomic<int> answered{0};
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < 6; ++i)
            threads.emplace_back([&] {
                if (cache.get("k") == "k") ++answered;
            });
    }
    EXPECT_EQ(answered, 6);
    EXPECT_EQ(stub.connections_accepted(), 2u);
    EXPECT_THROW(RedisCache(RedisOptions{}, 0), std::invalid_argument);
}

TEST(RedisCache, ManyThreadsAgainstRedis) {
    RedisCache cache(local(Servers::redis().port()), 3);
    std::atomic<int> wrong{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) {
                    const std::string key = "rc:t" + std::to_string(t) + ":" + std::to_string(i % 7);
                    const std::string value = std::to_string(t * 1000 + i);
                    cache.set(key, value, 60s);
                    if (cache.get(key) != value) ++wrong;
                }
            });
    }
    EXPECT_EQ(wrong, 0);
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
