#include "support/browser_track.hpp"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/test_support.hpp"
#include "system/subprocess_tracker.hpp"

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

// Undoes encodeURIComponent byte by byte: "%7B" becomes "{", and "%C3%A9" becomes the two UTF-8
// bytes of one letter. A '%' with fewer than two characters after it is copied as it stands; one
// followed by a non-hex character makes std::stoi throw.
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
    // Matched character for character, so a page script must create the element with this id and
    // no other attribute for Chromium to write the tag this way.
    const std::string open = "<pre id=\"out\">";
    const auto start = dom.find(open);
    // A missing opening tag passes npos on to end, so the one test below covers both a missing
    // start and a missing close.
    const auto end = start == std::string::npos ? start : dom.find("</pre>", start);
    if (end == std::string::npos)
        throw std::runtime_error("Chromium's page dump holds no report:\n" + dom);
    // The opening tag is 14 characters long: with start 100 and end 121, the text begins at 114
    // and is 121 - 100 - 14 = 7 characters, as for "pending".
    return dom.substr(start + open.size(), end - start - open.size());
}

// A test server on 127.0.0.1 for the life of the object: listening on its own thread once made,
// stopped and joined when it goes.
class LocalServer {
  public:
    // Routes must be set on the server before this runs, because requests are served as soon as
    // the thread starts. Binding comes first and on the caller's thread, so the port is known to
    // url() and a failure can be thrown before there is a thread to join.
    explicit LocalServer(httplib::Server& server) : server_(server) {
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0)
            throw std::runtime_error("no port on 127.0.0.1 for the test page");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Stopping a server that has not begun listening would leave the thread listening.
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~LocalServer() {
        // Stopping makes listen_after_bind return; joining first would wait for ever.
        server_.stop();
        thread_.join();
    }
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    // Not owned: the server has to outlive this object, so callers declare it earlier in the same
    // scope.
    httplib::Server& server_;
    int port_ = 0;
    std::thread thread_;
};

// Serves the pages (path to content and type) on 127.0.0.1, has headless Chromium load "/" and
// returns what the page reported in <pre id="out">, decoded.
std::string report_of_page(
    const std::map<std::string, std::pair<std::string, std::string>>& files) {
    httplib::Server server;
    for (const auto& entry : files) {
        const auto& file = entry.second;
        // The handler keeps a reference into the caller's map, which stays alive until this
        // function has returned and the server is gone.
        server.Get(entry.first, [&file](const httplib::Request&, httplib::Response& response) {
            response.set_content(file.first, file.second);
        });
    }
    // Declared after the server so that it is destroyed first: the listening thread has ended
    // before the server and its handlers go.
    LocalServer serving(server);
    TempDir profile;
    // --no-sandbox: the suite also runs as root (CI), where Chromium's sandbox refuses to
    // start; the page is our own, served from this machine.
    const auto run = run_program({"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                  "--no-first-run", "--user-data-dir=" + profile.path().string(),
                                  "--virtual-time-budget=10000", "--dump-dom", serving.url("/")},
                                 90);
    if (run.status != 0) {
        throw std::runtime_error("Chromium did not run (scripts/install-deps.sh installs it): " +
                                 run.err);
    }
    const std::string report = reported(run.out);
    // Compared before decoding. "pending" is what the track page holds until its load or error
    // event; a real report starts with an encoded bracket or brace and cannot equal it. The axe
    // page has no such placeholder, so an unfinished run there is caught in reported().
    if (report == "pending")
        throw std::runtime_error("Chromium never finished the page's check");
    return percent_decoded(report);
}

}  // namespace

// The second path has to match the track's relative src in PAGE, which resolves against "/".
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
    // The last match is taken, so the same text earlier in the page, in a script string for
    // example, does not draw the insertion there.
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
    // Served beside the page from the same server, so the script tag inserted above finds it at
    // /axe.min.js.
    const std::string axe = read_file(std::string(ELVORA_NODE_MODULES) + "/axe-core/axe.min.js");
    return nlohmann::json::parse(
        report_of_page({{"/", {page, "text/html; charset=utf-8"}},
                        {"/axe.min.js", {axe, "text/javascript; charset=utf-8"}}}));
}

nlohmann::json html_validate(const std::filesystem::path& html) {
    const auto run = run_program(
        {"node", std::string(ELVORA_NODE_MODULES) + "/html-validate/bin/html-validate.js",
         "--formatter", "json", html.string()});
    // Whether the checker ran is judged by its output and not by its exit status, since a checker
    // may also exit non-zero because it found errors.
    if (run.out.empty()) {
        throw std::runtime_error(
            "html-validate did not run (scripts/install-deps.sh installs it): " + run.err);
    }
    // Starts as an array so that a page without messages gives [] and not null. The report is a
    // list of results, each with its own messages, flattened here into one list.
    nlohmann::json messages = nlohmann::json::array();
    for (const auto& result : nlohmann::json::parse(run.out)) {
        for (const auto& message : result["messages"])
            messages.push_back(message);
    }
    return messages;
}

