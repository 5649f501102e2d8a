/*
 * Exercises http_client::send and the Response it returns against the scripted HTTPS servers of
 * the upload environment. The post helper builds a POST with a two-part multipart form, basic auth
 * and the test CA file, and each test then checks what the server recorded and what the client
 * reports. Transport errors, untrusted certificates, redirect loops, redirects from HTTPS to plain
 * HTTP and head time-outs all yield no response. A slow, broken or over-long body still yields a
 * response, but read_body fails. Separate tests check the time-out applied to the head and again
 * to the body, and the headers sent.
 */
#include "platform/http_client/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "scripted_answers.h"
#include "scripted_http_server.h"
#include "upload_test_environment.h"

namespace {

using test_support::answer;
using test_support::ScriptedAnswer;
using test_support::UploadTestEnvironment;

http_client::Request post(const UploadTestEnvironment& env, std::string url,
                          const std::filesystem::path& file) {
  http_client::Form form;
  form.add_text("client_version", "1.1.0");
  // add_file returns an error only on failure, so an empty optional here means the file was
  // attached.
  EXPECT_FALSE(form.add_file("file", file).has_value());
  // Every request built here trusts the test CA file, so untrusted-certificate tests must replace
  // or clear ca_file explicitly.
  http_client::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.auth = http_client::BasicAuth{env.user, env.password};
  request.form = std::move(form);
  request.ca_file = env.ca_file.string();
  return request;
}

std::string lower(std::string text) {
  // The cast through unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

TEST(HttpClient, PostsTheFormWithOnlyItsOwnHeaders) {
  UploadTestEnvironment env;
  // Over 1 MiB, where libcurl would otherwise ask for "100 Continue".
  std::string content(2 * 1024 * 1024 + 17, '\0');
  // A varied byte pattern, unlike a run of zeros, makes a truncated or reordered file part compare
  // unequal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  const auto file = env.dir.write("big match.dvw", content);

  auto response = http_client::send(post(env, env.primary.base_url() + "/upload?key=K", file));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->header("content-type"), "application/json");
  const auto body = response->read_body();
  ASSERT_TRUE(body.has_value());
  EXPECT_NE(body->find(R"("match_id":"m-1")"), std::string::npos) << *body;

  const auto request = env.primary.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/uplive/upload?key=K");
  EXPECT_TRUE(request.authorized);
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) names.insert(lower(name));
  // The exact set of header names rules out an Expect header; the body goes out with
  // Transfer-Encoding rather than Content-Length.
  EXPECT_EQ(names, (std::set<std::string>{"host", "authorization", "accept", "content-type",
                                          "transfer-encoding"}));
  EXPECT_EQ(request.header("Accept"), "*/*");
  EXPECT_TRUE(request.header("Content-Type")->starts_with("multipart/form-data; boundary="));

  ASSERT_EQ(request.parts.size(), 2u);
  EXPECT_EQ(request.parts[0].name, "client_version");
  EXPECT_EQ(request.parts[0].bytes, "1.1.0");
  EXPECT_FALSE(request.parts[0].file_name.has_value());
  EXPECT_FALSE(request.parts[0].content_type.has_value());
  EXPECT_EQ(request.parts[1].name, "file");
  EXPECT_EQ(request.parts[1].file_name, "big match.dvw");
  EXPECT_EQ(request.parts[1].content_type, "application/octet-stream");
  // Compared with == rather than EXPECT_EQ so that a mismatch does not print two 2 MiB strings.
  EXPECT_TRUE(request.parts[1].bytes == content) << "file bytes differ";
}

// A refused login is still an HTTP answer: send returns the 401 response rather than an empty
// optional.
TEST(HttpClient, WrongPasswordIsAnAnswerTheServerRefuses) {
  UploadTestEnvironment env;
  const auto file = env.dir.write("a.dvw", "x");
  auto request = post(env, env.primary.base_url() + "/upload", file);
  request.auth->password += "!";
  auto response = http_client::send(std::move(request));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status(), 401);
  EXPECT_FALSE(env.primary.requests().at(0).authorized);
}

