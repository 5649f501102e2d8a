// One authenticated multipart POST to the test upload service over TLS on loopback, for
// match files of typical and large size: what one existence check or upload costs us.
#include <benchmark/benchmark.h>

#include "glentfile/upload_protocol.h"
#include "upload_test_environment.h"

namespace {

void PostForm(benchmark::State& state) {
  static test_support::UploadTestEnvironment env;
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto file = env.dir.write("bench.dvw", std::string(size, 'x'));
  const auto url = glentfile::build_upload_url("bench-key", env.primary.base_url(), "", "m-1",
                                               /*is_check=*/false);
  for (auto _ : state) {
    auto form = glentfile::build_request_form(file);
    auto answer = glentfile::post_form_with_auth(url, std::get<http_client::Form>(std::move(form)));
    if (!answer || answer->status() != 200 || !answer->read_body()) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(PostForm)->Arg(64 * 1024)->Arg(4 * 1024 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