namespace {

// SEEKS is a placeholder that browser_video_report fills in before the page is served. Each event
// promise is made before the step that triggers it (play, or setting currentTime), otherwise the
// event could fire unheard and the script would hang. Metadata may already be there when the
// script starts, hence the readyState test. The grey level is the red channel of one pixel: for a
// 1920 by 1080 picture, the one at 960, 540.
constexpr const char* VIDEO_PAGE = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Video check</title></head><body>
<video id="video" muted playsinline preload="auto" src="/video.mp4"></video>
<canvas id="canvas"></canvas>
<script>
const video = document.getElementById('video');
const seeks = SEEKS;
const result = {seeks: []};
const send = () => fetch('/report', {method: 'POST', body: JSON.stringify(result)});
const quality = () => {
  const q = video.getVideoPlaybackQuality();
  return {total: q.totalVideoFrames, dropped: q.droppedVideoFrames,
          corrupted: q.corruptedVideoFrames};
};
const once = (name) => new Promise((resolve) => video.addEventListener(name, resolve, {once: true}));
// The picture shown once a seek has landed: the next frame presented, or at most half a second.
const presented = () => new Promise((resolve) => {
  video.requestVideoFrameCallback(() => resolve());
  setTimeout(resolve, 500);
});
const grey = () => {
  const canvas = document.getElementById('canvas');
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  const context = canvas.getContext('2d');
  context.drawImage(video, 0, 0);
  return context.getImageData(video.videoWidth >> 1, video.videoHeight >> 1, 1, 1).data[0];
};
video.addEventListener('error', () => {
  result.error = video.error ? video.error.code + ' ' + video.error.message : 'error';
  send();
});
(async () => {
  result.can_play = video.canPlayType('video/mp4; codecs="avc1.640028, mp4a.40.2"');
  if (video.readyState < 1) await once('loadedmetadata');
  result.duration = video.duration;
  video.playbackRate = 4;
  const ended = once('ended');
  await video.play();
  await ended;
  result.ended = video.ended;
  result.played = quality();
  for (const to of seeks) {
    const landed = once('seeked');
    video.currentTime = to;
    await landed;
    await presented();
    result.seeks.push({to: to, at: video.currentTime, grey: grey()});
  }
  result.quality = quality();
  send();
})().catch((e) => { result.error = String(e); send(); });
</script></body></html>
)";

}  // namespace

// Three threads meet here: this one waits, one runs the browser, and the server's own receives the
// report. What the handler and the browser thread capture by reference is declared before them and
// outlives them.
nlohmann::json browser_video_report(const std::filesystem::path& video,
                                    const std::vector<double>& seek_seconds) {
    TempDir site;
    std::string page = VIDEO_PAGE;
    // Puts the seek times in as a JavaScript array literal: {1.5, 4} turns "const seeks = SEEKS;"
    // into "const seeks = [1.5,4.0];". An empty vector gives [], and the page then skips its seek
    // loop.
    page.replace(page.find("SEEKS"), 5, nlohmann::json(seek_seconds).dump());
    write_file(site / "index.html", page);
    std::filesystem::copy_file(video, site / "video.mp4");

    httplib::Server server;
    // Guards report and browser_ended, the two values the wait below looks at. The run result
    // needs no lock because it is read only after the join.
    std::mutex mutex;
    std::condition_variable reported;
    std::optional<std::string> report;
    bool browser_ended = false;
    // The static server answers range requests, which the browser's player seeks with.
    server.set_mount_point("/", site.path().string());
    server.Post("/report", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(mutex);
            report = request.body;
        }
        reported.notify_all();
        response.set_content("ok", "text/plain");
    });
    LocalServer serving(server);
    TempDir profile;
    subprocess_tracker::RunGroup browser;
    subprocess_tracker::RunResult run;
    std::thread browsing([&] {
        subprocess_tracker::RunOptions options;
        options.capture = true;
        options.text = true;
        // Longer than the 120 seconds waited below, so a silent page is given up on there first.
        options.timeout_seconds = 150;
        options.group = &browser;
        // An exception leaving a thread's function would end the whole test program. Caught here,
        // it shows up as a browser that ended without a report, and the throw below speaks for it.
        try {
            run = subprocess_tracker::run_tracked(
                {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--mute-audio", "--autoplay-policy=no-user-gesture-required",
                 "--user-data-dir=" + profile.path().string(), serving.url("/index.html")},
                options);
        } catch (const std::exception&) {
        }
        // Set under the lock so the change cannot fall between the waiter's test of the condition
        // and its going to sleep, where the notification would be lost.
        std::lock_guard lock(mutex);
        browser_ended = true;
        reported.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        // Ends at the first of three events: the report arrives, the browser ends without one, or
        // 120 seconds pass.
        reported.wait_for(lock, std::chrono::seconds(120),
                          [&] { return report.has_value() || browser_ended; });
    }
    // The browser does not close itself once the page has reported, so it is stopped before the
    // join, which might otherwise last until the run's own timeout.
    browser.stop();
    browsing.join();
    if (!report) {
        throw std::runtime_error(
            "Chromium never reported on the video (scripts/install-deps.sh "
            "installs it): " +
            run.stderr_text.value_or(""));
    }
    return nlohmann::json::parse(*report);
}

}  // namespace elvora::test
