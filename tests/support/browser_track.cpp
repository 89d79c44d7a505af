#include "support/browser_track.hpp"

#include <httplib.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include "support/test_support.hpp"

namespace elvora::test {
namespace {

// The page asks for the track's cues once it has loaded (a descriptions track loads only when
// it is not disabled) and writes them percent-encoded, so the dumped DOM needs no unescaping.
constexpr const char* PAGE = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Track check</title></head><body>
<video preload="none"><track id="track" kind="descriptions" srclang="en" src="descriptions.vtt"></video>
<pre id="out">pending</pre>
<script>
const element = document.getElementById('track');
const report = (result) => {
  document.getElementById('out').textContent = encodeURIComponent(JSON.stringify(result));
};
element.addEventListener('load', () => report({cues: Array.from(element.track.cues, (cue) => (
  {id: cue.id, start: cue.startTime, end: cue.endTime, text: cue.text,
   shown: cue.getCueAsHTML().textContent}))}));
element.addEventListener('error', () => report({error: 'the track did not load'}));
element.track.mode = 'hidden';
</script></body></html>
)";

std::string percent_decoded(const std::string& text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// The text of <pre id="out"> in Chromium's dump of the page.
std::string reported(const std::string& dom) {
    const std::string open = "<pre id=\"out\">";
    const auto start = dom.find(open);
    const auto end = start == std::string::npos ? start : dom.find("</pre>", start);
    if (end == std::string::npos)
        throw std::runtime_error("Chromium's page dump holds no report:\n" + dom);
    return dom.substr(start + open.size(), end - start - open.size());
}

// Serves the pages (path to content and type) on 127.0.0.1, has headless Chromium load "/" and
// returns what the page reported in <pre id="out">, decoded.
std::string report_of_page(
    const std::map<std::string, std::pair<std::string, std::string>>& files) {
    httplib::Server server;
    for (const auto& entry : files) {
        const auto& file = entry.second;
        server.Get(entry.first, [&file](const httplib::Request&, httplib::Response& response) {
            response.set_content(file.first, file.second);
        });
    }
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0)
        throw std::runtime_error("no port on 127.0.0.1 for the test page");
    std::thread serving([&server] { server.listen_after_bind(); });
    // Stopping a server that has not begun listening would leave the thread listening.
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    TempDir profile;
    // --no-sandbox: the suite also runs as root (CI), where Chromium's sandbox refuses to
    // start; the page is our own, served from this machine.
    const auto run =
        run_program({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--user-data-dir=" + profile.path().string(), "--virtual-time-budget=10000",
                     "--dump-dom", "http://127.0.0.1:" + std::to_string(port) + "/"},
                    90);
    server.stop();
    serving.join();
    if (run.status != 0) {
        throw std::runtime_error("Chromium did not run (scripts/install-deps.sh installs it): " +
                                 run.err);
    }
    const std::string report = reported(run.out);
    if (report == "pending")
        throw std::runtime_error("Chromium never finished the page's check");
    return percent_decoded(report);
}

}  // namespace

nlohmann::json browser_track_cues(const std::filesystem::path& vtt) {
    const auto result = nlohmann::json::parse(
        report_of_page({{"/", {PAGE, "text/html; charset=utf-8"}},
                        {"/descriptions.vtt", {read_file(vtt), "text/vtt; charset=utf-8"}}}));
    if (result.contains("error"))
        throw std::runtime_error("Chromium: " + result["error"].get<std::string>());
    return result["cues"];
}

nlohmann::json axe_violations(const std::filesystem::path& html) {
    std::string page = read_file(html);
    const auto end = page.rfind("</body>");
    if (end == std::string::npos)
        throw std::runtime_error(html.string() + " has no </body>");
    // The check runs after the page has loaded and reports after the page's own content.
    page.insert(end, R"(<script src="/axe.min.js"></script><script>
axe.run(document).then((result) => {
  const out = document.createElement('pre');
  out.id = 'out';
  out.textContent = encodeURIComponent(JSON.stringify(result.violations.map((v) => (
    {id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.html)}))));
  document.body.appendChild(out);
});
</script>)");
    const std::string axe = read_file(std::string(ELVORA_NODE_MODULES) + "/axe-core/axe.min.js");
    return nlohmann::json::parse(
        report_of_page({{"/", {page, "text/html; charset=utf-8"}},
                        {"/axe.min.js", {axe, "text/javascript; charset=utf-8"}}}));
}

nlohmann::json html_validate(const std::filesystem::path& html) {
    const auto run = run_program(
        {"node", std::string(ELVORA_NODE_MODULES) + "/html-validate/bin/html-validate.js",
         "--formatter", "json", html.string()});
    if (run.out.empty()) {
        throw std::runtime_error(
            "html-validate did not run (scripts/install-deps.sh installs it): " + run.err);
    }
    nlohmann::json messages = nlohmann::json::array();
    for (const auto& result : nlohmann::json::parse(run.out)) {
        for (const auto& message : result["messages"])
            messages.push_back(message);
    }
    return messages;
}

}  // namespace elvora::test
