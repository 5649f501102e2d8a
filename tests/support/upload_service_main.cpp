// glentfile_upload_service: the test upload service as a program for demo runs. Serves
// HTTPS on 127.0.0.1, prints "port N" for each instance, then one line per request.
//
//   GLENTFILE_SERVICE_USER=... GLENTFILE_SERVICE_PASSWORD=... glentfile_upload_service --ca-file
//   ca.pem [--instances 2] [--answers answers.json]
//
// answers.json: {"upload": [{"status": 409, "body": {"match_id": "m-2"}}],
//                "defaults": {"file_exists": {"status": 200}}}; an answer also takes
// "delay_ms", "body_delay_ms", "drop" and "content_type". Stops on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_certificates.h"
#include "upload_service.h"

namespace {

using nlohmann::json;
using test_support::ScriptedAnswer;

// Builds one answer from a JSON item. Absent keys keep the ScriptedAnswer defaults, and hold and
// cut_body are never read from the file, so they stay false.
ScriptedAnswer answer_from(const json& item) {
  ScriptedAnswer answer;
  answer.status = item.value("status", 200u);
  if (const auto body = item.find("body"); body != item.end()) {
    // A string body is sent as it is. Any other JSON is serialized compactly, so {"match_id":
    // "m-2"} goes out as {"match_id":"m-2"} under the default content type.
    answer.body = body->is_string() ? body->get<std::string>() : body->dump();
  }
  answer.content_type = item.value("content_type", answer.content_type);
  answer.delay = std::chrono::milliseconds(item.value("delay_ms", 0));
  answer.body_delay = std::chrono::milliseconds(item.value("body_delay_ms", 0));
  answer.drop = item.value("drop", false);
  return answer;
}

// The key "defaults" maps each operation to one answer for set_default_answer. Every other key is
// an operation whose array is queued in file order, and each queued answer is served once. Every
// instance gets the same object.
void script(test_support::UploadService& service, const json& answers) {
  for (const auto& [operation, value] : answers.items()) {
    if (operation == "defaults") {
      for (const auto& [name, item] : value.items()) {
        service.set_default_answer(name, answer_from(item));
      }
    } else {
      for (const auto& item : value) service.push_answer(operation, answer_from(item));
    }
  }
}

// The key is a secret of the user: the log shows the query with its value masked.
std::string masked_target(const test_support::RecordedRequest& request) {
  // For "/uplive/upload?key=abc&x=1", key is the position of "key=" and end is the '&', so the 3
  // characters after "key=" become "***", giving "/uplive/upload?key=***&x=1". With no '&',
  // everything after "key=" is replaced. Only the first "key=" is masked.
  std::string target = request.target;
  const auto key = target.find("key=");
  if (key != std::string::npos) {
    const auto end = target.find('&', key);
    target.replace(key + 4, end == std::string::npos ? std::string::npos : end - key - 4, "***");
  }
  return target;
}

void print(std::uint16_t port, const test_support::RecordedRequest& request) {
  std::cout << port << ' ' << request.method << ' ' << masked_target(request)
            << (request.authorized ? " authorized" : " unauthorized");
  // Each multipart part prints as one bracket that shows its size rather than its bytes.
  for (const auto& part : request.parts) {
    std::cout << " [" << part.name;
    if (part.file_name) std::cout << " file=" << *part.file_name;
    if (part.content_type) std::cout << " type=" << *part.content_type;
    std::cout << ' ' << part.bytes.size() << " bytes]";
  }
  std::cout << std::endl;
}

int usage() {
  std::cerr << "usage: glentfile_upload_service --ca-file FILE [--instances N] "
               "[--answers FILE]\n(GLENTFILE_SERVICE_USER and GLENTFILE_SERVICE_PASSWORD "
               "must be set)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ca_file, answers_file;
  int instances = 2;
  // Options come in name/value pairs, and an unknown name ends the program with exit code 2.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--ca-file") {
      ca_file = argv[i + 1];
    } else if (option == "--instances") {
      // atoi yields 0 for text that is not a number, which the check below rejects as fewer than
      // one instance.
      instances = std::atoi(argv[i + 1]);
    } else if (option == "--answers") {
      answers_file = argv[i + 1];
    } else {
      return usage();
    }
  }
  const char* user = std::getenv("GLENTFILE_SERVICE_USER");
  const char* password = std::getenv("GLENTFILE_SERVICE_PASSWORD");
  if (ca_file.empty() || instances < 1 || user == nullptr || password == nullptr) return usage();

  json answers = json::object();
  if (!answers_file.empty()) {
    std::ifstream in(answers_file);
    // With exceptions off, a parse failure yields a discarded value, which is not an object and so
    // takes the error path.
    answers = json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (!answers.is_object()) {
      std::cerr << "answers file is not a JSON object\n";
      return 2;
    }
  }

  // Signals go to sigwait below, not to the service threads.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // The mask must be set before any service is built, because new threads inherit the signal mask
  // of the thread that creates them.
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) return 1;

  test_support::TestCertificateAuthority authority;
  // Every instance's certificate comes from this one authority, so the single CA file written here
  // verifies all of them.
  authority.write_ca_file(ca_file);
  std::vector<std::unique_ptr<test_support::UploadService>> services;
  for (int i = 0; i < instances; ++i) {
    services.push_back(std::make_unique<test_support::UploadService>(
        test_support::UploadServiceOptions{.user = user,
                                           .password = password,
                                           .certificate = authority.issue_server_certificate()}));
    script(*services.back(), answers);
    std::cout << "port " << services.back()->port() << std::endl;
  }

  // Holds, per instance, how many logged requests have already been printed. requests() returns
  // the whole log on every tick, and only the new tail is printed.
  std::vector<std::size_t> printed(services.size(), 0);
  const timespec tick{.tv_sec = 0, .tv_nsec = 200'000'000};
  // sigtimedwait returns -1 when the 200 ms tick passes without SIGINT or SIGTERM, so the logs are
  // polled about five times a second. A stop signal returns its number and ends the loop, and the
  // services are destroyed as main returns.
  while (sigtimedwait(&stop_signals, nullptr, &tick) < 0) {
    for (std::size_t i = 0; i < services.size(); ++i) {
      const auto log = services[i]->requests();
      for (; printed[i] < log.size(); ++printed[i]) print(services[i]->port(), log[printed[i]]);
    }
  }
  return 0;
}