TEST(HttpClient, TransportFailuresAreNoAnswer) {
  UploadTestEnvironment env;
  const auto file = env.dir.write("a.dvw", "x");
  env.primary.push_answer("upload", test_support::dropped());
  // The connection was dropped only after the server had recorded the request, which is why the
  // count below is 1.
  EXPECT_FALSE(http_client::send(post(env, env.primary.base_url() + "/upload", file)))
      << "connection closed without an answer";
  EXPECT_FALSE(http_client::send(post(env, "", file))) << "empty URL";
  EXPECT_FALSE(http_client::send(post(env, "not a url", file))) << "invalid URL";
  test_support::LoopbackPort refused(/*listening=*/false);
  EXPECT_FALSE(http_client::send(
      post(env, "https://127.0.0.1:" + std::to_string(refused.port()) + "/uplive/upload", file)))
      << "refused connection";
  // The empty URL, the invalid URL and the refused port never reach the primary server.
  EXPECT_EQ(env.primary.request_count(), 1u);
}

TEST(HttpClient, UntrustedCertificateIsNoAnswer) {
  UploadTestEnvironment env;
  test_support::TestCertificateAuthority stranger;
  stranger.write_ca_file(env.dir.path() / "stranger.pem");
  const auto file = env.dir.write("a.dvw", "x");
  auto request = post(env, env.primary.base_url() + "/upload", file);
  request.ca_file = (env.dir.path() / "stranger.pem").string();
  EXPECT_FALSE(http_client::send(std::move(request)));
  request = post(env, env.primary.base_url() + "/upload", file);
  request.ca_file.clear();
  // The test CA is not in the system store, so without ca_file the handshake fails as well.
  EXPECT_FALSE(http_client::send(std::move(request))) << "the system store alone";
  EXPECT_EQ(env.primary.request_count(), 0u) << "nothing may pass an untrusted handshake";
}

TEST(HttpClient, TimeOutBoundsTheHeadAndOnceMoreTheBody) {
  UploadTestEnvironment env;
  const auto file = env.dir.write("a.dvw", "x");
  ScriptedAnswer slow_head = answer(200, "late");
  slow_head.delay = std::chrono::milliseconds(3000);
  env.primary.push_answer("upload", slow_head);
  auto request = post(env, env.primary.base_url() + "/upload", file);
  request.timeout = std::chrono::milliseconds(1000);
  // With the head delayed 3000 ms and a 1000 ms time-out, send gives up and returns no response.
  EXPECT_FALSE(http_client::send(std::move(request))) << "no head within the time-out";

  // Head and body each arrive within their own time-out, though not within one together.
  ScriptedAnswer split = answer(200, "body");
  // 700 ms for the head and 700 ms for the body each fit in 1200 ms, but together they would not,
  // so the time-out starts again for the body.
  split.delay = std::chrono::milliseconds(700);
  split.body_delay = std::chrono::milliseconds(700);
  env.primary.push_answer("upload", split);
  request = post(env, env.primary.base_url() + "/upload", file);
  request.timeout = std::chrono::milliseconds(1200);
  auto response = http_client::send(std::move(request));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->read_body(), "body");

  ScriptedAnswer slow_body = answer(200, "body");
  slow_body.body_delay = std::chrono::milliseconds(3000);
  env.primary.push_answer("upload", slow_body);
  request = post(env, env.primary.base_url() + "/upload", file);
  request.timeout = std::chrono::milliseconds(1000);
  // A body delayed past the time-out still yields a response with its status; only read_body
  // fails.
  response = http_client::send(std::move(request));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status(), 200);
  EXPECT_FALSE(response->read_body().has_value()) << "body beyond the time-out";
}

TEST(HttpClient, BrokenBodyCannotBeRead) {
  UploadTestEnvironment env;
  const auto file = env.dir.write("a.dvw", "x");
  // cut() sends the status and breaks the body off, so status() works while read_body returns
  // nothing.
  env.primary.push_answer("upload", test_support::cut(409, R"({"match_id":"m-2"})"));
  auto response = http_client::send(post(env, env.primary.base_url() + "/upload", file));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status(), 409);
  EXPECT_FALSE(response->read_body().has_value());
}

