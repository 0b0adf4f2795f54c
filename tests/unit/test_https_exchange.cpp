// The HTTPS exchange against a local HTTPS server with a throwaway CA (see
// local_https.h for how the exchange comes to trust it).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "local_https.h"
#include "testing.h"
#include "https_json.h"

using namespace kalder::test;

namespace {

// Routes: /echo describes the request as JSON; /empty is an empty 200;
// /status/N answers N with a body; /redirect/N redirects N times, then 200;
// /to-http redirects to plain HTTP; /lines/N sends N numbered lines;
// /slow answers after 3 seconds; /bytes/N sends N bytes with a
// Content-Length, /chunked/N sends them chunked (N = -1: without end).
const char *const server_script = R"PY(
import http.server, json, socketserver, ssl, sys, time
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers: self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def route(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        p = self.path
        if p == "/echo":
            self.answer(200, json.dumps({"method": self.command,
                "authorization": self.headers.get("Authorization"),
                "user_agent": self.headers.get("User-Agent"),
                "content_type": self.headers.get("Content-Type"),
                "body": body.decode()}).encode())
        elif p == "/empty": self.answer(200)
        elif p.startswith("/status/"): self.answer(int(p[8:]), ("body of %s" % p[8:]).encode())
        elif p.startswith("/redirect/"):
            left = int(p[10:])
            if left: self.answer(302, b"", [("Location", "/redirect/%d" % (left - 1))])
            else: self.answer(200, b"arrived")
        elif p == "/to-http":
            self.answer(302, b"", [("Location", "http://127.0.0.1:%d/echo" % self.server.server_address[1])])
        elif p.startswith("/lines/"):
            self.answer(200, "".join("line %06d\n" % i for i in range(int(p[7:]))).encode())
        elif p.startswith("/bytes/"): self.answer(200, b"k" * int(p[7:]))
        elif p.startswith("/chunked/"):
            left = int(p[9:])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            while left:
                n = 65536 if left < 0 else min(left, 65536)
                self.wfile.write(b"%x\r\n" % n + b"k" * n + b"\r\n")
                left = left if left < 0 else left - n
            self.wfile.write(b"0\r\n\r\n")
        elif p == "/slow":
            time.sleep(3); self.answer(200, b"late")
        else: self.answer(404, b"no such route")
    do_GET = do_POST = route
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    def handle_error(self, *a): pass
s = S(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
s.socket = ctx.wrap_socket(s.socket, server_side=True, do_handshake_on_connect=False)
print("listening on https://127.0.0.1:%d" % s.server_address[1], flush=True)
s.serve_forever()
)PY";

struct Outcome {
    int rc = -1;
    long status = 0;
    bool has_body = false;
    std::string body;
};

class HttpsExchange : public ::testing::Test {
   protected:
    static void SetUpTestSuite()
    {
        setup_error_ = pki_.make();
        if (!setup_error_.empty())
            return;
        std::string script = pki_.dir + "/server.py";
        std::ofstream(script) << server_script;
        setup_error_ = server_.start({"/usr/bin/python3", script, pki_.cert, pki_.key});
    }
    static void TearDownTestSuite()
    {
        server_.stop();
        pki_.remove();
    }
    void SetUp() override
    {
        if (!setup_error_.empty())
            GTEST_SKIP() << "no local HTTPS server: " << setup_error_;
    }

    // Runs the exchange in the isolated child; the outcome is encoded as
    // "rc|status|has_body|body".
    static Outcome exchange(const std::string &url, const char *post = nullptr, const char *id = nullptr,
                            const char *secret = nullptr, const char *bearer = nullptr, long timeout = 20)
    {
        Isolated run = run_trusting(pki_.ca, [&]() {
            apr_pool_t *pool;
            apr_pool_create(&pool, nullptr);
            long status = -7;
            char *body = reinterpret_cast<char *>(0x1);  // must be written on success, kept on failure
            int rc = https_exchange(pool, url.c_str(), post, timeout, id, secret, bearer, &status, &body);
            std::string text = std::to_string(rc) + "|" + std::to_string(status) + "|";
            if (rc == 0)
                text += body ? std::string("1|") + body : std::string("0|");
            else
                text += body == reinterpret_cast<char *>(0x1) ? "untouched|" : "written|";
            return text;
        });
        Outcome o;
        if (!run.ran) {
            o.rc = -2;
            o.body = run.reason;
            return o;
        }
        const std::string &v = run.value;
        size_t a = v.find('|'), b = v.find('|', a + 1), c = v.find('|', b + 1);
        if (a == std::string::npos || b == std::string::npos || c == std::string::npos) {
            o.body = v;
            return o;
        }
        o.rc = std::stoi(v.substr(0, a));
        o.status = std::stol(v.substr(a + 1, b - a - 1));
        std::string flag = v.substr(b + 1, c - b - 1);
        o.has_body = flag == "1";
        o.body = o.rc == 0 ? v.substr(c + 1) : flag;
        return o;
    }

    static std::string url(const std::string &path) { return server_.base_url() + path; }

    static TestPki pki_;
    static ChildServer server_;
    static std::string setup_error_;
};

TestPki HttpsExchange::pki_;
ChildServer HttpsExchange::server_;
std::string HttpsExchange::setup_error_;

#define SKIP_UNLESS_ISOLATED(o) \
    if ((o).rc == -2)           \
    GTEST_SKIP() << (o).body

TEST_F(HttpsExchange, PostWithClientCredentialsSendsBasicFormAndUserAgent)
{
    Outcome o = exchange(url("/echo"), "token=abc&include=x", "client", "secret");
    SKIP_UNLESS_ISOLATED(o);
    ASSERT_EQ(o.rc, 0) << o.body;
    EXPECT_EQ(o.status, 200);
    EXPECT_NE(o.body.find("\"method\": \"POST\""), std::string::npos) << o.body;
    // base64("client:secret")
    EXPECT_NE(o.body.find("\"authorization\": \"Basic Y2xpZW50OnNlY3JldA==\""), std::string::npos) << o.body;
    EXPECT_NE(o.body.find("\"user_agent\": \"mod_kalder\""), std::string::npos) << o.body;
    EXPECT_NE(o.body.find("\"content_type\": \"application/x-www-form-urlencoded\""), std::string::npos)
        << o.body;
    EXPECT_NE(o.body.find("\"body\": \"token=abc&include=x\""), std::string::npos) << o.body;
}

TEST_F(HttpsExchange, CredentialsWinOverBearerAndIdAloneHasNoColon)
{
    Outcome both = exchange(url("/echo"), "a=b", "client", "secret", "the-bearer");
    SKIP_UNLESS_ISOLATED(both);
    ASSERT_EQ(both.rc, 0);
    EXPECT_NE(both.body.find("Basic Y2xpZW50OnNlY3JldA=="), std::string::npos) << both.body;
    EXPECT_EQ(both.body.find("Bearer"), std::string::npos) << both.body;

    // The id alone: Basic credentials always carry a colon on the wire, so
    // this is base64("client:"), the id with an empty password.
    Outcome id_only = exchange(url("/echo"), "a=b", "client", nullptr);
    ASSERT_EQ(id_only.rc, 0);
    EXPECT_NE(id_only.body.find("\"authorization\": \"Basic Y2xpZW50Og==\""), std::string::npos)
        << id_only.body;
}

TEST_F(HttpsExchange, GetWithBearerToken)
{
    Outcome o = exchange(url("/echo"), nullptr, nullptr, nullptr, "transfer-token-1");
    SKIP_UNLESS_ISOLATED(o);
    ASSERT_EQ(o.rc, 0);
    EXPECT_NE(o.body.find("\"method\": \"GET\""), std::string::npos) << o.body;
    EXPECT_NE(o.body.find("\"authorization\": \"Bearer transfer-token-1\""), std::string::npos) << o.body;

    Outcome none = exchange(url("/echo"));
    ASSERT_EQ(none.rc, 0);
    EXPECT_NE(none.body.find("\"authorization\": null"), std::string::npos) << none.body;
}

TEST_F(HttpsExchange, ErrorStatusesAreAnswersWithTheirBodies)
{
    for (int status : {401, 500, 400}) {
        Outcome o = exchange(url("/status/" + std::to_string(status)), "x=y", "c", "s");
        SKIP_UNLESS_ISOLATED(o);
        EXPECT_EQ(o.rc, 0) << status;
        EXPECT_EQ(o.status, status);
        EXPECT_TRUE(o.has_body);
        EXPECT_EQ(o.body, "body of " + std::to_string(status));
    }
}

TEST_F(HttpsExchange, EmptyAnswerGivesStatusAndNullBody)
{
    Outcome o = exchange(url("/empty"));
    SKIP_UNLESS_ISOLATED(o);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.status, 200);
    EXPECT_FALSE(o.has_body);
}

TEST_F(HttpsExchange, FiveRedirectsAreFollowedTheSixthFails)
{
    Outcome five = exchange(url("/redirect/5"));
    SKIP_UNLESS_ISOLATED(five);
    ASSERT_EQ(five.rc, 0);
    EXPECT_EQ(five.status, 200);
    EXPECT_EQ(five.body, "arrived");

    Outcome six = exchange(url("/redirect/6"));
    EXPECT_EQ(six.rc, 1);
    EXPECT_EQ(six.body, "untouched") << "outputs must not be written on failure";
    EXPECT_EQ(six.status, -7);
}

TEST_F(HttpsExchange, PlainHttpIsRefusedFirstAndAfterARedirect)
{
    Outcome redirected = exchange(url("/to-http"));
    SKIP_UNLESS_ISOLATED(redirected);
    EXPECT_EQ(redirected.rc, 1);

    std::string plain = "http://127.0.0.1:" + std::to_string(server_.port()) + "/echo";
    EXPECT_EQ(exchange(plain).rc, 1);
}

TEST_F(HttpsExchange, CertificateOfAnUntrustedCaIsRefused)
{
    // Here, outside the isolated child, the throwaway CA is not trusted.
    apr_pool_t *pool;
    apr_pool_create(&pool, nullptr);
    long status = -7;
    char *body = nullptr;
    EXPECT_EQ(
        https_exchange(pool, url("/echo").c_str(), nullptr, 10, nullptr, nullptr, nullptr, &status, &body),
        1);
    EXPECT_EQ(status, -7);
    apr_pool_destroy(pool);
}

TEST_F(HttpsExchange, UnreachableHostAndTimeoutFail)
{
    // Nothing listens on 127.0.0.2.
    Outcome unreachable = exchange("https://127.0.0.2:" + std::to_string(server_.port()) + "/echo");
    SKIP_UNLESS_ISOLATED(unreachable);
    EXPECT_EQ(unreachable.rc, 1);

    Outcome slow = exchange(url("/slow"), nullptr, nullptr, nullptr, nullptr, 1);
    EXPECT_EQ(slow.rc, 1);
}

TEST_F(HttpsExchange, LargeBodyArrivesWholeAndInOrder)
{
    // 87000 numbered lines of 12 bytes (just under the 1 MiB limit): many
    // write callbacks, buffer growth.
    Outcome o = exchange(url("/lines/87000"));
    SKIP_UNLESS_ISOLATED(o);
    ASSERT_EQ(o.rc, 0);
    ASSERT_EQ(o.body.size(), 1044000u);
    for (size_t i = 0; i < 87000; i += 997)
        ASSERT_EQ(o.body.substr(i * 12, 12),
                  "line " + std::string(6 - std::to_string(i).size(), '0') + std::to_string(i) + "\n")
            << "line " << i << " moved";
}

TEST_F(HttpsExchange, AnswersAreTakenUpToOneMebibyteAndFailBeyond)
{
    const std::string limit = std::to_string(1 << 20), over = std::to_string((1 << 20) + 1);
    auto refusal = [](const std::string &path) {
        return "The answer of " + url(path) +
               " is larger than 1048576 bytes, which no identity or transfer "
               "service answer is; the call fails. Check that KalderAuthAPIEndpoint and "
               "KalderTransferAPIEndpoint name those services";
    };
    // Announced by Content-Length, and chunked (the write function's count).
    for (const std::string route : {"/bytes/", "/chunked/"}) {
        clear_log();
        Outcome whole = exchange(url(route + limit));
        SKIP_UNLESS_ISOLATED(whole);
        ASSERT_EQ(whole.rc, 0) << route;
        EXPECT_EQ(whole.status, 200);
        EXPECT_EQ(whole.body, std::string(1 << 20, 'k')) << route;
        EXPECT_EQ(log_lines().size(), 0u) << dump_log();

        Outcome cut = exchange(url(route + over));
        EXPECT_EQ(cut.rc, 1) << route;
        EXPECT_EQ(cut.body, "untouched") << route;
        EXPECT_TRUE(logged(APLOG_ERR, refusal(route + over))) << dump_log();
    }
    // An answer without end stops at the limit too.
    clear_log();
    Outcome endless = exchange(url("/chunked/-1"));
    EXPECT_EQ(endless.rc, 1);
    EXPECT_TRUE(logged(APLOG_ERR, refusal("/chunked/-1"))) << dump_log();
}

}  // namespace
