// The host's configuration: every key read, every bad value named, secrets from their three
// sources and never shown.

#include "host/config.hpp"

#include "support/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using quillmere::host::Config;
using quillmere::host::ConfigError;
using quillmere::host::load_config;
using quillmere::host::parse_config;
using quillmere::host::redacted_text;
using quillmere::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

std::string error_of(const std::string& toml, const fs::path& origin = {}) {
    try {
        parse_config(toml, origin);
    } catch (const ConfigError& e) {
        return e.what();
    }
    return "(no error)";
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() { ::unsetenv(name_.c_str()); }

private:
    std::string name_;
};

TEST(Config, EmptyTextIsTheDefaultsWithNothingConfigured) {
    Config c = parse_config("");
    EXPECT_FALSE(c.graph_api.configured);
    EXPECT_FALSE(c.redis.configured);
    EXPECT_FALSE(c.clickhouse.configured);
    EXPECT_FALSE(c.storage.configured);
    EXPECT_TRUE(c.settings.file.empty());
    EXPECT_TRUE(c.output.jsonl.empty());
    EXPECT_FALSE(c.output.clickhouse);
    EXPECT_EQ(c.graph_api.max_in_flight, 64u);
    EXPECT_EQ(c.queue.engine, "sqlite");
    EXPECT_EQ(c.webhook.listen, "127.0.0.1:8080");
    EXPECT_EQ(c.webhook.path, "/webhook");
}