TEST(HttpClient, FollowsRedirectsUpToTen) {
  UploadTestEnvironment env;
  const auto file = env.dir.write("a.dvw", "x");
  ScriptedAnswer moved = answer(302);
  moved.headers = {{"Location", env.primary.base_url() + "/moved"}};
  env.primary.push_answer("upload", moved);
  env.primary.set_default_answer("moved", answer(200, "here"));
  auto response = http_client::send(post(env, env.primary.base_url() + "/upload", file));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->read_body(), "here");
  const auto requests = env.primary.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Up to ten redirects are followed; the 302 here turns the POST into a GET.
  EXPECT_EQ(requests[1].method, "GET") << "a 302 turns the POST into a GET";

  ScriptedAnswer loop = answer(307);
  loop.headers = {{"Location", env.secondary.base_url() + "/loop"}};
  env.secondary.set_default_answer("loop", loop);
  EXPECT_FALSE(http_client::send(post(env, env.secondary.base_url() + "/loop", file)));
  // A 307 loop pointing back to itself is given up after ten redirects, so the server sees 11
  // requests and send returns no response.
  EXPECT_EQ(env.secondary.request_count(), 11u) << "the first request and ten redirects";
  EXPECT_EQ(env.secondary.requests().back().parts.size(), 2u) << "307 sends the form again";
}

TEST(HttpClient, AnHttpsRequestNeverFollowsARedirectToPlainHttp) {
  UploadTestEnvironment env;
  test_support::ScriptedHttpServer plain;
  test_support::ScriptedReply stored;
  // The plain server would answer with something that looks like a stored upload, so the test can
  // only pass if no redirect to it is followed.
  stored.body = R"({"url":"u","match_id":"m-9"})";
  plain.set_reply(stored);
  const auto file = env.dir.write("a.dvw", "the match");
  // Every redirect status is tried, including 307 and 308, which would resend the form.
  for (const unsigned status : {301u, 302u, 303u, 307u, 308u}) {
    ScriptedAnswer moved = answer(status);
    moved.headers = {{"Location", plain.base_url() + "/uplive/upload"}};
    env.primary.push_answer("upload", moved);
    EXPECT_FALSE(http_client::send(post(env, env.primary.base_url() + "/upload", file)))
        << status << ": a refused redirect is no answer";
  }
  EXPECT_EQ(env.primary.request_count(), 5u);
  EXPECT_TRUE(plain.targets().empty()) << "nothing reaches the plain server";
}

TEST(HttpClient, GetReturnsStatusTypeAndBytes) {
  UploadTestEnvironment env;
  // The length 8 is given so the string keeps its embedded NUL and the high byte; the body must
  // come back byte for byte.
  ScriptedAnswer version = answer(200, std::string("1.2.0\n\0\xFF", 8));
  version.content_type = "text/plain; charset=utf-8";
  env.primary.push_answer("version.txt", version);
  http_client::Request get;
  get.url = env.primary.base_url() + "/version.txt";
  get.ca_file = env.ca_file.string();
  auto response = http_client::send(std::move(get));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response->read_body(), std::string("1.2.0\n\0\xFF", 8));
  const auto request = env.primary.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) names.insert(lower(name));
  // A GET with no form and no auth sends only Host and Accept.
  EXPECT_EQ(names, (std::set<std::string>{"host", "accept"}));
}

TEST(HttpClient, ABodyLongerThanItsLimitIsNotRead) {
  UploadTestEnvironment env;
  const std::string body(64 * 1024, 'b');
  env.primary.push_answer("exact", answer(200, body));
  env.primary.push_answer("over", answer(200, body + "b"));
  // 4 MiB, far over the limit, checks that a large body fails the same way as one that is a single
  // byte over.
  env.primary.push_answer("large", answer(200, std::string(4 << 20, 'b')));
  const auto read = [&](const std::string& path) {
    http_client::Request get;
    get.url = env.primary.base_url() + "/" + path;
    get.ca_file = env.ca_file.string();
    auto response = http_client::send(std::move(get));
    EXPECT_TRUE(response.has_value()) << path;
    // read_body(limit) accepts a body of exactly limit bytes and returns nothing for anything
    // longer.
    return response ? response->read_body(body.size()) : std::nullopt;
  };
  EXPECT_EQ(read("exact"), body);
  EXPECT_EQ(read("over"), std::nullopt);
  EXPECT_EQ(read("large"), std::nullopt);
}

}  // namespace
