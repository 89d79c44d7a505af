// Text similarity on description-sized texts (100-600 characters): pairs per second against
// Python's difflib.SequenceMatcher (the reference algorithm) on the same pairs in the same run,
// and whether every ratio is identical. Target: at least 10x the reference.
#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "bench/bench_support.hpp"
#include "core/similarity.hpp"
#include "core/text.hpp"

int main() {
    const char* const words[] = {"the",     "council", "member",   "speaks", "about",  "budget",
                                 "park",    "library", "vote",     "motion", "agenda", "slide",
                                 "chart",   "shows",   "city",     "mayor",  "clerk",  "public",
                                 "hearing", "item",    "approved", "denied", "2026",   "Ruiz"};
    // The fixed seed, with plain modulo instead of a library distribution, gives the same pairs on
    // every run.
    std::mt19937 random(3);
    // Adds whole words until the text is long enough, then cuts it to exactly the requested
    // length, so the last word may be partial.
    auto text = [&](std::size_t length) {
        std::string out;
        while (out.size() < length) {
            if (!out.empty())
                out += ' ';
            out += words[random() % std::size(words)];
        }
        return out.substr(0, length);
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 400; ++i) {
        std::size_t n = 100 + random() % 501;
        std::string a = text(n);
        // Odd pairs are unrelated texts. Even pairs share their first half: with n = 300, b is 150
        // characters of a, a space and 150 new ones, 301 in all.
        std::string b = i % 2 ? text(100 + random() % 501) : a.substr(0, n / 2) + " " + text(n / 2);
        pairs.emplace_back(a, b);
    }

    std::vector<double> ours;
    const auto start = elvora::bench::Clock::now();
    for (const auto& [a, b] : pairs)
        ours.push_back(elvora::similarity::ratio(a, b));
    const double ours_s = elvora::bench::seconds_since(start);

    // Only the ratio loop is timed, not interpreter start-up or reading. The final newline leaves
    // one empty string after the split, so 400 pairs give 801 items, and stopping at len - 1 skips
    // it.
    std::string script =
        "import difflib, sys, time\n"
        "lines = sys.stdin.read().split('\\n')\n"
        "pairs = [(lines[i], lines[i + 1]) for i in range(0, len(lines) - 1, 2)]\n"
        "t = time.perf_counter()\n"
        "r = [difflib.SequenceMatcher(None, a.lower(), b.lower()).ratio() for a, b in pairs]\n"
        "e = time.perf_counter() - t\n"
        "print(e)\n"
        "print('\\n'.join(repr(x) for x in r))\n";
    std::string input;
    for (const auto& [a, b] : pairs)
        input += a + "\n" + b + "\n";
    // The pairs go through a file: the runner gives children no standard input.
    char path[] = "/tmp/elvora-bench-pairs-XXXXXX";
    // mkstemp writes the chosen name back into path, which must therefore be a writable array.
    int fd = ::mkstemp(path);
    if (fd < 0 || ::write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        return 1;
    }
    ::close(fd);
    // The shell receives the script as $0 and the file as $1, so neither needs escaping inside the
    // command string.
    auto result = elvora::bench::run_captured(
        {"/bin/sh", "-c", "exec /usr/bin/python3 -c \"$0\" < \"$1\"", script, path});
    ::unlink(path);
    auto lines = elvora::split_lines(*result.stdout_text);
    double reference_s = std::stod(lines.at(0));
    int identical = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        identical += std::stod(lines.at(i + 1)) == ours[i] ? 1 : 0;
    }
    std::printf("similarity ratio:  %10.0f pairs/s\n", pairs.size() / ours_s);
    std::printf("reference difflib: %10.0f pairs/s\n", pairs.size() / reference_s);
    std::printf("speed ratio:       %10.1f (target >= 10)\n", reference_s / ours_s);
    std::printf("identical ratios:  %d of %zu\n", identical, pairs.size());
    return 0;
}