TEST(Config, EveryKeyIsRead) {
    TempDir dir;
    write_file(dir.path() / "brands.json", "[]");
    write_file(dir.path() / "ca.pem", "x");
    write_file(dir.path() / "cert.pem", "x");
    write_file(dir.path() / "key.pem", "x");
    write_file(dir.path() / "quillmere.toml", R"(
[settings]
file = "brands.json"
channel_group_id = 7

[graph_api]
base_url = "http://127.0.0.1:9/"
version = "v19.0"
access_token = "post-token"
dm_access_token = "owner-token"
max_in_flight = 256
token_member = "AccessToken"
usage_threshold = 75
usage_interval_ms = 250
extra_ca_file = "ca.pem"

[redis]
url = "redis://127.0.0.1:6380/2"

[clickhouse]
url = "http://127.0.0.1:8124/"
user = "writer"
password = "db-password"

[storage]
bucket = "media"
access_key = "AKIA"
secret_key = "s3-secret"
region = "eu-west-1"
endpoint = "http://127.0.0.1:4569"
environment = "staging"

[output]
jsonl = "out/envelopes.jsonl"
clickhouse = true

[log]
level = "warning"
json = true

[webhook]
listen = "[::1]:8443"
path = "/hooks/instagram"
app_secret = "app-secret"
verify_token = "verify-me"
tls_certificate = "cert.pem"
tls_key = "key.pem"
max_body = 1048576
redelivery_window_hours = 24
read_timeout_ms = 1500
write_timeout_ms = 2500
idle_timeout_ms = 30000
max_connections = 99
shutdown_deadline_ms = 5000

[queue]
engine = "redis"
path = "q.db"
url = "redis://127.0.0.1:6381"
stream = "intake"
group = "workers"
max_deliveries = 3
claim_idle_ms = 60000
)");
    const fs::path file = dir.path() / "quillmere.toml";
    Config c = load_config(file);
    const fs::path d = dir.path();
    EXPECT_EQ(c.path, file);
    EXPECT_EQ(c.settings.file, d / "brands.json");
    EXPECT_EQ(c.settings.channel_group_id, boost::json::value(7));
    EXPECT_TRUE(c.graph_api.configured);
    EXPECT_EQ(c.graph_api.base_url, "http://127.0.0.1:9");
    EXPECT_EQ(c.graph_api.version, "v19.0");
    EXPECT_EQ(c.graph_api.access_token.value, "post-token");
    EXPECT_EQ(c.graph_api.access_token.source, "literal");
    EXPECT_EQ(c.graph_api.dm_access_token.value, "owner-token");
    EXPECT_EQ(c.graph_api.max_in_flight, 256u);
    EXPECT_EQ(c.graph_api.token_member, "AccessToken");
    EXPECT_DOUBLE_EQ(c.graph_api.usage_threshold, 75.0);
    EXPECT_EQ(c.graph_api.usage_interval, std::chrono::milliseconds(250));
    EXPECT_EQ(c.graph_api.extra_ca_file, (d / "ca.pem").string());
    EXPECT_TRUE(c.redis.configured);
    EXPECT_EQ(c.redis.url, "redis://127.0.0.1:6380/2");
    EXPECT_TRUE(c.clickhouse.configured);
    EXPECT_EQ(c.clickhouse.url, "http://127.0.0.1:8124/");
    EXPECT_EQ(c.clickhouse.user, "writer");
    EXPECT_EQ(c.clickhouse.password.value, "db-password");
    EXPECT_TRUE(c.storage.configured);
    EXPECT_EQ(c.storage.bucket, "media");
    EXPECT_EQ(c.storage.access_key.value, "AKIA");
    EXPECT_EQ(c.storage.secret_key.value, "s3-secret");
    EXPECT_EQ(c.storage.region, "eu-west-1");
    EXPECT_EQ(c.storage.endpoint, "http://127.0.0.1:4569");
    EXPECT_EQ(c.storage.environment, boost::json::value("staging"));
    EXPECT_EQ(c.output.jsonl, d / "out/envelopes.jsonl");
    EXPECT_TRUE(c.output.clickhouse);
    EXPECT_EQ(c.log.level, "warn");
    EXPECT_TRUE(c.log.json);
    EXPECT_EQ(c.webhook.listen, "[::1]:8443");
    EXPECT_EQ(c.webhook.path, "/hooks/instagram");
    EXPECT_EQ(c.webhook.app_secret.value, "app-secret");
    EXPECT_EQ(c.webhook.verify_token.value, "verify-me");
    EXPECT_EQ(c.webhook.tls_certificate, d / "cert.pem");
    EXPECT_EQ(c.webhook.tls_key, d / "key.pem");
    EXPECT_EQ(c.webhook.max_body, 1048576u);
    EXPECT_EQ(c.webhook.redelivery_window, std::chrono::hours(24));
    EXPECT_EQ(c.webhook.read_timeout, std::chrono::milliseconds(1500));
    EXPECT_EQ(c.webhook.write_timeout, std::chrono::milliseconds(2500));
    EXPECT_EQ(c.webhook.idle_timeout, std::chrono::milliseconds(30000));
    EXPECT_EQ(c.webhook.max_connections, 99u);
    EXPECT_EQ(c.webhook.shutdown_deadline, std::chrono::milliseconds(5000));
    EXPECT_EQ(c.queue.engine, "redis");
    EXPECT_EQ(c.queue.path, d / "q.db");
    EXPECT_EQ(c.queue.url, "redis://127.0.0.1:6381");
    EXPECT_EQ(c.queue.stream, "intake");
    EXPECT_EQ(c.queue.group, "workers");
    EXPECT_EQ(c.queue.max_deliveries, 3u);
    EXPECT_EQ(c.queue.claim_idle, std::chrono::milliseconds(60000));
}

