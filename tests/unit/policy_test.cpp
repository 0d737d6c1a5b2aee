#include <gtest/gtest.h>

#include "event_log/event_log.h"
#include "http/policy.h"
#include "support/event_log_fixture.h"

namespace tavrel {
namespace {

TEST(OriginPolicy, AllowsExactlyTheListedOrigins) {
    const std::vector<std::string> extra = {"https://shop.example:8443"};
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true},
        {"", true},
        {"null", false},
        {"https://tavrelpos.com", true},
        {"https://www.tavrelpos.com", true},
        {"http://tavrelpos.com", false},  // bare domain only as an exact https entry
        {"https://tavrelpos.com:8443", false},
        {"https://app.tavrelpos.com", true},
        {"http://pos.eu.tavrelpos.com:8080", true},
        {"https://APP.TAVRELPOS.COM", true},
        {"https://eviltavrelpos.com", false},
        {"https://tavrelpos.com.evil.example", false},
        {"http://tavrel.localhost", true},
        {"https://tavrel.localhost", true},
        {"http://tavrel.localhost:5173", false},
        {"http://localhost:3000", true},
        {"HTTP://LOCALHOST:3000", true},  // through the loopback host rule
        {"http://localhost:5173", true},
        {"https://127.0.0.1", true},
        {"http://[::1]:8080", true},
        {"http://localhost.evil.example", false},
        {"http://127.0.0.2", false},
        {"https://shop.example:8443", true},
        {"https://shop.example:8443/", false},
        {"https://shop.example", false},
        {"https://other.example", false},
        {"file://", false},
        // Never echoed into a response header with a line break in it.
        {"http://127.0.0.1:1\rContent-Length: 0", false},
        {"http://localhost:3000\n", false},
        {"http://localhost:3000\t", false},
        {std::string("http://localhost\0", 17), false},
    };
    for (const auto& [origin, allowed] : cases) {
        EXPECT_EQ(origin_allowed(origin, extra), allowed) << origin.value_or("<none>");
    }
}

TEST(HostPolicy, OnlyLoopbackNamesOnAnyPort) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:17777", true},
        {"localhost:17777", true},
        {"LOCALHOST", true},
        {"[::1]:17777", true},
        {"[::1]", true},
        {"", false},
        {"evil.example", false},
        {"evil.example:17777", false},
        {"127.0.0.2:17777", false},
        {"localhost.evil.example", false},
        {"[::2]:1", false},
        {"[::1", false},
        {"tavrel.localhost", false},
        {"localhost:1\rX-Other: y", false},
        {"127.0.0.1\x7f", false},
    };
    for (const auto& [host, allowed] : cases) {
        EXPECT_EQ(host_allowed(host), allowed) << host;
    }
}

Request make_request(std::string method, std::string path, std::optional<std::string> origin = {},
                     std::optional<std::string> token = {}) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.origin = std::move(origin);
    r.token = std::move(token);
    return r;
}

