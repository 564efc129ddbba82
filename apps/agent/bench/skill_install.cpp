// Installing a skill of 200 files and just under 5 MB from a fake of GitHub's
// contents API on 127.0.0.1 (one listing, 200 downloads, the files written
// and the folder moved into place), next to a baseline that copies the same
// files from a folder on disk into the skills folder. Wall-clock times of
// interleaved runs, medians: "install_ms", "copy_ms" and "x_copy", how many
// times longer the install takes. The HTTP round trips are the install's own
// cost; the baseline is what the bytes alone cost on this disk.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "skill_install/skill_install.h"
#include "support/fake_github.h"
#include "support/temp_home.h"

using namespace brinvel;
namespace fs = std::filesystem;

namespace {

constexpr size_t FILES = 200;
constexpr size_t FILE_BYTES = 26'000;  // 199 of these and SKILL.md stay under 5 MiB

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_SkillInstall(benchmark::State& state) {
  brinvel::testing::TempDir dir;
  brinvel::testing::FakeGitHubRepo repo;
  repo.files["big/SKILL.md"] = "---\nname: big\ndescription: a large skill\n---\nBody.\n";
  for (size_t i = 1; i < FILES; ++i) {
    std::string body(FILE_BYTES, 'a' + static_cast<char>(i % 26));
    repo.files[fmt::format("big/part-{:03}.txt", i)] = body;
  }
  // The same files on disk for the baseline.
  const fs::path source = dir.path() / "source";
  for (const auto& [path, body] : repo.files) {
    fs::create_directories((source / path).parent_path());
    std::ofstream(source / path, std::ios::binary) << body;
  }
  brinvel::testing::FakeHttpServer server;
  repo.publish(server);
  const fs::path skills = dir.path() / "skills";
  fs::create_directories(skills);
  SkillInstallOptions options{.origins = {.api = server.url(), .raw = server.url()}};

  std::vector<double> install, copy;
  for (auto _ : state) {
    double t0 = now_ms();
    auto got = install_skill_from_link("https://github.com/o/r/tree/main/big", skills, std::nullopt, options);
    install.push_back(now_ms() - t0);
    if (!got) {
      state.SkipWithError(got.error().c_str());
      return;
    }
    fs::remove_all(skills / "big");

    t0 = now_ms();
    const fs::path temp = skills / ".copying";
    fs::copy(source / "big", temp, fs::copy_options::recursive);
    fs::rename(temp, skills / "copied");
    copy.push_back(now_ms() - t0);
    fs::remove_all(skills / "copied");
  }
  state.counters["install_ms"] = median(install);
  state.counters["copy_ms"] = median(copy);
  state.counters["x_copy"] = median(install) / median(copy);
}

}  // namespace

BENCHMARK(BM_SkillInstall)->Unit(benchmark::kMillisecond)->Iterations(9);

BENCHMARK_MAIN();