// Each bad configuration and the start of its message: the key first, then what is wrong.
TEST(Config, BadValuesAreErrorsNamingTheKey) {
    const std::string token = "[graph_api]\naccess_token = \"t\"\n";
    struct Case {
        std::string toml;
        std::string message;
    };
    const std::vector<Case> cases = {
        {token + "max_in_flight = 0", "graph_api.max_in_flight: must be at least 1"},
        {token + "max_in_flight = -3", "graph_api.max_in_flight: must be at least 1"},
        {token + "max_in_flight = \"8\"", "graph_api.max_in_flight: must be an integer, not a string"},
        {token + "max_in_flight = 2.5", "graph_api.max_in_flight: must be an integer, not a number"},
        {token + "base_url = \"ftp://example.com\"", "graph_api.base_url: must be an http:// or https:// address"},
        {token + "base_url = \"graph.facebook.com\"", "graph_api.base_url: must be an http:// or https:// address"},
        {token + "version = \"\"", "graph_api.version: must not be empty"},
        {token + "version = \"v1/../x\"", "graph_api.version: must be a version"},
        {token + "usage_threshold = 0", "graph_api.usage_threshold: must be a percentage"},
        {token + "usage_threshold = 101", "graph_api.usage_threshold: must be a percentage"},
        {token + "usage_interval_ms = 0", "graph_api.usage_interval_ms: "},
        {token + "colour = \"blue\"", "graph_api.colour: unknown key"},
        {"[graph_api]\nversion = \"v21.0\"", "graph_api.access_token: missing"},
        {"[graph_api]\naccess_token = 42", "graph_api.access_token: must be a string, {env = \"NAME\"} or {file"},
        {"[graph_api]\naccess_token = {env = \"A\", file = \"B\"}", "graph_api.access_token: must be a string, {env"},
        {"[graph_api]\naccess_token = {name = \"A\"}", "graph_api.access_token: must be a string, {env"},
        {"[graph_api]\naccess_token = {env = \"\"}", "graph_api.access_token: env must be a non-empty string"},
        {"[graph_api]\naccess_token = {env = \"QUILLMERE_TEST_NOT_SET\"}",
         "graph_api.access_token: environment variable QUILLMERE_TEST_NOT_SET is not set"},
        {"[graph_api]\naccess_token = {file = \"/nonexistent/token\"}",
         "graph_api.access_token: cannot read /nonexistent/token"},
        {"[queue]\nengine = \"kafka\"", "queue.engine: must be \"sqlite\" or \"redis\", not \"kafka\""},
        {"[queue]\nengine = \"redis\"", "queue.url: missing"},
        {"[queue]\nmax_deliveries = 0", "queue.max_deliveries: must be at least 1"},
        {"[queue]\nclaim_idle_ms = 0", "queue.claim_idle_ms: must be at least 1"},
        {"[webhook]\nlisten = \"127.0.0.1\"", "webhook.listen: must be host:port"},
        {"[webhook]\nlisten = \"127.0.0.1:\"", "webhook.listen: needs a port"},
        {"[webhook]\nlisten = \":8080\"", "webhook.listen: names no host"},
        {"[webhook]\nlisten = \"127.0.0.1:70000\"", "webhook.listen: needs a port"},
        {"[webhook]\nlisten = \"127.0.0.1:80a\"", "webhook.listen: needs a port"},
        {"[webhook]\nlisten = \"::1:8080\"", "webhook.listen: must be host:port"},
        {"[webhook]\nlisten = \"[::1]8080\"", "webhook.listen: must be host:port"},
        {"[webhook]\npath = \"webhook\"", "webhook.path: must begin with /"},
        {"[webhook]\nmax_body = 0", "webhook.max_body: must be at least 1"},
        {"[webhook]\nread_timeout_ms = true", "webhook.read_timeout_ms: must be an integer, not a boolean"},
        {"[redis]", "redis.url: missing"},
        {"[redis]\nurl = \"http://127.0.0.1:6379\"", "redis.url: a Redis URL starts with redis://"},
        {"[redis]\nurl = \"redis://127.0.0.1:6379\"\nhost = \"x\"", "redis.host: unknown key"},
        {"[clickhouse]\nurl = \"127.0.0.1:8123\"", "clickhouse.url: must be an http:// or https:// address"},
        {"[storage]\naccess_key = \"a\"\nsecret_key = \"b\"\nenvironment = \"x\"", "storage.bucket: missing"},
        {"[storage]\nbucket = \"b\"\nsecret_key = \"b\"\nenvironment = \"x\"", "storage.access_key: missing"},
        {"[storage]\nbucket = \"b\"\naccess_key = \"a\"\nsecret_key = \"b\"", "storage.environment: missing"},
        {"[output]\nclickhouse = true", "output.clickhouse: needs a [clickhouse] section"},
        {"[output]\nclickhouse = \"yes\"", "output.clickhouse: must be true or false, not a string"},
        {"[log]\nlevel = \"loud\"", "log.level: must be one of"},
        {"[settings]\nfile = \"/nonexistent/brands.json\"", "settings.file: cannot read /nonexistent/brands.json"},
        {"[settings]\nchannel_group_id = 1.5", "settings.channel_group_id: must be an integer or a non-empty string"},
        {"[settings]\nfile = \"/tmp\"", "settings.file: cannot read /tmp: it is a directory"},
        {"[graph_api]\naccess_token = {file = \"/tmp\"}",
         "graph_api.access_token: cannot read /tmp: it is a directory"},
        {"[kafka]\nbrokers = 3", "kafka: unknown section"},
        {"colour = \"blue\"", "colour: unknown key"},
        {"redis = \"redis://127.0.0.1\"", "redis: must be a section ([redis]), not a string"},
        {"[graph_api\n", "line 1, column"},
        {"[queue]\nengine = \"sqlite\"\nengine = \"redis\"", "line 3, column"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(error_of(c.toml), StartsWith(c.message)) << c.toml;
    }
}

TEST(Config, MessagesGiveTheFileAndLine) {
    EXPECT_EQ(error_of("[graph_api]\naccess_token = \"t\"\nmax_in_flight = 0\n", "/etc/quillmere.toml"),
              "graph_api.max_in_flight: must be at least 1 (/etc/quillmere.toml line 3)");
    EXPECT_EQ(error_of("\n\n[redis]\n"), "redis.url: missing (redis://[:password@]host[:port][/db]) (line 3)");
    EXPECT_THAT(error_of("[graph_api\n", "/etc/q.toml"), StartsWith("/etc/q.toml line 1, column"));
    try {
        load_config("/nonexistent/quillmere.toml");
        FAIL() << "no error";
    } catch (const ConfigError& e) {
        EXPECT_THAT(e.what(), StartsWith("cannot read /nonexistent/quillmere.toml: "));
    }
    TempDir dir;
    try {
        load_config(dir.path());
        FAIL() << "a directory read as an empty configuration";
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read " + dir.path().string() + ": it is a directory");
    }
}

TEST(Config, SecretsFromLiteralEnvironmentAndFile) {
    TempDir dir;
    write_file(dir.path() / "plain", "from-file");
    write_file(dir.path() / "newline", "with-newline\n");
    write_file(dir.path() / "crlf", "with-crlf\r\n");
    write_file(dir.path() / "empty", "\n");
    write_file(dir.path() / "huge", std::string(70 * 1024, 'x'));
    ScopedEnv env("QUILLMERE_TEST_TOKEN", "from-env");
    ScopedEnv empty("QUILLMERE_TEST_EMPTY", "");
    struct Case {
        std::string value;  // what access_token is set to
        std::string secret, source;
    };
    const std::vector<Case> ok = {
        {"\"literal-token\"", "literal-token", "literal"},
        {"{env = \"QUILLMERE_TEST_TOKEN\"}", "from-env", "env QUILLMERE_TEST_TOKEN"},
        {"{file = \"plain\"}", "from-file", "file plain"},
        {"{file = \"newline\"}", "with-newline", "file newline"},
        {"{file = \"crlf\"}", "with-crlf", "file crlf"},
        {"{ file = \"" + (dir.path() / "plain").string() + "\" }", "from-file",
         "file " + (dir.path() / "plain").string()},
    };
    const fs::path origin = dir.path() / "q.toml";
    for (const Case& c : ok) {
        Config config = parse_config("[graph_api]\naccess_token = " + c.value + "\n", origin);
        EXPECT_EQ(config.graph_api.access_token.value, c.secret) << c.value;
        EXPECT_EQ(config.graph_api.access_token.source, c.source) << c.value;
    }
    EXPECT_THAT(error_of("[graph_api]\naccess_token = {env = \"QUILLMERE_TEST_EMPTY\"}", origin),
                StartsWith("graph_api.access_token: environment variable QUILLMERE_TEST_EMPTY is empty"));
    EXPECT_THAT(error_of("[graph_api]\naccess_token = {file = \"empty\"}", origin),
                StartsWith("graph_api.access_token: " + (dir.path() / "empty").string() + " is empty"));
    EXPECT_THAT(error_of("[graph_api]\naccess_token = {file = \"huge\"}", origin), HasSubstr("is larger than 64 KiB"));
    // An empty literal is no token at all.
    Config none = parse_config("[clickhouse]\npassword = \"\"\n");
    EXPECT_TRUE(none.clickhouse.password.empty());
}

// Every key that holds a secret, from every source: the value never appears in the
// redacted text, which names the source instead.
TEST(Config, RedactedTextNeverHoldsASecret) {
    TempDir dir;
    const fs::path origin = dir.path() / "q.toml";
    struct Key {
        std::string section, key;
    };
    const std::vector<Key> keys = {
        {"graph_api", "access_token"}, {"graph_api", "dm_access_token"}, {"clickhouse", "password"},
        {"storage", "access_key"},     {"storage", "secret_key"},        {"webhook", "app_secret"},
        {"webhook", "verify_token"},
    };
    // What a section needs besides the key under test.
    auto rest_of = [](const std::string& section, const std::string& key) {
        std::string s;
        if (section == "graph_api" && key != "access_token") s += "access_token = \"other-1\"\n";
        if (section == "storage") {
            s += "bucket = \"media\"\nenvironment = \"production\"\n";
            if (key != "access_key") s += "access_key = \"other-2\"\n";
            if (key != "secret_key") s += "secret_key = \"other-3\"\n";
        }
        return s;
    };
    ScopedEnv env("QUILLMERE_TEST_SECRET", "Zq7-env-secret-value");
    write_file(dir.path() / "secret.txt", "Zq7-file-secret-value\n");
    struct Source {
        std::string toml, value, shown;
    };
    const std::vector<Source> sources = {
        {"\"Zq7-literal-secret-value\"", "Zq7-literal-secret-value", "\"<redacted: literal>\""},
        {"{env = \"QUILLMERE_TEST_SECRET\"}", "Zq7-env-secret-value", "\"<redacted: env QUILLMERE_TEST_SECRET>\""},
        {"{file = \"secret.txt\"}", "Zq7-file-secret-value", "\"<redacted: file secret.txt>\""},
    };
    for (const Key& k : keys) {
        for (const Source& s : sources) {
            const std::string toml =
                "[" + k.section + "]\n" + k.key + " = " + s.toml + "\n" + rest_of(k.section, k.key);
            Config c = parse_config(toml, origin);
            const std::string text = redacted_text(c);
            EXPECT_THAT(text, Not(HasSubstr(s.value))) << toml;
            EXPECT_THAT(text, Not(HasSubstr("Zq7"))) << toml;
            EXPECT_THAT(text, HasSubstr(k.key + " = " + s.shown)) << text;
            EXPECT_THAT(text, Not(HasSubstr("other-"))) << text;
        }
    }
}

// Addresses that carry a password (in the user information or in the query) are shown
// without it; so is one read from the environment. Errors about them never echo them.
TEST(Config, AddressesAreShownWithoutTheirPassword) {
    ScopedEnv env("QUILLMERE_TEST_REDIS_URL", "redis://:Zq7-pw-env@127.0.0.1:6390/1");
    struct Case {
        std::string toml, shown;
    };
    const std::vector<Case> cases = {
        {"[redis]\nurl = \"redis://:Zq7-pw@127.0.0.1:6379/0\"", "url = \"redis://:<redacted>@127.0.0.1:6379/0\""},
        {"[redis]\nurl = \"redis://admin:Zq7-pw@127.0.0.1:6379\"", "url = \"redis://admin:<redacted>@127.0.0.1:6379\""},
        {"[redis]\nurl = {env = \"QUILLMERE_TEST_REDIS_URL\"}", "url = \"redis://:<redacted>@127.0.0.1:6390/1\""},
        {"[clickhouse]\nurl = \"http://u:Zq7-pw@127.0.0.1:8123/?database=x&password=Zq7-pw2#f\"",
         "url = \"http://u:<redacted>@127.0.0.1:8123/?database=x&password=<redacted>#f\""},
        {"[queue]\nengine = \"redis\"\nurl = \"redis://:Zq7-pw@127.0.0.1:6379\"",
         "url = \"redis://:<redacted>@127.0.0.1:6379\""},
    };
    for (const Case& c : cases) {
        const std::string text = redacted_text(parse_config(c.toml));
        EXPECT_THAT(text, Not(HasSubstr("Zq7"))) << text;
        EXPECT_THAT(text, HasSubstr(c.shown)) << text;
    }
    const std::vector<std::string> bad = {
        "[redis]\nurl = \"redis://:Zq7-pw@127.0.0.1:notaport\"",
        "[redis]\nurl = \"rediss://:Zq7-pw@127.0.0.1:6379\"",
        "[clickhouse]\nurl = \"ftp://u:Zq7-pw@127.0.0.1\"",
        "[graph_api]\naccess_token = Zq7-unquoted\n",
        "[graph_api]\naccess_token = \"Zq7-ok\"\nmax_in_flight = \"Zq7\"\n",
    };
    for (const std::string& toml : bad) {
        const std::string message = error_of(toml);
        EXPECT_NE(message, "(no error)") << toml;
        EXPECT_THAT(message, Not(HasSubstr("Zq7"))) << message;
    }
}

// The redacted text is itself a configuration: read back, it gives the same text again
// (every key is both printed and read under the same name).
TEST(Config, RedactedTextReadsBackToTheSameConfiguration) {
    TempDir dir;
    write_file(dir.path() / "brands.json", "[]");
    write_file(dir.path() / "cert.pem", "x");
    write_file(dir.path() / "key.pem", "x");
    const std::string toml = R"(
[settings]
file = "brands.json"
channel_group_id = "group-9"
[graph_api]
base_url = "https://graph.example.com"
token_member = "Token"
max_in_flight = 8
usage_threshold = 62.5
[redis]
url = "redis://127.0.0.1:6379"
[clickhouse]
user = "u"
[output]
jsonl = "out.jsonl"
clickhouse = true
[log]
level = "debug"
[webhook]
listen = "0.0.0.0:0"
tls_certificate = "cert.pem"
tls_key = "key.pem"
shutdown_deadline_ms = 100
[queue]
path = "queue.db"
max_deliveries = 9
)";
    const std::vector<Config> configs = {parse_config(""), parse_config(toml, dir.path() / "q.toml")};
    for (const Config& c : configs) {
        const std::string first = redacted_text(c);
        const std::string second = redacted_text(parse_config(first));
        auto body = [](const std::string& t) { return t.substr(t.find('\n')); };  // after the heading
        EXPECT_EQ(body(first), body(second));
    }
    const std::string text = redacted_text(configs[1]);
    EXPECT_THAT(text, HasSubstr("file = \"" + (dir.path() / "brands.json").string() + "\""));
    EXPECT_THAT(text, HasSubstr("channel_group_id = \"group-9\""));
    EXPECT_THAT(text, HasSubstr("# [storage] not configured"));
    EXPECT_THAT(redacted_text(configs[0]), HasSubstr("# [graph_api] not configured"));
}

}  // namespace