TEST(TokenPolicy, HeaderOrStatusPageQuery) {
    struct Case {
        Request request;
        const char* configured;
        bool accepted;
    };
    const Case cases[] = {
        {make_request("GET", "/health"), "", true},
        {make_request("GET", "/health"), "s3cret", false},
        {make_request("GET", "/health", {}, "s3cret"), "s3cret", true},
        {make_request("GET", "/health", {}, "S3CRET"), "s3cret", false},
        {make_request("GET", "/health", {}, "s3cre"), "s3cret", false},
        {make_request("GET", "/health", {}, ""), "s3cret", false},
        {make_request("GET", "/?token=s3cret"), "s3cret", true},
        {make_request("GET", "/?a=1&token=s3cret&token=x"), "s3cret", true},
        {make_request("GET", "/?tokens=s3cret"), "s3cret", false},
        {make_request("GET", "/?token"), "s3cret", false},
        {make_request("GET", "/health?token=s3cret"), "s3cret", false},
        {make_request("POST", "/?token=s3cret"), "s3cret", false},
        {make_request("GET", "/?token=s%33cret"), "s3cret", false},
        {make_request("GET", "/?token=s3cret", {}, "wrong"), "s3cret", false},
        {make_request("GET", "/?token=wrong", {}, "s3cret"), "s3cret", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(token_accepted(c.request, route_of(c.request.path), method_name(c.request),
                                 c.configured),
                  c.accepted)
            << c.request.method << " " << c.request.path << " header "
            << c.request.token.value_or("<none>");
    }
}

class ApplyPolicy : public test::EventLogFixture {
  protected:
    AgentConfig config{"s3cret", {}, 17777};
};

TEST_F(ApplyPolicy, PreflightFromAllowedOriginNeedsNoToken) {
    const auto d =
        apply_policy(make_request("options", "/nowhere", "http://localhost:3000"), config);
    ASSERT_TRUE(d.response.has_value());
    EXPECT_EQ(d.response->status, 204);
    EXPECT_EQ(d.response->body, "");
    EXPECT_EQ(d.allow_origin, "http://localhost:3000");
}

TEST_F(ApplyPolicy, RefusedOriginIsAnswered403AndLogged) {
    const auto preflight = apply_policy(make_request("OPTIONS", "/print", "null"), config);
    const auto post = apply_policy(make_request("post", "/print?x=1", "null"), config);
    for (const auto* d : {&preflight, &post}) {
        ASSERT_TRUE(d->response.has_value());
        EXPECT_EQ(d->response->status, 403);
        EXPECT_EQ(d->response->body,
                  "{\"ok\":false,\"error\":\"Origin null is not allowed to print.\"}");
        EXPECT_FALSE(d->allow_origin.has_value());
    }
    EXPECT_NE(logged().find("] blocked preflight from disallowed origin null\n"),
              std::string::npos);
    EXPECT_NE(logged().find("] blocked POST /print from disallowed origin null\n"),
              std::string::npos);
}

TEST_F(ApplyPolicy, MissingTokenIs401WithOriginAndNotLogged) {
    const auto d =
        apply_policy(make_request("GET", "/health", "https://app.tavrelpos.com"), config);
    ASSERT_TRUE(d.response.has_value());
    EXPECT_EQ(d.response->status, 401);
    EXPECT_EQ(d.response->body, "{\"ok\":false,\"error\":\"Missing or invalid print token.\"}");
    EXPECT_EQ(d.allow_origin, "https://app.tavrelpos.com");
    EXPECT_EQ(logged(), "");
}

TEST_F(ApplyPolicy, ForeignHostIsRefusedBeforeTheOriginCheck) {
    Request r = make_request("OPTIONS", "/print?x", "http://localhost:3000");
    r.host = "rebound.example:17777";
    const auto d = apply_policy(r, config);
    ASSERT_TRUE(d.response.has_value());
    EXPECT_EQ(d.response->status, 403);
    EXPECT_EQ(d.response->body,
              "{\"ok\":false,\"error\":\"Host rebound.example:17777 is not allowed.\"}");
    EXPECT_FALSE(d.allow_origin.has_value());
    EXPECT_NE(logged().find("] blocked OPTIONS /print for host rebound.example:17777\n"),
              std::string::npos);
}

TEST_F(ApplyPolicy, AdmittedRequestGoesOnWithItsOrigin) {
    Request r = make_request("GET", "/printers", "http://127.0.0.1:3000", "s3cret");
    r.host = "127.0.0.1:17777";
    const auto d = apply_policy(r, config);
    EXPECT_FALSE(d.response.has_value());
    EXPECT_EQ(d.allow_origin, "http://127.0.0.1:3000");

    const auto no_origin = apply_policy(make_request("GET", "/", {}, "s3cret"), config);
    EXPECT_FALSE(no_origin.response.has_value());
    EXPECT_FALSE(no_origin.allow_origin.has_value());
}

}  // namespace
}  // namespace tavrel
