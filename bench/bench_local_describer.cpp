// The on-device describer: frames described per second on 1280×720 slides with one and with
// two workers (one engine each, loaded once, as an analysis run does), and the whole
// `elvora demo` run (sample meeting made, analyzed and mixed in mode "both").
#include <cstdio>
#include <cstdlib>

#include "analysis/describers/local_describer.hpp"
#include "bench_support.hpp"
#include "core/config.hpp"
#include "core/task_pool.hpp"
#include "demo/sample_meeting.hpp"
#include "render/mix_run.hpp"

using namespace elvora;

int main() {
    const auto folder = bench::make_bench_folder();
    std::vector<std::filesystem::path> frames;
    const auto slides = demo::sample_slides();
    for (int round = 0; round < 4; ++round) {
        for (std::size_t i = 0; i < slides.size(); ++i) {
            auto slide = slides[i];
            slide.dark = round % 2 == 1;
            const auto path = folder / ("slide_" + std::to_string(frames.size()) + ".jpg");
            demo::render_slide(slide, path);
            frames.push_back(path);
        }
    }
    // The elvora program runs with OMP_THREAD_LIMIT=1 (it sets it for itself); compare both.
    const char* limit = std::getenv("OMP_THREAD_LIMIT");
    std::printf("%zu slides of 1280x720, OMP_THREAD_LIMIT=%s\n", frames.size(),
                limit ? limit : "(unset)");
    for (std::size_t workers : {1u, 2u}) {
        const auto loading = bench::Clock::now();
        local_describer::ReaderPool pool(workers);
        const double load_seconds = bench::seconds_since(loading);
        const auto start = bench::Clock::now();
        TaskPool::run_all(frames.size(), workers,
                          [&](std::size_t i) { pool.describe(frames[i], 0); });
        const double seconds = bench::seconds_since(start);
        std::printf(
            "%zu worker(s): %.2f frames/s (%.2f s for %zu frames; engines loaded in "
            "%.2f s)\n",
            workers, static_cast<double>(frames.size()) / seconds, seconds, frames.size(),
            load_seconds);
    }

    config::DESCRIBER = "local";
    const auto start = bench::Clock::now();
    const auto video = demo::make_sample_meeting(folder / "demo");
    const double made = bench::seconds_since(start);
    const auto files = orchestrator::process(video.string(), "both", folder / "demo", std::nullopt,
                                             local_describer::LOCAL_MODEL);
    std::printf("elvora demo: %.1f s in all (sample meeting made in %.1f s), %zu files\n",
                bench::seconds_since(start), made, files.size());
    std::filesystem::remove_all(folder);
    return 0;
}
